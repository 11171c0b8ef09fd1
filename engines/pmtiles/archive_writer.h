#pragma once
/// Writes one PMTiles archive from tiles given in any order: tile contents go to an unnamed
/// scratch file beside the output (a content seen before is stored once), and at the end the
/// archive is laid out clustered (tile data in tile-id order, runs of equal tiles as one
/// entry). When the tiles came in tile-id order the directory entries are made as they come
/// and the scratch file itself becomes the archive; otherwise the tiles' records are sorted
/// on disk and the archive is copied out of the scratch in order. Memory stays the same at any
/// tile count. Either way the output path only ever sees a complete archive, moved into place
/// at the end.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "background_writer.h"
#include "format.h"
#include "spill_sort.h"

namespace ov::pmtiles {

/// Figures of a written archive.
struct ArchiveSummary {
  uint64_t addressed_tiles = 0;
  uint64_t tile_entries = 0;
  uint64_t tile_contents = 0;
  uint64_t replaced_tiles = 0;  // rows whose tile id came again later; the later one is kept
  uint64_t leaf_directories = 0;
  uint64_t file_size = 0;
  // Tiles out of tile-id order are sorted on disk: the sorted runs written, and the merge
  // passes made before the last merge.
  uint64_t sort_runs = 0;
  uint64_t sort_merge_passes = 0;
};

/// The 128-bit XXH3 hash by which the writer recognises identical tile contents.
struct ContentHash {
  uint64_t low = 0;
  uint64_t high = 0;
};

/// The hash of one tile's bytes (thread-safe: readers hash their tiles before handing them over).
ContentHash content_hash(std::string_view data);

/// The archive being written. Destroying it before `finish` succeeds leaves nothing behind.
class ArchiveWriter {
 public:
  /// Prepares the scratch and temporary files in the output's folder. With `in_place` false
  /// the archive always takes the usual layout, whatever order the tiles came in, so that the
  /// same tiles give the same bytes in any order.
  static std::expected<std::unique_ptr<ArchiveWriter>, std::string> create(const std::filesystem::path& output,
                                                                           bool in_place = true);

  /// How the writer works; the defaults suit any archive.
  struct Options {
    bool in_place = true;
    /// Distinct contents remembered for sharing. When the table is full, contents seen only
    /// once are forgotten first (the oldest first), then those seen least often; a forgotten
    /// content that comes again is stored again.
    std::size_t dedup_capacity = std::size_t{1} << 19;
    /// Memory for sorting the records of tiles that came out of tile-id order, and the number
    /// of sorted runs merged at once.
    std::size_t sort_budget = std::size_t{16} << 20;
    std::size_t sort_fan_in = 64;
    /// Threads compressing leaf directories; 0 for a few, by the machine.
    unsigned threads = 0;
  };
  static std::expected<std::unique_ptr<ArchiveWriter>, std::string> create(const std::filesystem::path& output,
                                                                           const Options& options);
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  /// Adds one tile (non-empty data). Identical contents are stored once: they are found by
  /// their 128-bit XXH3 hash and confirmed byte for byte before being shared.
  std::expected<void, std::string> add(uint64_t tile_id, std::string_view data);

  /// The same with the data's `content_hash` already worked out.
  std::expected<void, std::string> add(uint64_t tile_id, std::string_view data, ContentHash hash);

  /// The same for data that the caller keeps in place, unchanged, until the next
  /// `write_borrowed` (or `finish`): new contents are then written straight from there, in
  /// one call for many tiles, instead of being copied into the writer's buffer first.
  std::expected<void, std::string> add_borrowed(uint64_t tile_id, std::string_view data, ContentHash hash);

  /// Writes the new contents of the tiles added with `add_borrowed` since the last call; their
  /// bytes are not used afterwards.
  std::expected<void, std::string> write_borrowed();

  /// The same on the writer's own thread, while the caller goes on: `done` is called there
  /// once the bytes are no longer used (calls come in the order of these calls, also when
  /// nothing new was added). `wait_written` waits for all of them.
  std::expected<void, std::string> write_borrowed_then(std::function<void()> done);
  std::expected<void, std::string> wait_written() { return scratch_settle(); }

  /// Reserves room on disk for about `bytes` of tile data ahead of writing it, where the file
  /// system can (writes into reserved room cost less than growing the file); a hint only.
  void reserve(uint64_t bytes);

  /// Hints that a tile of this hash comes soon: `slot` asks for its place in the table of
  /// contents, `content` (later, once the place is likely at hand) for the content found there.
  /// Only a hint: adding many small tiles costs mostly waiting for memory otherwise.
  void prefetch_slot(ContentHash h) const { __builtin_prefetch(&slots_[h.low & (slots_.size() - 1)]); }
  void prefetch_content(ContentHash h) const {
    if (const uint32_t index = slots_[h.low & (slots_.size() - 1)]; index != 0 && index <= contents_.size())
      __builtin_prefetch(&contents_[index - 1]);
  }

  /// Number of tiles added so far.
  uint64_t tiles_added() const { return tiles_added_; }

  /// Writes the archive and puts it at the output path (once: no tile can be added after).
  /// `header` gives the descriptive fields (tile type, compressions, zooms, bounds, center);
  /// the layout fields are filled here. `progress` is called with the fraction of tile data
  /// written.
  std::expected<ArchiveSummary, std::string> finish(Header header, std::string_view metadata_json,
                                                    const std::function<void(double)>& progress = {});

 private:
  struct Content {
    uint64_t hash_low;
    uint64_t hash_high;
    uint64_t offset;  // in the scratch file
    uint32_t length;
    uint32_t seen;  // times added, saturating
  };
  // A tile that came out of tile-id order, to be sorted.
  struct Placed {
    uint64_t tile_id;
    uint64_t offset;  // of its content in the scratch file
    uint32_t length;
    uint32_t unused;
  };
  struct ById {
    bool operator()(const Placed& a, const Placed& b) const { return a.tile_id < b.tile_id; }
  };
  struct Borrowed {
    uint64_t offset;  // in the scratch file
    const char* data;
    std::size_t length;
  };
  struct Range {
    uint64_t offset;
    uint64_t length;
  };
  class EntryFile;
  class RangeFile;
  class OffsetMap;

  ArchiveWriter(std::filesystem::path output, const Options& options);
  std::expected<void, std::string> add_tile(uint64_t tile_id, std::string_view data, ContentHash hash, bool borrowed);
  std::expected<void, std::string> record_tile(uint64_t tile_id, uint64_t offset, uint32_t length);
  std::expected<void, std::string> append_entry(uint64_t tile_id, uint64_t offset, uint32_t length);
  std::expected<void, std::string> go_unordered();
  std::expected<void, std::string> place_sorted(uint64_t& data_length, uint64_t& contents);
  std::expected<void, std::string> scratch_write(std::string_view data);
  std::expected<void, std::string> scratch_flush();
  std::expected<void, std::string> scratch_settle();
  std::expected<bool, std::string> scratch_equals(const Content& c, std::string_view data);
  std::expected<void, std::string> out_write(std::string_view data);
  std::expected<void, std::string> out_copy(int fd, uint64_t offset, uint64_t length, const char* what);
  std::expected<void, std::string> out_flush();
  std::expected<void, std::string> publish();
  std::expected<void, std::string> link_unnamed(int fd);
  std::expected<bool, std::string> publish_in_place(const Header& header, const RootDirectory& dirs);
  std::expected<int, std::string> scratch_file(const char* tag);
  void grow_table();
  void forget_contents();
  std::string io_error(const char* what) const;
  std::string read_error(const std::string& what) const;

  std::filesystem::path output_;
  Options options_;
  std::filesystem::path temp_path_;  // the named temporary output, when unnamed files are unavailable
  int out_fd_ = -1;
  bool out_unnamed_ = false;
  int scratch_fd_ = -1;
  bool scratch_unnamed_ = false;
  bool ordered_ = true;  // every tile so far came after the previous one in tile-id order
  uint64_t summary_file_size_ = 0;
  bool published_ = false;
  bool finished_ = false;  // finish was called (whatever its outcome)

  std::unique_ptr<BackgroundWriter> scratch_writer_;
  std::vector<char> scratch_buffer_;
  uint64_t scratch_flushed_ = 0;  // bytes handed to the scratch writer
  uint64_t scratch_direct_ = 0;   // bytes written on this thread (the scratch writer idle)
  bool scratch_durable_ = true;    // everything handed over is known to be written
  uint64_t scratch_size_ = 0;
  uint64_t scratch_contents_ = 0;  // contents stored in the scratch file
  std::vector<char> out_buffer_;
  uint64_t out_size_ = 0;
  std::string compare_buffer_;
  std::vector<Borrowed> borrowed_;  // new contents not yet written, in scratch order
  uint64_t reserved_ = 0;            // bytes of tile data room reserved past scratch_base

  // Contents that can be shared: an open-addressing table of content index + 1, 0 = empty.
  std::vector<Content> contents_;
  std::vector<uint32_t> slots_;
  // The bytes of a few contents seen again, by scratch offset.
  std::unordered_map<uint64_t, std::string> recurring_;
  std::size_t recurring_bytes_ = 0;

  uint64_t tiles_added_ = 0;
  uint64_t last_tile_id_ = 0;
  // Directory entries so far, in tile-id order; the last one is still growing.
  std::unique_ptr<EntryFile> entries_;
  Entry pending_{};
  bool has_pending_ = false;
  uint64_t first_tile_id_ = 0;
  uint64_t addressed_tiles_ = 0;
  // Tiles out of order: their records, and the scratch offsets of contents used more than once
  // (with where they are placed in the archive).
  std::unique_ptr<SpillSorter<Placed, ById>> sorter_;
  std::unique_ptr<OffsetMap> shared_;
  std::unique_ptr<RangeFile> ranges_;
  uint64_t replaced_tiles_ = 0;
  uint64_t sort_runs_ = 0;
  uint64_t sort_merge_passes_ = 0;
};

}  // namespace ov::pmtiles
