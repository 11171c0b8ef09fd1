// Benchmark: the PMTiles archive writer alone, fed N tiles made on the spot (about one in
// four a repeated ocean tile, the rest all different, 50-400 bytes), in tile-id order or
// shuffled; prints the time of adding and of finishing, and the process's peak memory, which
// is what the writer holds (the tiles are made one at a time).
//   archive_writer_bench [--tiles N] [--shuffled] [--dir FOLDER] [--keep]

#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "archive_writer.h"
#include "support/support.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

uint64_t mix(uint64_t v) {
  v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ull;
  v = (v ^ (v >> 27)) * 0x94D049BB133111EBull;
  return v ^ (v >> 31);
}

// A bijection of [0, n): a permutation of [0, 2^k) walked until it lands below n.
uint64_t shuffled(uint64_t i, uint64_t n) {
  uint64_t mask = 1;
  while (mask < n) mask = mask * 2 + 1;
  do {
    i = (i * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) & mask;
    i ^= i >> 7;
    i = (i * 0xD1B54A32D192ED03ull) & mask;
  } while (i >= n);
  return i;
}

double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

double load() {
  double l[3] = {};
  return getloadavg(l, 3) == 3 ? l[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t tiles = 1'000'000;
  bool shuffle = false, keep = false;
  std::filesystem::path dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--shuffled") shuffle = true;
    else if (a == "--keep") keep = true;
    else if (i + 1 < argc && a == "--tiles") tiles = std::strtoull(argv[++i], nullptr, 10);
    else if (i + 1 < argc && a == "--dir") dir = argv[++i];
  }
  std::optional<ov::testing::ScratchDir> own_dir;
  if (dir.empty()) dir = own_dir.emplace().path();
  std::filesystem::create_directories(dir);
  const auto out = dir / "writer-bench.pmtiles";
  std::filesystem::remove(out);

  auto writer = ov::pmtiles::ArchiveWriter::create(out, shuffle ? false : true);
  if (!writer) {
    std::fprintf(stderr, "%s\n", writer.error().c_str());
    return 1;
  }
  const std::string ocean(300, 'o');
  std::string tile;
  const auto start = Clock::now();
  for (uint64_t i = 0; i < tiles; ++i) {
    const uint64_t id = shuffle ? shuffled(i, tiles) : i;
    const uint64_t h = mix(id + 1);
    std::string_view data = ocean;
    if (h % 4 != 0) {
      tile.assign(50 + h % 350, static_cast<char>(h >> 56));
      std::memcpy(tile.data(), &id, sizeof id);
      data = tile;
    }
    if (auto r = (*writer)->add(id, data); !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
  }
  const double added = seconds_since(start);
  const double peak_added = peak_mb();
  ov::pmtiles::Header header;
  header.tile_type = ov::pmtiles::TileType::png;
  const auto finishing = Clock::now();
  auto summary = (*writer)->finish(header, "{}");
  if (!summary) {
    std::fprintf(stderr, "%s\n", summary.error().c_str());
    return 1;
  }
  const double finished = seconds_since(finishing);
  writer->reset();
  std::printf("%llu tiles %s: add %.2f s, finish %.2f s; %llu contents, %llu entries, %llu leaves, %llu sorted runs; "
              "%.2f GB\n",
              static_cast<unsigned long long>(tiles), shuffle ? "shuffled" : "in order", added, finished,
              static_cast<unsigned long long>(summary->tile_contents), static_cast<unsigned long long>(summary->tile_entries),
              static_cast<unsigned long long>(summary->leaf_directories), static_cast<unsigned long long>(summary->sort_runs),
              static_cast<double>(summary->file_size) / 1e9);
  std::printf("peak memory (max RSS): %.1f MB after adding, %.1f MB in all; load average %.2f\n", peak_added, peak_mb(),
              load());
  if (!keep) std::filesystem::remove(out);
  return 0;
}
