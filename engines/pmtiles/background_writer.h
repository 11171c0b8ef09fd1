#pragma once
/// A thread that writes buffers to a file, in the order they were handed over.

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ov::pmtiles {

/// Writes buffers to a file on its own thread, in the order they were handed over, so that
/// filling the next buffers overlaps with writing the last ones. Whatever has been handed over
/// while the thread was writing is written next in few large calls, without the thread going
/// to sleep in between.
class BackgroundWriter {
 public:
  explicit BackgroundWriter(int fd) : fd_(fd) {}
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  /// Hands the contents of `buffer` over for writing and gives back an empty buffer; waits
  /// until everything handed over before is written.
  std::expected<void, std::string> submit(std::vector<char>& buffer);

  /// The same for pieces of memory that the caller keeps unchanged until `done` is called on
  /// the writing thread, once they are written (or failed); `pieces` is given back empty.
  /// Waits only while much is already waiting to be written.
  std::expected<void, std::string> submit(std::vector<iovec>& pieces, std::function<void()> done);

  /// Waits until everything handed over is written; answers the first write error.
  std::expected<void, std::string> wait_idle();

  /// Bytes written so far (by any thread).
  uint64_t written() const { return written_.load(std::memory_order_acquire); }

 private:
  struct Job {
    std::vector<char> buffer;   // bytes owned by the writer
    std::vector<iovec> pieces;  // or bytes owned by the caller until `done`
    std::function<void()> done;
    uint64_t bytes = 0;
  };
  void run();
  bool idle() const { return queue_.empty() && !writing_; }
  std::expected<void, std::string> enqueue(Job job);

  int fd_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  uint64_t queued_bytes_ = 0;
  std::vector<char> spare_;  // a written buffer, given back by the next submit
  std::atomic<uint64_t> written_{0};
  bool writing_ = false;  // the thread holds jobs taken from the queue
  bool stop_ = false;
  std::string error_;
};

}  // namespace ov::pmtiles
