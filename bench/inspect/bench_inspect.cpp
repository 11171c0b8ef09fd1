// Measures inspect_path on a tileset folder of many files against the floor of listing that
// folder (every entry's type and size read once).
//
//   bench_inspect [--files N] [--runs R]     (default: 100,000 files in 100 folders, 5 runs)

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "convert/inspect.h"
#include "support/stats.h"
#include "support/support.h"

namespace fs = std::filesystem;
using ov::testing::median;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

/// Lists the folder recursively, reading each entry's type and size: the floor of any inspection.
std::uint64_t list_folder(const fs::path& root) {
  std::uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100000, runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--files") files = std::stoi(argv[i + 1]);
    if (a == "--runs") runs = std::stoi(argv[i + 1]);
  }
  const ov::testing::ScratchDir scratch;  // removed at the end
  const fs::path& root = scratch.path();
  {
    std::ofstream(root / "tileset.json")
        << R"({"asset":{"version":"1.0"},"root":{"boundingVolume":{"region":[-2.4,0.65,-2.39,0.66,0,100]}}})";
    for (int i = 0; i < files - 1; ++i) {
      const auto dir = root / fmt::format("{:03}", i % 100);
      if (i < 100) fs::create_directories(dir);
      std::ofstream(dir / fmt::format("{}.b3dm", i)) << "b3dm";
    }
  }
  const ov::convert::AppHandle app(root);  // inspection of a tileset needs no engine
  std::vector<double> listing, inspection;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    list_folder(root);
    listing.push_back(seconds_since(t0));
    t0 = Clock::now();
    auto result = ov::convert::inspect_path(app, root.string());
    inspection.push_back(seconds_since(t0));
    if (!result || result->validation.code != "ok") {
      fmt::print(stderr, "inspection failed\n");
      return 1;
    }
    if (r == 0) fmt::print("{}: {}\n", result->detail, result->crsName);
  }
  const double l = median(listing), i = median(inspection);
  fmt::print("tileset folder of {} files, {} runs (median, warm cache)\n", files, runs);
  fmt::print("  listing the folder:  {:.3f} s\n", l);
  fmt::print("  inspect_path:        {:.3f} s\n", i);
  fmt::print("  our own time on top: {:.3f} s  (goal: well under 1 s)\n", i - l);
  return 0;
}
