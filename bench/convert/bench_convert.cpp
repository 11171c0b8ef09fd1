// Measures what convert_file adds on top of the engine it runs: GeoTIFF to COG through
// convert_file against the same gdal_translate command started directly.
//
//   bench_convert [--size N] [--runs R]     (default: a 6000 x 6000 three-band raster, 5 runs)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "convert/app_handle.h"
#include "convert/convert_file.h"
#include "convert/engine_calls.h"
#include "convert/engines.h"
#include "platform/process.h"
#include "support/stats.h"
#include "support/support.h"

namespace fs = std::filesystem;
using ov::testing::median;
using Clock = std::chrono::steady_clock;

namespace {

struct NullWindow : ov::convert::Window {
  void send_event(std::string_view, const ov::convert::Json&) override { ++events; }
  long events = 0;
};

bool run(const fs::path& program, const std::vector<std::string>& args, const ov::convert::EnvList& env) {
  auto child = ov::platform::Child::spawn({program, args, env, ov::platform::StdinMode::null_device});
  if (!child) return false;
  auto captured = ov::platform::capture(*child);
  return captured && captured->status.success();
}

/// A raster with smooth gradients and some texture, so that deflate does real work.
fs::path make_input(const fs::path& dir, int size) {
  const auto raw = dir / "input.raw";
  {
    std::ofstream f(raw, std::ios::binary);
    std::vector<unsigned char> line(size);
    for (int band = 0; band < 3; ++band)
      for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x)
          line[x] = static_cast<unsigned char>((x * (band + 1) + y * 3 + ((x * 7919 + y * 104729) % 13)) & 0xFF);
        f.write(reinterpret_cast<const char*>(line.data()), size);
      }
    std::ofstream h(dir / "input.hdr");
    h << "ENVI\nsamples = " << size << "\nlines = " << size
      << "\nbands = 3\nheader offset = 0\nfile type = ENVI Standard\ndata type = 1\ninterleave = bsq\nbyte order = 0\n";
  }
  const auto tif = dir / "input.tif";
  run("/usr/bin/gdal_translate",
      {"-of", "GTiff", "-a_srs", "EPSG:3857", "-a_ullr", "0", "1000000", "1000000", "0", raw.string(), tif.string()},
      {});
  return tif;
}

}  // namespace

int main(int argc, char** argv) {
  int size = 6000, runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--size") size = std::stoi(argv[i + 1]);
    if (a == "--runs") runs = std::stoi(argv[i + 1]);
  }
  auto resources = ov::convert::find_resource_dir();
  if (!resources) return 1;
  const ov::convert::AppHandle app(*resources);
  const ov::testing::ScratchDir scratch;  // removed at the end, also on failure
  const fs::path& dir = scratch.path();
  const auto input = make_input(dir, size);
  const auto direct_out = dir / "direct_cog.tif";
  const auto env = ov::convert::gdal_envs(app);
  const auto tool = ov::convert::gdal_bin(app, "gdal_translate");

  std::vector<double> direct, ours;
  long events = 0;
  for (int r = 0; r < runs; ++r) {
    // Alternate which goes first so that caches and frequency changes affect both alike.
    const auto time_direct = [&]() -> bool {
      fs::remove(direct_out);
      const auto t0 = Clock::now();
      if (!run(tool, ov::convert::translate_cog_args(input, direct_out), env)) return false;
      direct.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      return true;
    };
    NullWindow window;
    const auto time_ours = [&]() -> bool {
      ov::convert::ConvertState state;
      ov::convert::ConvertRequest req{"bench", input.string(), "geotiff", "cog", dir.string(), false};
      fs::remove(dir / "input_cog.tif");
      const auto t0 = Clock::now();
      auto result = ov::convert::convert_file(app, window, state, req);
      ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      if (!result) fmt::print(stderr, "convert_file failed: {}\n", result.error().message());
      return result.has_value();
    };
    const bool ok = (r % 2 == 0) ? (time_direct() && time_ours()) : (time_ours() && time_direct());
    if (!ok) {
      fmt::print(stderr, "a run failed\n");
      return 1;
    }
    events += window.events;
  }
  const double d = median(direct), o = median(ours);
  fmt::print("GeoTIFF {}x{}x3 to COG, {} runs (median)\n", size, size, runs);
  fmt::print("  gdal_translate directly: {:.3f} s\n", d);
  fmt::print("  convert_file:            {:.3f} s ({} progress events per job)\n", o, events / runs);
  fmt::print("  overhead:                {:+.2f} %  (goal: under 2 %)\n", (o - d) / d * 100);
  return 0;
}
