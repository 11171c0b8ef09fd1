#pragma once
/// Reading an MBTiles file through SQLite, strictly read-only: its metadata rows and every
/// tile row, streamed one at a time. Works with a plain `tiles` table and with `tiles` as a
/// view (the `map` + `images` layout).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;

namespace ov::pmtiles {

/// One row of the `tiles` table; the row number counts from the bottom (TMS), as stored.
struct TileRow {
  int64_t zoom = 0;
  int64_t column = 0;
  int64_t row = 0;
  std::string_view data;  // valid only during the callback
  bool null_data = false;
};

/// Where one tile row is: its coordinates as stored and, for a plain table, its rowid.
struct TileKey {
  int64_t zoom = 0;
  int64_t column = 0;
  int64_t row = 0;
  int64_t rowid = -1;
};

/// An open MBTiles file. The connection never writes: it is opened read-only. A
/// write-ahead-log database with no pending log is read as immutable (exact, and nothing is
/// created beside it); one with a pending log is read normally, and fails clearly when its
/// folder cannot take SQLite's shared-memory file.
class MBTilesReader {
 public:
  /// Opens and checks the file: present, an SQLite database, with a `tiles` table or view.
  static std::expected<MBTilesReader, std::string> open(const std::filesystem::path& path);

  MBTilesReader(MBTilesReader&& other) noexcept;
  MBTilesReader& operator=(MBTilesReader&& other) noexcept;
  ~MBTilesReader();

  /// The rows of the `metadata` table as (name, value), in table order; none when it is absent.
  std::expected<std::vector<std::pair<std::string, std::string>>, std::string> metadata();

  /// The number of rows of `tiles`.
  std::expected<uint64_t, std::string> count_tiles();

  /// Calls `fn` for every row of `tiles` in storage order; stops at the first failure.
  std::expected<void, std::string> for_each_tile(
      const std::function<std::expected<void, std::string>(const TileRow&)>& fn);

  /// Whether single tiles can be fetched quickly: by rowid from a plain table, or by
  /// coordinates when SQLite answers that through indexes (checked with its query plan).
  bool can_fetch_tiles();

  /// Calls `fn` for the key of every row of `tiles`, without reading tile data.
  std::expected<void, std::string> for_each_key(const std::function<std::expected<void, std::string>(const TileKey&)>& fn);

  /// The same for the rows of a plain table whose rowid lies in [first, last], in rowid order.
  std::expected<void, std::string> for_each_key_in(int64_t first, int64_t last,
                                                   const std::function<std::expected<void, std::string>(const TileKey&)>& fn);

  /// Whether the keys of a plain table can be listed from an index in zoom-level order: an
  /// index whose order starts with zoom_level holds every key (checked with SQLite's query
  /// plan), and no zoom value is text or a blob (those sort after every number, so that the
  /// numbers they stand for would come out of order).
  bool lists_keys_by_zoom();

  /// Calls `fn` for the key of every row of a plain table in zoom-level order; rows of one
  /// zoom level come in the index's order. Only when lists_keys_by_zoom() said so.
  std::expected<void, std::string> for_each_key_by_zoom(
      const std::function<std::expected<void, std::string>(const TileKey&)>& fn);

  /// Limits the connection's page cache to about `kib` KiB.
  void limit_cache(int kib);

  /// Whether for_each_key() reads an index holding every key (then one pass is quick) rather
  /// than the table itself, whose rows carry the tile data.
  bool lists_keys_from_index();

  /// The smallest and largest rowid of a plain table (each found in one step down the table);
  /// nothing when the table is empty or tiles are not fetched by rowid.
  std::expected<std::optional<std::pair<int64_t, int64_t>>, std::string> rowid_range();

  /// Whether fetch() finds rows by rowid (a plain table).
  bool fetches_by_rowid() { return can_fetch_tiles() && by_rowid_; }

  /// Appends the data of the row `rowid` (of a plain table) to `out`, read straight into it,
  /// and answers its size; nothing (and `out` unchanged) when the value is not a blob or text
  /// or the row is gone, which fetch() then reads.
  std::expected<std::optional<std::size_t>, std::string> append_data(int64_t rowid, std::string& out);

  /// Calls `fn` with the row of `key`: by rowid from a table, by coordinates from a view.
  /// Coordinates can name several rows (a view over tables without a unique index); then `fn`
  /// is called for each of them without data, and last with the last one that has data, in
  /// the order SQLite answers them (for a view over `map`, the order of `map`'s rows, as in a
  /// full pass over `tiles`). Rows with data before that last one are not passed on.
  /// Answers the number of rows read (0 when there is none). Only when can_fetch_tiles() said so.
  std::expected<uint64_t, std::string> fetch(const TileKey& key,
                                             const std::function<std::expected<void, std::string>(const TileRow&)>& fn);

  /// Whether the connection was opened as immutable.
  bool immutable() const { return immutable_; }

 private:
  MBTilesReader(sqlite3* db, std::string path_text, bool immutable)
      : db_(db), path_text_(std::move(path_text)), immutable_(immutable) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* fetch_ = nullptr;
  sqlite3_blob* blob_ = nullptr;
  std::string blob_data_;
  bool by_rowid_ = false;
  std::string path_text_;
  bool immutable_ = false;
};

/// The text form of a path for messages: control characters replaced by '?'.
std::string path_text(const std::filesystem::path& p);

}  // namespace ov::pmtiles
