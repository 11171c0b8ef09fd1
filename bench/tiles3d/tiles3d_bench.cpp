// Packs (a) a generated folder tileset of 20,480 files and about 320 MB and (b) the same
// tileset as a deflated zip into .3tz with write_3tz, and prints the times next to the
// 3d-tiles-tools package doing the same conversion and next to a plain copy of the same bytes.
//
// usage: tiles3d_bench --pack IN OUT [--store-points]   (one timed packing; the option stores
//        .pnts tiles as the point-cloud job does)
//        tiles3d_bench [WORK_DIR [FILES]]   (default: a fresh folder under the temporary folder,
//        20480 files). Each row is the median of its runs; the outputs' SHA-256 are printed so
//        that runs before and after a change can be compared byte for byte.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "support/run_program.h"
#include "tiles3d/inspect.h"
#include "tiles3d/write_3tz.h"

namespace fs = std::filesystem;

namespace {

/// The system's load averages (1, 5 and 15 minutes), printed with every figure: the machine
/// may be shared.
std::string load_text() {
  double l[3];
  if (getloadavg(l, 3) != 3) return "unknown";
  return fmt::format("{:.2f} {:.2f} {:.2f}", l[0], l[1], l[2]);
}


int kFiles = 20480;

double seconds_of(const std::function<bool()>& f, bool& ok) {
  const auto t0 = std::chrono::steady_clock::now();
  ok = f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/// Runs a program (looked up on PATH) with its outputs discarded; answers whether it succeeded.
bool run_quiet(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd = {}) {
  return ov::testing::run_program(program, args, {.cwd = cwd, .output = ov::testing::Output::discard}).ok();
}

/// Tile-like content: binary headers, float runs and repeated structure (deflates to about half).
std::string tile_bytes(std::mt19937& rng, std::size_t size) {
  std::string s;
  s.reserve(size);
  s += "b3dm";
  while (s.size() < size) {
    const int kind = static_cast<int>(rng() % 3);
    const std::size_t run = 64 + rng() % 512;
    for (std::size_t i = 0; i < run && s.size() < size; ++i) {
      if (kind == 0) s += static_cast<char>(rng());
      else if (kind == 1) s += static_cast<char>((i * 7) & 0xff);
      else s += "vertex"[i % 6];
    }
  }
  s.resize(size);
  return s;
}

void make_tileset(const fs::path& root) {
  std::mt19937 rng(42);
  fs::create_directories(root);
  std::ofstream(root / "tileset.json") << R"({"asset":{"version":"1.1"},"geometricError":500,)"
                                       << R"("root":{"boundingVolume":{"region":[-1.3197,0.6988,-1.3196,0.6989,0,20]},)"
                                       << R"("geometricError":100,"refine":"ADD","content":{"uri":"tiles/0/0.b3dm"}}})";
  for (int i = 0; i < kFiles; ++i) {
    const bool image = i % 5 == 0;  // a fifth are textures, stored as they are
    const fs::path p = root / fmt::format("tiles/{}/{}/{}.{}", i % 16, (i / 16) % 32, i, image ? "png" : "b3dm");
    fs::create_directories(p.parent_path());
    const std::size_t size = 8000 + rng() % 16000;
    std::ofstream(p, std::ios::binary) << tile_bytes(rng, size);
  }
}

std::uint64_t tree_bytes(const fs::path& root, std::uint64_t& files) {
  std::uint64_t total = 0;
  files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) {
      total += e.file_size();
      ++files;
    }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || (argc == 5 && std::string(argv[4]) == "--store-points")) && std::string(argv[1]) == "--pack") {
    // One packing of IN into OUT, timed in its two steps (for profiling).
    const auto t0 = std::chrono::steady_clock::now();
    auto info = ov::tiles3d::inspect(argv[2]);
    if (!info) return std::fprintf(stderr, "inspect: %s\n", info.error().c_str()), 1;
    const auto t1 = std::chrono::steady_clock::now();
    ov::tiles3d::PackOptions options;
    if (argc == 5) options.store = ov::tiles3d::point_tile;
    auto r = ov::tiles3d::write_3tz(*info, argv[3], {}, {}, options);
    if (!r) return std::fprintf(stderr, "write_3tz: %s\n", r.error().message().c_str()), 1;
    const auto t2 = std::chrono::steady_clock::now();
    fmt::print("inspect {:.3f} s, write_3tz {:.3f} s\n", std::chrono::duration<double>(t1 - t0).count(),
               std::chrono::duration<double>(t2 - t1).count());
    return 0;
  }
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("tiles3d_bench_{}", getpid());
  if (argc > 2) kFiles = std::atoi(argv[2]);
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path folder = work / "city";
  const fs::path zip = work / "city.zip";
  const fs::path tool = fs::path(OV_SOURCE_DIR) / "tests/tz3_check/node_modules/.bin/3d-tiles-tools";
  const bool have_tool = fs::exists(tool);

  make_tileset(folder);
  std::uint64_t files = 0;
  const std::uint64_t bytes = tree_bytes(folder, files);
  if (!run_quiet("zip", {"-q", "-r", zip.string(), "."}, folder)) {
    std::fprintf(stderr, "zip failed\n");
    return 1;
  }
  run_quiet("sync", {});
  fmt::print("load {}\n", load_text());
  fmt::print("tileset: {} files, {:.1f} MB; zip {:.1f} MB; {} threads\n", files, bytes / 1e6,
             fs::file_size(zip) / 1e6, std::thread::hardware_concurrency());

  double inspect_s = 0;
  auto ours = [&](const fs::path& in, const fs::path& out) {
    fs::remove(out);  // as for the copies: each run writes a new file
    const auto t0 = std::chrono::steady_clock::now();
    auto info = ov::tiles3d::inspect(in);
    inspect_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!info) {
      std::fprintf(stderr, "inspect: %s\n", info.error().c_str());
      return false;
    }
    auto r = ov::tiles3d::write_3tz(*info, out, {}, {});
    if (!r) std::fprintf(stderr, "write_3tz: %s\n", r.error().message().c_str());
    return r.has_value();
  };
  auto theirs = [&](const fs::path& in, const fs::path& out) {
    return run_quiet(tool.string(), {"convert", "-i", in.string(), "-o", out.string(), "-f"});
  };
  bool ok = false;
  struct Row {
    std::string what;
    double s;
    bool ok;
  };
  std::vector<Row> rows;
  // The median of `times` runs (the machine may be shared).
  auto run = [&](std::string what, std::function<bool()> f, int times = 5) {
    std::vector<double> t;
    bool all_ok = true;
    for (int k = 0; k < times; ++k) {
      t.push_back(seconds_of(f, ok));
      all_ok = all_ok && ok;
    }
    std::sort(t.begin(), t.end());
    const double best = t[t.size() / 2];
    rows.push_back({what, best, all_ok});
    fmt::print("  {:<52} {:8.2f} s{}\n", what, best, all_ok ? "" : "  (FAILED)");
    std::fflush(stdout);
    return best;
  };

  fmt::print("(a) folder -> .3tz\n");
  const double a_ours = run("inspect + write_3tz (folder)", [&] { return ours(folder, work / "a_ours.3tz"); });
  fmt::print("    of which inspect {:.2f} s\n", inspect_s);
  double a_tool = 0;
  if (have_tool) a_tool = run("3d-tiles-tools convert (folder)", [&] { return theirs(folder, work / "a_tool.3tz"); }, 1);
  const double a_copy = run("cp -r of the folder", [&] {
    fs::remove_all(work / "copy_dir");
    return run_quiet("cp", {"-r", folder.string(), (work / "copy_dir").string()});
  });
  run("cp -r of the folder + sync", [&] {
    fs::remove_all(work / "copy_dir");
    return run_quiet("cp", {"-r", folder.string(), (work / "copy_dir").string()}) && run_quiet("sync", {});
  });

  fmt::print("(b) zip -> .3tz\n");
  const double b_ours = run("inspect + write_3tz (zip, raw copy)", [&] { return ours(zip, work / "b_ours.3tz"); });
  fmt::print("    of which inspect {:.2f} s\n", inspect_s);
  double b_tool = 0;
  if (have_tool) b_tool = run("3d-tiles-tools convert (zip)", [&] { return theirs(zip, work / "b_tool.3tz"); }, 1);
  const double b_copy = run("cp of the zip", [&] {
    fs::remove(work / "copy.zip");
    return run_quiet("cp", {zip.string(), (work / "copy.zip").string()});
  });
  const double b_copy_sync = run("cp of the zip + sync of the copy", [&] {
    fs::remove(work / "copy2.zip");
    return run_quiet("cp", {zip.string(), (work / "copy2.zip").string()}) &&
           run_quiet("sync", {(work / "copy2.zip").string()});
  });

  fmt::print("results (load {})\n", load_text());
  if (have_tool) fmt::print("  (a) 3d-tiles-tools / write_3tz: {:.1f}x faster (goal >= 5x)\n", a_tool / a_ours);
  else fmt::print("  (a) 3d-tiles-tools not installed (npm ci in tests/tz3_check): no comparison\n");
  fmt::print("  (a) write_3tz / plain copy: {:.2f}x\n", a_ours / a_copy);
  if (have_tool) fmt::print("  (b) 3d-tiles-tools / write_3tz: {:.1f}x faster\n", b_tool / b_ours);
  fmt::print("  (b) write_3tz / plain copy: {:.2f}x (goal <= 1.5x); / copy + sync: {:.2f}x\n", b_ours / b_copy,
             b_ours / b_copy_sync);
  fmt::print("  output sizes: a {:.1f} MB, b {:.1f} MB\n", fs::file_size(work / "a_ours.3tz") / 1e6,
             fs::file_size(work / "b_ours.3tz") / 1e6);
  std::fflush(stdout);
  fmt::print("{}", ov::testing::run_program("sha256sum", {"a_ours.3tz", "b_ours.3tz"}, {.cwd = work}).out);
  if (argc <= 1) fs::remove_all(work);
  for (const auto& r : rows)
    if (!r.ok) return 1;
  return 0;
}
