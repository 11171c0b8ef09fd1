/*
 * Passes bytes from submitting threads to a file descriptor through a mutex-guarded queue drained
 * by one thread, which the first enqueue starts. Both submit forms build a Job and go through
 * enqueue, which blocks until there is room. The run loop gathers several jobs into a round,
 * writes them with the mutex released, then calls their callbacks in queue order. One condition
 * variable serves the submitters, the idle waiters and the thread, hence notify_all. The first
 * error sticks: later jobs are not written.
 */
#include "background_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "file_io.h"

namespace ov::pmtiles {
namespace {

// Writes the pieces in order, about write_call_bytes at a time.
std::expected<void, std::string> write_all_pieces(int fd, std::vector<iovec>& pieces) {
  std::vector<iovec> call;
  std::size_t first = 0;
  while (first < pieces.size()) {
    call.clear();
    std::size_t bytes = 0;
    for (std::size_t i = first; i < pieces.size() && call.size() < IOV_MAX && bytes < write_call_bytes; ++i) {
      const std::size_t take = std::min(pieces[i].iov_len, write_call_bytes - bytes);
      call.push_back({pieces[i].iov_base, take});
      bytes += take;
    }
    ssize_t w = ::writev(fd, call.data(), static_cast<int>(call.size()));
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (w == 0 && bytes > 0) return std::unexpected(std::string("the file took no bytes"));
    // A short write resumes mid-piece: with pieces of 10 and 20 bytes and w = 15, the first is
    // dropped and the second advances by 5, leaving 15. Empty pieces are skipped even when w is 0.
    auto left = static_cast<std::size_t>(w);
    while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    if (left > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  return {};
}

// The thread takes jobs until about this many bytes for one round of writes; callers wait
// while more than the queue limit waits.
constexpr uint64_t round_bytes = 4u << 20;
constexpr uint64_t queue_limit = 64u << 20;

}  // namespace

BackgroundWriter::~BackgroundWriter() {
  {
    std::lock_guard lock(mutex_);
    // Jobs still queued are processed before the join returns, since run leaves only on an empty
    // queue.
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundWriter::run() {
  std::vector<Job> round;
  std::vector<iovec> pieces;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !queue_.empty() || stop_; });
    if (queue_.empty()) return;
    uint64_t bytes = 0;
    // The first job is taken whatever its size, so one above round_bytes still goes out; after 3
    // MiB, a 2 MiB job waits for the next round.
    while (!queue_.empty() && (round.empty() || bytes + queue_.front().bytes <= round_bytes)) {
      bytes += queue_.front().bytes;
      round.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    queued_bytes_ -= bytes;
    writing_ = true;
    const bool failed = !error_.empty();
    lock.unlock();
    changed_.notify_all();  // room in the queue

    // After a failure nothing more is written; the pieces' owners are still told.
    std::expected<void, std::string> r;
    if (!failed) {
      pieces.clear();
      for (Job& job : round) {
        if (!job.buffer.empty()) pieces.push_back({job.buffer.data(), job.buffer.size()});
        pieces.insert(pieces.end(), job.pieces.begin(), job.pieces.end());
      }
      r = write_all_pieces(fd_, pieces);
      // Counted before the callbacks run, so an owner being told already sees its bytes in
      // written().
      if (r) written_.fetch_add(bytes, std::memory_order_release);
    }
    for (Job& job : round)
      if (job.done) job.done();

    lock.lock();
    for (Job& job : round)
      if (job.buffer.capacity() > spare_.capacity()) {
        job.buffer.clear();
        spare_.swap(job.buffer);
      }
    round.clear();
    if (!r && error_.empty()) error_ = r.error();
    writing_ = false;
    changed_.notify_all();
  }
}

std::expected<void, std::string> BackgroundWriter::enqueue(Job job) {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  const bool whole = !job.buffer.empty();
  // The limit is tested before the job is added, so with 63 MiB queued a 10 MiB job still enters.
  // An owned buffer waits for idle instead.
  changed_.wait(lock, [&] { return !error_.empty() || (whole ? idle() : queued_bytes_ < queue_limit); });
  if (!error_.empty()) {
    lock.unlock();
    // A refused job's callback runs here, on the submitting thread, with the mutex released.
    if (job.done) job.done();
    return std::unexpected(error_);
  }
  queued_bytes_ += job.bytes;
  queue_.push_back(std::move(job));
  lock.unlock();
  changed_.notify_all();
  return {};
}

std::expected<void, std::string> BackgroundWriter::submit(std::vector<char>& buffer) {
  if (buffer.empty()) return {};
  Job job;
  job.bytes = buffer.size();
  job.buffer.swap(buffer);
  {
    std::lock_guard lock(mutex_);
    buffer.swap(spare_);
  }
  return enqueue(std::move(job));
}

std::expected<void, std::string> BackgroundWriter::submit(std::vector<iovec>& pieces, std::function<void()> done) {
  Job job;
  for (const iovec& v : pieces) job.bytes += v.iov_len;
  job.pieces.swap(pieces);
  pieces.clear();
  job.done = std::move(done);
  return enqueue(std::move(job));
}

std::expected<void, std::string> BackgroundWriter::wait_idle() {
  std::unique_lock lock(mutex_);
  // Since writing_ clears only after a round's callbacks, those have returned by now too.
  changed_.wait(lock, [&] { return idle(); });
  if (!error_.empty()) return std::unexpected(error_);
  return {};
}

}  // namespace ov::pmtiles
