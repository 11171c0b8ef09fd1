/*
 * Writes ZIP archives to a file descriptor through a one-mebibyte buffer, either as new files or
 * behind the entries of an existing archive. An entry comes in as a stream (start_entry, write,
 * finish_entry), as prepared data, or as a raw copy of compressed bytes from another archive. All
 * three go through make_header, which refuses duplicate names and keeps a record; finish turns the
 * records into the central directory, without which the file cannot be opened. The member flushed_
 * is the file offset at which the buffer begins, and the write paths have to keep it true. Long
 * outputs are pushed to the disk early by a helper thread.
 */
#include "platform/zip_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <zlib.h>

#include "platform/zip_format.h"

namespace ov::platform {
namespace {

using namespace zip_format;
// Field values of the headers this writer produces.
constexpr std::uint16_t kVersionPlain = 20;  // deflate, folders
// The version a reader needs for ZIP64 fields. It goes into the headers that carry or announce
// them, so that plain entries stay open to older readers.
constexpr std::uint16_t kVersionZip64 = 45;
// The high byte names the system whose attributes the record carries. With 3 for Unix a reader
// takes the upper half of the external attributes as a file mode.
constexpr std::uint16_t kMadeByUnix = 3 << 8;
// Says that sizes and checksum follow the data instead of standing in the header. This writer puts
// final values into the header, so the flag is cleared on copied entries.
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
// All ones marks a field whose value is in a ZIP64 structure. The largest plain value is thus one
// less, and the comparisons below use >= and not >.
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMax16 = 0xFFFFu;
constexpr std::size_t kBufferSize = 1 << 20;
// Input goes to zlib in pieces of this size both for streamed entries and in ZipDeflater, and the
// streaming code also sizes its output array by it.
constexpr std::size_t kDeflateChunk = 1 << 16;
// Writeback is started once this much has reached the file since the last time; an archive that
// stays below eight mebibytes never starts the helper thread.
constexpr std::uint64_t kWriteBehind = std::uint64_t{8} << 20;
// Prepared data from this size on is written from the caller's memory, not copied into the buffer.
constexpr std::size_t kDirectWrite = std::size_t{64} << 10;
// Raw copies read the source in pieces of this size; entries of half of it or more are copied
// inside the system on their own.
constexpr std::size_t kCopyPiece = std::size_t{4} << 20;
// At four mebibytes each, a bulk copy holds at most twelve mebibytes of data read ahead.
constexpr std::size_t kCopySlots = 3;

std::string os_error(int err) { return std::strerror(err); }

// Writes the low byte first whatever the machine's own order is, for fields patched after their
// header was made: 0x0800 becomes 00 08 00 00.
void set32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void set64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The cast matters where char is signed: a byte such as 0x82 would be negative there, compare as
// less than 0x80 and pass for ASCII.
bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Continues a running checksum, so a stream can pass its data in parts; a new entry begins with 0.
// Empty input gives the checksum back unchanged.
std::uint32_t crc_update(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // The length zlib takes is an unsigned int, so larger input is cut into steps of one gibibyte;
    // five gibibytes take five rounds.
    const auto n = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = static_cast<std::uint32_t>(::crc32(crc, data, n));
    data += n;
    size -= n;
  }
  return crc;
}

// The negative window size asks for raw deflate data without zlib's header and trailer, which is
// the form a ZIP entry holds. The cleared structure leaves the allocator pointers null, so that
// zlib uses its own.
int init_deflate(z_stream& z, int level) {
  std::memset(&z, 0, sizeof z);
  return deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
}

}  // namespace

// Compressor of the one entry being streamed. The flag live is set after a successful start, so
// the destructor does not end a stream that never began.
struct ZipWriter::Deflate {
  z_stream z{};
  bool live = false;
  ~Deflate() {
    if (live) deflateEnd(&z);
  }
};

// Unlike the streaming writer's compressor this one outlives a single run: the stream is kept and
// reset, which spares zlib's allocations on each further entry.
struct ZipDeflater::State {
  z_stream z{};
  int level = kZipDefaultLevel;
  bool live = false;
  ~State() {
    if (live) deflateEnd(&z);
  }
};

// Takes note of the level but does not start zlib, so that a failure to start is reported by run,
// which can return an error.
ZipDeflater::ZipDeflater(int level) : state_(std::make_unique<State>()) { state_->level = level; }
ZipDeflater::~ZipDeflater() = default;

// Compresses one whole block of data into out and gives the checksum of the unpacked bytes. The
// contents of out are replaced, but its memory is reused if large enough. After the first call the
// stream is reset instead of set up again.
std::expected<void, std::string> ZipDeflater::run(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out,
                                                   std::uint32_t& crc) {
  crc = crc_update(0, data.data(), data.size());
  z_stream& z = state_->z;
  if (!state_->live) {
    if (init_deflate(z, state_->level) != Z_OK) return std::unexpected("deflate failed: cannot start");
    state_->live = true;
  } else if (deflateReset(&z) != Z_OK) {
    return std::unexpected("deflate failed: cannot restart");
  }
  // A starting size from zlib's own estimate, which needs a stream that is set up. The loop below
  // can still enlarge the output, so the result does not depend on the estimate.
  out.resize(deflateBound(&z, data.size()) + 16);
  // Fed in the same chunks as a streamed entry.
  const std::uint8_t* in = data.data();
  std::size_t left = data.size();
  int rc = Z_OK;
  do {
    // For 150,000 bytes the pieces are 65,536, 65,536 and 18,928, and the last one is sent with
    // Z_FINISH. Empty data also passes through once, with a length of zero and Z_FINISH, which
    // gives a valid empty stream.
    const std::size_t n = std::min(left, kDeflateChunk);
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n);
    in += n;
    left -= n;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      // Keeps at least one chunk of room. The output pointer is worked out again from total_out on
      // each turn, because a resize may move the memory.
      if (z.total_out + kDeflateChunk > out.size()) out.resize(out.size() + kDeflateChunk * 4);
      z.next_out = out.data() + z.total_out;
      // The room is given as an unsigned int, so a very large output is offered in steps of at
      // most one gibibyte.
      z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - z.total_out, 1u << 30));
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return std::unexpected("deflate failed: stream error");
    } while (z.avail_in > 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  } while (left > 0);
  // Cuts off the unused room; total_out counts from the last reset and so is the length of this
  // run alone.
  out.resize(z.total_out);
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> zip_deflate(std::span<const std::uint8_t> data,
                                                                 int level, std::uint32_t& crc) {
  // For a single block of data. Callers with many entries do better with one ZipDeflater, as this
  // sets up and tears down a stream on each call.
  std::vector<std::uint8_t> out;
  ZipDeflater d(level);
  if (auto r = d.run(data, out, crc); !r) return std::unexpected(r.error());
  return out;
}

// The writer owns the descriptor from here on and closes it in its destructor. Nothing is written
// yet.
ZipWriter ZipWriter::over(int fd) {
  ZipWriter w;
  w.fd_ = fd;
  w.buffer_.reserve(kBufferSize);
  return w;
}

// Takes over the descriptor like over, so a failing return closes it too. New entries will be
// written over the old directory; the records read here are put back by finish, and until then the
// file has no directory that a reader could use.
std::expected<ZipWriter, std::string> ZipWriter::append(int fd, const ZipReader& existing) {
  ZipWriter w = over(fd);
  // Keep the central-directory records of the entries present, byte for byte: read from where
  // the directory begins to the end of the file in one go, then take one record per entry.
  const std::uint64_t cd = existing.central_directory_offset();
  // Must come before the subtraction below, which would wrap around to a huge size if the
  // directory began past the end of the file.
  if (cd > existing.file_size()) return std::unexpected("central directory out of range");
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(existing.file_size() - cd));
  if (auto r = existing.read_at(cd, tail.data(), tail.size()); !r) return std::unexpected(r.error());
  std::size_t at = 0;
  for (const auto& e : existing.entries()) {
    // Two length checks are needed: first that the fixed part is there to be parsed, then that the
    // name, extra field and comment it announces fit as well.
    if (tail.size() - at < kCentralSize) return std::unexpected("bad central directory record");
    const auto record = CentralHeader::parse(tail.data() + at);
    if (!record) return std::unexpected("bad central directory record");
    const std::size_t size = record->record_size();
    if (tail.size() - at < size) return std::unexpected("bad central directory record");
    at += size;
    // The old names go into the table so that a new entry cannot repeat one of them. The result is
    // ignored because the existing archive may hold duplicates itself, and its records are kept as
    // they are.
    std::uint32_t id = 0;
    (void)w.names_.insert(e.name, id);
  }
  // What follows the last record, such as the end structures and an archive comment, is dropped.
  // The end structures are written afresh by finish.
  tail.resize(at);
  w.kept_directory_ = std::move(tail);
  w.kept_count_ = existing.entries().size();
  // Writing continues where the old directory began. The writeback mark starts there too, so the
  // entries already present do not count as new output.
  w.flushed_ = cd;
  w.written_back_ = cd;
  return w;
}

// Hands finished stretches of the file to the system for writing on a thread of its own, since the
// call can block when the disk is busy. The writer extends the range under the lock and signals;
// the thread takes the whole range at once.
struct ZipWriter::WriteBehind {
  int fd = -1;
  std::mutex lock;
  std::condition_variable wake;
  std::uint64_t from = 0, to = 0;  // the range not yet handed over
  bool stop = false;
  std::thread thread;

  void run() {
    std::unique_lock g(lock);
    while (true) {
      wake.wait(g, [&] { return stop || to > from; });
      if (to > from) {
        // The range is taken and emptied under the lock, and the lock is given up during the call,
        // so that the writer never waits for the disk to add more.
        const std::uint64_t a = from, b = to;
        from = to;
        g.unlock();
        // A hint: its failure changes nothing.
        (void)::sync_file_range(fd, static_cast<off_t>(a), static_cast<off_t>(b - a), SYNC_FILE_RANGE_WRITE);
        g.lock();
        continue;
      }
      // Reached with an empty range, so a stretch handed over before the stop is still dealt with.
      if (stop) return;
    }
  }
};

ZipWriter::ZipWriter() = default;

// Has to run before the descriptor is closed, because the thread uses it; after a close the number
// could belong to another file. Without a helper it does nothing, so it may be called twice.
void ZipWriter::stop_write_behind() {
  if (!write_behind_) return;
  {
    std::lock_guard g(write_behind_->lock);
    write_behind_->stop = true;
  }
  write_behind_->wake.notify_one();
  if (write_behind_->thread.joinable()) write_behind_->thread.join();
  write_behind_.reset();
}

ZipWriter::ZipWriter(ZipWriter&& o) noexcept { *this = std::move(o); }

// Ends this writer's own helper and file first, then takes over the other's state. Any member
// added to the class has to be added here as well, since the move constructor also goes through
// this.
ZipWriter& ZipWriter::operator=(ZipWriter&& o) noexcept {
  if (this != &o) {
    stop_write_behind();
    if (fd_ >= 0) ::close(fd_);
    // Leaves -1 behind, which keeps the other object's destructor from closing the file a second
    // time.
    fd_ = std::exchange(o.fd_, -1);
    write_behind_ = std::move(o.write_behind_);  // its thread keeps the same file
    flushed_ = o.flushed_;
    written_back_ = o.written_back_;
    buffer_ = std::move(o.buffer_);
    kept_directory_ = std::move(o.kept_directory_);
    kept_count_ = o.kept_count_;
    names_ = std::move(o.names_);
    records_ = std::move(o.records_);
    open_entry_ = o.open_entry_;
    finished_ = o.finished_;
    written_ = o.written_;
    data_start_ = o.data_start_;
    crc_ = o.crc_;
    deflate_ = std::move(o.deflate_);
    header_ = std::move(o.header_);
  }
  return *this;
}

// Neither flushes nor finishes. Buffered bytes are dropped and no directory is written, so a
// caller that wants a readable archive has to call finish.
ZipWriter::~ZipWriter() {
  stop_write_behind();
  if (fd_ >= 0) ::close(fd_);
}

// Writes the buffer at flushed_ and moves that mark on. It uses explicit offsets and not the
// file's position, which lets patch go back without a seek. On failure the buffer and the mark are
// left as they were.
std::expected<void, std::string> ZipWriter::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done,
                               static_cast<off_t>(flushed_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("write failed: {}", os_error(errno)));
    }
    // A write may take less than asked, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  flushed_ += buffer_.size();
  buffer_.clear();
  write_behind();
  return {};
}

void ZipWriter::write_behind() {
  // Starts the disk writing what has piled up, so that the final sync has little left to wait
  // for (a hint: its failure changes nothing).
  if (flushed_ - written_back_ < kWriteBehind) return;
  // The thread is made on first need. Its object lives on the heap, so the pointer the thread
  // holds stays good when the writer itself is moved.
  if (!write_behind_) {
    try {
      auto wb = std::make_unique<WriteBehind>();
      wb->fd = fd_;
      // The range starts out empty, so the new thread goes to sleep; it gets work through the
      // update of its end under the lock below.
      wb->from = written_back_;
      wb->to = written_back_;
      WriteBehind* raw = wb.get();
      wb->thread = std::thread([raw] { raw->run(); });
      write_behind_ = std::move(wb);
    } catch (const std::exception&) {
      // No thread (or memory for it) to be had: this thread starts the writeback itself.
      (void)::sync_file_range(fd_, static_cast<off_t>(written_back_),
                              static_cast<off_t>(flushed_ - written_back_), SYNC_FILE_RANGE_WRITE);
      // Counts the stretch as handed over, so the next attempt, including one to start the thread,
      // comes after another eight mebibytes.
      written_back_ = flushed_;
      return;
    }
  }
  {
    std::lock_guard g(write_behind_->lock);
    // Moving the end alone is enough: a stretch the thread has not taken yet simply grows, and the
    // two go out in one call.
    write_behind_->to = flushed_;
  }
  write_behind_->wake.notify_one();
  written_back_ = flushed_;
}

// Writes a list of memory pieces one behind the other, starting at flushed_. The buffer must be
// empty or be the first of the pieces, or its bytes would be overwritten in the file. The list is
// changed on the way and empty after success.
std::expected<void, std::string> ZipWriter::write_pieces(std::vector<iovec>& pieces) {
  std::size_t i = 0;
  while (i < pieces.size() && pieces[i].iov_len == 0) ++i;
  while (i < pieces.size()) {
    // The system takes at most IOV_MAX pieces in one call; a longer list goes out in several.
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - i, IOV_MAX));
    const ssize_t n = ::pwritev(fd_, &pieces[i], count, static_cast<off_t>(flushed_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("write failed: {}", os_error(errno)));
    }
    // The pieces left at this point are not empty, so no progress would mean trying the same write
    // forever.
    if (n == 0) return std::unexpected(std::string("write failed: nothing was written"));
    flushed_ += static_cast<std::uint64_t>(n);
    // Step past what was written; a piece written in part keeps its rest.
    auto left = static_cast<std::size_t>(n);
    // With pieces of 10, 20 and 5 bytes and 18 written, the first is done, 8 bytes are left over,
    // and the second goes on from its ninth byte with 12 to go.
    while (left > 0) {
      if (left >= pieces[i].iov_len) {
        left -= pieces[i].iov_len;
        ++i;
      } else {
        pieces[i].iov_base = static_cast<std::uint8_t*>(pieces[i].iov_base) + left;
        pieces[i].iov_len -= left;
        left = 0;
      }
    }
    while (i < pieces.size() && pieces[i].iov_len == 0) ++i;
  }
  pieces.clear();
  write_behind();
  return {};
}

// Saves copying large data into the buffer: the buffered bytes and the caller's go out in one
// gathered write, in that order. The caller's memory has to stay valid just for this call.
std::expected<void, std::string> ZipWriter::flush_with(std::span<const std::uint8_t> data) {
  // write_pieces writes from flushed_ on, which is where the buffer starts.
  std::vector<iovec> pieces{{buffer_.data(), buffer_.size()},
                            {const_cast<std::uint8_t*>(data.data()), data.size()}};
  auto r = write_pieces(pieces);
  if (!r) return r;
  buffer_.clear();
  return {};
}

// Appends to the buffer and flushes when it is full. With 900,000 bytes buffered, a put of 200,000
// takes 148,576, flushes, and keeps the other 51,424 for later.
std::expected<void, std::string> ZipWriter::put(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // Flushing waits until another byte has to go in, so the buffer may be left full on return.
    if (buffer_.size() == kBufferSize) {
      if (auto r = flush(); !r) return r;
    }
    if (buffer_.empty() && size >= kBufferSize) {
      // A large piece goes straight to the file.
      buffer_.assign(p, p + kBufferSize);
      if (auto r = flush(); !r) return r;
      p += kBufferSize;
      size -= kBufferSize;
      continue;
    }
    const std::size_t n = std::min(size, kBufferSize - buffer_.size());
    buffer_.insert(buffer_.end(), p, p + n);
    p += n;
    size -= n;
  }
  return {};
}

// Overwrites bytes already put, wherever they are by now, and so must not reach past the end of
// the output. With flushed_ at 1,048,576, twelve bytes for 1,048,570 split into six for the file
// and six for the start of the buffer.
std::expected<void, std::string> ZipWriter::patch(std::uint64_t at, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  // The part already in the file is rewritten there, the rest in the buffer.
  while (size > 0 && at < flushed_) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, flushed_ - at));
    const ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("write failed: {}", os_error(errno)));
    }
    p += w;
    at += static_cast<std::uint64_t>(w);
    size -= static_cast<std::size_t>(w);
  }
  // By now the position is at or past flushed_, so the difference is an index into the buffer.
  if (size > 0) std::memcpy(buffer_.data() + (at - flushed_), p, size);
  return {};
}

std::expected<void, std::string> ZipWriter::begin(const ZipEntryOptions& o, std::uint16_t flags,
                                                  std::uint16_t method, bool zip64_local,
                                                  std::uint32_t crc, std::uint64_t compressed,
                                                  std::uint64_t uncompressed) {
  // The header goes to a scratch vector first, so a refused entry leaves no bytes in the output.
  // The position given along is taken before the put and is therefore where the header will start.
  header_.clear();
  if (auto r = make_header(o.name, o, flags, method, zip64_local, crc, compressed, uncompressed, offset(), header_);
      !r)
    return r;
  return put(header_.data(), header_.size());
}

std::expected<void, std::string> ZipWriter::make_header(std::string_view name, const ZipEntryOptions& o,
                                                        std::uint16_t flags,
                                                        std::uint16_t method, bool zip64_local,
                                                        std::uint32_t crc, std::uint64_t compressed,
                                                        std::uint64_t uncompressed, std::uint64_t at,
                                                        std::vector<std::uint8_t>& h) {
  // Makes a local header in memory and enters the entry into the name table and the records,
  // without writing anything. The position is a parameter because copy_raw_all makes headers for
  // places the output has not reached yet. Once this succeeds the header has to be written there,
  // or the directory will point at the wrong bytes.
  if (finished_) return std::unexpected("archive already finished");
  if (open_entry_) return std::unexpected("an entry is still open");
  if (name.empty()) return std::unexpected("empty entry name");
  if (name.size() > kMax16) return std::unexpected(fmt::format("entry name too long: {}", name));
  std::uint32_t id = 0;
  // The last check, because it changes the table: a name refused by the checks above leaves no
  // trace in it.
  if (!names_.insert(name, id)) return std::unexpected(fmt::format("duplicate entry name: {}", name));
  // Names with other bytes are flagged as UTF-8, as readers would otherwise take them for code
  // page 437. The text itself is not checked here.
  if (!ascii(name)) flags |= kFlagUtf8;

  Record r;
  // An index into the name table, not into the records: names kept from an existing archive also
  // take up numbers but have no record here.
  r.name = id;
  r.flags = flags;
  r.method = method;
  r.dos_time = o.dos_time;
  r.dos_date = o.dos_date;
  r.unix_mode = o.unix_mode;
  r.crc = crc;
  r.compressed = compressed;
  r.uncompressed = uncompressed;
  r.offset = at;
  r.zip64_local = zip64_local;

  LocalHeader local;
  local.version = zip64_local ? kVersionZip64 : kVersionPlain;
  local.flags = flags;
  local.method = method;
  local.dos_time = o.dos_time;
  local.dos_date = o.dos_date;
  local.crc = crc;
  local.compressed = zip64_local ? kMax32 : static_cast<std::uint32_t>(compressed);
  local.uncompressed = zip64_local ? kMax32 : static_cast<std::uint32_t>(uncompressed);
  local.name_len = static_cast<std::uint16_t>(name.size());
  // Four bytes of identifier and length plus two sizes of eight bytes.
  local.extra_len = zip64_local ? 20 : 0;
  local.serialize(h);
  h.insert(h.end(), name.begin(), name.end());
  // Unpacked size first. When finish_entry patches a streamed entry it writes the two in this same
  // order.
  if (zip64_local) put_zip64_extra(h, {uncompressed, compressed});
  records_.push_back(r);
  return {};
}

void ZipWriter::reserve(std::size_t entries) {
  // Saves regrowth when the number of coming entries is known. It sets no limit; more entries may
  // follow.
  names_.reserve(entries);
  records_.reserve(records_.size() + entries);
}

std::expected<void, std::string> ZipWriter::check_sizes(std::string_view name, bool zip64_local,
                                                        std::uint64_t compressed, std::uint64_t uncompressed) const {
  // Looks at both sizes, since deflated data can be longer than its source. Without ZIP64 fields
  // in the local header, 4,294,967,294 is the largest size that passes.
  if (!zip64_local && (compressed >= kMax32 || uncompressed >= kMax32))
    return std::unexpected(fmt::format("entry too large without the large-file flag: {}", name));
  return {};
}

// Answers the slot holding the name or, failing that, the free slot where it belongs. It steps on
// from the hash's place until one of the two turns up, which ends because insert keeps at least
// half of the slots free. The mask works because the number of slots is a power of two.
std::size_t ZipWriter::NameTable::find(std::string_view name, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const std::uint32_t slot = slots_[at];
    // Slots hold the number of a name plus one, which leaves 0 to mean free.
    if (slot == 0) return at;
    // Comparing hashes first avoids most text comparisons; the text decides, as two names may
    // share a hash.
    if (hashes_[slot - 1] == hash && (*this)[slot - 1] == name) return at;
  }
}

void ZipWriter::NameTable::grow() {
  // Starts at 64 and doubles, which keeps the count a power of two. A name's place depends on that
  // count, so all of them are placed anew, from the stored hashes and without touching the text.
  std::vector<std::uint32_t> slots(std::max<std::size_t>(slots_.size() * 2, 64), 0);
  const std::size_t mask = slots.size() - 1;
  for (std::uint32_t id = 0; id < hashes_.size(); ++id) {
    std::size_t at = hashes_[id] & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = id + 1;
  }
  slots_ = std::move(slots);
}

void ZipWriter::NameTable::reserve(std::size_t names) {
  // For 100 names in an empty table the slots grow from 64 to 128 to 256, the first size that
  // holds twice the names. The 24 bytes a name are an estimate that merely affects reallocation.
  const std::size_t want = spans_.size() + names;
  spans_.reserve(want);
  hashes_.reserve(want);
  text_.reserve(text_.size() + names * 24);
  while (slots_.size() < want * 2) grow();
}

bool ZipWriter::NameTable::insert(std::string_view name, std::uint32_t& id) {
  // With 32 names in 64 slots the next one would need 66, so the table doubles first. This also
  // gives an empty table its first slots, which find depends on.
  if ((spans_.size() + 1) * 2 > slots_.size()) grow();  // at most half full
  const std::size_t hash = std::hash<std::string_view>{}(name);
  // Looked up after growing, because a slot found before would not be valid in the new table.
  const std::size_t at = find(name, hash);
  if (slots_[at] != 0) return false;
  id = static_cast<std::uint32_t>(spans_.size());
  // Position and length share one number, with the length in the low 16 bits: a name of 5 bytes at
  // position 10 gives 10 * 65,536 + 5 = 655,365.
  spans_.push_back((static_cast<std::uint64_t>(text_.size()) << 16) | name.size());
  hashes_.push_back(hash);
  text_.append(name);
  slots_[at] = id + 1;
  return true;
}

// Opens an entry whose size is not yet known. The header goes out with zeros for checksum and
// sizes, and finish_entry fills them in. The large-file option has to be chosen now, because the
// ZIP64 field takes up room in the header that cannot be added later.
std::expected<void, std::string> ZipWriter::start_entry(const ZipEntryOptions& o) {
  if (o.method != 0 && o.method != 8)
    return std::unexpected(fmt::format("unsupported compression method {}", o.method));
  if (auto r = begin(o, 0, o.method, o.large_file, 0, 0, 0); !r) return r;
  open_entry_ = true;
  written_ = 0;
  crc_ = 0;
  // Taken after the header is put, so the distance from here to the end of the data is the packed
  // size.
  data_start_ = offset();
  if (o.method == 8) {
    deflate_ = std::make_unique<Deflate>();
    if (init_deflate(deflate_->z, o.level) != Z_OK) {
      deflate_.reset();
      return std::unexpected("deflate failed: cannot start");
    }
    deflate_->live = true;
  }
  return {};
}

std::expected<void, std::string> ZipWriter::write(const void* data, std::size_t size) {
  if (!open_entry_) return std::unexpected("no entry is open");
  const auto* p = static_cast<const std::uint8_t*>(data);
  // Checksum and count are those of the unpacked bytes, and so are taken before the data goes to
  // the compressor.
  crc_ = crc_update(crc_, p, size);
  written_ += size;
  if (!deflate_) return put(p, size);
  std::uint8_t out[kDeflateChunk];
  z_stream& z = deflate_->z;
  while (size > 0) {
    const std::size_t n = std::min(size, kDeflateChunk);
    z.next_in = const_cast<Bytef*>(p);
    z.avail_in = static_cast<uInt>(n);
    p += n;
    size -= n;
    do {
      z.next_out = out;
      z.avail_out = sizeof out;
      if (deflate(&z, Z_NO_FLUSH) == Z_STREAM_ERROR) return std::unexpected("deflate failed: stream error");
      // Whatever came out is passed on at once. A full output array means that zlib may hold more,
      // so the loop goes on even when the input is used up.
      if (auto w = put(out, sizeof out - z.avail_out); !w) return w;
    } while (z.avail_in > 0 || z.avail_out == 0);
  }
  return {};
}

// Drains the compressor, completes the record and goes back to put the real values into the local
// header. That header may already be in the file, still in the buffer, or partly in both, which
// patch sorts out.
std::expected<void, std::string> ZipWriter::finish_entry() {
  if (!open_entry_) return std::unexpected("no entry is open");
  if (deflate_) {
    std::uint8_t out[kDeflateChunk];
    z_stream& z = deflate_->z;
    z.next_in = nullptr;
    z.avail_in = 0;
    int rc = Z_OK;
    // Finishing can take several turns, as zlib holds back data and one output array may not be
    // enough; Z_STREAM_END alone says that all is out.
    while (rc != Z_STREAM_END) {
      z.next_out = out;
      z.avail_out = sizeof out;
      rc = deflate(&z, Z_FINISH);
      if (rc == Z_STREAM_ERROR) return std::unexpected("deflate failed: stream error");
      if (auto w = put(out, sizeof out - z.avail_out); !w) return w;
    }
    // An empty pointer is how write knows that an entry is stored, so it must not outlast this
    // one.
    deflate_.reset();
  }
  open_entry_ = false;
  Record& r = records_.back();
  r.crc = crc_;
  r.uncompressed = written_;
  // Measured from the output itself, so it is right for stored and deflated data alike.
  r.compressed = offset() - data_start_;
  if (auto c = check_sizes(names_[r.name], r.zip64_local, r.compressed, r.uncompressed); !c) return c;
  // Put the final values into the local header: CRC-32 and sizes at offset 14, or the ZIP64
  // extra field after the name.
  std::uint8_t fields[12];
  // Twelve bytes lie side by side in the header: checksum at 14, packed size at 18, unpacked size
  // at 22. With a ZIP64 field the two sizes keep their all-ones markers.
  set32(fields, r.crc);
  set32(fields + 4, r.zip64_local ? kMax32 : static_cast<std::uint32_t>(r.compressed));
  set32(fields + 8, r.zip64_local ? kMax32 : static_cast<std::uint32_t>(r.uncompressed));
  if (auto w = patch(r.offset + 14, fields, sizeof fields); !w) return w;
  if (r.zip64_local) {
    std::uint8_t sizes[16];
    set64(sizes, r.uncompressed);
    set64(sizes + 8, r.compressed);
    // Skips the fixed header, the name and the four bytes of identifier and length. For a name of
    // 9 bytes that is 30 + 9 + 4 = 43 bytes from the start of the entry.
    if (auto w = patch(r.offset + kLocalSize + names_[r.name].size() + 4, sizes, sizeof sizes); !w) return w;
  }
  return {};
}

// For data that is already in its final form, compressed if the method says so. Checksum and
// unpacked size are taken as given and are not compared with the data. No entry is open
// afterwards, so finish_entry must not be called.
std::expected<void, std::string> ZipWriter::add_prepared(const ZipEntryOptions& o, std::uint32_t crc,
                                                         std::uint64_t uncompressed_size,
                                                         std::span<const std::uint8_t> data) {
  if (o.method != 0 && o.method != 8)
    return std::unexpected(fmt::format("unsupported compression method {}", o.method));
  // Comes before begin, so that an entry that is too large does not use up its name.
  if (auto c = check_sizes(o.name, o.large_file, data.size(), uncompressed_size); !c) return c;
  if (auto r = begin(o, 0, o.method, o.large_file, crc, data.size(), uncompressed_size); !r) return r;
  // Large data goes out from where it lies, together with what is buffered, in one write.
  if (data.size() >= kDirectWrite) return flush_with(data);
  return put(data.data(), data.size());
}

std::expected<void, std::string> ZipWriter::begin_copy(const ZipEntry& e, std::string_view name) {
  header_.clear();
  if (auto r = make_copy_header(e, name, offset(), header_); !r) return r;
  return put(header_.data(), header_.size());
}

std::expected<void, std::string> ZipWriter::make_copy_header(const ZipEntry& e, std::string_view name,
                                                             std::uint64_t at, std::vector<std::uint8_t>& out) {
  // The sizes are known here, so ZIP64 fields are used exactly when one of them needs it.
  const bool zip64 = e.compressed_size >= kMax32 || e.uncompressed_size >= kMax32;
  static const ZipEntryOptions copied;  // the fixed date and mode
  // The source may have put its sizes behind the data. Just the data is copied, and the new header
  // has the sizes from the source's directory, so a flag announcing a descriptor would be untrue.
  const auto flags = static_cast<std::uint16_t>(e.flags & ~(kFlagDataDescriptor | kFlagUtf8));
  return make_header(name, copied, flags | (e.flags & kFlagUtf8), e.method, zip64, e.crc32, e.compressed_size,
                     e.uncompressed_size, at, out);
}

// Copies an entry's packed bytes without inflating them, so the checksum is carried over and not
// verified. A caller that already knows where the data starts can pass that and spare a read of
// the source's local header.
std::expected<void, std::string> ZipWriter::copy_raw(const ZipReader& source, std::size_t index,
                                                     std::string_view name,
                                                     std::optional<std::uint64_t> data_offset) {
  if (index >= source.entries().size()) return std::unexpected("no such entry");
  const ZipEntry& e = source.entries()[index];
  auto from = data_offset ? std::expected<std::uint64_t, std::string>(*data_offset) : source.data_offset(index);
  if (!from) return std::unexpected(from.error());
  if (auto r = begin_copy(e, name); !r) return r;
  // Read the compressed bytes straight into the write buffer.
  std::uint64_t at = *from;
  std::uint64_t left = e.compressed_size;
  while (left > 0) {
    if (buffer_.size() == kBufferSize) {
      if (auto r = flush(); !r) return r;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBufferSize - buffer_.size()));
    const std::size_t old = buffer_.size();
    // The buffer is enlarged first and read into directly, which saves a copy. If the read fails
    // it goes back to its old length, so that bytes never read cannot reach the file.
    buffer_.resize(old + n);
    if (auto r = source.read_at(at, buffer_.data() + old, n); !r) {
      buffer_.resize(old);
      return std::unexpected(r.error());
    }
    at += n;
    left -= n;
  }
  return {};
}

ZipRawSource::ZipRawSource(const ZipReader& reader, std::size_t window) : reader_(reader), window_(window) {}

// Serves small reads from a window over the source, so that neighbouring entries share one system
// read. After a read of 30 bytes at 5,000 with a window of 65,536, one of 400 bytes at 5,100 is
// just a copy from memory.
std::expected<void, std::string> ZipRawSource::read(std::uint64_t offset, void* to, std::size_t size) {
  if (offset >= start_ && offset + size <= start_ + length_) {
    std::memcpy(to, window_.data() + (offset - start_), size);
    return {};
  }
  // Large reads go around the window and leave its contents alone, as loading them through it
  // would cost a copy and push out what small reads may still use.
  if (size >= window_.size() / 2) return reader_.read_at(offset, to, size);
  const std::uint64_t end = reader_.file_size();
  if (offset + size > end) return std::unexpected("read past the end of the archive");
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(window_.size(), end - offset));
  // Declared empty while it is being refilled: if the read fails, the old range no longer
  // describes what the memory holds.
  length_ = 0;
  if (auto r = reader_.read_at(offset, window_.data(), n); !r) return r;
  start_ = offset;
  length_ = n;
  std::memcpy(to, window_.data(), size);
  return {};
}

std::expected<std::uint64_t, std::string> ZipRawSource::data_offset(std::size_t index) {
  if (index >= reader_.entries().size()) return std::unexpected("no such entry");
  const ZipEntry& e = reader_.entries()[index];
  // The same checks, in the same order and words, as ZipReader::data_offset.
  const std::uint64_t file_size = reader_.file_size();
  // Written as a subtraction after the first comparison, so that an offset close to the largest
  // number cannot wrap around and pass.
  if (e.local_header_offset > file_size || file_size - e.local_header_offset < kLocalSize)
    return std::unexpected(std::string("local header out of range"));
  std::uint8_t h[kLocalSize];
  // Reads through the window, so the data of a small entry right behind its header is usually in
  // memory when copy_raw asks for it.
  if (auto r = read(e.local_header_offset, h, sizeof h); !r) return std::unexpected(r.error());
  auto start = entry_data_offset(e, e.local_header_offset, h);
  if (!start) return start;
  if (*start > file_size || e.compressed_size > file_size - *start)
    return std::unexpected(std::string("entry data runs past the end of the archive"));
  return start;
}

std::expected<void, std::string> ZipWriter::copy_raw(ZipRawSource& source, std::size_t index, std::string_view name) {
  // Found before the header is made, so a damaged source entry neither writes anything nor uses up
  // the name.
  auto from = source.data_offset(index);
  if (!from) return std::unexpected(from.error());
  const ZipEntry& e = source.reader().entries()[index];
  // From half a buffer on, 524,288 bytes, the window gives no gain. The offset just found goes
  // along, so the local header is not read again.
  if (e.compressed_size >= kBufferSize / 2) return copy_raw(source.reader(), index, name, *from);
  if (auto r = begin_copy(e, name); !r) return r;
  const auto n = static_cast<std::size_t>(e.compressed_size);
  // An entry here is smaller than half the buffer, so after a flush it fits in one piece.
  if (buffer_.size() + n > kBufferSize) {
    if (auto r = flush(); !r) return r;
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + n);
  if (auto r = source.read(*from, buffer_.data() + old, n); !r) {
    buffer_.resize(old);
    return std::unexpected(r.error());
  }
  return {};
}

namespace {

/// Copies `size` bytes from `in` at `from` to `out` at `to` inside the system, falling back to
/// reads and writes where the system cannot (other file systems, old kernels).
std::expected<void, std::string> copy_range(int in, std::uint64_t from, int out, std::uint64_t to, std::uint64_t size) {
  // Turns false at the first error that means the system call cannot serve these two files. What
  // was copied until then counts, and the loop goes on from there with plain reads and writes.
  bool in_kernel = true;
  std::vector<std::uint8_t> buffer;
  while (size > 0) {
    if (in_kernel) {
      auto a = static_cast<off_t>(from), b = static_cast<off_t>(to);
      // Works on copies of the offsets, which the call moves by itself; the loop's own values are
      // advanced by the count returned. One call asks for at most one gibibyte.
      const ssize_t n = ::copy_file_range(in, &a, out, &b, static_cast<std::size_t>(std::min<std::uint64_t>(size, 1u << 30)), 0);
      if (n > 0) {
        from += static_cast<std::uint64_t>(n);
        to += static_cast<std::uint64_t>(n);
        size -= static_cast<std::uint64_t>(n);
        continue;
      }
      // The source ended before all bytes were copied, which would leave the entry shorter than
      // its header says.
      if (n == 0) return std::unexpected(std::string("unexpected end of file"));
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF &&
          errno != ETXTBSY && errno != EPERM)
        return std::unexpected(fmt::format("write failed: {}", os_error(errno)));
      in_kernel = false;
      // The memory is taken when the fallback is first needed, and the same turn of the loop goes
      // straight on to use it.
      buffer.resize(1 << 20);
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
    const ssize_t got = ::pread(in, buffer.data(), n, static_cast<off_t>(from));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(fmt::format("read failed: {}", os_error(errno)));
    if (got == 0) return std::unexpected(std::string("unexpected end of file"));
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(got)) {
      const ssize_t w = ::pwrite(out, buffer.data() + done, static_cast<std::size_t>(got) - done,
                                 static_cast<off_t>(to + done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(fmt::format("write failed: {}", os_error(errno)));
      done += static_cast<std::size_t>(w);
    }
    from += done;
    to += done;
    size -= done;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> ZipWriter::copy_raw_all(
    const ZipReader& source, std::span<const ZipRawItem> items,
    const std::function<std::expected<void, std::string>(std::size_t)>& before,
    const std::function<void(std::size_t)>& after) {
  // Copies many entries with one reading thread ahead of the writing one. The items are grouped
  // into pieces, a piece is read in one go, and its entries are written with new headers in one
  // gathered write. The callback before may refuse an item; those ahead of it are still written
  // and reported to after, and its error is returned.
  if (finished_) return std::unexpected("archive already finished");
  if (open_entry_) return std::unexpected("an entry is still open");
  const auto& entries = source.entries();
  // Checked for all items before anything is written, and the code below indexes the entries
  // without looking again.
  for (const ZipRawItem& item : items)
    if (item.index >= entries.size()) return std::unexpected("no such entry");
  // From here on data is written past the buffer, at flushed_, so bytes left in the buffer would
  // be overwritten.
  if (auto r = flush(); !r) return r;

  // Pieces: runs of entries whose data lies in ascending order within one piece's length of the
  // first; a large entry is a piece of its own, copied inside the system.
  struct Piece {
    // Items from first up to but not including last, and the stretch of the source from start to
    // end that holds their data.
    std::size_t first = 0, last = 0;
    std::uint64_t start = 0, end = 0;
    bool direct = false;
  };
  std::vector<Piece> pieces;
  for (std::size_t k = 0; k < items.size();) {
    const std::uint64_t size = entries[items[k].index].compressed_size;
    Piece p{k, k + 1, items[k].data_offset, items[k].data_offset + size, size >= kCopyPiece / 2};
    if (!p.direct) {
      while (p.last < items.size()) {
        const ZipRawItem& next = items[p.last];
        const std::uint64_t next_size = entries[next.index].compressed_size;
        // Items of 500 bytes at 1,000 and 400 at 1,600 form one piece from 1,000 to 2,000; the 100
        // bytes between are read but not written. An item beginning before the current end, one
        // too large, or one that would stretch the piece past four mebibytes starts a new piece.
        if (next_size >= kCopyPiece / 2 || next.data_offset < p.end || next.data_offset + next_size - p.start > kCopyPiece)
          break;
        p.end = next.data_offset + next_size;
        ++p.last;
      }
    }
    pieces.push_back(p);
    k = p.last;
  }

  // The reader fills a ring of buffers ahead of the writer.
  struct Shared {
    // Both counters go up by piece and are changed under the lock. Those from released up to read
    // are in memory, waiting to be written.
    std::mutex lock;
    std::condition_variable changed;
    std::size_t read = 0;      // pieces ready
    std::size_t released = 0;  // pieces written
    bool stop = false;
    std::string error;
  } shared;
  // With no pieces there are no slots either. The remainder by their number is taken inside loops
  // over the pieces, so it is not reached then.
  std::vector<std::vector<std::uint8_t>> slots(std::min(kCopySlots, pieces.size()));
  for (auto& slot : slots) slot.resize(kCopyPiece);
  auto read_pieces = [&] {
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      {
        std::unique_lock g(shared.lock);
        // Piece p uses slot p modulo the number of slots. With three slots piece 3 goes into slot
        // 0, and so has to wait until piece 0 is written.
        shared.changed.wait(g, [&] { return shared.stop || p < shared.released + slots.size(); });
        if (shared.stop) return;
      }
      std::string error;
      // A direct piece is not read here but still counts as ready, which keeps the numbering of
      // pieces and slots in step.
      if (!pieces[p].direct) {
        auto r = source.read_at(pieces[p].start, slots[p % slots.size()].data(),
                                static_cast<std::size_t>(pieces[p].end - pieces[p].start));
        if (!r) error = r.error();
      }
      {
        std::lock_guard g(shared.lock);
        if (!error.empty()) {
          shared.error = std::move(error);
          shared.stop = true;
        } else {
          shared.read = p + 1;
        }
      }
      shared.changed.notify_all();
      if (shared.stop) return;
    }
  };
  std::thread reader;
  try {
    // A single piece leaves nothing to read ahead, so no thread is made for it.
    if (pieces.size() > 1) reader = std::thread(read_pieces);
  } catch (const std::system_error&) {
    // No thread to be had: the pieces are read one by one below.
  }
  const bool inline_reads = !reader.joinable();
  // Stops and joins the reader on every way out of the function, as destroying a running thread
  // object ends the program. It is declared after the slots and the shared state, so it is
  // destroyed before the memory the reader uses.
  struct Join {
    std::thread& t;
    Shared& s;
    ~Join() {
      if (!t.joinable()) return;
      {
        std::lock_guard g(s.lock);
        s.stop = true;
      }
      s.changed.notify_all();
      t.join();
    }
  } join{reader, shared};

  std::vector<std::uint8_t> headers;
  std::vector<std::size_t> header_ends;
  std::vector<iovec> out;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const Piece& piece = pieces[p];
    std::uint8_t* data = slots[p % slots.size()].data();
    if (inline_reads) {
      if (!piece.direct)
        if (auto r = source.read_at(piece.start, data, static_cast<std::size_t>(piece.end - piece.start)); !r)
          return r;
    } else {
      std::unique_lock g(shared.lock);
      shared.changed.wait(g, [&] { return shared.read > p || !shared.error.empty(); });
      // Pieces read before an error are still written; the error comes back when the writer
      // reaches the piece that could not be read.
      if (shared.read <= p) return std::unexpected(shared.error);
    }
    // Headers first (they may fail, and they must not move while the pieces point at them).
    headers.clear();
    header_ends.clear();
    // Follows where each header will lie, as nothing of this piece is written yet. With a header
    // of 35 bytes and 100 bytes of data, the next header starts 135 bytes further on.
    std::uint64_t at = flushed_;
    std::size_t last = piece.first;
    std::expected<void, std::string> stopped;
    for (std::size_t k = piece.first; k < piece.last; ++k) {
      if (before) {
        if (auto r = before(k); !r) {
          stopped = r;
          break;
        }
      }
      const ZipEntry& e = entries[items[k].index];
      const std::size_t mark = headers.size();
      if (auto r = make_copy_header(e, items[k].name, at, headers); !r) {
        stopped = r;
        break;
      }
      at += (headers.size() - mark) + e.compressed_size;
      header_ends.push_back(headers.size());
      last = k + 1;
    }
    if (piece.direct) {
      if (last > piece.first) {
        // The piece holds a single entry. Its header goes through the buffer, so that the data can
        // follow directly at the new flushed_.
        buffer_.assign(headers.begin(), headers.end());
        if (auto r = flush(); !r) return r;
        const std::uint64_t size = piece.end - piece.start;
        if (auto r = copy_range(source.file_descriptor(), piece.start, fd_, flushed_, size); !r) return r;
        // The data was written around the buffer, so the mark is moved by hand; the next header
        // would otherwise land on top of the data.
        flushed_ += size;
        write_behind();
      }
    } else {
      out.clear();
      std::size_t h = 0;
      for (std::size_t k = piece.first; k < last; ++k) {
        const std::size_t end = header_ends[k - piece.first];
        // Headers and data take turns in the list. The data pointers lead into the slot, which
        // skips the source's own headers and gaps without a copy.
        out.push_back({headers.data() + h, end - h});
        h = end;
        out.push_back({data + (items[k].data_offset - piece.start),
                       static_cast<std::size_t>(entries[items[k].index].compressed_size)});
      }
      if (auto r = write_pieces(out); !r) return r;
    }
    // Called when the bytes have been handed to the file, not when they are on the disk; that
    // takes sync.
    if (after)
      for (std::size_t k = piece.first; k < last; ++k) after(k);
    if (!stopped) return stopped;
    if (!inline_reads) {
      {
        std::lock_guard g(shared.lock);
        // Frees the slot for the reader. It must come after the write, because the pieces just
        // written pointed into it.
        shared.released = p + 1;
      }
      shared.changed.notify_all();
    }
  }
  return {};
}

// Writes the directory and end structures, empties the buffer and sets the file's length. An entry
// still open is finished first. Afterwards make_header refuses further entries.
std::expected<void, std::string> ZipWriter::finish() {
  if (finished_) return std::unexpected("archive already finished");
  if (open_entry_) {
    if (auto r = finish_entry(); !r) return r;
  }
  const std::uint64_t cd_start = offset();
  // The records kept from an existing archive go first and unchanged. Their entries have not
  // moved, so the offsets inside them still hold.
  if (auto r = put(kept_directory_.data(), kept_directory_.size()); !r) return r;
  std::vector<std::uint8_t> c;
  for (const Record& r : records_) {
    c.clear();
    // The ZIP64 extra field holds, in this order, the values that do not fit their fields.
    std::vector<std::uint64_t> wide;
    // Unlike in the local header, just the values that need it are listed. A reader takes them in
    // turn for the fields that hold all ones, so the order and these conditions must agree with
    // the markers set below.
    if (r.uncompressed >= kMax32) wide.push_back(r.uncompressed);
    if (r.compressed >= kMax32) wide.push_back(r.compressed);
    if (r.offset >= kMax32) wide.push_back(r.offset);
    const bool zip64 = !wide.empty() || r.zip64_local;
    CentralHeader central;
    central.made_by = kMadeByUnix | (zip64 ? kVersionZip64 : kVersionPlain);
    central.version = zip64 ? kVersionZip64 : kVersionPlain;
    central.flags = r.flags;
    central.method = r.method;
    central.dos_time = r.dos_time;
    central.dos_date = r.dos_date;
    central.crc = r.crc;
    central.compressed = r.compressed >= kMax32 ? kMax32 : static_cast<std::uint32_t>(r.compressed);
    central.uncompressed = r.uncompressed >= kMax32 ? kMax32 : static_cast<std::uint32_t>(r.uncompressed);
    const std::string_view name = names_[r.name];
    central.name_len = static_cast<std::uint16_t>(name.size());
    // Four bytes of identifier and length plus eight a value: one wide value gives 12, three give
    // 28.
    central.extra_len = static_cast<std::uint16_t>(wide.empty() ? 0 : 8 * wide.size() + 4);
    // The upper half holds the Unix mode, so octal 100644, which is 0x81A4, becomes 0x81A40000.
    central.external_attr = r.unix_mode << 16;
    central.local_offset = r.offset >= kMax32 ? kMax32 : static_cast<std::uint32_t>(r.offset);
    central.serialize(c);
    c.insert(c.end(), name.begin(), name.end());
    if (!wide.empty()) put_zip64_extra(c, wide);
    if (auto w = put(c.data(), c.size()); !w) return w;
  }
  const std::uint64_t cd_end = offset();
  const std::uint64_t count = entry_count();
  const std::uint64_t cd_size = cd_end - cd_start;
  c.clear();
  // One value out of range is enough to need the ZIP64 structures. With exactly 65,535 entries
  // they are written too, since that count is the marker itself.
  if (count >= kMax16 || cd_size >= kMax32 || cd_start >= kMax32) {
    Zip64EndOfDirectory zip64_end;
    zip64_end.made_by = kMadeByUnix | kVersionZip64;
    zip64_end.version = kVersionZip64;
    zip64_end.disk_entries = zip64_end.entries = count;
    zip64_end.cd_size = cd_size;
    zip64_end.cd_offset = cd_start;
    zip64_end.serialize(c);
    Zip64Locator locator;
    // The ZIP64 record starts where the directory ends, because it is the first thing put after
    // it.
    locator.record_offset = cd_end;
    locator.disks = 1;
    locator.serialize(c);
  }
  EndOfDirectory end;
  // Values that fit stay in the classic record even when a ZIP64 one exists; the others hold the
  // marker that sends readers there.
  end.disk_entries = end.entries = count >= kMax16 ? kMax16 : static_cast<std::uint16_t>(count);
  end.cd_size = cd_size >= kMax32 ? kMax32 : static_cast<std::uint32_t>(cd_size);
  end.cd_offset = cd_start >= kMax32 ? kMax32 : static_cast<std::uint32_t>(cd_start);
  end.serialize(c);
  if (auto w = put(c.data(), c.size()); !w) return w;
  // Has to come before the file is cut, as the new length is taken from flushed_, which counts
  // flushed bytes alone.
  if (auto w = flush(); !w) return w;
  finished_ = true;
  // An archive appended to may have been longer (a comment); cut it at its new end.
  if (::ftruncate(fd_, static_cast<off_t>(flushed_)) != 0)
    return std::unexpected(fmt::format("write failed: {}", os_error(errno)));
  return {};
}

std::expected<void, std::string> ZipWriter::sync() {
  // Waits until the system has the file's data on the disk. Buffered bytes are not written here,
  // so it belongs after finish.
  if (::fsync(fd_) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace ov::platform
