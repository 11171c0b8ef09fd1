// Measures the LAZ decoder: single-core points per second (decode_chunk in a loop), the
// decode_all rate on every core for the file as it is (bounded by its number of chunks), and
// the aggregate rate with every core busy decoding chunks (the file's chunks over and over).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "laz_decoder.h"
#include "support/laz_file.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  fs::path file;
  double seconds = 2.0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else
      file = a;
  }
  if (file.empty()) {
    std::error_code ec;
    std::uintmax_t best = 0;
    for (const auto& e : fs::directory_iterator(fs::path(OV_CORPUS_DIR) / "laz", ec)) {
      if (e.path().extension() == ".laz" && e.file_size() > best) {
        best = e.file_size();
        file = e.path();
      }
    }
    if (file.empty()) {
      std::fprintf(stderr, "no LAZ file given and no corpus found\n");
      return 1;
    }
  }
  auto las = ov::testing::read_las(file);
  if (!las) {
    std::fprintf(stderr, "%s is not a LAS/LAZ file\n", file.c_str());
    return 1;
  }
  auto dec = ovpc::LazDecoder::open(las->input);
  if (!dec) {
    std::fprintf(stderr, "%s\n", dec.error().c_str());
    return 1;
  }
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  fmt::print("file: {} ({} points, {} chunks, record {} bytes, {:.1f} MB compressed)\n", file.filename().string(),
             dec->point_count(), dec->chunk_count(), dec->record_length(), double(fs::file_size(file)) / 1e6);

  // One core.
  {
    std::vector<std::uint8_t> out;
    std::uint64_t points = 0;
    const auto t0 = Clock::now();
    double s = 0;
    do {
      for (std::size_t i = 0; i < dec->chunk_count(); ++i) {
        if (auto ok = dec->decode_chunk(i, out); !ok) {
          std::fprintf(stderr, "%s\n", ok.error().c_str());
          return 1;
        }
        points += dec->chunk_points(i);
      }
      s = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (s < seconds);
    fmt::print("one core:            {:8.2f} M points/s\n", double(points) / s / 1e6);
  }

  // decode_all on every core, the file once per pass.
  {
    std::uint64_t points = 0;
    const auto t0 = Clock::now();
    double s = 0;
    do {
      auto ok = dec->decode_all([&](const ovpc::LazDecoder::Chunk& c) {
        points += c.points;
        return true;
      });
      if (!ok) {
        std::fprintf(stderr, "%s\n", ok.error().c_str());
        return 1;
      }
      s = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (s < seconds);
    fmt::print("decode_all, in order:{:8.2f} M points/s ({} threads for {} chunks)\n", double(points) / s / 1e6,
               std::min<std::size_t>(cores, dec->chunk_count()), dec->chunk_count());
  }

  // Every core busy: chunks handed out round-robin until the time is up.
  {
    std::atomic<std::uint64_t> points{0}, next{0};
    std::atomic<bool> failed{false};
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < cores; ++t) {
      pool.emplace_back([&] {
        std::vector<std::uint8_t> out;
        while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
          const std::size_t i = std::size_t(next++ % dec->chunk_count());
          if (!dec->decode_chunk(i, out)) {
            failed = true;
            return;
          }
          points += dec->chunk_points(i);
        }
      });
    }
    for (auto& t : pool) t.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failed) return 1;
    fmt::print("all {} cores busy:   {:8.2f} M points/s ({:.2f} M points/s per core)\n", cores, double(points) / s / 1e6,
               double(points) / s / 1e6 / cores);
  }
  return 0;
}
