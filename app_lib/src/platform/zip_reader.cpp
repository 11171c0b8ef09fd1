/*
 * Opens an archive, turns its central directory into a list of entries, and hands out entry data
 * checked against size and CRC-32. Opening works backwards from the end of the file: the end
 * record, an optional ZIP64 record, then one bulk read of the directory. Later reads take an entry
 * index, check flags, method and bounds, find the data through the local header, then copy or
 * inflate it. The whole-buffer and streaming reads share those first checks and differ in how they
 * hold the output. Descriptor, file size and entry list stay fixed after opening, except when the
 * reader is moved; the name index is built once, on demand.
 */
#include "platform/zip_reader.h"

#include "platform/crc32.h"
#include "platform/text.h"
#include "platform/zip_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <fmt/format.h>

namespace ov::platform {

namespace {

using namespace zip_format;
// Deflate cannot expand data by more than about 1032:1; a declared size beyond that is a lie.
constexpr std::uint64_t kMaxInflateRatio = 1032;
// The comment length is a 16-bit field, so the end record cannot start further back than this plus
// its own size.
constexpr std::size_t kMaxComment = 0xFFFF;

std::string os_error(int err) { return std::strerror(err); }

/// Reads exactly `size` bytes at `offset`, retrying short reads.
std::expected<void, std::string> pread_all(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
  // The file position is left alone because pread takes an explicit offset, which is what lets
  // several threads share one descriptor.
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    // Capping a request at 1 GiB keeps the count within what ssize_t can return; larger reads
    // simply take more turns of the loop.
    const std::size_t chunk = std::min<std::size_t>(size, std::size_t{1} << 30);
    const ssize_t n = ::pread(fd, out, chunk, static_cast<off_t>(offset));
    if (n < 0) {
      // A signal arrived before any byte was transferred; nothing has advanced, so the same
      // request is repeated.
      if (errno == EINTR) continue;
      return std::unexpected("read failed: " + os_error(errno));
    }
    // Bytes are still owed here, so a zero result means the file ends early. Without this return
    // the loop would spin forever.
    if (n == 0) return std::unexpected(std::string("unexpected end of file"));
    out += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

/// Bytes of physical memory, or the largest size_t when the system does not say.
std::uint64_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  // sysconf answers -1 when a value is unknown. Returning the maximum makes the caller's memory
  // comparison pass, leaving the allocation itself to decide.
  if (pages <= 0 || page <= 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

/// Where the end-of-central-directory record sits and what it says.
struct EndRecord {
  // File offset of this record. read_zip64_end moves it to the start of the ZIP64 record when
  // there is one, so it marks the limit the central directory must stay below.
  std::uint64_t position = 0;
  std::uint64_t entries = 0;
  std::uint64_t cd_size = 0;
  std::uint64_t cd_offset = 0;
  // Set when a field holds its all-ones marker, meaning the real value has to come from the ZIP64
  // record.
  bool needs_zip64 = false;
};

/// Finds the end-of-central-directory record in the last 64 KiB + 22 bytes of the file. The
/// last signature whose comment length runs exactly to the end of the file wins; failing that,
/// the last signature whose comment fits (archives with trailing bytes).
std::expected<EndRecord, std::string> find_end(int fd, std::uint64_t file_size) {
  if (file_size < kEndSize) return std::unexpected(std::string("not a zip archive (file too short)"));
  // The search window is 22 + 65535 = 65557 bytes, or the whole file when that is shorter.
  const std::uint64_t tail = std::min<std::uint64_t>(file_size, kEndSize + kMaxComment);
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(tail));
  if (auto r = pread_all(fd, file_size - tail, buf.data(), buf.size()); !r) return std::unexpected(r.error());
  std::optional<std::size_t> exact, loose;
  // The scan runs backwards from the last place a full record fits. The decrement happens in the
  // condition, so a 22-byte file starts with i = 1 and tests just index 0.
  for (std::size_t i = buf.size() - kEndSize + 1; i-- > 0;) {
    const auto record = EndOfDirectory::parse(&buf[i]);
    if (!record) continue;
    const std::size_t comment = record->comment_len;
    // With a 100-byte buffer, a record at 70 with an 8-byte comment gives 70 + 22 + 8 = 100, an
    // exact fit. One with a 5-byte comment ends at 97 and is kept as a loose match while the scan
    // goes on.
    if (i + kEndSize + comment == buf.size()) {
      exact = i;
      break;
    }
    // Since the scan goes backwards, the first loose match met is the one nearest the end; the
    // test on `loose` keeps earlier ones from replacing it.
    if (!loose && i + kEndSize + comment <= buf.size()) loose = i;
  }
  const auto at = exact ? exact : loose;
  if (!at) return std::unexpected(std::string("not a zip archive (no end of central directory)"));
  const EndOfDirectory r = *EndOfDirectory::parse(&buf[*at]);
  EndRecord end;
  // Turns the buffer index into a file offset. In a 1,000,000-byte file the window starts at
  // 934,443, so index 65,535 becomes 999,978, exactly 22 bytes before the end.
  end.position = file_size - tail + *at;
  end.entries = r.entries;
  end.cd_size = r.cd_size;
  end.cd_offset = r.cd_offset;
  end.needs_zip64 = r.disk == 0xFFFF || r.cd_disk == 0xFFFF || r.disk_entries == 0xFFFF || r.entries == 0xFFFF ||
                    r.cd_size == 0xFFFFFFFF || r.cd_offset == 0xFFFFFFFF;
  // The disk numbers and counts are compared only when no field is a marker; with a marker present
  // they are placeholders, and read_zip64_end makes the same comparison on the 64-bit record.
  if (!end.needs_zip64 && (r.disk != 0 || r.cd_disk != 0 || r.disk_entries != r.entries))
    return std::unexpected(std::string("split archives are not supported"));
  return end;
}

/// Reads the ZIP64 locator just before the end record and the ZIP64 end record it points to,
/// when they are there. Without a locator the plain end record stands (when it can).
std::expected<void, std::string> read_zip64_end(int fd, EndRecord& end) {
  // The locator sits directly before the end record. Testing for room first keeps the unsigned
  // subtraction below from wrapping around.
  if (end.position < kZip64LocatorSize) {
    if (end.needs_zip64) return std::unexpected(std::string("damaged zip64 end of central directory"));
    return {};
  }
  std::uint8_t loc[kZip64LocatorSize];
  if (auto r = pread_all(fd, end.position - kZip64LocatorSize, loc, sizeof loc); !r) return std::unexpected(r.error());
  const auto locator = Zip64Locator::parse(loc);
  if (!locator) {
    if (end.needs_zip64) return std::unexpected(std::string("damaged zip64 end of central directory"));
    return {};
  }
  const std::uint64_t record_offset = locator->record_offset;
  // Both 0 and 1 are accepted as the disk total for a single-file archive.
  if (locator->disks > 1) return std::unexpected(std::string("split archives are not supported"));
  if (record_offset > end.position - kZip64LocatorSize - kZip64EndSize)
    return std::unexpected(std::string("damaged zip64 end of central directory"));
  std::uint8_t rec[kZip64EndSize];
  if (auto r = pread_all(fd, record_offset, rec, sizeof rec); !r) return std::unexpected(r.error());
  const auto record = Zip64EndOfDirectory::parse(rec);
  if (!record) return std::unexpected(std::string("damaged zip64 end of central directory"));
  if (record->disk != 0 || record->cd_disk != 0 || record->disk_entries != record->entries)
    return std::unexpected(std::string("split archives are not supported"));
  // The 64-bit values replace the plain ones whenever a valid locator and record exist, even if no
  // plain field was a marker.
  end.entries = record->entries;
  end.cd_size = record->cd_size;
  end.cd_offset = record->cd_offset;
  // The central directory ends where the ZIP64 end record begins.
  end.position = record_offset;
  return {};
}

/// Fills the fields that the central header marks as 0xFFFFFFFF (0xFFFF for the disk) from the
/// entry's ZIP64 extra field, which holds them in this fixed order.
std::expected<void, std::string> apply_zip64_extra(const std::uint8_t* extra, std::size_t len, ZipEntry& e,
                                                   bool need_usize, bool need_csize, bool need_offset) {
  // Most of the work is skipped when no 32-bit field was a marker; the extra data is then not
  // looked at, so damage in it does not matter here.
  if (!need_usize && !need_csize && !need_offset) return {};
  std::size_t pos = 0;
  // Extra data is a run of fields, each with a 2-byte id, a 2-byte size and then that many bytes.
  // A field claiming more than is left ends the scan and leads to the error below.
  while (pos + 4 <= len) {
    const std::uint16_t id = le16(extra + pos);
    const std::uint16_t size = le16(extra + pos + 2);
    if (pos + 4 + size > len) break;
    if (id == kZip64ExtraId) {
      const std::uint8_t* f = extra + pos + 4;
      std::size_t k = 0;
      // Consumes the next 8 bytes of the field, refusing when fewer remain. Output goes straight
      // into the entry, so a failed call may leave it partly updated; the caller discards it.
      auto take = [&](std::uint64_t& out) -> bool {
        if (k + 8 > size) return false;
        out = le64(f + k);
        k += 8;
        return true;
      };
      // A value is present in the field only if its header counterpart was a marker. When just the
      // offset is needed, it therefore sits in the first 8 bytes, not at position 16. Reordering
      // these three lines would assign values to the wrong members.
      if (need_usize && !take(e.uncompressed_size)) break;
      if (need_csize && !take(e.compressed_size)) break;
      if (need_offset && !take(e.local_header_offset)) break;
      return {};
    }
    pos += 4 + size;
  }
  return std::unexpected(std::string("damaged central directory (missing zip64 sizes)"));
}

constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kUnicodePathExtraId = 0x7075;

/// The upper half of code page 437, the code page of names that carry no UTF-8 flag.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Encodes one 16-bit code point in one to three bytes: 0x00E9 becomes C3 A9 and 0x2502 becomes E2
// 94 82. No four-byte form is needed for this type, and surrogates are not treated specially; the
// table that feeds it holds none.
void append_utf8(std::string& out, char16_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

/// The Info-ZIP Unicode Path extra field's name, when the field is there, of version 1, made
/// for exactly these name bytes (its CRC-32 matches) and valid UTF-8.
std::optional<std::string> unicode_path(std::string_view raw, const std::uint8_t* extra, std::size_t len) {
  std::size_t pos = 0;
  while (pos + 4 <= len) {
    const std::uint16_t id = le16(extra + pos);
    const std::uint16_t size = le16(extra + pos + 2);
    if (pos + 4 + size > len) break;
    const std::uint8_t* f = extra + pos + 4;
    // The payload is a version byte, a 4-byte CRC of the stored name and then the UTF-8 name,
    // hence the minimum of 5. The CRC ties the field to these name bytes: if the entry was renamed
    // without updating the field, it no longer matches and is passed over.
    if (id == kUnicodePathExtraId && size >= 5 && f[0] == 1 &&
        le32(f + 1) == crc32_update(0, reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size())) {
      std::string name(reinterpret_cast<const char*>(f + 5), size - 5);
      if (valid_utf8(name)) return name;
      // A matching field with bad UTF-8 ends the search, and decode_entry_name falls back to code
      // page 437.
      return std::nullopt;
    }
    pos += 4 + size;
  }
  return std::nullopt;
}

std::string too_large(std::uint64_t size) { return fmt::format("entry too large to hold in memory ({} bytes)", size); }

/// Sets the buffer's size; answers false when the memory cannot be had. Shrinking keeps the
/// memory and touches nothing; only growth is zero-filled.
bool resize_buffer(std::vector<std::uint8_t>& out, std::uint64_t size) {
  // vector reports a failed allocation with bad_alloc and a size above its own maximum with
  // length_error. Both become a plain false so that the callers can answer with an error text.
  try {
    out.resize(static_cast<std::size_t>(size));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

/// A stream for inflating raw deflate data, ended when it goes out of scope.
struct RawInflate {
  // Declared before `ready` because members initialise in order and inflateInit2 needs the zeroed
  // stream; null allocator fields select zlib's defaults.
  z_stream zs{};
  // Negative window bits tell zlib to expect bare deflate data, without zlib header or checksum,
  // which is how ZIP stores it. The CRC check is therefore left to the readers.
  bool ready = inflateInit2(&zs, -MAX_WBITS) == Z_OK;
  RawInflate() = default;
  // A copy would share zlib's internal state and end it twice.
  RawInflate(const RawInflate&) = delete;
  RawInflate& operator=(const RawInflate&) = delete;
  ~RawInflate() {
    if (ready) inflateEnd(&zs);
  }
};

/// Inflates raw deflate data from the file into `out`, which ends up holding exactly the
/// declared size. The buffer grows with the output, so a declared size that the data does not
/// back never claims its memory.
std::expected<void, std::string> inflate_entry(int fd, std::uint64_t offset, std::uint64_t compressed,
                                               std::uint64_t declared, std::vector<std::uint8_t>& out) {
  RawInflate inflater;
  if (!inflater.ready) return std::unexpected(std::string("inflate: cannot initialise"));
  z_stream& zs = inflater.zs;
  constexpr std::size_t kChunk = 256 * 1024;
  constexpr std::uint64_t kFirstOutput = 4 << 20;
  // At least one byte is allocated even for an empty entry, so the refill size taken from `in`
  // cannot be zero.
  std::vector<std::uint8_t> in(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, std::max<std::uint64_t>(compressed, 1))));
  // Starts with the larger of 4 MiB and four times the compressed size, capped at the declared
  // size. An entry of 100 compressed bytes declaring 100 KiB gets 100 KiB at once; any declared
  // size above 4 MiB would start at 4 MiB.
  if (!resize_buffer(out, std::min(declared, std::max(kFirstOutput, compressed * 4)))) return std::unexpected(too_large(declared));
  std::uint64_t remaining = compressed;
  std::size_t produced = 0;
  std::uint8_t sink[1];  // lets inflate report data beyond the declared size
  for (;;) {
    // Input is refilled only once zlib has used all of it, because the read overwrites the same
    // buffer.
    if (zs.avail_in == 0 && remaining > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, in.size()));
      if (auto r = pread_all(fd, offset, in.data(), n); !r) return std::unexpected(r.error());
      offset += n;
      remaining -= n;
      zs.next_in = in.data();
      zs.avail_in = static_cast<uInt>(n);
    }
    // Doubles a full buffer up to the declared size: for 10 MiB it goes 4, 8, then 10. Throughout
    // the loop, produced <= out.size() <= declared holds.
    if (produced == out.size() && out.size() < declared &&
        !resize_buffer(out, std::min<std::uint64_t>(declared, std::uint64_t{out.size()} * 2)))
      return std::unexpected(too_large(declared));
    // The declared size is reached but the stream end may still be unread, so inflate needs
    // somewhere to write. One spare byte provides it, and any byte landing there proves there is
    // too much data. An empty entry takes this path from the first turn.
    const bool past_end = produced >= declared;
    if (past_end) {
      zs.next_out = sink;
      zs.avail_out = sizeof sink;
    } else {
      // zlib counts output space in a uInt, so a larger remainder is offered in portions. The
      // pointer is recomputed each turn because growing the vector can move its memory.
      const std::size_t room = std::min<std::size_t>(out.size() - produced, std::numeric_limits<uInt>::max());
      zs.next_out = out.data() + produced;
      zs.avail_out = static_cast<uInt>(room);
    }
    const uInt before_out = zs.avail_out;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t wrote = before_out - zs.avail_out;
    if (past_end && wrote > 0) return std::unexpected(std::string("inflated data is larger than its declared size"));
    produced += wrote;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_DATA_ERROR) return std::unexpected("inflate: " + std::string(zs.msg ? zs.msg : "invalid deflate data"));
    if (rc == Z_MEM_ERROR) return std::unexpected(std::string("inflate: out of memory"));
    // Z_BUF_ERROR means only that no progress was possible this turn. The next turn brings more
    // input or more room, and if neither can come the check below ends the loop.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(fmt::format("inflate: error {}", rc));
    // Room left for output with all input consumed and no stream end: the data is cut short.
    if (zs.avail_in == 0 && remaining == 0 && zs.avail_out > 0)
      return std::unexpected(std::string("truncated deflate data"));
  }
  // The stream ended by itself, possibly early. When this passes, the invariant above also makes
  // out.size() equal to the declared size, so no trimming is needed.
  if (produced != declared) return std::unexpected(std::string("inflated data is smaller than its declared size"));
  return {};
}

std::uint32_t crc_of(const std::vector<std::uint8_t>& data) { return crc32_update(0, data.data(), data.size()); }

}  // namespace

std::string decode_entry_name(std::string_view raw, std::uint16_t flags, const std::uint8_t* extra,
                              std::size_t extra_len) {
  // The flag takes precedence over the Unicode Path field, which is consulted only for unflagged
  // names. Invalid UTF-8 is repaired instead of refused, so one bad name does not make the archive
  // unreadable.
  if (flags & kFlagUtf8) return valid_utf8(raw) ? std::string(raw) : lossy_utf8(raw);
  if (auto name = unicode_path(raw, extra, extra_len)) return std::move(*name);
  std::string out;
  out.reserve(raw.size());
  for (const char ch : raw) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80)
      out.push_back(ch);
    else
      append_utf8(out, kCp437High[b - 0x80]);
  }
  return out;
}

std::expected<std::uint64_t, std::string> entry_data_offset(const ZipEntry& e, std::uint64_t header_offset,
                                                            const std::uint8_t (&header)[kLocalSize]) {
  auto start = local_data_offset(header_offset, header);
  if (!start) return start;
  // (Encrypted data carries its encryption header on top of the content.)
  if (e.method == 0 && !e.is_dir && (e.flags & 0x0001) == 0) {
    // A stored entry's data is its content: both sizes are the same number, and so are the
    // local header's when it gives them (not deferred to a data descriptor, not in ZIP64 fields).
    const LocalHeader local = *LocalHeader::parse(header);  // its signature was checked above
    const std::uint32_t local_csize = local.compressed, local_usize = local.uncompressed;
    // Bit 3 says the sizes follow the data in a descriptor, so the local header need not hold
    // them. A stored 500-byte entry with local sizes of 0 passes with this bit set and is refused
    // without it.
    const bool deferred = (local.flags & 0x0008) != 0;
    const bool local_zip64 = local_csize == 0xFFFFFFFF || local_usize == 0xFFFFFFFF;
    if (e.compressed_size != e.uncompressed_size ||
        (!deferred && !local_zip64 && (local_csize != e.compressed_size || local_usize != e.uncompressed_size)))
      return std::unexpected(std::string("stored entry sizes disagree"));
  }
  return start;
}

std::expected<ZipReader, std::string> ZipReader::open(const std::filesystem::path& path) {
  // The reader owns the descriptor from the moment it is opened, so every early return below
  // closes it through the destructor.
  ZipReader z;
  z.path_ = path;
  // Non-blocking, so that a named pipe cannot stall the open; regular files ignore the flag.
  z.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (z.fd_ < 0) return std::unexpected("cannot open: " + os_error(errno));
  struct stat st {};
  if (::fstat(z.fd_, &st) != 0) return std::unexpected("cannot open: " + os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string("not a zip archive (a folder)"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a zip archive (not a regular file)"));
  z.file_size_ = static_cast<std::uint64_t>(st.st_size);

  auto end = find_end(z.fd_, z.file_size_);
  if (!end) return std::unexpected(end.error());
  if (auto r = read_zip64_end(z.fd_, *end); !r) return std::unexpected(r.error());
  // Comparing against a difference avoids overflow in offset + size, and the first test keeps that
  // difference from wrapping. A gap between the directory and the end record is allowed.
  if (end->cd_offset > end->position || end->cd_size > end->position - end->cd_offset)
    return std::unexpected(std::string("central directory out of range"));
  // Every entry takes at least one fixed-size header, so this bounds the count by real directory
  // bytes before memory is reserved for it.
  if (end->entries > end->cd_size / kCentralSize)
    return std::unexpected(std::string("damaged central directory (entry count too large)"));
  z.cd_offset_ = end->cd_offset;

  std::vector<std::uint8_t> cd;
  try {
    cd.resize(static_cast<std::size_t>(end->cd_size));
    z.entries_.reserve(static_cast<std::size_t>(end->entries));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("central directory too large to hold in memory"));
  } catch (const std::length_error&) {
    return std::unexpected(std::string("central directory too large to hold in memory"));
  }
  if (auto r = pread_all(z.fd_, end->cd_offset, cd.data(), cd.size()); !r) return std::unexpected(r.error());

  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < end->entries; ++i) {
    // `pos` never passes cd.size(), because a record is stepped over only after its full size was
    // found to fit; the subtraction therefore cannot wrap.
    if (cd.size() - pos < kCentralSize) return std::unexpected(std::string("damaged central directory"));
    const std::uint8_t* h = &cd[pos];
    const auto central = CentralHeader::parse(h);
    if (!central || cd.size() - pos < central->record_size())
      return std::unexpected(std::string("damaged central directory"));
    ZipEntry e;
    e.flags = central->flags;
    e.method = central->method;
    e.crc32 = central->crc;
    const std::uint32_t csize = central->compressed, usize = central->uncompressed;
    const std::size_t name_len = central->name_len, extra_len = central->extra_len;
    const std::uint32_t offset = central->local_offset;
    e.name = decode_entry_name(std::string_view(reinterpret_cast<const char*>(h + kCentralSize), name_len), e.flags,
                               h + kCentralSize + name_len, extra_len);
    e.is_dir = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
    e.compressed_size = csize;
    e.uncompressed_size = usize;
    e.local_header_offset = offset;
    // The markers are tested on the raw 32-bit values. A marker without a matching ZIP64 value
    // fails the whole open, since the entry's size or position would be unknown.
    if (auto r = apply_zip64_extra(h + kCentralSize + name_len, extra_len, e, usize == 0xFFFFFFFF,
                                   csize == 0xFFFFFFFF, offset == 0xFFFFFFFF);
        !r)
      return std::unexpected(r.error());
    pos += central->record_size();
    z.entries_.push_back(std::move(e));
  }

  // The index is created empty and filled by the first find. It lives on the heap because a
  // once_flag cannot be moved, while the reader must be.
  z.by_name_ = std::make_unique<NameOrder>();
  return z;
}

// Taking the descriptor and leaving -1 behind means just one of the two readers closes it. The
// name index holds positions, not pointers, so it remains valid alongside the moved entries.
ZipReader::ZipReader(ZipReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      file_size_(o.file_size_),
      cd_offset_(o.cd_offset_),
      entries_(std::move(o.entries_)),
      by_name_(std::move(o.by_name_)) {}

ZipReader& ZipReader::operator=(ZipReader&& o) noexcept {
  if (this != &o) {
    // The reader's own descriptor is closed before being replaced, or it would leak. The
    // self-assignment test above keeps this from closing the descriptor that is about to be kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    file_size_ = o.file_size_;
    cd_offset_ = o.cd_offset_;
    entries_ = std::move(o.entries_);
    by_name_ = std::move(o.by_name_);
  }
  return *this;
}

ZipReader::~ZipReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::size_t> ZipReader::find(std::string_view name) const {
  if (!by_name_) return std::nullopt;  // a moved-from reader
  // call_once lets concurrent first lookups build the index a single time, with the others waiting
  // for it. Afterwards it is only read.
  std::call_once(by_name_->made, [&] {
    auto& order = by_name_->order;
    order.resize(entries_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A stable sort keeps equal names in directory order, so find returns the first duplicate.
    // Names b, a, b give the order 1, 0, 2, and looking up b answers 0.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return entries_[a].name < entries_[b].name; });
  });
  const auto& order = by_name_->order;
  const auto it = std::lower_bound(order.begin(), order.end(), name,
                                   [&](std::size_t i, std::string_view n) { return entries_[i].name < n; });
  // lower_bound stops at the first name not less than the wanted one, which may be a different,
  // greater name; equality has to be tested separately.
  if (it == order.end() || entries_[*it].name != name) return std::nullopt;
  return *it;
}

std::expected<std::uint64_t, std::string> ZipReader::data_offset(std::size_t index) const {
  if (index >= entries_.size()) return std::unexpected(std::string("no such entry"));
  const ZipEntry& e = entries_[index];
  // Testing the offset first keeps the subtraction from wrapping, and the second half leaves room
  // for a full fixed-size header.
  if (e.local_header_offset > file_size_ || file_size_ - e.local_header_offset < kLocalSize)
    return std::unexpected(std::string("local header out of range"));
  std::uint8_t h[kLocalSize];
  if (auto r = read_at(e.local_header_offset, h, sizeof h); !r) return std::unexpected(r.error());
  auto start = entry_data_offset(e, e.local_header_offset, h);
  if (!start) return start;
  const std::uint64_t data = *start;
  // Makes sure the whole compressed range lies inside the file, which the readers below rely on
  // when they advance through it.
  if (data > file_size_ || e.compressed_size > file_size_ - data)
    return std::unexpected(std::string("entry data runs past the end of the archive"));
  return data;
}

std::expected<std::vector<std::uint8_t>, std::string> ZipReader::read(std::size_t index) const {
  std::vector<std::uint8_t> out;
  if (auto r = read_into(index, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<std::uint64_t, std::string> ZipReader::readable_data_offset(std::size_t index) const {
  if (index >= entries_.size()) return std::unexpected(std::string("no such entry"));
  const ZipEntry& e = entries_[index];
  // Flags and method come from the directory, so an unreadable entry is turned down before the
  // file is touched. Bit 0 marks encryption.
  if (e.flags & 0x0001) return std::unexpected(std::string("entry is encrypted"));
  if (e.method != 0 && e.method != 8) return std::unexpected(fmt::format("unsupported compression method {}", e.method));
  auto offset = data_offset(index);
  if (!offset) return std::unexpected(offset.error());
  // Dividing avoids the overflow that multiplying the compressed size could cause, and the + 1
  // leaves slack for rounding and tiny entries. With 10 compressed bytes, 12,383 declared bytes
  // pass (11 > 11 is false) and 12,384 are refused (12 > 11).
  if (e.method == 8 && e.uncompressed_size / kMaxInflateRatio > e.compressed_size + 1)
    return std::unexpected(std::string("declared size is larger than its compressed data can hold"));
  return *offset;
}

std::expected<void, std::string> ZipReader::read_into(std::size_t index, std::vector<std::uint8_t>& out) const {
  auto offset = readable_data_offset(index);
  if (!offset) return std::unexpected(offset.error());
  const ZipEntry& e = entries_[index];
  // entry_data_offset leaves folder entries out of its size comparison, so they are caught here.
  // The stored branch reads uncompressed_size bytes, whereas the range check covered
  // compressed_size.
  if (e.method == 0 && e.compressed_size != e.uncompressed_size)
    return std::unexpected(std::string("stored entry sizes disagree"));
  // A size beyond physical memory is refused up front instead of relying on the allocation to
  // fail; the second test keeps the conversion to size_t from cutting the value short.
  if (e.uncompressed_size > physical_memory() || e.uncompressed_size > std::numeric_limits<std::size_t>::max() / 2)
    return std::unexpected(too_large(e.uncompressed_size));

  std::uint32_t crc = 0;
  if (e.method == 0) {
    if (!resize_buffer(out, e.uncompressed_size)) return std::unexpected(too_large(e.uncompressed_size));
    // Read in pieces and check each while it is still in the cache.
    constexpr std::size_t kPiece = 1 << 20;
    // Feeding each result into the next call gives the same CRC as one pass over the whole. An
    // empty entry skips the loop and keeps 0, the CRC-32 of no data.
    std::uint32_t running = 0;
    for (std::size_t pos = 0; pos < out.size(); pos += kPiece) {
      const std::size_t n = std::min(kPiece, out.size() - pos);
      if (auto r = read_at(*offset + pos, out.data() + pos, n); !r) return std::unexpected(r.error());
      running = crc32_update(running, out.data() + pos, n);
    }
    crc = running;
  } else {
    if (auto r = inflate_entry(fd_, *offset, e.compressed_size, e.uncompressed_size, out); !r)
      return std::unexpected(r.error());
    crc = crc_of(out);
  }
  // By now `out` already holds the data, so the caller must look at the result before using it.
  if (crc != e.crc32) return std::unexpected(std::string("crc-32 mismatch"));
  return {};
}

// Pieces reach the sink before the final size and CRC checks, so a consumer must be ready to
// discard what it took if this fails. The buffers are reused: a span is valid only during its
// call.
std::expected<void, std::string> ZipReader::read_stream(std::size_t index, const ZipSink& sink) const {
  auto offset = readable_data_offset(index);
  if (!offset) return std::unexpected(offset.error());
  const ZipEntry& e = entries_[index];

  constexpr std::size_t kPiece = 256 * 1024;
  std::vector<std::uint8_t> in(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, std::max<std::uint64_t>(e.compressed_size, 1))));
  std::uint32_t crc = 0;
  std::uint64_t at = *offset;
  std::uint64_t remaining = e.compressed_size;
  if (e.method == 0) {
    while (remaining > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, in.size()));
      if (auto r = read_at(at, in.data(), n); !r) return std::unexpected(r.error());
      at += n;
      remaining -= n;
      crc = crc32_update(crc, in.data(), n);
      if (auto r = sink(std::span<const std::uint8_t>(in.data(), n)); !r) return r;
    }
  } else {
    RawInflate inflater;
    if (!inflater.ready) return std::unexpected(std::string("inflate: cannot initialise"));
    z_stream& zs = inflater.zs;
    std::vector<std::uint8_t> out(kPiece);
    std::uint64_t produced = 0;
    for (;;) {
      if (zs.avail_in == 0 && remaining > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, in.size()));
        if (auto r = read_at(at, in.data(), n); !r) return std::unexpected(r.error());
        at += n;
        remaining -= n;
        zs.next_in = in.data();
        zs.avail_in = static_cast<uInt>(n);
      }
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&zs, Z_NO_FLUSH);
      const std::size_t wrote = out.size() - zs.avail_out;
      // `produced` never exceeds the declared size, so the subtraction cannot wrap. Checking
      // before the sink is called keeps surplus bytes from being delivered.
      if (wrote > e.uncompressed_size - produced)
        return std::unexpected(std::string("inflated data is larger than its declared size"));
      produced += wrote;
      if (wrote > 0) {
        crc = crc32_update(crc, out.data(), wrote);
        if (auto r = sink(std::span<const std::uint8_t>(out.data(), wrote)); !r) return r;
      }
      // Tested after delivery because the call that reports the stream end can also produce the
      // last bytes.
      if (rc == Z_STREAM_END) break;
      if (rc == Z_DATA_ERROR) return std::unexpected("inflate: " + std::string(zs.msg ? zs.msg : "invalid deflate data"));
      if (rc == Z_MEM_ERROR) return std::unexpected(std::string("inflate: out of memory"));
      if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(fmt::format("inflate: error {}", rc));
      // The output buffer is offered afresh each turn, so with no input left, a turn that writes
      // nothing shows zlib holds nothing more. While it still writes, the loop goes on to drain
      // it.
      if (zs.avail_in == 0 && remaining == 0 && wrote == 0) return std::unexpected(std::string("truncated deflate data"));
    }
    if (produced != e.uncompressed_size)
      return std::unexpected(std::string("inflated data is smaller than its declared size"));
  }
  // The running CRC covers the pieces in delivery order, for stored and deflated entries alike.
  if (crc != e.crc32) return std::unexpected(std::string("crc-32 mismatch"));
  return {};
}

std::expected<void, std::string> ZipReader::read_at(std::uint64_t offset, void* buffer, std::size_t size) const {
  if (fd_ < 0) return std::unexpected(std::string("archive is not open"));
  // Bounds use the size recorded at opening. If the file has shrunk since, pread_all reports the
  // unexpected end instead.
  if (offset > file_size_ || size > file_size_ - offset)
    return std::unexpected(std::string("read past the end of the archive"));
  return pread_all(fd_, offset, buffer, size);
}

}  // namespace ov::platform
