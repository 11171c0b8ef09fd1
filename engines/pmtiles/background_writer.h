#pragma once
/// A thread that writes buffers to a file, in the order they were handed over.

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ov::pmtiles {

/// Writes buffers to a file on its own thread, one at a time and in order, so that filling
/// the next buffer overlaps with writing the last one.
class BackgroundWriter {
 public:
  explicit BackgroundWriter(int fd) : fd_(fd) {}
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  /// Hands the contents of `buffer` over for writing and gives back an empty buffer; waits
  /// while the previous buffer is still being written.
  std::expected<void, std::string> submit(std::vector<char>& buffer);

  /// The same for pieces of memory that the caller keeps unchanged until `done` is called on
  /// the writing thread, once they are written (or failed); `pieces` is given back empty.
  std::expected<void, std::string> submit(std::vector<iovec>& pieces, std::function<void()> done);

  /// Waits until everything handed over is written; answers the first write error.
  std::expected<void, std::string> wait_idle();

  /// Bytes written so far (by any thread).
  uint64_t written() const { return written_.load(std::memory_order_acquire); }

 private:
  void run();
  int fd_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<char> pending_;
  std::vector<iovec> pending_pieces_;
  std::function<void()> done_;
  std::atomic<uint64_t> written_{0};
  bool busy_ = false;  // pending_ or pending_pieces_ hold bytes not yet written
  bool stop_ = false;
  std::string error_;
};

}  // namespace ov::pmtiles
