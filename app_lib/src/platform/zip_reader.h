#pragma once
/// Reads ZIP archives: the central directory (with ZIP64), entries by index, data by exact name.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov::platform {

/// One entry of the central directory, with the attributes the writers and readers rely on.
struct ZipEntry {
  /// The name as UTF-8 text: as stored when flagged UTF-8 (invalid sequences replaced by
  /// U+FFFD); otherwise from the Info-ZIP Unicode Path extra field when it matches the stored
  /// name, else the stored bytes read as code page 437.
  std::string name;
  bool is_dir = false;               ///< the name ends with "/" or "\\" (folder entries)
  std::uint16_t method = 0;          ///< 0 stored, 8 deflate; others are refused when read
  std::uint16_t flags = 0;           ///< general-purpose bit flags
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
};

/// The text of an entry name as stored with these general-purpose flags and central extra field.
std::string decode_entry_name(std::string_view raw, std::uint16_t flags, const std::uint8_t* extra,
                              std::size_t extra_len);

/// Where an entry's data begins, from the 30 bytes of its local header at `header_offset`.
/// Fails when the header's signature is wrong, or when a stored entry's sizes disagree (its
/// central sizes with each other, or its local sizes, when they are given, with the central ones).
std::expected<std::uint64_t, std::string> entry_data_offset(const ZipEntry& entry, std::uint64_t header_offset,
                                                            const std::uint8_t (&header)[30]);

/// Takes one piece of an entry's data being read; a failure ends the reading with its text.
using ZipSink = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>;

/// An open archive. Reads go through positioned reads on one file descriptor, so several
/// threads may read entries of the same archive at once. Move-only.
class ZipReader {
 public:
  /// Opens an archive and reads its central directory; a damaged or non-ZIP file is refused
  /// with a short lower-case text.
  static std::expected<ZipReader, std::string> open(const std::filesystem::path& path);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  ~ZipReader();

  /// The entries in central-directory order.
  const std::vector<ZipEntry>& entries() const { return entries_; }
  /// The index of the entry with exactly this name.
  std::optional<std::size_t> find(std::string_view name) const;
  /// Offset in the file of the entry's compressed data (past its local header).
  std::expected<std::uint64_t, std::string> data_offset(std::size_t index) const;
  /// The entry's data, inflated when deflated, checked against its CRC-32. Fails with a text,
  /// never a crash, when the entry is damaged or its size cannot be held in memory.
  std::expected<std::vector<std::uint8_t>, std::string> read(std::size_t index) const;
  /// Like read, into `out`, whose memory is reused when it is large enough (for reading many
  /// entries one after another without fresh allocations). On failure `out` is unspecified.
  std::expected<void, std::string> read_into(std::size_t index, std::vector<std::uint8_t>& out) const;
  /// The entry's data handed to `sink` piece by piece (inflated when deflated, never more than
  /// its declared size), checked against its size and CRC-32 at the end; memory stays that of
  /// one piece, whatever the entry's size. The sink's own failure text passes through unchanged.
  std::expected<void, std::string> read_stream(std::size_t index, const ZipSink& sink) const;
  /// Reads `size` bytes at `offset` of the archive file itself (for raw entry copies).
  std::expected<void, std::string> read_at(std::uint64_t offset, void* buffer, std::size_t size) const;
  /// The open file itself (for copies made inside the system); it stays the reader's.
  int file_descriptor() const { return fd_; }
  /// Offset where the central directory begins (where an append starts writing).
  std::uint64_t central_directory_offset() const { return cd_offset_; }
  /// The archive's path and size on disk.
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t file_size() const { return file_size_; }

 private:
  ZipReader() = default;
  /// Where an entry's data begins, once it is known to be one that can be read: not
  /// encrypted, stored or deflated, and (when deflated) not declaring more than its
  /// compressed data can hold.
  std::expected<std::uint64_t, std::string> readable_data_offset(std::size_t index) const;
  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t file_size_ = 0;
  std::uint64_t cd_offset_ = 0;
  std::vector<ZipEntry> entries_;
  /// Entry indices sorted by name (then index), made by the first `find`: archives that are
  /// only copied never sort their names.
  struct NameOrder {
    std::once_flag made;
    std::vector<std::size_t> order;
  };
  std::unique_ptr<NameOrder> by_name_;
};

}  // namespace ov::platform
