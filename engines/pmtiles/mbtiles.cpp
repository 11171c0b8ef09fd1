/*
 * Reads an MBTiles file through SQLite without writing to it, and hands its tiles, keys and
 * metadata to the caller. Opening checks the file, picks a connection mode and starts a read
 * transaction that lasts as long as the connection. Tiles can then be streamed in one pass, or
 * keys can be listed first and tiles fetched one by one; for that, can_fetch_tiles() must first
 * succeed, as it decides between lookup by rowid and by coordinates and prepares the statement.
 * Fetching shares one statement, one blob handle and one buffer, so calls on a reader must not
 * overlap. An error from a callback ends the walk and is passed on.
 */
#include "mbtiles.h"

#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace ov::pmtiles {
namespace {

// The path as an SQLite URI path: every byte outside the unreserved set percent-encoded, so
// that '?', '#' and '%' in file names keep their meaning as part of the name.
std::string uri_path(const std::filesystem::path& p) {
  // An absolute path makes the URI independent of how SQLite would resolve a relative one. For
  // example, "/a b?.mbtiles" becomes "file:/a%20b%3F.mbtiles".
  std::string s = std::filesystem::absolute(p).string();
  std::string out = "file:";
  // The bytes are taken as unsigned because isalnum is undefined for negative values, which UTF-8
  // bytes would be as signed char.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Finalizes its statement on every way out of a scope; a null statement is accepted. A live
// statement would make sqlite3_close refuse to close the connection, so these must end before it.
struct Statement {
  sqlite3_stmt* st = nullptr;
  ~Statement() { sqlite3_finalize(st); }
};

// Opens read-only and makes SQLite read the schema, so that a failure to open shows here.
int open_and_probe(const std::string& name, int flags, sqlite3** db) {
  // SQLite usually sets *db even when opening fails, so the caller has to close it in both cases.
  int rc = sqlite3_open_v2(name.c_str(), db, flags, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_extended_result_codes(*db, 1);
  // Waits up to five seconds for another process's lock before reporting the database as busy.
  sqlite3_busy_timeout(*db, 5000);
  return sqlite3_exec(*db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
}

// Accepts a view as well as a table, since MBTiles files often expose their tiles through a view.
// A failure to prepare or step counts as not found.
bool has_object(sqlite3* db, const char* name) {
  Statement s;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE name = ?1 AND type IN ('table', 'view')", -1, &s.st,
                         nullptr) != SQLITE_OK)
    return false;
  // SQLITE_STATIC makes SQLite use the caller's bytes without copying, so the name must stay alive
  // until the statement is finalized.
  sqlite3_bind_text(s.st, 1, name, -1, SQLITE_STATIC);
  return sqlite3_step(s.st) == SQLITE_ROW;
}

// The steps of SQLite's plan for `sql`, as EXPLAIN QUERY PLAN describes them; nothing when
// the statement does not prepare.
std::optional<std::vector<std::string>> query_plan(sqlite3* db, std::string_view sql) {
  Statement plan;
  if (sqlite3_prepare_v2(db, fmt::format("EXPLAIN QUERY PLAN {}", sql).c_str(), -1, &plan.st, nullptr) != SQLITE_OK)
    return std::nullopt;
  std::vector<std::string> steps;
  // Column 3 of a plan row is its readable text, such as "SCAN tiles" or "SEARCH tiles USING INDEX
  // ...". The callers judge a plan by these words.
  while (sqlite3_step(plan.st) == SQLITE_ROW)
    if (auto detail = reinterpret_cast<const char*>(sqlite3_column_text(plan.st, 3))) steps.emplace_back(detail);
  return steps;
}

}  // namespace

std::string path_text(const std::filesystem::path& p) {
  std::string s = p.string();
  // Control characters become '?', so a file name cannot break a message into several lines. Bytes
  // from 0x80 up stay, which keeps UTF-8 names readable.
  for (auto& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return s;
}

// Checks run from cheap to costly, so that a missing file, a folder, an empty file and a foreign
// format each get their own message before SQLite is involved. After that, any failure closes the
// connection before returning.
std::expected<MBTilesReader, std::string> MBTilesReader::open(const std::filesystem::path& path) {
  const std::string text = path_text(path);
  std::error_code ec;
  bool wal_mode = false;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return std::unexpected(fmt::format("input not found: {}", text));
  if (std::filesystem::is_directory(st)) return std::unexpected(fmt::format("input is a folder, not an MBTiles file: {}", text));
  {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::unexpected(fmt::format("cannot read {}: {}", text, std::strerror(errno)));
    char head[20] = {};
    f.read(head, sizeof head);
    if (f.gcount() == 0) return std::unexpected(fmt::format("input is empty: {}", text));
    // The signature is 15 characters and a zero byte, hence 16 bytes compared. Twenty are required
    // because bytes 18 and 19 are read next.
    if (f.gcount() < 20 || std::memcmp(head, "SQLite format 3", 16) != 0)
      return std::unexpected(fmt::format("not an SQLite database: {}", text));
    // These header bytes are the format's write and read versions; 2 stands for write-ahead
    // logging.
    wal_mode = head[18] == 2 || head[19] == 2;
  }
  // A missing side file and an empty one both give 0, as neither holds changes.
  auto side_size = [&](const char* suffix) -> uint64_t {
    auto side = path;
    side += suffix;
    auto size = std::filesystem::file_size(side, ec);
    return ec ? 0 : size;
  };

  sqlite3* db = nullptr;
  bool immutable = false;
  int rc = SQLITE_OK;
  if (wal_mode && side_size("-wal") == 0) {
    // A write-ahead-log database without a log holds everything in the main file. Reading it
    // as immutable is then exact and, unlike a normal read-only connection, does not create
    // the -wal and -shm files beside the input.
    rc = open_and_probe(uri_path(path) + "?mode=ro&immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        &db);
    immutable = true;
  } else {
    // Without the URI flag the path is passed as a plain file name and needs no encoding.
    rc = open_and_probe(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, &db);
  }
  // Extended codes keep the primary code in the low byte, so masking catches all variants of the
  // two errors. An attempt already made as immutable is not repeated.
  if (!immutable && ((rc & 0xff) == SQLITE_CANTOPEN || (rc & 0xff) == SQLITE_READONLY)) {
    // A write-ahead-log database needs its shared-memory and log files beside it; in a
    // folder where they cannot be made, SQLite can read the file only as immutable, which
    // ignores the log (and a rollback journal). That is exact when neither holds anything;
    // otherwise tiles would silently be missed, so that case fails.
    std::string error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // The message had to be copied first, since its text belongs to the connection closed here.
    sqlite3_close(db);
    db = nullptr;
    for (const char* suffix : {"-wal", "-journal"}) {
      if (side_size(suffix) > 0)
        return std::unexpected(fmt::format("cannot read {}: its {} holds changes not yet in the database and its folder "
                                           "is not writable ({})",
                                           text, suffix[1] == 'w' ? "write-ahead log" : "rollback journal", error));
    }
    rc = open_and_probe(uri_path(path) + "?mode=ro&immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        &db);
    immutable = true;
  }
  if (rc != SQLITE_OK) {
    // The handle is null if SQLite could not even allocate it; the text then comes from the code
    // alone, and closing null does nothing.
    std::string error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    if ((rc & 0xff) == SQLITE_NOTADB) return std::unexpected(fmt::format("not an SQLite database: {}", text));
    return std::unexpected(fmt::format("cannot open {}: {}", text, error));
  }
  if (!has_object(db, "tiles")) {
    sqlite3_close(db);
    return std::unexpected(fmt::format("not an MBTiles file (no tiles table): {}", text));
  }
  // One read transaction for the whole conversion: every statement sees the same snapshot,
  // and SQLite takes its file lock once instead of once per statement.
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return std::unexpected(fmt::format("cannot read {}: {}", text, error));
  }
  // BEGIN is deferred and takes no snapshot by itself; the schema query after it does. Nothing
  // here ends the transaction, so it lasts until the connection is closed.
  return MBTilesReader(db, text, immutable);
}

// Handles are taken and replaced by null, so the destructor of the moved-from reader has nothing
// to release.
MBTilesReader::MBTilesReader(MBTilesReader&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      fetch_(std::exchange(o.fetch_, nullptr)),
      blob_(std::exchange(o.blob_, nullptr)),
      blob_data_(std::move(o.blob_data_)),
      by_rowid_(o.by_rowid_),
      path_text_(std::move(o.path_text_)),
      immutable_(o.immutable_) {}

MBTilesReader& MBTilesReader::operator=(MBTilesReader&& o) noexcept {
  // Moving a reader onto itself would otherwise close the handles it is about to keep.
  if (this != &o) {
    sqlite3_blob_close(blob_);
    blob_ = std::exchange(o.blob_, nullptr);
    blob_data_ = std::move(o.blob_data_);
    // The blob handle and the statement go before the connection, because sqlite3_close fails
    // while either is open.
    sqlite3_finalize(fetch_);
    sqlite3_close(db_);
    db_ = std::exchange(o.db_, nullptr);
    fetch_ = std::exchange(o.fetch_, nullptr);
    by_rowid_ = o.by_rowid_;
    path_text_ = std::move(o.path_text_);
    immutable_ = o.immutable_;
  }
  return *this;
}

MBTilesReader::~MBTilesReader() {
  // The same order as in the move assignment: whatever depends on the connection is released
  // first. Null handles are accepted.
  sqlite3_blob_close(blob_);
  sqlite3_finalize(fetch_);
  sqlite3_close(db_);
}

// Decides how single tiles are looked up and leaves the prepared statement in fetch_. Success is
// remembered there; after a failure the next call tries again.
bool MBTilesReader::can_fetch_tiles() {
  if (fetch_) return true;
  // A plain table: rowid lookups are always direct.
  {
    // A table declared WITHOUT ROWID passes the type check, but the second statement then fails to
    // prepare and the search goes on below.
    Statement t;
    if (sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_master WHERE name = 'tiles' AND type = 'table'", -1, &t.st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(t.st) == SQLITE_ROW &&
        sqlite3_prepare_v2(db_, "SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles WHERE rowid = ?1", -1,
                           &fetch_, nullptr) == SQLITE_OK) {
      by_rowid_ = true;
      return true;
    }
    sqlite3_finalize(fetch_);
    fetch_ = nullptr;
  }
  // A view (or a table without rowid): by coordinates, when every step of the plan searches
  // an index rather than scanning.
  const char* sql =
      "SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles "
      "WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3";
  // The plan is examined before preparing, because a lookup that scans would read the whole table
  // again for each tile.
  const auto plan = query_plan(db_, sql);
  if (!plan) return false;
  bool any = false;
  for (std::string_view d : *plan) {
    // An automatic index or a temporary B-tree would be built anew on each run of the statement,
    // which costs as much as a scan.
    if (d.starts_with("SCAN") || d.find("AUTOMATIC") != std::string_view::npos || d.find("TEMP B-TREE") != std::string_view::npos)
      return false;
    if (d.starts_with("SEARCH")) any = true;
  }
  // A plan without a single SEARCH step gives no evidence of an index, so it is refused too.
  if (!any || sqlite3_prepare_v2(db_, sql, -1, &fetch_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(fetch_);
    fetch_ = nullptr;
    return false;
  }
  by_rowid_ = false;
  return true;
}

namespace {

// The loop shared by the key listings. Columns 0 to 2 must be zoom, column and row, and column 3
// the rowid when by_rowid is set. One key object is reused for all rows, so a callback that keeps
// a key must copy it.
std::expected<void, std::string> step_keys(sqlite3* db, sqlite3_stmt* st, bool by_rowid, const std::string& path_text,
                                           const std::function<std::expected<void, std::string>(const TileKey&)>& fn) {
  int rc;
  TileKey key;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    key.zoom = sqlite3_column_int64(st, 0);
    key.column = sqlite3_column_int64(st, 1);
    key.row = sqlite3_column_int64(st, 2);
    // Rows listed without a rowid get -1 here; fetch() then finds them by coordinates.
    key.rowid = by_rowid ? sqlite3_column_int64(st, 3) : -1;
    if (auto r = fn(key); !r) return r;
  }
  // Any end other than SQLITE_DONE means the listing is incomplete, so it is reported rather than
  // taken as the end of the table.
  if (rc != SQLITE_DONE) return std::unexpected(fmt::format("cannot read the tiles of {}: {}", path_text, sqlite3_errmsg(db)));
  return {};
}

}  // namespace

std::expected<void, std::string> MBTilesReader::for_each_key(
    const std::function<std::expected<void, std::string>(const TileKey&)>& fn) {
  // This call also settles by_rowid_, which selects the statement below, so it has to come first.
  // The statement has no ORDER BY: keys arrive in whatever order SQLite finds cheapest.
  if (!can_fetch_tiles()) return std::unexpected("tiles cannot be fetched one by one");
  Statement s;
  const char* sql = by_rowid_ ? "SELECT zoom_level, tile_column, tile_row, rowid FROM tiles"
                              : "SELECT zoom_level, tile_column, tile_row FROM tiles";
  if (sqlite3_prepare_v2(db_, sql, -1, &s.st, nullptr) != SQLITE_OK)
    return std::unexpected(fmt::format("cannot read the tiles of {}: {}", path_text_, sqlite3_errmsg(db_)));
  return step_keys(db_, s.st, by_rowid_, path_text_, fn);
}

// Tells whether for_each_key() can read its keys from an index alone, without passing over the
// tile data stored in the table. The SQL must match that method's, or the plan would describe
// another query.
bool MBTilesReader::lists_keys_from_index() {
  if (!can_fetch_tiles()) return false;
  const auto plan = query_plan(db_, by_rowid_ ? "SELECT zoom_level, tile_column, tile_row, rowid FROM tiles"
                                               : "SELECT zoom_level, tile_column, tile_row FROM tiles");
  if (!plan) return false;
  bool covering = false;
  for (std::string_view d : *plan)
    if (d.find("COVERING INDEX") != std::string_view::npos) covering = true;
  return covering;
}

namespace {

// Shared by the check and the listing, so that the plan examined belongs to the statement that
// runs.
constexpr const char* keys_by_zoom_sql =
    "SELECT zoom_level, tile_column, tile_row, rowid FROM tiles ORDER BY zoom_level";

}  // namespace

// True when an index already holds the keys in zoom order and the zoom values are numbers or NULL.
// The plan must name a covering index and show no sorting step.
bool MBTilesReader::lists_keys_by_zoom() {
  if (!fetches_by_rowid()) return false;
  const auto plan = query_plan(db_, keys_by_zoom_sql);
  if (!plan) return false;
  bool covering = false;
  for (std::string_view d : *plan) {
    if (d.find("TEMP B-TREE") != std::string_view::npos) return false;  // sorted by SQLite: not in the index's order
    if (d.find("COVERING INDEX") != std::string_view::npos) covering = true;
  }
  if (!covering) return false;
  // The largest value in that order, found in one step down the index.
  Statement last;
  // SQLite orders NULL first, then numbers, then text, then blobs. If the last value is a number
  // or NULL, no row can hold text or a blob, so one lookup answers for the whole table.
  if (sqlite3_prepare_v2(db_, "SELECT typeof(zoom_level) FROM tiles ORDER BY zoom_level DESC LIMIT 1", -1, &last.st,
                         nullptr) != SQLITE_OK)
    return false;
  const int rc = sqlite3_step(last.st);
  // An empty table has nothing out of order.
  if (rc == SQLITE_DONE) return true;
  if (rc != SQLITE_ROW) return false;
  const std::string_view type(reinterpret_cast<const char*>(sqlite3_column_text(last.st, 0)));
  return type == "integer" || type == "real" || type == "null";
}

// The order holds with or without a suitable index, but without one SQLite sorts all keys before
// it returns the first. lists_keys_by_zoom() tells the two cases apart.
std::expected<void, std::string> MBTilesReader::for_each_key_by_zoom(
    const std::function<std::expected<void, std::string>(const TileKey&)>& fn) {
  if (!fetches_by_rowid()) return std::unexpected("tiles cannot be fetched by rowid");
  Statement s;
  if (sqlite3_prepare_v2(db_, keys_by_zoom_sql, -1, &s.st, nullptr) != SQLITE_OK)
    return std::unexpected(fmt::format("cannot read the tiles of {}: {}", path_text_, sqlite3_errmsg(db_)));
  return step_keys(db_, s.st, true, path_text_, fn);
}

// A negative cache_size is in KiB, a positive one in pages; 2000 is sent as -2000. The result is
// ignored, since a failure leaves the cache size as it was and does not affect what is read.
void MBTilesReader::limit_cache(int kib) {
  sqlite3_exec(db_, fmt::format("PRAGMA cache_size = -{}", kib).c_str(), nullptr, nullptr, nullptr);
}

// Both ends are included, so neighbouring ranges must not share one: 1 to 100 and 101 to 200 visit
// each row once. A range whose first exceeds its last yields no keys and no error.
std::expected<void, std::string> MBTilesReader::for_each_key_in(
    int64_t first, int64_t last, const std::function<std::expected<void, std::string>(const TileKey&)>& fn) {
  if (!fetches_by_rowid()) return std::unexpected("tiles cannot be fetched by rowid");
  Statement s;
  if (sqlite3_prepare_v2(db_,
                         "SELECT zoom_level, tile_column, tile_row, rowid FROM tiles WHERE rowid BETWEEN ?1 AND ?2 "
                         "ORDER BY rowid",
                         -1, &s.st, nullptr) != SQLITE_OK)
    return std::unexpected(fmt::format("cannot read the tiles of {}: {}", path_text_, sqlite3_errmsg(db_)));
  sqlite3_bind_int64(s.st, 1, first);
  sqlite3_bind_int64(s.st, 2, last);
  return step_keys(db_, s.st, true, path_text_, fn);
}

// Gives the smallest and largest rowid, or nothing when rowids are not in use or the table is
// empty. Rowids may have gaps, so the distance between the ends is not a row count.
std::expected<std::optional<std::pair<int64_t, int64_t>>, std::string> MBTilesReader::rowid_range() {
  if (!fetches_by_rowid()) return std::nullopt;
  int64_t ends[2] = {0, 0};
  // Two queries, because each can go straight to one end of the table's tree.
  const char* sql[2] = {"SELECT rowid FROM tiles ORDER BY rowid ASC LIMIT 1", "SELECT rowid FROM tiles ORDER BY rowid DESC LIMIT 1"};
  for (int i = 0; i < 2; ++i) {
    Statement s;
    if (sqlite3_prepare_v2(db_, sql[i], -1, &s.st, nullptr) != SQLITE_OK)
      return std::unexpected(fmt::format("cannot read the tiles of {}: {}", path_text_, sqlite3_errmsg(db_)));
    int rc = sqlite3_step(s.st);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW)
      return std::unexpected(fmt::format("cannot read the tiles of {}: {}", path_text_, sqlite3_errmsg(db_)));
    ends[i] = sqlite3_column_int64(s.st, 0);
  }
  return std::pair{ends[0], ends[1]};
}

// Appends one tile's bytes to `out` and returns how many were added: a 5-byte tile after 10
// existing bytes leaves 15 and returns 5. No value means the row could not be opened as a blob,
// with `out` unchanged; fetch() can still read such a row through its statement.
std::expected<std::optional<std::size_t>, std::string> MBTilesReader::append_data(int64_t rowid, std::string& out) {
  if (!fetches_by_rowid()) return std::unexpected("tiles cannot be fetched by rowid");
  // An open handle is moved to the next row, which costs less than opening another. fetch() uses
  // the same handle, so either method may find it open or null.
  int rc = blob_ ? sqlite3_blob_reopen(blob_, rowid) : sqlite3_blob_open(db_, "main", "tiles", "tile_data", rowid, 0, &blob_);
  if (rc != SQLITE_OK) {
    // The handle is spent (a NULL or numeric value, or no such row).
    sqlite3_blob_close(blob_);
    blob_ = nullptr;
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(sqlite3_blob_bytes(blob_));
  const std::size_t at = out.size();
  // The blob is read straight into the new room, which is not cleared first.
  bool read = true;
  // The length is returned as asked for, not from the operation's second argument: some
  // standard libraries pass the grown capacity there.
  out.resize_and_overwrite(at + size, [&](char* p, std::size_t) {
    // If the read fails, the string goes back to its earlier length, so tiles appended before stay
    // intact.
    read = size == 0 || sqlite3_blob_read(blob_, p + at, static_cast<int>(size), 0) == SQLITE_OK;
    return read ? at + size : at;
  });
  if (!read) return std::unexpected(fmt::format("cannot read the tiles of {}: {}", path_text_, sqlite3_errmsg(db_)));
  return size;
}

// Passes the rows of one key to `fn` and returns how many rows were read, 0 if there are none. The
// data given to `fn` lies in blob_data_ and is overwritten by the next fetch, so a callback that
// needs it longer must copy it.
std::expected<uint64_t, std::string> MBTilesReader::fetch(
    const TileKey& key, const std::function<std::expected<void, std::string>(const TileRow&)>& fn) {
  // The statement comes from can_fetch_tiles(), which is not called here.
  if (!fetch_) return std::unexpected("tiles cannot be fetched one by one");
  if (by_rowid_) {
    // The incremental blob interface moves straight to a row, without running a statement.
    int rc = blob_ ? sqlite3_blob_reopen(blob_, key.rowid)
                   : sqlite3_blob_open(db_, "main", "tiles", "tile_data", key.rowid, 0, &blob_);
    // The blob interface returns nothing but the data, so the coordinates are taken from the key.
    TileRow row;
    row.zoom = key.zoom;
    row.column = key.column;
    row.row = key.row;
    if (rc != SQLITE_OK) {
      // A NULL (or numeric) value cannot be opened as a blob, and the handle is spent; such
      // a row, or one that vanished, is read through the statement instead.
      sqlite3_blob_close(blob_);
      blob_ = nullptr;
    } else {
      const int size = sqlite3_blob_bytes(blob_);
      blob_data_.resize(static_cast<std::size_t>(size));
      if (size > 0 && sqlite3_blob_read(blob_, blob_data_.data(), size, 0) != SQLITE_OK)
        return std::unexpected(fmt::format("cannot read the tiles of {}: {}", path_text_, sqlite3_errmsg(db_)));
      row.data = blob_data_;
      auto r = fn(row);
      if (!r) return std::unexpected(r.error());
      // A rowid belongs to one row at most.
      return 1;
    }
  }
  // A statement that has been stepped must be reset before new values can be bound.
  sqlite3_reset(fetch_);
  if (by_rowid_) {
    sqlite3_bind_int64(fetch_, 1, key.rowid);
  } else {
    sqlite3_bind_int64(fetch_, 1, key.zoom);
    sqlite3_bind_int64(fetch_, 2, key.column);
    sqlite3_bind_int64(fetch_, 3, key.row);
  }
  // Every row of the key: those without data go to `fn` at once; of those with data, the
  // last one is kept (copied, since the next step frees its bytes) and goes to `fn` at the end.
  uint64_t read = 0;
  bool kept = false;
  TileRow last;
  int rc;
  while ((rc = sqlite3_step(fetch_)) == SQLITE_ROW) {
    // For a key with three rows holding NULL, A and B, `fn` gets the NULL row and then B; A is
    // replaced in the buffer, yet the result is 3.
    ++read;
    TileRow row;
    row.zoom = sqlite3_column_int64(fetch_, 0);
    row.column = sqlite3_column_int64(fetch_, 1);
    row.row = sqlite3_column_int64(fetch_, 2);
    // The type is asked for before the value, because reading a value may convert it, and the size
    // after it, so that it matches the bytes returned.
    row.null_data = sqlite3_column_type(fetch_, 3) == SQLITE_NULL;
    const void* blob = sqlite3_column_blob(fetch_, 3);
    const int size = sqlite3_column_bytes(fetch_, 3);
    if (!blob || size <= 0) {
      if (auto r = fn(row); !r) {
        sqlite3_reset(fetch_);
        return std::unexpected(r.error());
      }
      continue;
    }
    blob_data_.assign(static_cast<const char*>(blob), static_cast<std::size_t>(size));
    last = row;
    kept = true;
  }
  // Resetting ends the read on every path, also before `fn` gets the kept row. The outcome is
  // already in rc.
  sqlite3_reset(fetch_);
  // After a read error the kept row is not delivered, since a later one might have taken its
  // place.
  if (rc != SQLITE_DONE)
    return std::unexpected(fmt::format("cannot read the tiles of {}: {}", path_text_, sqlite3_errmsg(db_)));
  if (kept) {
    last.data = blob_data_;
    if (auto r = fn(last); !r) return std::unexpected(r.error());
  }
  return read;
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> MBTilesReader::metadata() {
  std::vector<std::pair<std::string, std::string>> rows;
  // The table may be absent, which gives an empty list rather than an error.
  if (!has_object(db_, "metadata")) return rows;
  Statement s;
  if (sqlite3_prepare_v2(db_, "SELECT name, value FROM metadata", -1, &s.st, nullptr) != SQLITE_OK)
    return std::unexpected(fmt::format("cannot read the metadata of {}: {}", path_text_, sqlite3_errmsg(db_)));
  int rc;
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
    auto name = sqlite3_column_text(s.st, 0);
    auto value = sqlite3_column_text(s.st, 1);
    // A row with a NULL name or value is left out. Repeated names are all kept, in the order read,
    // so the caller decides which one counts.
    if (!name || !value) continue;
    // Taking the sizes from SQLite keeps text that contains zero bytes whole.
    rows.emplace_back(std::string(reinterpret_cast<const char*>(name), sqlite3_column_bytes(s.st, 0)),
                      std::string(reinterpret_cast<const char*>(value), sqlite3_column_bytes(s.st, 1)));
  }
  if (rc != SQLITE_DONE)
    return std::unexpected(fmt::format("cannot read the metadata of {}: {}", path_text_, sqlite3_errmsg(db_)));
  return rows;
}

// Counts rows, so coordinates stored twice count twice. It runs in the transaction begun by open()
// and therefore agrees with the walks.
std::expected<uint64_t, std::string> MBTilesReader::count_tiles() {
  Statement s;
  if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM tiles", -1, &s.st, nullptr) != SQLITE_OK ||
      sqlite3_step(s.st) != SQLITE_ROW)
    return std::unexpected(fmt::format("cannot read the tiles of {}: {}", path_text_, sqlite3_errmsg(db_)));
  return static_cast<uint64_t>(sqlite3_column_int64(s.st, 0));
}

// Streams the whole table in one pass and needs no earlier can_fetch_tiles(), so it also serves
// views that cannot be searched by coordinates.
std::expected<void, std::string> MBTilesReader::for_each_tile(
    const std::function<std::expected<void, std::string>(const TileRow&)>& fn) {
  Statement s;
  if (sqlite3_prepare_v2(db_, "SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles", -1, &s.st, nullptr) !=
      SQLITE_OK)
    return std::unexpected(fmt::format("cannot read the tiles of {}: {}", path_text_, sqlite3_errmsg(db_)));
  int rc;
  TileRow row;
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
    row.zoom = sqlite3_column_int64(s.st, 0);
    row.column = sqlite3_column_int64(s.st, 1);
    row.row = sqlite3_column_int64(s.st, 2);
    row.null_data = sqlite3_column_type(s.st, 3) == SQLITE_NULL;
    const void* blob = sqlite3_column_blob(s.st, 3);
    int size = sqlite3_column_bytes(s.st, 3);
    // SQLite returns a null pointer for an empty blob as well as for NULL. Both give an empty
    // view, and null_data tells them apart. The view points into SQLite's memory and is valid
    // until the next step, so `fn` must copy what it keeps.
    row.data = std::string_view(static_cast<const char*>(blob), blob ? static_cast<std::size_t>(size) : 0);
    if (auto r = fn(row); !r) return r;
  }
  if (rc != SQLITE_DONE)
    return std::unexpected(fmt::format("cannot read the tiles of {}: {}", path_text_, sqlite3_errmsg(db_)));
  return {};
}

}  // namespace ov::pmtiles
