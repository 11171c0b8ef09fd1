#pragma once
/// Runs the iterations of a loop on a fixed set of worker threads, stopping at the first failure.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace ovpc::tiling {

/// Runs f(index, worker) for indices 0..n-1 on `threads` workers (the caller's thread is worker
/// 0); answers the first failure, exceptions included.
template <class F>
std::expected<void, std::string> parallel_for(std::size_t n, unsigned threads, F&& f) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex m;
  std::string error;
  auto work = [&](unsigned w) {
    try {
      for (;;) {
        if (failed.load()) return;
        std::size_t i = next.fetch_add(1);
        if (i >= n) return;
        std::expected<void, std::string> r = f(i, w);
        if (!r) {
          std::lock_guard lk(m);
          if (!failed.exchange(true)) error = r.error();
          return;
        }
      }
    } catch (const std::bad_alloc&) {
      std::lock_guard lk(m);
      if (!failed.exchange(true)) error = "out of memory while tiling the point cloud";
    } catch (const std::exception& e) {
      std::lock_guard lk(m);
      if (!failed.exchange(true)) error = fmt::format("tiling failed: {}", e.what());
    }
  };
  std::vector<std::thread> pool;
  unsigned t = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(std::max<std::size_t>(n, 1))));
  for (unsigned w = 1; w < t; ++w) pool.emplace_back(work, w);
  work(0);
  for (auto& th : pool) th.join();
  if (failed) return std::unexpected(error);
  return {};
}

}  // namespace ovpc::tiling
