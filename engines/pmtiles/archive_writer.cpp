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

#include <fmt/format.h>

#include "mbtiles.h"

namespace ov::pmtiles {
namespace {

constexpr std::size_t buffer_size = 8u << 20;
constexpr uint64_t scratch_base = root_limit;
// Archives with less tile data than this are laid out in the usual order, without a root
// directory padded to its largest size.
constexpr uint64_t in_place_minimum = 1u << 20;
constexpr uint32_t no_content = std::numeric_limits<uint32_t>::max();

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

std::filesystem::path folder_of(const std::filesystem::path& p) {
  auto dir = p.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// An unnamed file in `dir` (gone by itself when closed), or -1 with errno set.
int open_unnamed(const std::filesystem::path& dir) {
#ifdef O_TMPFILE
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) return fd;
#endif
  return -1;
}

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

std::expected<void, std::string> write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

std::expected<void, std::string> read_all(int fd, char* p, std::size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (r == 0) return std::unexpected(std::string("unexpected end of file"));
    p += r;
    n -= static_cast<std::size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<ArchiveWriter>, std::string> ArchiveWriter::create(const std::filesystem::path& output, bool in_place) {
  std::unique_ptr<ArchiveWriter> w(new ArchiveWriter(output));
  w->in_place_allowed_ = in_place;
  const auto dir = folder_of(output);
  const std::string text = path_text(output);

  w->scratch_fd_ = open_unnamed(dir);
  w->scratch_unnamed_ = w->scratch_fd_ >= 0;
  if (w->scratch_fd_ < 0) {
    std::filesystem::path named;
    w->scratch_fd_ = open_named_beside(output, "scratch", named);
    if (w->scratch_fd_ < 0)
      return std::unexpected(fmt::format("cannot create the output {}: {}", text, std::strerror(errno)));
    ::unlink(named.c_str());  // unnamed from now on: nothing is left behind, whatever happens
  }

  w->out_fd_ = open_unnamed(dir);
  w->out_unnamed_ = w->out_fd_ >= 0;
  if (!w->out_unnamed_) {
    w->out_fd_ = open_named_beside(output, "tmp", w->temp_path_);
    if (w->out_fd_ < 0)
      return std::unexpected(fmt::format("cannot create the output {}: {}", text, std::strerror(errno)));
    arm_temp_cleanup(w->temp_path_);
  }
  // The scratch data starts where an archive's tile data can start, after the header and a
  // root directory of the largest size; then it can become the archive itself.
  if (::lseek(w->scratch_fd_, static_cast<off_t>(scratch_base), SEEK_SET) < 0)
    return std::unexpected(fmt::format("cannot create the output {}: {}", text, std::strerror(errno)));
  w->scratch_writer_ = std::make_unique<BackgroundWriter>(w->scratch_fd_);
  w->scratch_buffer_.reserve(buffer_size);
  w->out_buffer_.reserve(buffer_size);
  w->slots_.assign(1u << 16, 0);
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
    if (auto r = read_all(scratch_fd_, compare_buffer_.data(), n, scratch_base + off); !r)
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
  if (entries_.size() >= std::numeric_limits<uint32_t>::max() - 1)
    return std::unexpected("too many tiles for one archive");
  if (!entries_.empty() && tile_id <= entries_.back().tile_id) ordered_ = false;
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = h.low & mask;
  while (slots_[at] != 0) {
    const uint32_t index = slots_[at] - 1;
    const Content& c = contents_[index];
    if (c.hash_low == h.low && c.hash_high == h.high) {
      auto same = scratch_equals(c, data);
      if (!same) return std::unexpected(same.error());
      if (*same) {
        entries_.push_back({tile_id, index});
        return {};
      }
    }
    at = (at + 1) & mask;
  }
  // New content: a 128-bit hash match with different bytes also lands here, as its own blob.
  const auto index = static_cast<uint32_t>(contents_.size());
  contents_.push_back({h.low, h.high, scratch_size_, static_cast<uint32_t>(data.size())});
  if (borrowed) {
    // After everything copied so far, which goes to the background writer first.
    if (borrowed_.empty())
      if (auto r = scratch_flush(); !r) return r;
    borrowed_.push_back({scratch_size_, data.data(), data.size()});
    scratch_size_ += data.size();
  } else if (auto r = scratch_write(data); !r) {
    return r;
  }
  slots_[at] = index + 1;
  if (contents_.size() * 2 > slots_.size()) grow_table();
  entries_.push_back({tile_id, index});
  return {};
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

std::expected<bool, std::string> ArchiveWriter::publish_in_place(const Header& header_in, const Directories& dirs,
                                                                 std::string_view metadata_json) {
  // The scratch file already holds the tile data in its final order, starting at 16 KiB.
  // It becomes the archive: header, root directory padded to fill the first 16 KiB exactly,
  // tile data, then metadata and leaf directories after the data. Nothing is copied.
  if (!scratch_unnamed_) return false;
  const std::string root = gzip_padded(dirs.root_raw, root_limit - header_size);
  if (root.empty()) return false;
  const std::string metadata = gzip_compress(metadata_json);
  Header header = header_in;
  header.root_offset = header_size;
  header.root_length = root.size();
  header.data_offset = scratch_base;
  header.metadata_offset = header.data_offset + header.data_length;
  header.metadata_length = metadata.size();
  header.leaf_offset = header.metadata_offset + header.metadata_length;
  header.leaf_length = dirs.leaves.size();
  std::string tail = metadata + dirs.leaves;
  if (auto r = write_all(scratch_fd_, tail.data(), tail.size()); !r) return std::unexpected(io_error(r.error().c_str()));
  const auto head = serialize_header(header);
  std::string bytes(reinterpret_cast<const char*>(head.data()), head.size());
  bytes += root;
  uint64_t at = 0;
  while (at < bytes.size()) {
    ssize_t w = ::pwrite(scratch_fd_, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return std::unexpected(io_error(std::strerror(errno)));
    at += static_cast<uint64_t>(w);
  }
  summary_file_size_ = header.leaf_offset + header.leaf_length;
  // Reserved room that the data did not take is given back.
  if (reserved_ > 0 && ::ftruncate(scratch_fd_, static_cast<off_t>(summary_file_size_)) != 0)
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
  if (entries_.empty()) return std::unexpected("no tiles to write");
  if (auto r = write_borrowed(); !r) return std::unexpected(r.error());
  if (auto r = scratch_flush(); !r) return std::unexpected(r.error());
  if (auto r = scratch_settle(); !r) return std::unexpected(r.error());
  ArchiveSummary summary;

  // Tile-id order; of rows naming the same tile, the one read last wins.
  std::stable_sort(entries_.begin(), entries_.end(), [](const Added& a, const Added& b) { return a.tile_id < b.tile_id; });

  // Lay the data out in that order, each content at its first use, and merge runs.
  std::vector<uint64_t> placed(contents_.size(), std::numeric_limits<uint64_t>::max());
  std::vector<uint32_t> copy_order;
  std::vector<Entry> entries;
  uint64_t data_length = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i + 1 < entries_.size() && entries_[i + 1].tile_id == entries_[i].tile_id) {
      ++summary.replaced_tiles;
      continue;
    }
    const Added& a = entries_[i];
    const Content& c = contents_[a.content];
    if (placed[a.content] == std::numeric_limits<uint64_t>::max()) {
      placed[a.content] = data_length;
      data_length += c.length;
      copy_order.push_back(a.content);
    }
    const uint64_t offset = placed[a.content];
    ++summary.addressed_tiles;
    if (!entries.empty()) {
      Entry& last = entries.back();
      if (last.offset == offset && last.tile_id + last.run_length == a.tile_id &&
          last.run_length < std::numeric_limits<uint32_t>::max()) {
        ++last.run_length;
        continue;
      }
    }
    entries.push_back({a.tile_id, offset, c.length, 1});
  }
  std::vector<Added>().swap(entries_);
  std::vector<uint32_t>().swap(slots_);

  // The padded root of the in-place layout needs a few bytes for its padding field.
  auto dirs = build_directories(entries, 4096, root_limit - header_size - 8);
  if (!dirs) return std::unexpected(dirs.error());
  const std::string metadata = gzip_compress(metadata_json);

  header.root_offset = header_size;
  header.root_length = dirs->root.size();
  header.metadata_offset = header.root_offset + header.root_length;
  header.metadata_length = metadata.size();
  header.leaf_offset = header.metadata_offset + header.metadata_length;
  header.leaf_length = dirs->leaves.size();
  header.data_offset = header.leaf_offset + header.leaf_length;
  header.data_length = data_length;
  header.addressed_tiles = summary.addressed_tiles;
  header.tile_entries = entries.size();
  header.tile_contents = copy_order.size();
  header.clustered = true;
  header.internal_compression = Compression::gzip;
  header.min_zoom = tile_id_to_zxy(entries.front().tile_id).z;
  header.max_zoom = tile_id_to_zxy(entries.back().tile_id + entries.back().run_length - 1).z;
  header.center_zoom = std::clamp(header.center_zoom, header.min_zoom, header.max_zoom);
  summary.tile_entries = header.tile_entries;
  summary.tile_contents = header.tile_contents;
  summary.leaf_directories = dirs->leaf_count;

  if (in_place_allowed_ && ordered_ && copy_order.size() == contents_.size() && data_length >= in_place_minimum) {
    // Tiles came in tile-id order, each content first used where it was first stored: the
    // scratch file is the data section as it must be.
    auto in_place = publish_in_place(header, *dirs, metadata_json);
    if (!in_place) return std::unexpected(in_place.error());
    if (*in_place) {
      summary.file_size = summary_file_size_;
      if (progress) progress(1.0);
      return summary;
    }
  }

  const auto head = serialize_header(header);
  if (auto r = out_write(std::string_view(reinterpret_cast<const char*>(head.data()), head.size())); !r) return std::unexpected(r.error());
  for (std::string_view part : {std::string_view(dirs->root), std::string_view(metadata), std::string_view(dirs->leaves)})
    if (auto r = out_write(part); !r) return std::unexpected(r.error());
  dirs->leaves.clear();
  dirs->leaves.shrink_to_fit();

  // Copy the contents from the scratch file in their final order, reading contiguous
  // stretches of the scratch file in one go.
  std::string chunk;
  uint64_t copied = 0, reported = 0;
  std::size_t i = 0;
  while (i < copy_order.size()) {
    uint64_t start = contents_[copy_order[i]].offset;
    uint64_t end = start + contents_[copy_order[i]].length;
    std::size_t j = i + 1;
    while (j < copy_order.size() && contents_[copy_order[j]].offset == end && end - start < buffer_size) {
      end += contents_[copy_order[j]].length;
      ++j;
    }
    chunk.resize(static_cast<std::size_t>(end - start));
    if (auto r = read_all(scratch_fd_, chunk.data(), chunk.size(), scratch_base + start); !r)
      return std::unexpected(fmt::format("cannot read the scratch file beside {}: {}", path_text(output_), r.error()));
    if (auto r = out_write(chunk); !r) return std::unexpected(r.error());
    copied += chunk.size();
    i = j;
    if (progress && copied - reported > (data_length >> 7)) {
      reported = copied;
      progress(static_cast<double>(copied) / static_cast<double>(data_length));
    }
  }
  if (auto r = out_flush(); !r) return std::unexpected(r.error());
  if (out_size_ != header.data_offset + header.data_length) return std::unexpected(io_error("size mismatch"));
  summary.file_size = out_size_;
  if (auto r = publish(); !r) return std::unexpected(r.error());
  if (progress) progress(1.0);
  return summary;
}

}  // namespace ov::pmtiles
