// Measures inspect_path on a large MBTiles file (2.7 GB by default): the zoom range, the count
// and the first tile come from the tile index, so the time must not grow with the tile data.
//
//   bench_mbtiles_inspect [--gb G] [--tile-kib K] [--runs R] [--keep]
//     (default: 2.7 GB of 20 KiB PNG-signed tiles over zoom levels 0-10, 5 runs)

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "convert/inspect.h"
#include "support/stats.h"

namespace fs = std::filesystem;
using ov::testing::median;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

/// Writes `tiles` tiles of `bytes` bytes each, level by level from zoom 0 down, in the usual
/// MBTiles layout (a table with its unique index).
bool make_mbtiles(const fs::path& path, std::uint64_t tiles, std::uint64_t bytes) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  std::string sql =
      "PRAGMA page_size=65536; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
      "CREATE TABLE metadata (name text, value text);"
      "INSERT INTO metadata VALUES ('name', 'bench'), ('format', 'png'), ('bounds', '-180,-85,180,85');"
      "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob);"
      "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row);"
      "BEGIN;";
  std::uint64_t left = tiles;
  for (int z = 0; left > 0 && z < 20; ++z) {
    const std::uint64_t n = std::min<std::uint64_t>(left, std::uint64_t{1} << (2 * z));
    const std::uint64_t side = std::uint64_t{1} << z;
    sql += fmt::format(
        "WITH RECURSIVE i(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM i WHERE k + 1 < {0}) "
        "INSERT INTO tiles SELECT {1}, k / {2}, k % {2}, x'89504E470D0A1A0A' || randomblob({3}) FROM i;",
        n, z, side, bytes - 8);
    left -= n;
  }
  sql += "COMMIT;";
  char* err = nullptr;
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
  if (!ok) fmt::print(stderr, "sqlite: {}\n", err ? err : "?");
  sqlite3_free(err);
  sqlite3_close(db);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  double gb = 2.7;
  std::uint64_t tile_kib = 20;
  int runs = 5;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--gb" && i + 1 < argc) gb = std::stod(argv[++i]);
    else if (a == "--tile-kib" && i + 1 < argc) tile_kib = std::stoull(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::stoi(argv[++i]);
    else if (a == "--keep") keep = true;
  }
  const std::uint64_t bytes = tile_kib * 1024;
  // Each tile takes about 6.6 % more than its bytes on 64 KiB pages (page headers, slack).
  const auto tiles = static_cast<std::uint64_t>(gb * 1e9 / (static_cast<double>(bytes) * 1.066));
  const fs::path path = fs::temp_directory_path() / fmt::format("ov-bench-mbtiles-{}.mbtiles", ::getpid());
  auto t0 = Clock::now();
  if (!make_mbtiles(path, tiles, bytes)) return 1;
  fmt::print("wrote {} ({:.2f} GB, {} tiles of {} KiB) in {:.1f} s\n", path.string(),
             static_cast<double>(fs::file_size(path)) / 1e9, tiles, tile_kib, seconds_since(t0));

  const ov::convert::AppHandle app(fs::temp_directory_path());  // MBTiles inspection needs no engine
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    t0 = Clock::now();
    auto result = ov::convert::inspect_path(app, path.string());
    times.push_back(seconds_since(t0));
    if (!result || result->validation.code != "ok") {
      fmt::print(stderr, "inspection failed: {}\n", result ? result->validation.message : result.error());
      return 1;
    }
    if (r == 0) fmt::print("{} (first run {:.4f} s)\n", result->detail, times.back());
  }
  fmt::print("inspect_path of a {:.2f} GB MBTiles, {} runs: median {:.4f} s, slowest {:.4f} s (goal: well under 0.5 s)\n",
             static_cast<double>(fs::file_size(path)) / 1e9, runs, median(times),
             *std::max_element(times.begin(), times.end()));
  if (!keep) fs::remove(path);
  return 0;
}
