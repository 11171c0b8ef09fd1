// Writes a synthetic .tpk package (stored ZIP, compact-cache V1 bundles), converts it to
// MBTiles with to_mbtiles, and compares the rate with a bare SQLite bulk insert of the same
// blobs under the same settings (one transaction, one prepared statement, journal and
// synchronous writes off, 64 KiB pages, the same schema with its unique index).
//
//   tpk_bench [tiles] [folder]     defaults: 131072 tiles, the system's temporary folder
// Each side is timed five times, alternating, and the best time of each is reported.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tpk/mbtiles.h"
#include "support/tile_package.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct BlobTile {
  std::uint32_t level, col, row;
  std::string data;
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

/// The floor: the same rows inserted straight from memory with nothing else to do.
double bare_insert(const fs::path& path, const std::vector<BlobTile>& tiles, int page_size) {
  fs::remove(path);
  const auto t0 = Clock::now();
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr), db,
        "open");
  const std::string page = fmt::format("PRAGMA page_size={}", page_size);
  check(sqlite3_exec(db, page.c_str(), nullptr, nullptr, nullptr), db, "page size");
  check(sqlite3_exec(db,
                     "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                     "CREATE TABLE metadata (name text, value text);"
                     "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob);"
                     "CREATE UNIQUE INDEX tile_index on tiles (zoom_level, tile_column, tile_row);",
                     nullptr, nullptr, nullptr),
        db, "schema");
  check(sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT OR REPLACE INTO tiles (zoom_level, tile_column, tile_row, tile_data) VALUES (?1, ?2, "
                           "?3, ?4)",
                           -1, &st, nullptr),
        db, "prepare");
  for (const auto& t : tiles) {
    sqlite3_bind_int64(st, 1, t.level);
    sqlite3_bind_int64(st, 2, t.col);
    sqlite3_bind_int64(st, 3, (std::int64_t{1} << t.level) - 1 - t.row);
    sqlite3_bind_blob64(st, 4, t.data.data(), t.data.size(), SQLITE_STATIC);
    check(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 131072;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const fs::path dir = base / fmt::format("ov-tpk-bench-{}", ::getpid());
  fs::create_directories(dir);

  // Tiles of level 10 in blocks of 128 x 128, sizes 200 to 2400 bytes (PNG signature first,
  // then bytes that do not compress).
  constexpr std::uint32_t level = 10;
  std::mt19937 rng(42);
  std::vector<BlobTile> tiles;
  tiles.reserve(count);
  std::vector<ov::testing::Entry> entries{{"Layers/conf.xml", ov::testing::conf_xml({.levels = {8, 9, 10}}), true}};
  std::uint64_t bytes = 0;
  for (std::size_t done = 0, block = 0; done < count; ++block) {
    ov::testing::Bundle bundle;
    const std::uint32_t row0 = static_cast<std::uint32_t>(block / 8) * 128, col0 = static_cast<std::uint32_t>(block % 8) * 128;
    for (std::uint32_t j = 0; j < 16384 && done < count; ++j, ++done) {
      std::string data = ov::testing::png_tile("");
      data.resize(200 + rng() % 2200);
      for (std::size_t i = 8; i < data.size(); i += 4) {
        const std::uint32_t v = rng();
        std::memcpy(&data[i], &v, std::min<std::size_t>(4, data.size() - i));
      }
      bundle.add(j / 128, j % 128, data);
      bytes += data.size();
      tiles.push_back({level, col0 + j / 128, row0 + j % 128, std::move(data)});
    }
    for (auto& e : ov::testing::bundle_entries(level, row0, col0, bundle)) entries.push_back(std::move(e));
  }
  const fs::path tpk = dir / "bench.tpk";
  ov::testing::write_zip(tpk, entries);
  entries.clear();
  entries.shrink_to_fit();
  std::printf("package: %zu tiles, %.1f MB of tile data, %.1f MB file\n", tiles.size(), bytes / 1e6,
              fs::file_size(tpk) / 1e6);

  const fs::path out = dir / "out.mbtiles";
  // For profiling the writer alone.
  const bool only_ours = std::getenv("OV_TPK_BENCH_ONLY_OURS") != nullptr;
  double ours = 1e300, floor64 = 1e300, floor4 = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = Clock::now();
    auto r = ov::tpk::to_mbtiles(tpk, out, nullptr, [] { return false; });
    const double s = seconds_since(t0);
    if (!r || *r != tiles.size()) {
      std::fprintf(stderr, "to_mbtiles failed: %s\n", r ? "wrong count" : r.error().message().c_str());
      return 1;
    }
    ours = std::min(ours, s);
    if (only_ours) continue;
    floor64 = std::min(floor64, bare_insert(dir / "bare.mbtiles", tiles, 65536));
    floor4 = std::min(floor4, bare_insert(dir / "bare4k.mbtiles", tiles, 4096));
  }
  const double n = static_cast<double>(tiles.size());
  std::printf("to_mbtiles (.tpk -> MBTiles):            %9.0f tiles/s  (%.3f s)\n", n / ours, ours);
  std::printf("bare SQLite bulk insert, 64 KiB pages:   %9.0f tiles/s  (%.3f s)\n", n / floor64, floor64);
  std::printf("bare SQLite bulk insert, 4 KiB pages:    %9.0f tiles/s  (%.3f s)\n", n / floor4, floor4);
  std::printf("to_mbtiles time / floor time:            %9.2f x (goal <= 1.3)\n", ours / floor64);
  fs::remove_all(dir);
  return 0;
}
