#pragma once
/// The tiler's scratch folder: the chunk files of the distribution pass and the points that
/// nodes keep back for the merge, all read and written through file descriptors.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ovpc::tiling {

/// A point as the chunk files and the builders hold it: position relative to a reference
/// centre (the chunk's or the node's cube centre), in metres of the local frame.
struct Rec {
  float x, y, z;
  std::uint16_t intensity;
  std::uint8_t r, g, b, cls;
  std::uint16_t tag;  // scratch space of the builders (octant); 0 in files
};
static_assert(sizeof(Rec) == 20);

/// An open file descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd();
  int get() const { return fd_; }
  /// Closes it now; a failure means written data may not have reached the file.
  std::expected<void, std::string> close();

 private:
  int fd_;
};

/// Opens a scratch file to read, or to append to (created when missing).
std::expected<Fd, std::string> open_to_read(const std::filesystem::path& p);
std::expected<Fd, std::string> open_to_append(const std::filesystem::path& p);

/// Whole byte ranges, retried through interruptions and short counts.
std::expected<void, std::string> write_all(int fd, const void* data, std::size_t n);
std::expected<void, std::string> pwrite_all(int fd, const void* data, std::size_t n, std::uint64_t at);
std::expected<void, std::string> pread_all(int fd, void* to, std::size_t n, std::uint64_t at);

/// Appends n bytes to a file (created when missing).
std::expected<void, std::string> append_file(const std::filesystem::path& p, const void* data, std::size_t n);

/// Every record of a file; none when there is no such file (a node nobody wrote to).
std::expected<std::vector<Rec>, std::string> read_recs(const std::filesystem::path& p);

/// The chunk files of the distribution pass. Writers reserve their byte range with one atomic
/// add and write it with pwrite, so threads never wait for each other; the files stay open
/// while the descriptor limit allows it.
class ChunkFiles {
 public:
  ChunkFiles(std::size_t n, std::function<std::filesystem::path(std::size_t)> path);
  ~ChunkFiles() { (void)close(); }

  /// Appends n bytes to chunk c; answers the offset they were written at.
  std::expected<std::uint64_t, std::string> append(std::size_t c, const void* data, std::size_t n);
  std::uint64_t size(std::size_t c) const { return sizes_[c].load(); }
  std::expected<void, std::string> close();

 private:
  std::function<std::filesystem::path(std::size_t)> path_;
  std::vector<std::atomic<int>> fds_;
  std::vector<std::atomic<std::uint64_t>> sizes_;
  std::unique_ptr<std::mutex[]> locks_;
  bool keep_open_ = false;
};

/// A run of records of one input block in a chunk file, where the distribution pass put it.
/// Threads append in the order they finish, so the file's own order is not the input's.
struct Segment {
  std::uint64_t block = 0;   // the input block the records come from
  std::uint64_t offset = 0;  // byte offset in the chunk file
  std::uint64_t count = 0;   // records
};

/// The segments of a chunk file in input order; a file written in one go (no segments) is one
/// segment as it lies.
std::vector<Segment> input_order(const std::filesystem::path& p, std::vector<Segment> segments);

/// Calls fn(records, n) for the records of a chunk file in input order, at most `piece` at a time.
template <class F>
std::expected<void, std::string> read_in_order(const std::filesystem::path& p, const std::vector<Segment>& segments,
                                               std::size_t piece, F&& fn) {
  auto order = input_order(p, segments);
  if (order.empty()) return {};
  auto fd = open_to_read(p);
  if (!fd) return std::unexpected(fd.error());
  std::vector<Rec> buf(std::min<std::uint64_t>(piece, order.front().count));
  for (const Segment& s : order) {
    for (std::uint64_t done = 0; done < s.count;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, s.count - done));
      if (buf.size() < n) buf.resize(n);
      if (auto r = pread_all(fd->get(), buf.data(), n * sizeof(Rec), s.offset + done * sizeof(Rec)); !r) return r;
      if (auto r = fn(buf.data(), n); !r) return r;
      done += n;
    }
  }
  return {};
}

/// All records of a chunk file, in input order.
std::expected<std::vector<Rec>, std::string> read_chunk(const std::filesystem::path& p,
                                                        const std::vector<Segment>& segments);

/// The files of one tiling's scratch folder, and where each input block's records lie in each
/// chunk file (so that builds read them in input order).
struct Scratch {
  std::filesystem::path dir;
  std::vector<std::vector<Segment>> segments;  // per chunk of the distribution pass

  std::filesystem::path chunk(std::size_t i) const { return dir / fmt::format("c{}.bin", i); }
  /// The points a chunk root (`of_chunk`) or a top node keeps back for its parent's merge.
  std::filesystem::path pending(bool of_chunk, std::size_t i) const {
    return dir / fmt::format("{}{}.pending", of_chunk ? 'p' : 't', i);
  }
  /// A chunk made by a later split was written in one go: it has no segments.
  const std::vector<Segment>& segments_of(std::size_t chunk) const {
    static const std::vector<Segment> none;
    return chunk < segments.size() ? segments[chunk] : none;
  }
};

}  // namespace ovpc::tiling
