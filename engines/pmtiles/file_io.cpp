/*
 * Turns the partial transfers of POSIX descriptors into calls that move every byte or fail, and
 * opens scratch files that vanish on close. Both writers share one loop and differ in the callback
 * that makes the system call; the reader loops by itself, since zero bytes there means the end of
 * the file. Transfer errors come back as text, while the open functions return -1 and leave the
 * cause in errno.
 */
#include "file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace ov::pmtiles {
namespace {

// Calls `write(p, k)` (an answer as of write(2)) until all of `n` bytes are taken,
// write_call_bytes per call at most.
template <class Write>
std::expected<void, std::string> write_in_calls(const char* p, std::size_t n, Write write) {
  while (n > 0) {
    ssize_t w = write(p, std::min(n, write_call_bytes));
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    // An answer of 0 leaves n as it was, so without this test the loop could spin forever.
    if (w == 0) return std::unexpected(std::string("the file took no bytes"));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_all(int fd, const char* p, std::size_t n) {
  return write_in_calls(p, n, [fd](const char* q, std::size_t k) { return ::write(fd, q, k); });
}

std::expected<void, std::string> pwrite_all(int fd, const char* p, std::size_t n, uint64_t offset) {
  // The offset is captured by reference because the shared loop advances only the pointer and the
  // count; after a first call that takes 1 MiB, the second must start 1 MiB further on.
  return write_in_calls(p, n, [fd, &offset](const char* q, std::size_t k) {
    const ssize_t w = ::pwrite(fd, q, k, static_cast<off_t>(offset));
    if (w > 0) offset += static_cast<uint64_t>(w);
    return w;
  });
}

std::expected<void, std::string> pread_all(int fd, char* p, std::size_t n, uint64_t offset) {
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

std::filesystem::path folder_of(const std::filesystem::path& p) {
  auto dir = p.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

int open_unnamed(const std::filesystem::path& dir) {
#ifdef O_TMPFILE
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) return fd;
#endif
  return -1;
}

int open_scratch(const std::filesystem::path& dir, const char* tag) {
  if (int fd = open_unnamed(dir); fd >= 0) return fd;
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path p = dir / fmt::format(".{}-{}-{:08x}", tag, ::getpid(), rd());
    int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::unlink(p.c_str());  // unnamed from now on: nothing is left behind, whatever happens
      return fd;
    }
    // Only a name already taken is worth another random number; other errors go straight to the
    // caller.
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace ov::pmtiles
