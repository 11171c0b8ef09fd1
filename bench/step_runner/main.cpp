// Measures what the step runner costs on top of starting the engine directly: a child that writes
// 50 MB of GDAL-style progress text to standard error, run (a) with its output on the null
// device, (b) started directly with its standard error drained by plain reads of 4 KiB (the read
// size the runner uses) and of 64 KiB, and (c) through `run_step`, which decodes and parses
// every read, keeps the error tail, reads standard output on its reader thread and sends one
// event per read. Prints the medians of the rounds and the ratios; the goal is (c) within 5 %
// of (b).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "convert/engine_calls.h"
#include "convert/engines.h"
#include "convert/run_capture.h"
#include "convert/step_runner.h"
#include "platform/process.h"
#include "support/run_program.h"
#include "support/stats.h"
#include "support/support.h"

namespace fs = std::filesystem;
using ov::testing::median;
using Clock = std::chrono::steady_clock;

namespace {

struct CountingWindow : ov::convert::Window {
  std::atomic<long> events{0};
  void send_event(std::string_view, const ov::convert::Json&) override { ++events; }
};

const std::string kLine = "0...10...20...30...40...50...60...70...80...90...100 - done.\\n";  // escaped for the engine
constexpr std::size_t kLineBytes = 61;                                                             // its length unescaped
constexpr std::size_t kTotal = 50u * 1000 * 1000;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double run_to_null(const fs::path& engine, const std::vector<std::string>& args) {
  const auto r = ov::testing::run_program(engine, args, {.output = ov::testing::Output::discard});
  return r.started ? r.seconds : -1;
}

// The engine started directly through the same process layer, its standard error drained by
// plain reads of the given size that look at nothing.
double run_drained(const fs::path& engine, const std::vector<std::string>& args, std::size_t read_size) {
  const auto t0 = Clock::now();
  auto c = ov::platform::Child::spawn({engine, args, {}, ov::platform::StdinMode::inherit});
  if (!c) return -1;
  auto err = c->take_stderr();
  std::vector<char> buf(read_size);
  std::size_t total = 0;
  for (;;) {
    auto n = err.read_some(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  (void)c->wait();
  const double s = seconds_since(t0);
  if (total != kTotal / kLineBytes * kLineBytes) std::fprintf(stderr, "unexpected output\n");
  return s;
}

double run_through_step(const fs::path& engine, const std::vector<std::string>& args, long& events) {
  CountingWindow w;
  ov::convert::ConvertState state;
  ov::convert::Step step{w, state, "bench", engine, args, {}, 0.0, 1.0, "Writing Cloud-Optimized GeoTIFF"};
  const auto t0 = Clock::now();
  auto r = ov::convert::run_step(step);
  const double s = seconds_since(t0);
  if (!r) std::fprintf(stderr, "run_step failed: %s\n", r.error().message().c_str());
  events = w.events;
  return s;
}

// A real GDAL step: gdal_translate writing a COG, started directly (pipes drained) and through
// run_step. Answers {direct, step} in seconds, or nothing when the bundle is missing.
std::optional<std::pair<double, double>> real_gdal(const fs::path& resources, const fs::path& work) {
  const ov::convert::AppHandle app(resources);
  const auto env = ov::convert::gdal_envs(app);
  std::string grid = "ncols 4\nnrows 4\nxllcorner 10\nyllcorner 40\ncellsize 0.01\n";
  for (int r = 0; r < 4; ++r) grid += "10 80 160 240\n";
  std::FILE* f = std::fopen((work / "g.asc").c_str(), "w");
  if (!f) return std::nullopt;
  std::fputs(grid.c_str(), f);
  std::fclose(f);
  const fs::path src = work / "src.tif", out = work / "out_cog.tif";
  auto made = ov::convert::run_capture(ov::convert::gdal_bin(app, "gdal_translate"),
                                       {"-q", "-ot", "Byte", "-a_srs", "EPSG:4326", "-outsize", "6000", "6000",
                                        (work / "g.asc").string(), src.string()},
                                       env);
  if (!made) {
    std::fprintf(stderr, "cannot make the raster: %s\n", made.error().c_str());
    return std::nullopt;
  }
  const auto program = ov::convert::gdal_bin(app, "gdal_translate");
  const auto args = ov::convert::translate_cog_args(src, out);
  std::vector<double> direct, step;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    auto c = ov::platform::Child::spawn({program, args, env, ov::platform::StdinMode::inherit});
    if (!c || !ov::platform::capture(*c)) return std::nullopt;
    direct.push_back(seconds_since(t0));
    CountingWindow w;
    ov::convert::ConvertState state;
    ov::convert::Step s{w, state, "bench", program, args, env, 0.0, 1.0, "Writing Cloud-Optimized GeoTIFF"};
    t0 = Clock::now();
    if (!ov::convert::run_step(s)) return std::nullopt;
    step.push_back(seconds_since(t0));
  }
  std::sort(direct.begin(), direct.end());
  std::sort(step.begin(), step.end());
  return std::pair{direct[2], step[2]};
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  // "--only-step" runs nothing but the runner (for profiling).
  const bool only_step = argc > 1 && std::string_view(argv[1]) == "--only-step";
  const fs::path engine = fs::read_symlink("/proc/self/exe").parent_path() / "ov_fake_engine";
  const std::vector<std::string> args = {fmt::format("repeat-err={},{}", kTotal / kLineBytes, kLine)};
  const int rounds = 15;
  std::vector<double> null_s, drained_s, drained4k_s, step_s;
  long events = 0;
  for (int i = 0; i < rounds; ++i) {
    if (!only_step) {
      null_s.push_back(run_to_null(engine, args));
      drained_s.push_back(run_drained(engine, args, 65536));
      drained4k_s.push_back(run_drained(engine, args, 4096));
    }
    step_s.push_back(run_through_step(engine, args, events));
  }
  if (only_step) {
    fmt::print("through run_step: {:.3f} s\n", median(step_s));
    return 0;
  }
  const double mb = static_cast<double>(kTotal / kLineBytes * kLineBytes) / 1e6;
  fmt::print("step runner overhead: {:.1f} MB of progress text on standard error, {} rounds (median / fastest)\n", mb, rounds);
  const auto line = [](const char* what, const std::vector<double>& v) {
    fmt::print("  {:<44} {:7.3f} s / {:7.3f} s\n", what, median(v), fastest(v));
  };
  line("engine alone, output on /dev/null", null_s);
  line("engine started directly, drained, 64 KiB reads", drained_s);
  line("engine started directly, drained, 4 KiB reads", drained4k_s);
  line(fmt::format("through run_step ({} events)", events).c_str(), step_s);
  fmt::print("  ratio run_step / direct 4 KiB reads:  {:.3f} (median), {:.3f} (fastest)\n", median(step_s) / median(drained4k_s),
             fastest(step_s) / fastest(drained4k_s));
  fmt::print("  ratio run_step / direct 64 KiB reads: {:.3f} (median), {:.3f} (fastest)\n", median(step_s) / median(drained_s),
             fastest(step_s) / fastest(drained_s));
  fmt::print("  ratio run_step / engine alone:        {:.3f} (median)\n", median(step_s) / median(null_s));

  const ov::testing::ScratchDir work;
  if (auto g = real_gdal(engine.parent_path() / "resources", work.path())) {
    fmt::print("real gdal_translate to COG of a 6000 x 6000 raster, median of 5 rounds\n");
    fmt::print("  started directly, pipes drained: {:.3f} s; through run_step: {:.3f} s; ratio {:.3f}\n", g->first,
               g->second, g->second / g->first);
  } else {
    fmt::print("real gdal_translate: skipped (no GDAL bundle in the resource folder)\n");
  }
  return 0;
}
