// The whole point-cloud job against the engine alone, and the same bytes for any thread count.
//
//   bin/pointcloud_job_bench [POINTS...] [--threads 1,4,15] [--runs 3] [--no-whole] [--no-same]
//   bin/pointcloud_job_bench --write-cloud POINTS PATH   (writes the synthetic cloud only)
//
// For each size (default 20 million points) a synthetic LAS cloud (as pointcloud_bench writes it)
// is made in the temporary folder, then:
//  - "same bytes": the engine tiles it with each thread count, `runs` times each, into a .3tz
//    of its own (as the job has it write), and into a folder that is then packed with the
//    application's writer (the engine's other output); the SHA-256 of every .3tz is printed,
//    then how many distinct hashes there were per output (one each is the goal);
//  - "whole job": the headless front end converts it to .3tz (inspection, engine, packing,
//    publishing) `runs` times, and the engine alone tiles it `runs` times; the medians and their
//    ratio are printed (goal: whole job <= 1.3 x the engine alone).
// Run on an idle machine; on a shared one, compare medians of several runs.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "support/las_writer.h"
#include "support/point_cloud_engine.h"
#include "support/run_program.h"
#include "support/stats.h"
#include "support/support.h"
#include "tiles3d/inspect.h"
#include "tiles3d/write_3tz.h"

namespace fs = std::filesystem;
using ov::testing::median;

namespace {

/// The system's load averages (1, 5 and 15 minutes), printed with every figure: the machine
/// may be shared.
std::string load_text() {
  double l[3];
  if (getloadavg(l, 3) != 3) return "unknown";
  return fmt::format("{:.2f} {:.2f} {:.2f}", l[0], l[1], l[2]);
}


double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// Runs a program with its output discarded; answers the wall time, or a negative number when
/// it failed.
double run(const std::vector<std::string>& argv) {
  const auto r = ov::testing::run_program(argv[0], {argv.begin() + 1, argv.end()},
                                          {.output = ov::testing::Output::discard});
  return r.ok() ? r.seconds : -1;
}

std::vector<std::string> engine_argv(const fs::path& input, const fs::path& out, unsigned threads,
                                     const fs::path& archive = {}) {
  std::vector<std::string> args{"convert", input.string(), out.string()};
  if (threads) args.insert(args.end(), {"--threads", std::to_string(threads)});
  if (!archive.empty()) args.insert(args.end(), {"--archive", archive.string()});
  return ov::testing::point_cloud_engine_argv(args);
}

std::string sha256_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> sizes;
  std::vector<unsigned> threads{1, 4, 15};
  int runs = 3;
  bool whole = true, same = true;
  if (argc == 4 && std::string(argv[1]) == "--write-cloud") {
    // Only writes the synthetic cloud of N points to PATH (for profiling one road by hand).
    ov::testing::write_survey_cloud(argv[3], std::strtoull(argv[2], nullptr, 10));
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc) {
      threads.clear();
      std::string list = argv[++i];
      for (std::size_t at = 0; at <= list.size();) {
        auto comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        threads.push_back(static_cast<unsigned>(std::stoul(list.substr(at, comma - at))));
        at = comma + 1;
      }
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--no-whole") {
      whole = false;
    } else if (a == "--no-same") {
      same = false;
    } else {
      sizes.push_back(std::strtoull(a.c_str(), nullptr, 10));
    }
  }
  if (sizes.empty()) sizes.push_back(20'000'000);
  const ov::testing::ScratchDir scratch;
  int rc = 0;
  for (std::uint64_t n : sizes) {
    const fs::path las = scratch / fmt::format("cloud{}.las", n);
    ov::testing::write_survey_cloud(las, n);
    fmt::print("== {} points ({:.2f} GB LAS), load {}\n", n, fs::file_size(las) / 1e9, load_text());
    std::fflush(stdout);
    if (same) {
      std::set<std::string> hashes, archive_hashes;
      std::map<unsigned, std::vector<double>> engine_s, archive_s;
      for (unsigned t : threads)
        for (int r = 0; r < runs; ++r) {
          const fs::path out = scratch / "tiles", tz = scratch / "out.3tz";
          const double a = run(engine_argv(las, out, t, tz));
          if (a < 0) {
            fmt::print("engine failed with {} threads writing an archive\n", t);
            rc = 1;
            continue;
          }
          const std::string ah = sha256_file(tz);
          archive_hashes.insert(ah);
          archive_s[t].push_back(a);
          fmt::print("  threads {:2} run {}: engine into .3tz {:6.2f} s, .3tz {:.1f} MB sha256 {}\n", t, r + 1, a,
                     fs::file_size(tz) / 1e6, ah);
          fs::remove_all(out);
          fs::remove(tz);
          const double e = run(engine_argv(las, out, t));
          if (e < 0) {
            fmt::print("engine failed with {} threads\n", t);
            rc = 1;
            continue;
          }
          auto info = ov::tiles3d::inspect(out);
          const double p0 = now_s();
          // Packed as the job packs the engine's tilesets (point tiles stored).
          ov::tiles3d::PackOptions options;
          options.store = ov::tiles3d::point_tile;
          auto packed =
              info ? ov::tiles3d::write_3tz(*info, tz, nullptr, nullptr, options) : std::unexpected(info.error());
          const double p = now_s() - p0;
          if (!packed) {
            fmt::print("packing failed: {}\n", packed.error().message());
            rc = 1;
            continue;
          }
          const std::string h = sha256_file(tz);
          hashes.insert(h);
          engine_s[t].push_back(e);
          fmt::print("  threads {:2} run {}: engine {:6.2f} s, pack {:5.2f} s, {} entries, .3tz {:.1f} MB sha256 {}\n", t,
                     r + 1, e, p, *packed, fs::file_size(tz) / 1e6, h);
          std::fflush(stdout);
          fs::remove_all(out);
          fs::remove(tz);
        }
      for (auto& [t, v] : engine_s) fmt::print("  engine median with {:2} threads: {:.2f} s\n", t, median(v));
      for (auto& [t, v] : archive_s)
        fmt::print("  engine into .3tz median with {:2} threads: {:.2f} s\n", t, median(v));
      fmt::print("  distinct .3tz hashes over {} outputs: engine's own {}{}, packed folder {}{}\n", threads.size() * runs,
                 archive_hashes.size(), archive_hashes.size() == 1 ? " (all identical)" : " (NOT identical)",
                 hashes.size(), hashes.size() == 1 ? " (all identical)" : " (NOT identical)");
      if (hashes.size() != 1 || archive_hashes.size() != 1) rc = 1;
    }
    if (whole) {
      const fs::path cli = fs::path(OV_BINARY_DIR) / "bin" / "orvane-tile-converter-cli";
      std::vector<double> job, engine;
      for (int r = 0; r < runs; ++r) {
        const fs::path dir = scratch / "job";
        fs::create_directories(dir);
        const double j = run({cli.string(), "convert", las.string(), "--format", "3tz", "--out", dir.string(), "-q"});
        fs::remove_all(dir);
        const double e = run(engine_argv(las, scratch / "tiles", 0));
        fs::remove_all(scratch / "tiles");
        if (j < 0 || e < 0) {
          fmt::print("whole job or engine failed\n");
          rc = 1;
          continue;
        }
        job.push_back(j);
        engine.push_back(e);
        fmt::print("  run {}: whole job {:.2f} s, engine alone {:.2f} s\n", r + 1, j, e);
        std::fflush(stdout);
      }
      const double mj = median(job), me = median(engine);
      fmt::print("  load {}\n", load_text());
      fmt::print("  median: whole job {:.2f} s, engine alone {:.2f} s, ratio {:.2f} (goal <= 1.3: {})\n", mj, me,
                 me > 0 ? mj / me : 0, me > 0 && mj / me <= 1.3 ? "met" : "NOT met");
    }
    fs::remove(las);
  }
  return rc;
}
