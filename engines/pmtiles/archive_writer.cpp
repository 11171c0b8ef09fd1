#include "archive_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "file_io.h"
#include "mbtiles.h"

namespace ov::pmtiles {
namespace {

// The scratch copy buffer (two of them: one filled while the other is written) and the
// output buffer.
constexpr std::size_t buffer_size = 2u << 20;
// Records of the entry, range and leaf files are written in pieces of this size.
constexpr std::size_t record_buffer = 256u << 10;
constexpr uint64_t scratch_base = root_limit;
// Archives with less tile data than this are laid out in the usual order, without a root
// directory padded to its largest size.
constexpr uint64_t in_place_minimum = 1u << 20;
// Contents seen again are kept in memory for comparing, up to these sizes.
constexpr std::size_t recurring_tile_limit = 64u << 10;
constexpr std::size_t recurring_limit = 4u << 20;
constexpr std::size_t recurring_count_limit = 4096;
constexpr uint64_t not_placed = std::numeric_limits<uint64_t>::max();

// The named temporary output (used only where unnamed files are unavailable) is removed when
// the process is interrupted or terminated; a forced kill cannot be caught, which is why
// unnamed files are preferred.
char g_temp_path[PATH_MAX] = {};
std::atomic<bool> g_temp_armed{false};

void remove_temp_and_reraise(int sig) {
  if (g_temp_armed.load()) ::unlink(g_temp_path);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void arm_temp_cleanup(const std::filesystem::path& p) {
  std::string s = p.string();
  if (s.size() >= sizeof g_temp_path) return;
  std::memcpy(g_temp_path, s.c_str(), s.size() + 1);
  g_temp_armed.store(true);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, remove_temp_and_reraise);
}

void disarm_temp_cleanup() { g_temp_armed.store(false); }

std::string random_suffix() {
  std::random_device rd;
  return fmt::format("{:08x}", rd());
}

// A new named file beside `target`, or -1 with errno set.
int open_named_beside(const std::filesystem::path& target, const char* tag, std::filesystem::path& made) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path p = target;
    p += fmt::format(".{}-{}-{}", tag, ::getpid(), random_suffix());
    int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
      made = p;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// The file position of a scratch offset.
uint64_t file_position(uint64_t scratch_offset) { return scratch_base + scratch_offset; }

/// An append-only file of fixed-size records, written through a small buffer.
template <class T>
class RecordFile {
 public:
  // `what` and `beside` name the file in failure texts: "cannot write the <what> beside <beside>".
  RecordFile(int fd, const char* what, const std::string& beside)
      : fd_(fd),
        write_error_(fmt::format("cannot write the {} beside {}: ", what, beside)),
        read_error_(fmt::format("cannot read the {} beside {}: ", what, beside)) {
    buffer_.reserve(record_buffer / sizeof(T));
  }
  ~RecordFile() { ::close(fd_); }
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  std::expected<void, std::string> append(const T& v) {
    buffer_.push_back(v);
    if (buffer_.size() == buffer_.capacity()) return flush();
    return {};
  }
  std::expected<void, std::string> flush() {
    if (buffer_.empty()) return {};
    if (auto r = pwrite_all(fd_, reinterpret_cast<const char*>(buffer_.data()), buffer_.size() * sizeof(T),
                            written_ * sizeof(T));
        !r)
      return std::unexpected(write_error_ + r.error());
    written_ += buffer_.size();
    buffer_.clear();
    return {};
  }
  /// Records from `first` on; everything appended must have been flushed.
  std::expected<void, std::string> read(uint64_t first, std::span<T> out) const {
    if (first > written_ || out.size() > written_ - first) return std::unexpected(read_error_ + "record out of range");
    if (auto r = pread_all(fd_, reinterpret_cast<char*>(out.data()), out.size_bytes(), first * sizeof(T)); !r)
      return std::unexpected(read_error_ + r.error());
    return {};
  }
  /// Empties the file.
  std::expected<void, std::string> clear() {
    buffer_.clear();
    written_ = 0;
    if (::ftruncate(fd_, 0) != 0) return std::unexpected(write_error_ + std::strerror(errno));
    return {};
  }
  uint64_t size() const { return written_ + buffer_.size(); }

 private:
  int fd_;
  std::string write_error_, read_error_;
  std::vector<T> buffer_;
  uint64_t written_ = 0;
};

}  // namespace

/// The archive's tile entries in order, as the directories are built from them.
class ArchiveWriter::EntryFile final : public EntryReader {
 public:
  EntryFile(int fd, const std::string& beside) : file(fd, "tile index", beside) {}
  uint64_t size() const override { return file.size(); }
  std::expected<void, std::string> read(uint64_t first, std::span<Entry> out) const override {
    return file.read(first, out);
  }
  RecordFile<Entry> file;
};

/// The stretches of the scratch file to copy into the archive, in the archive's order.
class ArchiveWriter::RangeFile {
 public:
  RangeFile(int fd, const std::string& beside) : file(fd, "tile order", beside) {}
  std::expected<void, std::string> add(uint64_t offset, uint64_t length) {
    if (has_last && last.offset + last.length == offset) {
      last.length += length;
      return {};
    }
    if (has_last)
      if (auto r = file.append(last); !r) return r;
    last = {offset, length};
    has_last = true;
    return {};
  }
  std::expected<void, std::string> flush() {
    if (has_last) {
      if (auto r = file.append(last); !r) return r;
      has_last = false;
    }
    return file.flush();
  }
  RecordFile<Range> file;
  Range last{};
  bool has_last = false;
};

/// Scratch offsets of contents used more than once, each with where the archive places it.
class ArchiveWriter::OffsetMap {
 public:
  OffsetMap() : slots_(1024) {}
  /// Adds `offset` (not placed yet) unless it is there already.
  void insert(uint64_t offset) {
    if (find(offset) != nullptr) return;
    if ((count_ + 1) * 2 > slots_.size()) grow();
    put(offset, not_placed);
    ++count_;
  }
  /// Where the content at `offset` is placed, or nullptr when it is used only once.
  uint64_t* find(uint64_t offset) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = mix(offset) & mask;; at = (at + 1) & mask) {
      if (slots_[at].key == 0) return nullptr;
      if (slots_[at].key == offset + 1) return &slots_[at].placed;
    }
  }

 private:
  struct Slot {
    uint64_t key = 0;  // offset + 1, 0 = empty
    uint64_t placed = not_placed;
  };
  static uint64_t mix(uint64_t v) {
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdull;
    v ^= v >> 33;
    return v;
  }
  void put(uint64_t offset, uint64_t placed) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = mix(offset) & mask;
    while (slots_[at].key != 0) at = (at + 1) & mask;
    slots_[at] = {offset + 1, placed};
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old)
      if (s.key != 0) put(s.key - 1, s.placed);
  }
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

namespace {

/// Leaf directories written to a file from a position on, through a small buffer.
class FileLeaves final : public LeafSink {
 public:
  FileLeaves(int fd, uint64_t base, std::string error_prefix)
      : fd_(fd), base_(base), error_prefix_(std::move(error_prefix)) {}
  std::expected<void, std::string> write(std::string_view leaf) override {
    if (buffer_.size() + leaf.size() > record_buffer)
      if (auto r = flush(); !r) return r;
    if (leaf.size() >= record_buffer) return put(leaf);
    buffer_.append(leaf);
    return {};
  }
  std::expected<void, std::string> restart() override {
    buffer_.clear();
    written_ = 0;
    return {};
  }
  std::expected<void, std::string> flush() {
    auto r = put(buffer_);
    buffer_.clear();
    return r;
  }

 private:
  std::expected<void, std::string> put(std::string_view bytes) {
    if (auto r = pwrite_all(fd_, bytes.data(), bytes.size(), base_ + written_); !r)
      return std::unexpected(error_prefix_ + r.error());
    written_ += bytes.size();
    return {};
  }
  int fd_;
  uint64_t base_;
  std::string error_prefix_;
  std::string buffer_;
  uint64_t written_ = 0;
};

}  // namespace

ArchiveWriter::ArchiveWriter(std::filesystem::path output, const Options& options)
    : output_(std::move(output)), options_(options) {
  options_.dedup_capacity = std::clamp<std::size_t>(options_.dedup_capacity, 1, std::numeric_limits<uint32_t>::max() / 4);
  if (options_.threads == 0) options_.threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

std::expected<std::unique_ptr<ArchiveWriter>, std::string> ArchiveWriter::create(const std::filesystem::path& output,
                                                                                  bool in_place) {
  Options options;
  options.in_place = in_place;
  return create(output, options);
}

std::expected<int, std::string> ArchiveWriter::scratch_file(const char* tag) {
  int fd = open_scratch(folder_of(output_), tag);
  if (fd < 0) return std::unexpected(fmt::format("cannot create the output {}: {}", path_text(output_), std::strerror(errno)));
  return fd;
}

std::expected<std::unique_ptr<ArchiveWriter>, std::string> ArchiveWriter::create(const std::filesystem::path& output,
                                                                                  const Options& options) {
  std::unique_ptr<ArchiveWriter> w(new ArchiveWriter(output, options));
  const auto dir = folder_of(output);
  const std::string text = path_text(output);

  w->scratch_fd_ = open_unnamed(dir);
  w->scratch_unnamed_ = w->scratch_fd_ >= 0;
  if (w->scratch_fd_ < 0) {
    auto fd = w->scratch_file("scratch");
    if (!fd) return std::unexpected(fd.error());
    w->scratch_fd_ = *fd;
  }

  w->out_fd_ = open_unnamed(dir);
  w->out_unnamed_ = w->out_fd_ >= 0;
  if (!w->out_unnamed_) {
    w->out_fd_ = open_named_beside(output, "tmp", w->temp_path_);
    if (w->out_fd_ < 0)
      return std::unexpected(fmt::format("cannot create the output {}: {}", text, std::strerror(errno)));
    arm_temp_cleanup(w->temp_path_);
  }
  auto entries = w->scratch_file("entries");
  if (!entries) return std::unexpected(entries.error());
  w->entries_ = std::make_unique<EntryFile>(*entries, text);
  // The scratch data starts where an archive's tile data can start, after the header and a
  // root directory of the largest size; then it can become the archive itself.
  if (::lseek(w->scratch_fd_, static_cast<off_t>(scratch_base), SEEK_SET) < 0)
    return std::unexpected(fmt::format("cannot create the output {}: {}", text, std::strerror(errno)));
  w->scratch_writer_ = std::make_unique<BackgroundWriter>(w->scratch_fd_);
  w->scratch_buffer_.reserve(buffer_size);
  std::size_t slots = 16;
  while (slots < 2 * w->options_.dedup_capacity && slots < (std::size_t{1} << 16)) slots *= 2;
  w->slots_.assign(slots, 0);
  w->contents_.reserve(std::min<std::size_t>(w->options_.dedup_capacity, std::size_t{1} << 16));
  return w;
}

ArchiveWriter::~ArchiveWriter() {
  scratch_writer_.reset();  // stops its thread before the file closes
  if (scratch_fd_ >= 0) ::close(scratch_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
  if (!published_ && !temp_path_.empty()) {
    ::unlink(temp_path_.c_str());
    disarm_temp_cleanup();
  }
}

std::string ArchiveWriter::io_error(const char* what) const {
  return fmt::format("cannot write the output {}: {}", path_text(output_), what);
}

std::expected<void, std::string> ArchiveWriter::scratch_flush() {
  if (scratch_buffer_.empty()) return {};
  const std::size_t n = scratch_buffer_.size();
  if (auto r = scratch_writer_->submit(scratch_buffer_); !r) return std::unexpected(io_error(r.error().c_str()));
  if (scratch_buffer_.capacity() < buffer_size) scratch_buffer_.reserve(buffer_size);
  scratch_flushed_ += n;
  scratch_durable_ = false;
  return {};
}

std::expected<void, std::string> ArchiveWriter::scratch_settle() {
  if (scratch_durable_) return {};
  if (auto r = scratch_writer_->wait_idle(); !r) return std::unexpected(io_error(r.error().c_str()));
  scratch_durable_ = true;
  return {};
}

std::expected<void, std::string> ArchiveWriter::scratch_write(std::string_view data) {
  if (auto r = write_borrowed(); !r) return r;
  if (scratch_buffer_.size() + data.size() > buffer_size) {
    if (auto r = scratch_flush(); !r) return r;
  }
  if (data.size() >= buffer_size) {
    // Larger than a buffer: written here, in order after everything handed over.
    if (auto r = scratch_settle(); !r) return r;
    if (auto r = write_all(scratch_fd_, data.data(), data.size()); !r) return std::unexpected(io_error(r.error().c_str()));
    scratch_flushed_ += data.size();
    scratch_direct_ += data.size();
  } else {
    scratch_buffer_.insert(scratch_buffer_.end(), data.begin(), data.end());
  }
  scratch_size_ += data.size();
  return {};
}

std::expected<bool, std::string> ArchiveWriter::scratch_equals(const Content& c, std::string_view data) {
  if (c.length != data.size()) return false;
  if (!recurring_.empty())
    if (auto it = recurring_.find(c.offset); it != recurring_.end()) return it->second == data;
  if (!borrowed_.empty() && c.offset >= borrowed_.front().offset) {
    auto it = std::lower_bound(borrowed_.begin(), borrowed_.end(), c.offset,
                               [](const Borrowed& b, uint64_t off) { return b.offset < off; });
    if (it == borrowed_.end() || it->offset != c.offset) return std::unexpected(io_error("lost track of a tile's data"));
    return std::memcmp(it->data, data.data(), data.size()) == 0;
  }
  uint64_t off = c.offset;
  std::size_t done = 0;
  if (off < scratch_flushed_) {
    // Bytes still being written are waited for; bytes written (in order, by either thread)
    // are read back at once.
    if (off + c.length > scratch_writer_->written() + scratch_direct_)
      if (auto r = scratch_settle(); !r) return std::unexpected(r.error());
    std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(c.length, scratch_flushed_ - off));
    compare_buffer_.resize(n);
    if (auto r = pread_all(scratch_fd_, compare_buffer_.data(), n, scratch_base + off); !r)
      return std::unexpected(fmt::format("cannot read the scratch file beside {}: {}", path_text(output_), r.error()));
    if (std::memcmp(compare_buffer_.data(), data.data(), n) != 0) return false;
    done = n;
    off += n;
  }
  if (done < data.size()) {
    const char* p = scratch_buffer_.data() + (off - scratch_flushed_);
    if (std::memcmp(p, data.data() + done, data.size() - done) != 0) return false;
  }
  return true;
}

void ArchiveWriter::grow_table() {
  std::vector<uint32_t> slots(slots_.size() * 2, 0);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = 0; i < contents_.size(); ++i) {
    std::size_t at = contents_[i].hash_low & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = static_cast<uint32_t>(i + 1);
  }
  slots_.swap(slots);
}

void ArchiveWriter::forget_contents() {
  // Half the table goes: contents seen once, oldest first; when they are not enough, then
  // the contents seen least often (of equal counts, the oldest).
  const std::size_t n = contents_.size();
  const std::size_t drop = n - n / 2;
  std::vector<char> gone(n, 0);
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < n && dropped < drop; ++i)
    if (contents_[i].seen <= 1) gone[i] = 1, ++dropped;
  if (dropped < drop) {
    std::vector<uint32_t> order;
    for (std::size_t i = 0; i < n; ++i)
      if (!gone[i]) order.push_back(static_cast<uint32_t>(i));
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return contents_[a].seen < contents_[b].seen; });
    for (std::size_t k = 0; dropped < drop; ++k, ++dropped) gone[order[k]] = 1;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!gone[i]) {
      contents_[kept++] = contents_[i];
    } else if (auto it = recurring_.find(contents_[i].offset); it != recurring_.end()) {
      recurring_bytes_ -= it->second.size();
      recurring_.erase(it);
    }
  }
  contents_.resize(kept);
  std::fill(slots_.begin(), slots_.end(), 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < contents_.size(); ++i) {
    std::size_t at = contents_[i].hash_low & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = static_cast<uint32_t>(i + 1);
  }
}

ContentHash content_hash(std::string_view data) {
  const XXH128_hash_t h = XXH3_128bits(data.data(), data.size());
  return {h.low64, h.high64};
}

std::expected<void, std::string> ArchiveWriter::add(uint64_t tile_id, std::string_view data) {
  return add(tile_id, data, content_hash(data));
}

std::expected<void, std::string> ArchiveWriter::add(uint64_t tile_id, std::string_view data, ContentHash h) {
  return add_tile(tile_id, data, h, false);
}

std::expected<void, std::string> ArchiveWriter::add_borrowed(uint64_t tile_id, std::string_view data, ContentHash h) {
  return add_tile(tile_id, data, h, true);
}

std::expected<void, std::string> ArchiveWriter::add_tile(uint64_t tile_id, std::string_view data, ContentHash h,
                                                         bool borrowed) {
  if (data.empty() || data.size() > std::numeric_limits<uint32_t>::max())
    return std::unexpected(fmt::format("tile size not storable: {} bytes", data.size()));
  if (finished_) return std::unexpected("tiles added to a finished archive");
  if (ordered_ && tiles_added_ > 0 && tile_id <= last_tile_id_)
    if (auto r = go_unordered(); !r) return r;
  last_tile_id_ = tile_id;
  ++tiles_added_;
  std::size_t mask = slots_.size() - 1;
  std::size_t at = h.low & mask;
  while (slots_[at] != 0) {
    const uint32_t index = slots_[at] - 1;
    Content& c = contents_[index];
    if (c.hash_low == h.low && c.hash_high == h.high) {
      auto same = scratch_equals(c, data);
      if (!same) return std::unexpected(same.error());
      if (*same) {
        if (c.seen < std::numeric_limits<uint32_t>::max()) ++c.seen;
        if (c.seen == 2) {
          if (!ordered_) shared_->insert(c.offset);
          // Contents that come again (blank tiles) are compared from memory from now on.
          if (data.size() <= recurring_tile_limit && recurring_bytes_ + data.size() <= recurring_limit &&
              recurring_.size() < recurring_count_limit) {
            recurring_.emplace(c.offset, std::string(data));
            recurring_bytes_ += data.size();
          }
        }
        return record_tile(tile_id, c.offset, c.length);
      }
    }
    at = (at + 1) & mask;
  }
  // New content: a 128-bit hash match with different bytes also lands here, as its own blob.
  if (contents_.size() >= options_.dedup_capacity) {
    forget_contents();
    for (at = h.low & mask; slots_[at] != 0;) at = (at + 1) & mask;
  }
  const uint64_t offset = scratch_size_;
  const auto length = static_cast<uint32_t>(data.size());
  if (borrowed) {
    // After everything copied so far, which goes to the background writer first.
    if (borrowed_.empty())
      if (auto r = scratch_flush(); !r) return r;
    borrowed_.push_back({scratch_size_, data.data(), data.size()});
    scratch_size_ += data.size();
  } else if (auto r = scratch_write(data); !r) {
    return r;
  }
  ++scratch_contents_;
  contents_.push_back({h.low, h.high, offset, length, 1});
  slots_[at] = static_cast<uint32_t>(contents_.size());
  if (contents_.size() * 2 > slots_.size()) grow_table();
  return record_tile(tile_id, offset, length);
}

std::expected<void, std::string> ArchiveWriter::record_tile(uint64_t tile_id, uint64_t offset, uint32_t length) {
  if (ordered_) return append_entry(tile_id, offset, length);
  return sorter_->add({tile_id, offset, length, 0});
}

std::expected<void, std::string> ArchiveWriter::append_entry(uint64_t tile_id, uint64_t offset, uint32_t length) {
  ++addressed_tiles_;
  if (has_pending_) {
    Entry& last = pending_;
    if (last.offset == offset && last.tile_id + last.run_length == tile_id &&
        last.run_length < std::numeric_limits<uint32_t>::max()) {
      ++last.run_length;
      return {};
    }
    if (auto r = entries_->file.append(last); !r) return r;
  } else {
    first_tile_id_ = tile_id;
  }
  pending_ = {tile_id, offset, length, 1};
  has_pending_ = true;
  return {};
}

std::expected<void, std::string> ArchiveWriter::go_unordered() {
  // The entries made so far become records to sort, and contents they use more than once
  // are noted as shared.
  if (has_pending_)
    if (auto r = entries_->file.append(pending_); !r) return r;
  has_pending_ = false;
  if (auto r = entries_->file.flush(); !r) return r;
  SpillSorter<Placed, ById>::Options sort;
  sort.memory_budget = options_.sort_budget;
  sort.fan_in = options_.sort_fan_in;
  sorter_ = std::make_unique<SpillSorter<Placed, ById>>(folder_of(output_), sort);
  shared_ = std::make_unique<OffsetMap>();
  std::vector<Entry> chunk(record_buffer / sizeof(Entry));
  uint64_t new_from = 0;  // where the next new content starts: entries before it reuse one
  for (uint64_t first = 0; first < entries_->size(); first += chunk.size()) {
    std::span<Entry> part(chunk.data(), static_cast<std::size_t>(std::min<uint64_t>(chunk.size(), entries_->size() - first)));
    if (auto r = entries_->read(first, part); !r) return r;
    for (const Entry& e : part) {
      if (e.run_length > 1 || e.offset < new_from) shared_->insert(e.offset);
      if (e.offset >= new_from) new_from = e.offset + e.length;
      for (uint64_t k = 0; k < e.run_length; ++k)
        if (auto r = sorter_->add({e.tile_id + k, e.offset, e.length, 0}); !r) return r;
    }
  }
  if (auto r = entries_->file.clear(); !r) return r;
  addressed_tiles_ = 0;
  ordered_ = false;
  return {};
}

std::expected<void, std::string> ArchiveWriter::place_sorted(uint64_t& data_length, uint64_t& contents) {
  // Tile-id order; of tiles with the same id, the one added last wins. Each content goes at
  // its first use, and the scratch stretches to copy are noted in that order.
  auto ranges_fd = scratch_file("ranges");
  if (!ranges_fd) return std::unexpected(ranges_fd.error());
  ranges_ = std::make_unique<RangeFile>(*ranges_fd, path_text(output_));
  if (auto r = sorter_->finish(); !r) return std::unexpected(r.error());
  auto place = [&](const Placed& p) -> std::expected<void, std::string> {
    uint64_t* shared = shared_->find(p.offset);
    uint64_t at;
    if (shared != nullptr && *shared != not_placed) {
      at = *shared;
    } else {
      at = data_length;
      data_length += p.length;
      ++contents;
      if (shared != nullptr) *shared = at;
      if (auto r = ranges_->add(p.offset, p.length); !r) return r;
    }
    return append_entry(p.tile_id, at, p.length);
  };
  Placed last{}, next{};
  bool has_last = false;
  for (;;) {
    auto got = sorter_->next(next);
    if (!got) return std::unexpected(got.error());
    if (!*got) break;
    if (has_last && next.tile_id == last.tile_id) {
      ++replaced_tiles_;
    } else if (has_last) {
      if (auto r = place(last); !r) return r;
    }
    last = next;
    has_last = true;
  }
  if (has_last)
    if (auto r = place(last); !r) return r;
  sort_runs_ = sorter_->runs_written();
  sort_merge_passes_ = sorter_->merge_passes();
  sorter_.reset();
  shared_.reset();
  return ranges_->flush();
}

std::expected<void, std::string> ArchiveWriter::write_borrowed() {
  if (borrowed_.empty()) return {};
  if (auto r = write_borrowed_then({}); !r) return r;
  return scratch_settle();
}

std::expected<void, std::string> ArchiveWriter::write_borrowed_then(std::function<void()> done) {
  std::vector<iovec> pieces;
  pieces.reserve(borrowed_.size());
  uint64_t bytes = 0;
  for (const Borrowed& b : borrowed_) {
    pieces.push_back({const_cast<char*>(b.data), b.length});
    bytes += b.length;
  }
  // In order after everything handed over before (copied tiles were handed over when the
  // first borrowed one came).
  auto r = scratch_writer_->submit(pieces, std::move(done));
  borrowed_.clear();
  if (!r) return std::unexpected(io_error(r.error().c_str()));
  scratch_flushed_ += bytes;
  scratch_durable_ = false;
  return {};
}

void ArchiveWriter::reserve(uint64_t bytes) {
  if (bytes <= reserved_) return;
  // Room past the end, the size unchanged: what is not used is given back when the archive
  // is completed, and a failure (no room, no support) only means the file grows as it goes.
  if (::fallocate(scratch_fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(scratch_base), static_cast<off_t>(bytes)) == 0)
    reserved_ = bytes;
}

std::expected<void, std::string> ArchiveWriter::out_flush() {
  if (out_buffer_.empty()) return {};
  if (auto r = write_all(out_fd_, out_buffer_.data(), out_buffer_.size()); !r)
    return std::unexpected(io_error(r.error().c_str()));
  out_buffer_.clear();
  return {};
}

std::expected<void, std::string> ArchiveWriter::out_write(std::string_view data) {
  if (out_buffer_.size() + data.size() > buffer_size) {
    if (auto r = out_flush(); !r) return r;
  }
  if (data.size() >= buffer_size) {
    if (auto r = write_all(out_fd_, data.data(), data.size()); !r) return std::unexpected(io_error(r.error().c_str()));
  } else {
    out_buffer_.insert(out_buffer_.end(), data.begin(), data.end());
  }
  out_size_ += data.size();
  return {};
}

std::expected<void, std::string> ArchiveWriter::link_unnamed(int fd) {
  // Give the unnamed file a name beside the output, then move it over the output.
  std::filesystem::path named;
  for (int attempt = 0; attempt < 100 && named.empty(); ++attempt) {
    std::filesystem::path p = output_;
    p += fmt::format(".tmp-{}-{}", ::getpid(), random_suffix());
    std::string proc = fmt::format("/proc/self/fd/{}", fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, p.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
        ::linkat(fd, "", AT_FDCWD, p.c_str(), AT_EMPTY_PATH) == 0) {
      named = p;
    } else if (errno != EEXIST) {
      return std::unexpected(io_error(std::strerror(errno)));
    }
  }
  if (named.empty()) return std::unexpected(io_error("no free temporary name"));
  if (::rename(named.c_str(), output_.c_str()) != 0) {
    int e = errno;
    ::unlink(named.c_str());
    return std::unexpected(io_error(std::strerror(e)));
  }
  published_ = true;
  return {};
}

std::expected<void, std::string> ArchiveWriter::publish() {
  if (out_unnamed_) return link_unnamed(out_fd_);
  if (::rename(temp_path_.c_str(), output_.c_str()) != 0) return std::unexpected(io_error(std::strerror(errno)));
  disarm_temp_cleanup();
  published_ = true;
  return {};
}

std::expected<void, std::string> ArchiveWriter::out_copy(int fd, uint64_t offset, uint64_t length, const char* what) {
  while (length > 0) {
    if (out_buffer_.size() == out_buffer_.capacity())
      if (auto r = out_flush(); !r) return r;
    const std::size_t at = out_buffer_.size();
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(length, out_buffer_.capacity() - at));
    out_buffer_.resize(at + n);
    if (auto r = pread_all(fd, out_buffer_.data() + at, n, offset); !r)
      return std::unexpected(read_error(fmt::format("{}: {}", what, r.error())));
    offset += n;
    length -= n;
    out_size_ += n;
  }
  return {};
}

std::string ArchiveWriter::read_error(const std::string& what) const {
  return fmt::format("cannot read the {} beside {}", what, path_text(output_));
}

std::expected<bool, std::string> ArchiveWriter::publish_in_place(const Header& header, const RootDirectory& dirs) {
  // The scratch file already holds the tile data in its final order, starting at 16 KiB, and
  // the metadata and leaf directories after it. It becomes the archive: header and root
  // directory padded to fill the first 16 KiB exactly. Nothing is copied.
  const std::string root = gzip_padded(dirs.root_raw, root_limit - header_size);
  if (root.empty()) return false;
  Header h = header;
  h.root_offset = header_size;
  h.root_length = root.size();
  h.data_offset = scratch_base;
  h.metadata_offset = h.data_offset + h.data_length;
  h.leaf_offset = h.metadata_offset + h.metadata_length;
  const auto head = serialize_header(h);
  std::string bytes(reinterpret_cast<const char*>(head.data()), head.size());
  bytes += root;
  uint64_t at = 0;
  while (at < bytes.size()) {
    ssize_t w = ::pwrite(scratch_fd_, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return std::unexpected(io_error(std::strerror(errno)));
    at += static_cast<uint64_t>(w);
  }
  summary_file_size_ = h.leaf_offset + h.leaf_length;
  // Reserved room that the data did not take, and leaves of a larger first attempt, go.
  if (::ftruncate(scratch_fd_, static_cast<off_t>(summary_file_size_)) != 0)
    return std::unexpected(io_error(std::strerror(errno)));
  if (auto r = link_unnamed(scratch_fd_); !r) return std::unexpected(r.error());
  if (!temp_path_.empty()) {
    ::unlink(temp_path_.c_str());
    disarm_temp_cleanup();
    temp_path_.clear();
  }
  return true;
}

std::expected<ArchiveSummary, std::string> ArchiveWriter::finish(Header header, std::string_view metadata_json,
                                                                 const std::function<void(double)>& progress) {
  if (tiles_added_ == 0) return std::unexpected("no tiles to write");
  if (finished_) return std::unexpected("archive finished twice");
  finished_ = true;
  if (auto r = write_borrowed(); !r) return std::unexpected(r.error());
  if (auto r = scratch_flush(); !r) return std::unexpected(r.error());
  if (auto r = scratch_settle(); !r) return std::unexpected(r.error());
  std::vector<char>().swap(scratch_buffer_);
  std::vector<Content>().swap(contents_);
  std::vector<uint32_t>().swap(slots_);
  recurring_.clear();
  ArchiveSummary summary;

  // In tile-id order each content was first used where it was stored: the scratch file is
  // the data section as it must be. Otherwise the tiles are sorted and placed now.
  uint64_t data_length = scratch_size_, contents = scratch_contents_;
  if (!ordered_) {
    data_length = 0;
    contents = 0;
    if (auto r = place_sorted(data_length, contents); !r) return std::unexpected(r.error());
  }
  if (has_pending_)
    if (auto r = entries_->file.append(pending_); !r) return std::unexpected(r.error());
  if (auto r = entries_->file.flush(); !r) return std::unexpected(r.error());
  summary.replaced_tiles = replaced_tiles_;
  summary.sort_runs = sort_runs_;
  summary.sort_merge_passes = sort_merge_passes_;
  summary.addressed_tiles = addressed_tiles_;
  const std::string metadata = gzip_compress(metadata_json);

  // Leaf directories go after the metadata at the end of the scratch file when it is to
  // become the archive, else to a file of their own, copied in before the data.
  const bool in_place = options_.in_place && ordered_ && data_length >= in_place_minimum && scratch_unnamed_;
  int leaves_fd = scratch_fd_;
  uint64_t leaves_base = file_position(data_length) + metadata.size();
  if (in_place) {
    if (auto r = pwrite_all(scratch_fd_, metadata.data(), metadata.size(), file_position(data_length)); !r)
      return std::unexpected(io_error(r.error().c_str()));
  } else {
    auto fd = scratch_file("leaves");
    if (!fd) return std::unexpected(fd.error());
    leaves_fd = *fd;
    leaves_base = 0;
  }
  struct Closer {
    int fd;
    bool own;
    ~Closer() {
      if (own) ::close(fd);
    }
  } closer{leaves_fd, leaves_fd != scratch_fd_};
  FileLeaves leaves(leaves_fd, leaves_base, fmt::format("cannot write the tile index beside {}: ", path_text(output_)));
  // The padded root of the in-place layout needs a few bytes for its padding field.
  auto dirs = build_directories(*entries_, leaves, 4096, root_limit - header_size - 8, options_.threads);
  if (!dirs) return std::unexpected(dirs.error());
  if (auto r = leaves.flush(); !r) return std::unexpected(r.error());

  Entry last{};
  if (auto r = entries_->read(entries_->size() - 1, std::span(&last, 1)); !r) return std::unexpected(r.error());
  header.root_offset = header_size;
  header.root_length = dirs->root.size();
  header.metadata_offset = header.root_offset + header.root_length;
  header.metadata_length = metadata.size();
  header.leaf_offset = header.metadata_offset + header.metadata_length;
  header.leaf_length = dirs->leaves_length;
  header.data_offset = header.leaf_offset + header.leaf_length;
  header.data_length = data_length;
  header.addressed_tiles = summary.addressed_tiles;
  header.tile_entries = entries_->size();
  header.tile_contents = contents;
  header.clustered = true;
  header.internal_compression = Compression::gzip;
  header.min_zoom = tile_id_to_zxy(first_tile_id_).z;
  header.max_zoom = tile_id_to_zxy(last.tile_id + last.run_length - 1).z;
  header.center_zoom = std::clamp(header.center_zoom, header.min_zoom, header.max_zoom);
  summary.tile_entries = header.tile_entries;
  summary.tile_contents = header.tile_contents;
  summary.leaf_directories = dirs->leaf_count;
  entries_.reset();

  if (in_place) {
    auto done = publish_in_place(header, *dirs);
    if (!done) return std::unexpected(done.error());
    if (*done) {
      summary.file_size = summary_file_size_;
      if (progress) progress(1.0);
      return summary;
    }
  }

  out_buffer_.reserve(buffer_size);
  const auto head = serialize_header(header);
  if (auto r = out_write(std::string_view(reinterpret_cast<const char*>(head.data()), head.size())); !r) return std::unexpected(r.error());
  for (std::string_view part : {std::string_view(dirs->root), std::string_view(metadata)})
    if (auto r = out_write(part); !r) return std::unexpected(r.error());
  if (auto r = out_copy(leaves_fd, leaves_base, dirs->leaves_length, "tile index"); !r) return std::unexpected(r.error());

  // The tile data from the scratch file in its final order.
  uint64_t copied = 0, reported = 0;
  auto copy = [&](uint64_t offset, uint64_t length) -> std::expected<void, std::string> {
    while (length > 0) {
      const uint64_t n = std::min<uint64_t>(length, buffer_size);
      if (auto r = out_copy(scratch_fd_, file_position(offset), n, "scratch file"); !r) return r;
      offset += n;
      length -= n;
      copied += n;
      if (progress && copied - reported > (data_length >> 7)) {
        reported = copied;
        progress(static_cast<double>(copied) / static_cast<double>(data_length));
      }
    }
    return {};
  };
  if (ordered_) {
    if (auto r = copy(0, scratch_size_); !r) return std::unexpected(r.error());
  } else {
    std::vector<Range> part(record_buffer / sizeof(Range));
    const uint64_t count = ranges_->file.size();
    for (uint64_t first = 0; first < count; first += part.size()) {
      std::span<Range> got(part.data(), static_cast<std::size_t>(std::min<uint64_t>(part.size(), count - first)));
      if (auto r = ranges_->file.read(first, got); !r) return std::unexpected(r.error());
      for (const Range& range : got)
        if (auto r = copy(range.offset, range.length); !r) return std::unexpected(r.error());
    }
    ranges_.reset();
  }
  if (auto r = out_flush(); !r) return std::unexpected(r.error());
  if (out_size_ != header.data_offset + header.data_length) return std::unexpected(io_error("size mismatch"));
  summary.file_size = out_size_;
  if (auto r = publish(); !r) return std::unexpected(r.error());
  if (progress) progress(1.0);
  return summary;
}

}  // namespace ov::pmtiles
