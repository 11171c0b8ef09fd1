#pragma once
/// Sorts more fixed-size records than memory should hold. Records are gathered in memory up
/// to a byte budget; a full batch is sorted and written to an unnamed scratch file as one
/// run, and the runs are merged while the records are read back. When everything fits in
/// the budget no file is made at all.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace ov::pmtiles {

namespace detail {

/// The record-type-free part of `SpillSorter`: records are `record_size` bytes, ordered by
/// `less`, and batches are stably sorted by `sort`.
class SpillCore {
 public:
  using Less = bool (*)(const void* a, const void* b);
  using Sort = void (*)(void* records, std::size_t count);

  SpillCore(std::filesystem::path folder, std::size_t record_size, Less less, Sort sort, std::size_t budget,
            std::size_t fan_in);
  ~SpillCore();
  SpillCore(const SpillCore&) = delete;
  SpillCore& operator=(const SpillCore&) = delete;

  std::expected<void, std::string> add(const void* record) {
    if (open_.size() + record_size_ > open_.capacity() || finished_) return add_slow(record);
    const std::size_t at = open_.size();
    open_.resize(at + record_size_);
    std::memcpy(open_.data() + at, record, record_size_);
    ++count_;
    return {};
  }
  std::expected<void, std::string> add_sorted_run(const void* records, std::size_t count);
  std::expected<void, std::string> finish();
  std::expected<bool, std::string> next(void* record);

  uint64_t size() const { return count_; }
  std::size_t runs_written() const { return runs_written_; }
  std::size_t merge_passes() const { return merge_passes_; }

 private:
  struct FileRun {
    uint64_t offset;  // in bytes
    uint64_t count;   // records
  };
  struct Cursor;
  class Merger;

  std::expected<void, std::string> add_slow(const void* record);
  void seal_open();
  std::expected<void, std::string> spill_memory();
  std::expected<void, std::string> merge_pass();
  std::expected<void, std::string> write_at(int fd, const std::byte* p, std::size_t n, uint64_t offset);
  std::expected<int, std::string> new_file();
  std::string io_error(const char* what, const std::string& reason) const;
  std::size_t memory_bytes() const;

  std::filesystem::path folder_;
  std::size_t record_size_;
  Less less_;
  Sort sort_;
  std::size_t budget_;
  std::size_t fan_in_;

  std::mutex mutex_;  // taken by add_sorted_run
  std::vector<std::byte> open_;                  // records added one by one, not yet sorted
  std::vector<std::vector<std::byte>> sorted_;   // sorted runs still in memory, in order of arrival
  std::size_t sorted_bytes_ = 0;
  int fd_ = -1;
  uint64_t file_size_ = 0;
  std::vector<FileRun> runs_;  // runs in the file, in order of arrival (before everything in memory)
  uint64_t count_ = 0;
  std::size_t runs_written_ = 0;
  std::size_t merge_passes_ = 0;
  bool finished_ = false;

  // Reading back.
  std::unique_ptr<Merger> merger_;
  const std::byte* single_ = nullptr;  // the one run in memory, read straight
  const std::byte* single_end_ = nullptr;
};

}  // namespace detail

/// An external sorter of trivially copyable records of type `T` ordered by `Less` (a
/// default-constructible strict weak order). The sort is stable: records that compare equal
/// come back in the order they were added (for `add_sorted_run`, in the order of the calls).
///
/// Memory: the records gathered in memory take up to `memory_budget` bytes (sorting a batch
/// takes up to half as much again); reading back from spilled runs uses buffers of the budget
/// in all. At most `fan_in` runs are merged at once; more runs are first merged into fewer.
///
/// Use: `add` / `add_sorted_run` every record, then `finish`, then `next` until it answers
/// false. `add` is for one thread, not at the same time as another call; `add_sorted_run`
/// may be called from several threads at once.
template <class T, class Less = std::less<T>>
class SpillSorter {
  static_assert(std::is_trivially_copyable_v<T>, "records are moved as bytes");

 public:
  struct Options {
    std::size_t memory_budget = std::size_t{32} << 20;
    std::size_t fan_in = 64;
  };

  /// Scratch files, when needed, are unnamed files in `folder`.
  explicit SpillSorter(const std::filesystem::path& folder, Options options = {})
      : core_(folder, sizeof(T), &less, &sort, options.memory_budget, options.fan_in) {}

  std::expected<void, std::string> add(const T& record) { return core_.add(&record); }

  /// Adds records already sorted by `Less`, kept together after everything added before.
  std::expected<void, std::string> add_sorted_run(std::span<const T> run) {
    return core_.add_sorted_run(run.data(), run.size());
  }

  /// Ends adding; the records can then be read.
  std::expected<void, std::string> finish() { return core_.finish(); }

  /// The next record in order into `record`; false once all have been read.
  std::expected<bool, std::string> next(T& record) { return core_.next(&record); }

  /// Records added.
  uint64_t size() const { return core_.size(); }
  /// Runs written to the scratch file so far (0 while everything fits in memory).
  std::size_t runs_written() const { return core_.runs_written(); }
  /// Merge passes made before reading because there were more runs than the fan-in.
  std::size_t merge_passes() const { return core_.merge_passes(); }

 private:
  static bool less(const void* a, const void* b) {
    T x, y;
    std::memcpy(&x, a, sizeof(T));
    std::memcpy(&y, b, sizeof(T));
    return Less{}(x, y);
  }
  static void sort(void* records, std::size_t count);

  detail::SpillCore core_;
};

template <class T, class Less>
void SpillSorter<T, Less>::sort(void* records, std::size_t count) {
  // The buffers are allocated for records of this size and alignment.
  T* first = static_cast<T*>(records);
  std::stable_sort(first, first + count, Less{});
}

}  // namespace ov::pmtiles
