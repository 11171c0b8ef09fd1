/*
 * Sorts fixed-size records under a byte budget by an external merge sort. Records gather in an
 * open batch, which is sorted into a run in memory; when the budget would be passed, the runs in
 * memory are merged into one run appended to a scratch file. `finish` chooses the source for
 * `next`: the single run in memory, a merge of memory runs, or a merge of file runs, after extra
 * passes if there are too many. Runs are kept in order of arrival throughout, and equal records
 * are ordered by it. Failures travel up as `std::unexpected` strings.
 */
#include "spill_sort.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "file_io.h"
#include "mbtiles.h"

namespace ov::pmtiles::detail {
namespace {

// Reads of a spilled run come in pieces of at most this size.
constexpr std::size_t max_read_buffer = std::size_t{8} << 20;
// The batch of records added one by one starts this small and grows up to the budget.
constexpr std::size_t first_batch = std::size_t{64} << 10;

}  // namespace

/// One run being read: a stretch of memory, refilled from the scratch file for spilled runs.
struct SpillCore::Cursor {
  // The unread records are those from `pos` to `end`. A run in memory sets only these two: with
  // `left` at 0, `refill` never touches its `fd`.
  const std::byte* pos = nullptr;
  const std::byte* end = nullptr;
  int fd = -1;
  uint64_t file_offset = 0;  // next bytes to read
  uint64_t left = 0;         // records in the file not read yet
  std::vector<std::byte> buffer;
};

/// Merges runs by a binary heap of cursors; of equal records, the one of the earlier run
/// (lower cursor index) comes first.
class SpillCore::Merger {
 public:
  Merger(SpillCore& owner, std::vector<Cursor> cursors) : owner_(owner), cursors_(std::move(cursors)) {}

  // Must succeed before the first `pop`. Runs without records stay out of the heap, so each cursor
  // in it has a current record to compare.
  std::expected<void, std::string> start() {
    for (std::size_t i = 0; i < cursors_.size(); ++i) {
      if (auto r = refill(cursors_[i]); !r) return r;
      if (cursors_[i].pos != cursors_[i].end) heap_.push_back(i);
    }
    // Sifts from the last parent up to the root: with 5 cursors, i takes 1, then 0.
    for (std::size_t i = heap_.size() / 2; i-- > 0;) sift_down(i);
    return {};
  }

  // Answers false, leaving `out` alone, once all runs are used up. The record is copied out before
  // `refill`, which overwrites the buffer it lies in.
  std::expected<bool, std::string> pop(void* out) {
    if (heap_.empty()) return false;
    Cursor& c = cursors_[heap_[0]];
    std::memcpy(out, c.pos, owner_.record_size_);
    c.pos += owner_.record_size_;
    if (c.pos == c.end) {
      if (auto r = refill(c); !r) return std::unexpected(r.error());
      if (c.pos == c.end) {
        // The last cursor replaces the exhausted one at the root. If it was the only one, the heap
        // is now empty, hence the check before sifting.
        heap_[0] = heap_.back();
        heap_.pop_back();
      }
    }
    if (!heap_.empty()) sift_down(0);
    return true;
  }

 private:
  // Does nothing while the cursor has records or when its file run is used up, so `pos == end`
  // afterwards means the run has ended. The buffer must hold at least one record, or a run with
  // records left would look ended.
  std::expected<void, std::string> refill(Cursor& c) {
    if (c.pos != c.end || c.left == 0) return {};
    const std::size_t rs = owner_.record_size_;
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(c.left, c.buffer.size() / rs));
    if (auto r = pread_all(c.fd, reinterpret_cast<char*>(c.buffer.data()), n * rs, c.file_offset); !r)
      return std::unexpected(owner_.io_error("cannot read", r.error()));
    c.file_offset += n * rs;
    c.left -= n;
    c.pos = c.buffer.data();
    c.end = c.pos + n * rs;
    return {};
  }

  // Asks `less_` both ways to recognise equal records; the lower index then wins, which is why
  // cursors must be handed over in order of arrival.
  bool before(std::size_t a, std::size_t b) const {
    const std::byte* x = cursors_[a].pos;
    const std::byte* y = cursors_[b].pos;
    if (owner_.less_(x, y)) return true;
    if (owner_.less_(y, x)) return false;
    return a < b;
  }

  // Moving down is enough after a `pop`: runs are sorted, so a cursor's next record never comes
  // before the one just taken.
  void sift_down(std::size_t i) {
    const std::size_t n = heap_.size();
    for (;;) {
      std::size_t best = i;
      const std::size_t l = 2 * i + 1, r = l + 1;
      if (l < n && before(heap_[l], heap_[best])) best = l;
      if (r < n && before(heap_[r], heap_[best])) best = r;
      if (best == i) return;
      std::swap(heap_[i], heap_[best]);
      i = best;
    }
  }

  SpillCore& owner_;
  std::vector<Cursor> cursors_;
  // Indices into `cursors_`, with the cursor whose record comes next at the front.
  std::vector<std::size_t> heap_;
};

// The fan-in is raised to at least 2 because merging one run at a time would never lower their
// number, and the loop in `finish` would not end.
SpillCore::SpillCore(std::filesystem::path folder, std::size_t record_size, Less less, Sort sort, std::size_t budget,
                     std::size_t fan_in)
    : folder_(folder.empty() ? std::filesystem::path(".") : std::move(folder)),
      record_size_(record_size),
      less_(less),
      sort_(sort),
      budget_(std::max(budget, 2 * record_size)),
      fan_in_(std::max<std::size_t>(fan_in, 2)) {}

SpillCore::~SpillCore() {
  merger_.reset();
  if (fd_ >= 0) ::close(fd_);
}

std::string SpillCore::io_error(const char* what, const std::string& reason) const {
  return fmt::format("{} the sort scratch file in {}: {}", what, path_text(folder_), reason);
}

// Counts the capacity of the open batch, not its size, since `add` may fill that room without
// checking the budget again.
std::size_t SpillCore::memory_bytes() const { return open_.capacity() + sorted_bytes_; }

std::expected<int, std::string> SpillCore::new_file() {
  const int fd = open_scratch(folder_, "sort");
  if (fd < 0) return std::unexpected(io_error("cannot make", std::strerror(errno)));
  return fd;
}

std::expected<void, std::string> SpillCore::write_at(int fd, const std::byte* p, std::size_t n, uint64_t offset) {
  if (auto r = pwrite_all(fd, reinterpret_cast<const char*>(p), n, offset); !r)
    return std::unexpected(io_error("cannot write", r.error()));
  return {};
}

// Turns the open batch into the newest sorted run. An empty batch adds none, so `sorted_` holds no
// empty runs.
void SpillCore::seal_open() {
  if (open_.empty()) return;
  sort_(open_.data(), open_.size() / record_size_);
  sorted_bytes_ += open_.size();
  sorted_.push_back(std::move(open_));
  open_ = {};
}

// Writes everything in memory as one run at the end of the file. The run list and file size change
// only after the last write succeeds, so after a failure the records are still in `sorted_` and
// the file's earlier runs still stand.
std::expected<void, std::string> SpillCore::spill_memory() {
  seal_open();
  if (sorted_.empty()) return {};
  if (fd_ < 0) {
    auto fd = new_file();
    if (!fd) return std::unexpected(fd.error());
    fd_ = *fd;
  }
  uint64_t records = 0;
  if (sorted_.size() == 1) {
    if (auto r = write_at(fd_, sorted_[0].data(), sorted_[0].size(), file_size_); !r) return r;
    records = sorted_[0].size() / record_size_;
  } else {
    std::vector<Cursor> cursors(sorted_.size());
    for (std::size_t i = 0; i < sorted_.size(); ++i) {
      cursors[i].pos = sorted_[i].data();
      cursors[i].end = sorted_[i].data() + sorted_[i].size();
    }
    Merger merger(*this, std::move(cursors));
    if (auto r = merger.start(); !r) return r;
    // An eighth of the budget, at most 1 MiB and at least one record: a 32 MiB budget gives 1 MiB,
    // or 65536 records of 16 bytes.
    const std::size_t per = std::max<std::size_t>(1, std::min(budget_ / 8, std::size_t{1} << 20) / record_size_);
    std::vector<std::byte> out(per * record_size_);
    std::size_t filled = 0;
    for (;;) {
      auto got = merger.pop(out.data() + filled);
      if (!got) return std::unexpected(got.error());
      if (*got) filled += record_size_, ++records;
      // Flushes as soon as the buffer is full, because the next `pop` needs room for a whole
      // record, and once more for the remainder at the end.
      if (filled == out.size() || (!*got && filled > 0)) {
        // `records` already counts what is in the buffer, so `filled` is taken off. With 16-byte
        // records and a 192-byte buffer, the second flush has 24 records and goes to 24 * 16 - 192
        // = 192 bytes past `file_size_`.
        if (auto r = write_at(fd_, out.data(), filled, file_size_ + (records * record_size_ - filled)); !r) return r;
        filled = 0;
      }
      if (!*got) break;
    }
  }
  runs_.push_back({file_size_, records});
  file_size_ += records * record_size_;
  ++runs_written_;
  sorted_.clear();
  sorted_bytes_ = 0;
  return {};
}

// `add` comes here when the open batch has no spare capacity or the sort is finished, so the
// budget is checked only when the batch must grow.
std::expected<void, std::string> SpillCore::add_slow(const void* record) {
  if (finished_) return std::unexpected("records added to a finished sort");
  const std::size_t need = open_.size() + record_size_;
  // Filling the budget exactly does not spill: with room for 4096 records, the 4097th is the first
  // to do so.
  if (sorted_bytes_ + need > budget_) {
    if (auto r = spill_memory(); !r) return r;
  }
  if (open_.size() + record_size_ > open_.capacity()) {
    const std::size_t room = budget_ > sorted_bytes_ ? budget_ - sorted_bytes_ : 0;
    std::size_t grown = std::max(open_.capacity() * 2, first_batch);
    // Doubles the batch but stops at the room left. A budget of 160000 bytes gives 65536, 131072,
    // then 160000. The lower bound matters for a record larger than `first_batch`.
    grown = std::max(std::min(grown, room), open_.size() + record_size_);
    open_.reserve(grown);
  }
  const std::size_t at = open_.size();
  open_.resize(at + record_size_);
  std::memcpy(open_.data() + at, record, record_size_);
  ++count_;
  return {};
}

// The records must already be sorted by `less_`; this is not checked. The lock is held throughout,
// so each run gets one place in the order of arrival.
std::expected<void, std::string> SpillCore::add_sorted_run(const void* records, std::size_t count) {
  std::lock_guard lock(mutex_);
  if (finished_) return std::unexpected("records added to a finished sort");
  if (count == 0) return {};
  const std::size_t bytes = count * record_size_;
  const auto* p = static_cast<const std::byte*>(records);
  if (memory_bytes() + bytes > budget_) {
    if (auto r = spill_memory(); !r) return r;
  }
  // Such a run has also failed the check above, so everything added earlier is already in the file
  // and this run lands after it.
  if (bytes > budget_) {
    // Larger than memory may hold: a run of the file as it is.
    if (fd_ < 0) {
      auto fd = new_file();
      if (!fd) return std::unexpected(fd.error());
      fd_ = *fd;
    }
    if (auto r = write_at(fd_, p, bytes, file_size_); !r) return r;
    runs_.push_back({file_size_, count});
    file_size_ += bytes;
    ++runs_written_;
  } else {
    seal_open();  // what was added before stays before
    sorted_.emplace_back(p, p + bytes);
    sorted_bytes_ += bytes;
  }
  count_ += count;
  return {};
}

// Merges each group of `fan_in_` neighbouring runs into one run of a new file. Only neighbours are
// joined and groups keep their order, so ties still follow arrival. Both files exist until the
// pass ends.
std::expected<void, std::string> SpillCore::merge_pass() {
  auto fd = new_file();
  if (!fd) return std::unexpected(fd.error());
  const int out_fd = *fd;
  // Shares the budget among `fan_in_` inputs and one output, in whole records so that the output
  // fills exactly. For 1600 bytes, a fan-in of 4 and 16-byte records, each gets 320 bytes, or 20
  // records.
  const std::size_t per_buffer =
      std::max<std::size_t>(1, std::min(budget_ / (fan_in_ + 1), max_read_buffer) / record_size_) * record_size_;
  std::vector<FileRun> merged;
  uint64_t out_size = 0;
  std::expected<void, std::string> result;
  for (std::size_t first = 0; first < runs_.size() && result; first += fan_in_) {
    const std::size_t last = std::min(runs_.size(), first + fan_in_);
    std::vector<Cursor> cursors(last - first);
    for (std::size_t i = first; i < last; ++i) {
      Cursor& c = cursors[i - first];
      c.fd = fd_;
      c.file_offset = runs_[i].offset;
      c.left = runs_[i].count;
      c.buffer.resize(per_buffer);
    }
    Merger merger(*this, std::move(cursors));
    if (result = merger.start(); !result) break;
    std::vector<std::byte> out(per_buffer);
    std::size_t filled = 0;
    const uint64_t start = out_size;
    for (;;) {
      auto got = merger.pop(out.data() + filled);
      if (!got) {
        result = std::unexpected(got.error());
        break;
      }
      if (*got) filled += record_size_;
      if (filled == out.size() || (!*got && filled > 0)) {
        if (result = write_at(out_fd, out.data(), filled, out_size); !result) break;
        out_size += filled;
        filled = 0;
      }
      if (!*got) break;
    }
    // Also reached after a failed read or write, but `merged` is then dropped together with the
    // new file.
    merged.push_back({start, (out_size - start) / record_size_});
  }
  if (!result) {
    ::close(out_fd);
    return result;
  }
  ::close(fd_);  // the earlier runs' room is given back here
  // The offsets in `runs_` are only valid for the file in `fd_`, so descriptor, size and runs are
  // replaced together, after the whole pass has succeeded.
  fd_ = out_fd;
  file_size_ = out_size;
  runs_ = std::move(merged);
  ++merge_passes_;
  return {};
}

// `finished_` is set before any work, so a second call is refused even if the first one failed.
std::expected<void, std::string> SpillCore::finish() {
  std::lock_guard lock(mutex_);
  if (finished_) return std::unexpected("sort finished twice");
  finished_ = true;
  if (runs_.empty()) {
    // Everything is in memory.
    seal_open();
    if (sorted_.size() == 1) {
      // Points into `sorted_`, which must stay unchanged while reading; `finished_` keeps further
      // records out.
      single_ = sorted_[0].data();
      single_end_ = single_ + sorted_[0].size();
    } else if (sorted_.size() > 1) {
      std::vector<Cursor> cursors(sorted_.size());
      for (std::size_t i = 0; i < sorted_.size(); ++i) {
        cursors[i].pos = sorted_[i].data();
        cursors[i].end = sorted_[i].data() + sorted_[i].size();
      }
      merger_ = std::make_unique<Merger>(*this, std::move(cursors));
      return merger_->start();
    }
    return {};
  }
  // The rest joins the runs in the file, so that reading back needs only its buffers.
  if (auto r = spill_memory(); !r) return r;
  // With a fan-in of 4, 300 runs become 75, 19, 5 and then 2, in four passes.
  while (runs_.size() > fan_in_)
    if (auto r = merge_pass(); !r) return r;
  // There is no output buffer here, so the runs share the whole budget: 48000 bytes over 7 runs of
  // 16-byte records gives 428 records, or 6848 bytes, each.
  const std::size_t per_buffer =
      std::max<std::size_t>(1, std::min(budget_ / runs_.size(), max_read_buffer) / record_size_) * record_size_;
  std::vector<Cursor> cursors(runs_.size());
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    cursors[i].fd = fd_;
    cursors[i].file_offset = runs_[i].offset;
    cursors[i].left = runs_[i].count;
    cursors[i].buffer.resize(per_buffer);
  }
  merger_ = std::make_unique<Merger>(*this, std::move(cursors));
  return merger_->start();
}

// Past the end it keeps answering false and leaves `record` alone. With neither a single run nor a
// merger, as when nothing was added, it does so from the first call.
std::expected<bool, std::string> SpillCore::next(void* record) {
  if (!finished_) return std::unexpected("sorted records read before the sort was finished");
  if (single_ != nullptr) {
    if (single_ == single_end_) return false;
    std::memcpy(record, single_, record_size_);
    single_ += record_size_;
    return true;
  }
  if (merger_) return merger_->pop(record);
  return false;
}

}  // namespace ov::pmtiles::detail
