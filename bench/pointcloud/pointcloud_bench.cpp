// Benchmark of the point-cloud engine, end to end through ov_pointcloud.py:
//  - LAS: a synthetic cloud of POINTS points (default 50 million; point format 3 with 16-bit
//    colours, a hilly 10 km x 10 km area in UTM 33N) written by this program;
//  - LAZ: the largest LAZ file of the sample corpus, tiled N times (we cannot write LAZ).
// Reports points per second, per core, and the engine's peak memory (its maximum resident set).
// Goals: at least 1 million points per second per core for LAS; peak memory under 1 GB.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/las_writer.h"
#include "support/point_cloud_engine.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

struct RunStats {
  int status = -1;
  double seconds = 0;
  double peak_mb = 0;
  double cpu_seconds = 0;
};

// Runs the engine as the application does (bundled interpreter, "-I -u", the script) and
// measures wall time, CPU time and the child's peak resident memory.
RunStats run_engine(const fs::path& input, const fs::path& output) {
  const auto run = ov::testing::run_point_cloud_engine({"convert", input.string(), output.string()});
  // The engine's own summary lines (not its progress lines) are shown.
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with("Submit next portion")) fmt::print("  engine: {}\n", line);
  if (!run.err.empty()) fmt::print(stderr, "{}", run.err);
  return {run.status, run.seconds, run.peak_rss_kb / 1024.0, run.cpu_seconds};
}

std::uint64_t folder_bytes(const fs::path& p, std::size_t* files) {
  std::uint64_t total = 0;
  for (auto& e : fs::recursive_directory_iterator(p))
    if (e.is_regular_file()) {
      total += e.file_size();
      if (files) ++*files;
    }
  return total;
}

void report(const char* what, std::uint64_t points, const RunStats& r, unsigned cores, double goal_per_core) {
  double pps = points / r.seconds;
  fmt::print("{}: {} points in {:.2f} s (status {})\n", what, points, r.seconds, r.status);
  fmt::print("  {:.2f} M points/s end to end, {:.3f} M points/s per core ({} cores), CPU {:.1f} s\n", pps / 1e6,
             pps / cores / 1e6, cores, r.cpu_seconds);
  fmt::print("  peak memory {:.0f} MB\n", r.peak_mb);
  if (goal_per_core > 0)
    fmt::print("  goals: >= {:.1f} M points/s/core: {}; peak < 1 GB: {}\n", goal_per_core / 1e6,
               pps / cores >= goal_per_core ? "met" : "NOT met", r.peak_mb < 1024 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t n = 50'000'000;
  int laz_repeats = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--laz-repeats" && i + 1 < argc) laz_repeats = std::atoi(argv[++i]);
    else n = std::strtoull(argv[i], nullptr, 10);
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const ov::testing::ScratchDir scratch;
  int rc = 0;
  try {
    auto t0 = std::chrono::steady_clock::now();
    fs::path las = scratch / "synthetic.las";
    ov::testing::write_survey_cloud(las, n);
    fmt::print("wrote {} points ({:.2f} GB) in {:.1f} s\n", n, fs::file_size(las) / 1e9,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    auto r = run_engine(las, scratch / "out");
    std::size_t files = 0;
    std::uint64_t bytes = r.status == 0 ? folder_bytes(scratch / "out", &files) : 0;
    report("LAS", n, r, cores, 1e6);
    fmt::print("  tileset: {} files, {:.2f} GB\n", files, bytes / 1e9);
    if (r.status != 0) rc = 1;
    fs::remove_all(scratch / "out");
    fs::remove(las);

    fs::path laz = fs::path(OV_CORPUS_DIR) / "laz/pdal_las_with_several_extra_byte_bloc.laz";
    if (laz_repeats > 0 && fs::exists(laz)) {
      RunStats total;
      std::uint64_t points = 0;
      for (int i = 0; i < laz_repeats; ++i) {
        auto one = run_engine(laz, scratch / "laz");
        fs::remove_all(scratch / "laz");
        total.seconds += one.seconds;
        total.cpu_seconds += one.cpu_seconds;
        total.peak_mb = std::max(total.peak_mb, one.peak_mb);
        total.status = std::max(total.status, one.status);
        points += 697721;
      }
      report(fmt::format("LAZ ({} x {})", laz_repeats, laz.filename().string()).c_str(), points, total, cores, 0);
    } else if (laz_repeats > 0) {
      fmt::print("LAZ: skipped (corpus not found)\n");
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "benchmark failed: {}\n", e.what());
    rc = 1;
  }
  return rc;
}
