#include "background_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace ov::pmtiles {
namespace {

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

// Writes the pieces in order, in as few calls as the system takes.
std::expected<void, std::string> write_all_pieces(int fd, std::vector<iovec>& pieces) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    ssize_t w = ::writev(fd, pieces.data() + first, count);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    auto left = static_cast<std::size_t>(w);
    while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    if (left > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  return {};
}

}  // namespace

BackgroundWriter::~BackgroundWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return busy_ || stop_; });
    if (!busy_) return;
    const bool failed = !error_.empty();
    lock.unlock();
    // After a failure nothing more is written; the pieces' owners are still told.
    uint64_t bytes = pending_.size();
    for (const iovec& v : pending_pieces_) bytes += v.iov_len;
    std::expected<void, std::string> r;
    if (!failed) r = pending_pieces_.empty() ? write_all(fd_, pending_.data(), pending_.size())
                                             : write_all_pieces(fd_, pending_pieces_);
    if (!failed && r) written_.fetch_add(bytes, std::memory_order_release);
    pending_pieces_.clear();
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done();
    lock.lock();
    if (!r && error_.empty()) error_ = r.error();
    busy_ = false;
    changed_.notify_all();
  }
}

std::expected<void, std::string> BackgroundWriter::submit(std::vector<char>& buffer) {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  changed_.wait(lock, [&] { return !busy_; });
  if (!error_.empty()) return std::unexpected(error_);
  pending_.swap(buffer);
  buffer.clear();
  busy_ = true;
  changed_.notify_all();
  return {};
}

std::expected<void, std::string> BackgroundWriter::submit(std::vector<iovec>& pieces, std::function<void()> done) {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  changed_.wait(lock, [&] { return !busy_; });
  if (!error_.empty()) {
    lock.unlock();
    if (done) done();
    return std::unexpected(error_);
  }
  pending_.clear();
  pending_pieces_.swap(pieces);
  pieces.clear();
  done_ = std::move(done);
  busy_ = true;
  changed_.notify_all();
  return {};
}

std::expected<void, std::string> BackgroundWriter::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
  if (!error_.empty()) return std::unexpected(error_);
  return {};
}

}  // namespace ov::pmtiles
