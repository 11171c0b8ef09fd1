#pragma once
/// Writes ZIP archives over a seekable file: entries with fixed headers, streamed data whose
/// final CRC-32 and sizes are put back into the local header (no data descriptors), ZIP64
/// where sizes, offsets or counts need it, raw entry copies, and appending to a finished archive.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zip_reader.h"

struct iovec;

namespace ov::platform {

/// DOS date field of 1980-01-01, the earliest date a ZIP header can hold.
inline constexpr std::uint16_t kZipEpochDate = 0x0021;
/// Unix mode of a regular file readable by all and writable by its owner (0100644).
inline constexpr std::uint32_t kZipRegularFileMode = 0100644;
/// Default deflate level (zlib's own default).
inline constexpr int kZipDefaultLevel = -1;

/// How one entry is written: its name, compression and the fixed attributes of its headers.
struct ZipEntryOptions {
  std::string name;                          ///< stored as given; bit 11 is set when not ASCII
  std::uint16_t method = 8;                  ///< 0 stored, 8 deflate
  int level = kZipDefaultLevel;              ///< deflate level, -1 for zlib's default
  std::uint16_t dos_time = 0;                ///< DOS time field
  std::uint16_t dos_date = kZipEpochDate;    ///< DOS date field
  std::uint32_t unix_mode = kZipRegularFileMode;
  /// Reserve ZIP64 sizes in the local header from the start (an entry that may reach 4 GiB).
  bool large_file = false;
};

/// Raw deflate (no zlib wrapper) of whole buffers, exactly as an entry started with the same
/// level carries them, keeping its state and memory from one buffer to the next.
class ZipDeflater {
 public:
  explicit ZipDeflater(int level = kZipDefaultLevel);
  ~ZipDeflater();
  ZipDeflater(const ZipDeflater&) = delete;
  ZipDeflater& operator=(const ZipDeflater&) = delete;
  /// Deflates `data` into `out` (its contents replaced, its memory reused); `crc` receives
  /// the CRC-32 of `data`.
  std::expected<void, std::string> run(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out,
                                       std::uint32_t& crc);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// One-off form of ZipDeflater::run.
std::expected<std::vector<std::uint8_t>, std::string> zip_deflate(std::span<const std::uint8_t> data,
                                                                 int level, std::uint32_t& crc);

/// Reads an archive being copied from through a large window, so that raw copies of many
/// small entries laid out one after another cost a few large reads instead of two per entry.
class ZipRawSource {
 public:
  explicit ZipRawSource(const ZipReader& reader, std::size_t window = std::size_t{1} << 20);
  const ZipReader& reader() const { return reader_; }
  /// Reads `size` bytes at `offset` of the archive file.
  std::expected<void, std::string> read(std::uint64_t offset, void* to, std::size_t size);
  /// Where entry `index`'s data begins, read from its local header.
  std::expected<std::uint64_t, std::string> data_offset(std::size_t index);

 private:
  const ZipReader& reader_;
  std::vector<std::uint8_t> window_;
  std::uint64_t start_ = 0;
  std::size_t length_ = 0;
};

/// One entry to copy raw from an archive: its index there, its output name, and where its data
/// begins in that archive (as ZipReader::data_offset answers).
struct ZipRawItem {
  std::size_t index = 0;
  std::string name;
  std::uint64_t data_offset = 0;
};

/// One archive being written. Output goes through a 1 MiB buffer; headers already written are
/// patched in place with positioned writes. Entry names are unique. Move-only.
class ZipWriter {
 public:
  /// Starts an empty archive on an open file descriptor, which the writer takes over; writing
  /// starts at offset 0.
  static ZipWriter over(int fd);
  /// Opens the finished archive `existing` (a reader of the same file as `fd`, which is open for
  /// reading and writing and which the writer takes over, also on failure) for appending: its
  /// entries are kept and new ones are written where its central directory began.
  static std::expected<ZipWriter, std::string> append(int fd, const ZipReader& existing);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter();

  /// Starts an entry and writes its local header; its data follows through `write`.
  /// A name already present is refused.
  std::expected<void, std::string> start_entry(const ZipEntryOptions& options);
  /// Adds data to the open entry (compressed when the entry is deflated).
  std::expected<void, std::string> write(const void* data, std::size_t size);
  /// Ends the open entry: its CRC-32 and sizes are put into its local header.
  std::expected<void, std::string> finish_entry();

  /// Writes a whole entry whose data was compressed elsewhere (by `zip_deflate` for deflate,
  /// or the data itself for stored): the same bytes as start_entry + write + finish_entry.
  std::expected<void, std::string> add_prepared(const ZipEntryOptions& options, std::uint32_t crc,
                                                std::uint64_t uncompressed_size,
                                                std::span<const std::uint8_t> data);

  /// Copies entry `index` of `source` under `name` without inflating it: its compressed bytes,
  /// method, CRC-32, sizes and general-purpose flags are carried over (less the data-descriptor
  /// bit); the date is 1980-01-01 and the mode 0100644.
  /// `data_offset`, when given, is where the entry's data starts in `source` (as
  /// ZipReader::data_offset answers), saving a second read of its local header.
  std::expected<void, std::string> copy_raw(const ZipReader& source, std::size_t index,
                                            std::string_view name,
                                            std::optional<std::uint64_t> data_offset = std::nullopt);

  /// Copies entry `index` of the source under `name`, as the other copy_raw does, reading
  /// through the source's window.
  std::expected<void, std::string> copy_raw(ZipRawSource& source, std::size_t index, std::string_view name);

  /// Copies the items raw, in order, writing the same bytes as copy_raw on each in turn. The
  /// source is read on a second thread in pieces of a few MiB that hold many entries, and each
  /// piece goes out with its entries' headers in one gathered write; an entry of 2 MiB or more
  /// is copied inside the system. `before(k)` runs before item k is copied and may end the copy
  /// with its failure; `after(k)` runs once item k is written. However the copy ends, the items
  /// before the one it ended at are in the file and in the archive's directory.
  std::expected<void, std::string> copy_raw_all(
      const ZipReader& source, std::span<const ZipRawItem> items,
      const std::function<std::expected<void, std::string>(std::size_t)>& before,
      const std::function<void(std::size_t)>& after);

  /// Writes the central directory and end records (ZIP64 ones when needed), flushes the buffer
  /// and cuts the file at the archive's end.
  std::expected<void, std::string> finish();

  /// Asks the system to commit the file to disk.
  std::expected<void, std::string> sync();

  /// Makes room for this many more entries (a speed-up only).
  void reserve(std::size_t entries);

  /// Offset in the file of the next byte to be written.
  std::uint64_t offset() const { return flushed_ + buffer_.size(); }
  /// Number of entries in the archive so far (appended-to entries included).
  std::size_t entry_count() const { return kept_count_ + records_.size(); }
  /// Calls f(name, local-header offset) for every entry this writer wrote, in order.
  template <typename F>
  void for_each_entry(F&& f) const {
    for (const Record& r : records_) f(names_[r.name], r.offset);
  }

 private:
  /// Every entry name once, one after another in one block of text, with an open-addressing
  /// table over them for the duplicate check: no allocation per name.
  class NameTable {
   public:
    /// Adds `name` and sets `id` to its number; false, adding nothing, when it is there already.
    bool insert(std::string_view name, std::uint32_t& id);
    std::string_view operator[](std::uint32_t id) const {
      const std::uint64_t span = spans_[id];
      return std::string_view(text_).substr(static_cast<std::size_t>(span >> 16), static_cast<std::size_t>(span & 0xFFFF));
    }
    void reserve(std::size_t names);

   private:
    std::size_t find(std::string_view name, std::size_t hash) const;  // its slot, or the free one
    void grow();
    std::string text_;
    std::vector<std::uint64_t> spans_;   // offset << 16 | length
    std::vector<std::size_t> hashes_;    // of each name, for growing
    std::vector<std::uint32_t> slots_;   // id + 1, 0 when free
  };

  struct Record {
    std::uint32_t name = 0;  // in names_
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t unix_mode = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t offset = 0;
    bool zip64_local = false;
  };
  struct Deflate;

  ZipWriter();
  std::expected<void, std::string> put(const void* data, std::size_t size);
  std::expected<void, std::string> flush();
  /// Writes the buffer, then `data`, at the end of the file in one gathered write.
  std::expected<void, std::string> flush_with(std::span<const std::uint8_t> data);
  /// Writes the pieces at the end of the file (the buffer must be empty); `pieces` is used up.
  std::expected<void, std::string> write_pieces(std::vector<struct iovec>& pieces);
  /// Hands what has piled up since the last call to the disk's writeback.
  void write_behind();
  std::expected<void, std::string> patch(std::uint64_t at, const void* data, std::size_t size);
  /// Starts an entry that takes over the source entry's method, CRC, sizes and flags.
  std::expected<void, std::string> begin_copy(const ZipEntry& source, std::string_view name);
  std::expected<void, std::string> begin(const ZipEntryOptions& options, std::uint16_t flags,
                                         std::uint16_t method, bool zip64_local, std::uint32_t crc,
                                         std::uint64_t compressed, std::uint64_t uncompressed);
  /// Checks a new entry, appends its local header to `out` and records it at `at`.
  std::expected<void, std::string> make_header(std::string_view name, const ZipEntryOptions& options,
                                               std::uint16_t flags,
                                               std::uint16_t method, bool zip64_local, std::uint32_t crc,
                                               std::uint64_t compressed, std::uint64_t uncompressed,
                                               std::uint64_t at, std::vector<std::uint8_t>& out);
  /// The same for an entry copied from `source` under `name`.
  std::expected<void, std::string> make_copy_header(const ZipEntry& source, std::string_view name, std::uint64_t at,
                                                    std::vector<std::uint8_t>& out);
  std::expected<void, std::string> check_sizes(std::string_view name, bool zip64_local, std::uint64_t compressed,
                                              std::uint64_t uncompressed) const;

  int fd_ = -1;
  std::uint64_t flushed_ = 0;           // file offset where buffer_ starts
  std::uint64_t written_back_ = 0;      // end of the range last handed to the disk's writeback
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> kept_directory_;  // central-directory records of appended-to entries
  std::size_t kept_count_ = 0;
  NameTable names_;
  std::vector<Record> records_;
  bool open_entry_ = false;
  bool finished_ = false;
  std::uint64_t written_ = 0;           // uncompressed bytes of the open entry
  std::uint64_t data_start_ = 0;        // offset of the open entry's data
  std::uint32_t crc_ = 0;
  std::unique_ptr<Deflate> deflate_;
  /// Hands written ranges to the disk's writeback on a thread of its own (starting writeback
  /// maps and submits the pages, work the writing thread need not wait for).
  struct WriteBehind;
  std::unique_ptr<WriteBehind> write_behind_;
  void stop_write_behind();
  std::vector<std::uint8_t> header_;   // scratch for local headers
};

}  // namespace ov::platform
