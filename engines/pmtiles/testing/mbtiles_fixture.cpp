/*
 * Builds MBTiles files through SQLite, makes up tile contents for them, and reads tiles and
 * metadata back. The writer creates the schema for the chosen layout, then fills it with prepared
 * statements, all in one transaction. Both layouts answer to the name `tiles`, as a table or as a
 * view, so the reader needs a single query for either. Contents come from a seeded generator, so
 * equal arguments give equal bytes on each run.
 */
#include "testing/mbtiles_fixture.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstring>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

namespace ov::pmtiles::testing {
namespace {

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string e = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error("sqlite: " + e + " in " + sql);
  }
}

// Xorshift generator that keeps the low byte of each state. The added 1 gives seed 0 a nonzero
// start; from a zero state the shifts would produce nothing but zero bytes.
std::string body(uint64_t seed, std::size_t size) {
  std::string s(size, '\0');
  uint64_t v = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : s) {
    v ^= v << 13;
    v ^= v >> 7;
    v ^= v << 17;
    c = static_cast<char>(v);
  }
  return s;
}

}  // namespace

void write_mbtiles(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& metadata,
                   const std::vector<FixtureTile>& tiles, Layout layout, bool unique_index, bool wal) {
  // An existing file would still hold its tables, and the CREATE statements below would fail on
  // them.
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create " + path.string());
  // Must come before BEGIN, because SQLite does not switch into or out of WAL mode inside a
  // transaction.
  exec(db, wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
  exec(db, "BEGIN");
  exec(db, "CREATE TABLE metadata (name TEXT, value TEXT)");
  if (layout == Layout::table) {
    exec(db, "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB)");
    // With this index a repeated z/x/y makes the insert step fail below, which throws.
    if (unique_index) exec(db, "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row)");
  } else {
    exec(db, "CREATE TABLE map (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_id TEXT)");
    if (layout == Layout::map_images)
      exec(db, fmt::format("CREATE {} INDEX map_index ON map (zoom_level, tile_column, tile_row)", unique_index ? "UNIQUE" : ""));
    exec(db, "CREATE TABLE images (tile_data BLOB, tile_id TEXT)");
    if (layout == Layout::map_images) exec(db, "CREATE UNIQUE INDEX images_id ON images (tile_id)");
    exec(db,
         "CREATE VIEW tiles AS SELECT map.zoom_level AS zoom_level, map.tile_column AS tile_column, map.tile_row AS "
         "tile_row, images.tile_data AS tile_data FROM map JOIN images ON images.tile_id = map.tile_id");
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO metadata VALUES (?1, ?2)", -1, &st, nullptr);
  for (const auto& [k, v] : metadata) {
    sqlite3_bind_text(st, 1, k.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, v.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    // A statement has to be reset before new values can be bound for the next row.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (layout == Layout::table) {
    sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (?1, ?2, ?3, ?4)", -1, &st, nullptr);
    for (const auto& t : tiles) {
      sqlite3_bind_int(st, 1, t.z);
      sqlite3_bind_int(st, 2, t.x);
      sqlite3_bind_int(st, 3, t.tms_y);
      // Stores SQL NULL, which differs from the zero-length blob that empty `data` gives.
      // read_tiles_xyz skips both.
      if (t.null_data)
        sqlite3_bind_null(st, 4);
      else
        sqlite3_bind_blob(st, 4, t.data.data(), static_cast<int>(t.data.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  } else {
    sqlite3_stmt* img = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO images VALUES (?1, ?2)", -1, &img, nullptr);
    // Ids already written to `images`. A second row with the same id would break the unique index
    // where there is one, and without it the view's join would return the tile twice.
    std::set<std::string> stored;
    sqlite3_prepare_v2(db, "INSERT INTO map VALUES (?1, ?2, ?3, ?4)", -1, &st, nullptr);
    for (const auto& t : tiles) {
      // Identical contents share one image row, as writers of this layout do.
      std::string id = sha256_hex(t.data);
      if (stored.insert(id).second) {
        sqlite3_bind_blob(img, 1, t.data.data(), static_cast<int>(t.data.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(img, 2, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(img);
        sqlite3_reset(img);
      }
      sqlite3_bind_int(st, 1, t.z);
      sqlite3_bind_int(st, 2, t.x);
      sqlite3_bind_int(st, 3, t.tms_y);
      sqlite3_bind_text(st, 4, id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_finalize(img);
  }
  // The statements are finalized by now; sqlite3_close refuses to close a connection that still
  // has open ones.
  exec(db, "COMMIT");
  sqlite3_close(db);
}

std::string fake_png(uint64_t seed, std::size_t size) {
  // The explicit length 8 is part of the signature's size: 64 gives 8 + 56 bytes. Any size below
  // 16 gives 8 + 8 = 16.
  return std::string("\x89PNG\r\n\x1a\n", 8) + body(seed, size < 16 ? 8 : size - 8);
}

std::string fake_jpeg(uint64_t seed, std::size_t size) {
  return std::string("\xff\xd8\xff\xe0", 4) + body(seed, size < 16 ? 12 : size - 4);
}

std::string mvt_tile(const std::string& layer_name) {
  // Layer: name (field 1, string), extent (field 5, varint 4096), version (field 15, varint 2).
  std::string layer;
  layer += '\x0a';
  // A single byte is a complete varint only below 128. The layer adds 7 bytes to the name and its
  // own length is also one byte, so names may have at most 120 characters.
  layer += static_cast<char>(layer_name.size());
  layer += layer_name;
  layer += "\x28\x80\x20";  // extent 4096
  layer += "\x78\x02";      // version 2
  // Key byte for field 3 with wire type 2 (length-delimited): 3 << 3 | 2 = 0x1a.
  std::string tile = "\x1a";
  tile += static_cast<char>(layer.size());
  tile += layer;
  return tile;
}

std::string mvt_tile(const std::string& layer_name, uint64_t seed, std::size_t size) {
  auto varint = [](std::string& out, uint64_t v) {
    // Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes 0xAC
    // 0x02. The cast to char drops the bits above the low eight.
    for (; v >= 0x80; v >>= 7) out += static_cast<char>(v | 0x80);
    out += static_cast<char>(v);
  };
  auto field = [&](std::string& out, int number, std::string_view bytes) {
    varint(out, uint64_t(number) << 3 | 2);
    varint(out, bytes.size());
    out += bytes;
  };
  std::string layer;
  field(layer, 1, layer_name);
  const std::string noise = body(seed, size / 2 + 8);
  // Each key adds 18 bytes (tag, length, 16 digits) and moves the window 8 bytes on. The modulus
  // keeps `at` below noise.size() - 8, so the 8-byte copy stays inside the buffer. For size 1600
  // there are 100 windows and fewer than 90 keys are needed.
  for (std::size_t at = 0; layer.size() < size; at = (at + 8) % (noise.size() - 8)) {
    // Keys (field 3): sixteen hex digits each, from the seed's bytes.
    uint64_t key = 0;
    std::memcpy(&key, noise.data() + at, sizeof key);
    field(layer, 3, fmt::format("{:016x}", key));
  }
  layer += "\x28\x80\x20";  // extent 4096
  layer += "\x78\x02";      // version 2
  std::string tile;
  field(tile, 3, layer);
  return tile;
}

std::map<std::tuple<int, int, int>, std::string> read_tiles_xyz(const std::filesystem::path& path) {
  std::map<std::tuple<int, int, int>, std::string> out;
  sqlite3* db = nullptr;
  // Opening read-only makes a missing file an error; plain sqlite3_open would create an empty
  // database.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot open " + path.string());
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles", -1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db));
  while (sqlite3_step(st) == SQLITE_ROW) {
    int z = sqlite3_column_int(st, 0), x = sqlite3_column_int(st, 1), y = sqlite3_column_int(st, 2);
    const void* b = sqlite3_column_blob(st, 3);
    int n = sqlite3_column_bytes(st, 3);
    if (!b || n == 0) continue;
    // Flips the TMS row to count from the top: at zoom 2, stored row 0 becomes y = 3. The bytes
    // are copied because SQLite's blob pointer is valid only until the next step. If z/x/y
    // repeats, the last row read wins.
    out[{z, x, (1 << z) - 1 - y}] = std::string(static_cast<const char*>(b), static_cast<std::size_t>(n));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::vector<std::pair<std::string, std::string>> read_metadata(const std::filesystem::path& path) {
  std::vector<std::pair<std::string, std::string>> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot open " + path.string());
  sqlite3_stmt* st = nullptr;
  // A file without a `metadata` table yields an empty list, not an error; finalizing the null
  // statement afterwards does nothing.
  if (sqlite3_prepare_v2(db, "SELECT name, value FROM metadata", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto k = sqlite3_column_text(st, 0);
      auto v = sqlite3_column_text(st, 1);
      // Rows with a NULL name or value are left out.
      if (k && v) out.emplace_back(reinterpret_cast<const char*>(k), reinterpret_cast<const char*>(v));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Two lowercase digits per byte, so the 32-byte digest gives 64 characters. write_mbtiles uses
  // this text as the image id.
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace ov::pmtiles::testing
