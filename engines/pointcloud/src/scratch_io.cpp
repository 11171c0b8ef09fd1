#include "scratch_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace ovpc::tiling {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> write_failure() {
  return std::unexpected(fmt::format("cannot write scratch data: {}", std::strerror(errno)));
}
std::unexpected<std::string> read_failure() {
  return std::unexpected(fmt::format("cannot read scratch data: {}", std::strerror(errno)));
}
std::unexpected<std::string> ended_early() { return std::unexpected(std::string("cannot read scratch data: file ended early")); }
std::unexpected<std::string> nothing_written() { return std::unexpected(std::string("cannot write scratch data: nothing was written")); }

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> Fd::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return write_failure();
  return {};
}

std::expected<Fd, std::string> open_to_read(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return read_failure();
  return Fd(fd);
}

std::expected<Fd, std::string> open_to_append(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return write_failure();
  return Fd(fd);
}

namespace {

/// Writes all n bytes at offset `at`, or at the descriptor's own position when there is none.
std::expected<void, std::string> write_fully(int fd, const void* data, std::size_t n, std::optional<std::uint64_t> at) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = at ? ::pwrite(fd, p, n, static_cast<off_t>(*at)) : ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return write_failure();
    if (w == 0) return nothing_written();
    p += w;
    n -= static_cast<std::size_t>(w);
    if (at) *at += static_cast<std::uint64_t>(w);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_all(int fd, const void* data, std::size_t n) {
  return write_fully(fd, data, n, std::nullopt);
}

std::expected<void, std::string> pwrite_all(int fd, const void* data, std::size_t n, std::uint64_t at) {
  return write_fully(fd, data, n, at);
}

std::expected<void, std::string> pread_all(int fd, void* to, std::size_t n, std::uint64_t at) {
  char* dst = static_cast<char*>(to);
  while (n > 0) {
    ssize_t r = ::pread(fd, dst, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return read_failure();
    if (r == 0) return ended_early();
    dst += r;
    n -= static_cast<std::size_t>(r);
    at += static_cast<std::uint64_t>(r);
  }
  return {};
}

std::expected<void, std::string> append_file(const fs::path& p, const void* data, std::size_t n) {
  auto fd = open_to_append(p);
  if (!fd) return std::unexpected(fd.error());
  auto w = write_all(fd->get(), data, n);
  auto c = fd->close();
  return w ? c : w;
}

std::expected<std::vector<Rec>, std::string> read_recs(const fs::path& p) {
  std::vector<Rec> out;
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec) return out;  // a node nobody wrote to
  out.resize(size / sizeof(Rec));
  if (out.empty()) return out;
  auto fd = open_to_read(p);
  if (!fd) return std::unexpected(fd.error());
  if (auto r = pread_all(fd->get(), out.data(), out.size() * sizeof(Rec), 0); !r) return std::unexpected(r.error());
  return out;
}

ChunkFiles::ChunkFiles(std::size_t n, std::function<fs::path(std::size_t)> path)
    : path_(std::move(path)), fds_(n), sizes_(n), locks_(new std::mutex[n]) {
  for (auto& f : fds_) f.store(-1);
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    if (rl.rlim_cur < rl.rlim_max && rl.rlim_cur < n + 256) {
      rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, n + 256);
      setrlimit(RLIMIT_NOFILE, &rl);
      getrlimit(RLIMIT_NOFILE, &rl);
    }
    keep_open_ = rl.rlim_cur == RLIM_INFINITY || n + 128 < rl.rlim_cur;
  }
}

std::expected<std::uint64_t, std::string> ChunkFiles::append(std::size_t c, const void* data, std::size_t n) {
  const std::uint64_t start = sizes_[c].fetch_add(n);
  if (keep_open_) {
    int fd = fds_[c].load();
    if (fd < 0) {
      std::lock_guard lk(locks_[c]);
      fd = fds_[c].load();
      if (fd < 0) {
        fd = ::open(path_(c).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return write_failure();
        fds_[c].store(fd);
      }
    }
    if (auto w = pwrite_all(fd, data, n, start); !w) return std::unexpected(w.error());
    return start;
  }
  int raw = ::open(path_(c).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (raw < 0) return write_failure();
  Fd fd(raw);
  if (auto w = pwrite_all(fd.get(), data, n, start); !w) return std::unexpected(w.error());
  if (auto cl = fd.close(); !cl) return std::unexpected(cl.error());
  return start;
}

std::expected<void, std::string> ChunkFiles::close() {
  bool ok = true;
  for (auto& f : fds_) {
    int fd = f.exchange(-1);
    if (fd >= 0 && ::close(fd) != 0) ok = false;
  }
  if (!ok) return write_failure();
  return {};
}

std::vector<Segment> input_order(const fs::path& p, std::vector<Segment> segments) {
  if (segments.empty()) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    if (!ec && size >= sizeof(Rec)) segments.push_back({0, 0, size / sizeof(Rec)});
    return segments;
  }
  std::sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) { return a.block < b.block; });
  return segments;
}

std::expected<std::vector<Rec>, std::string> read_chunk(const fs::path& p, const std::vector<Segment>& segments) {
  auto order = input_order(p, segments);
  std::uint64_t total = 0;
  for (const Segment& s : order) total += s.count;
  std::vector<Rec> out(total);
  if (total == 0) return out;
  auto fd = open_to_read(p);
  if (!fd) return std::unexpected(fd.error());
  std::size_t at = 0;
  for (const Segment& s : order) {
    if (auto r = pread_all(fd->get(), out.data() + at, s.count * sizeof(Rec), s.offset); !r) return std::unexpected(r.error());
    at += s.count;
  }
  return out;
}

}  // namespace ovpc::tiling
