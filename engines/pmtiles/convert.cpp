#include "convert.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <span>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "file_io.h"
#include "mbtiles.h"
#include "spill_sort.h"

namespace ov::pmtiles {
namespace {

std::vector<double> parse_numbers(std::string_view text) {
  std::vector<double> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string part(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    auto first = part.find_first_not_of(" \t");
    auto last = part.find_last_not_of(" \t");
    if (first == std::string::npos) return {};
    part = part.substr(first, last - first + 1);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(part.c_str(), &end);
    if (end != part.c_str() + part.size() || errno != 0 || !std::isfinite(v)) return {};
    out.push_back(v);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

double tile_lon(uint64_t x, uint64_t n) { return static_cast<double>(x) / static_cast<double>(n) * 360.0 - 180.0; }
double tile_lat(uint64_t y, uint64_t n) {
  const double pi = 3.14159265358979323846;
  return std::atan(std::sinh(pi * (1.0 - 2.0 * static_cast<double>(y) / static_cast<double>(n)))) * 180.0 / pi;
}

// The smallest and largest column and row (from the top) seen at each zoom.
struct Extent {
  uint32_t min_x = std::numeric_limits<uint32_t>::max(), max_x = 0;
  uint32_t min_y = std::numeric_limits<uint32_t>::max(), max_y = 0;
  bool any = false;
};

// What the conversion learns from the tiles it writes.
struct TileStats {
  KindTally tally;
  std::array<Extent, max_zoom_level + 1> extents{};
  uint64_t replaced = 0;  // rows with data that a later row of the same tile replaced

  void saw(uint8_t z, uint32_t x, uint32_t y, TileKind kind) {
    tally.add(kind);
    auto& e = extents[z];
    e.any = true;
    e.min_x = std::min(e.min_x, x);
    e.max_x = std::max(e.max_x, x);
    e.min_y = std::min(e.min_y, y);
    e.max_y = std::max(e.max_y, y);
  }
  // The lowest and highest level written (-1 when none).
  std::pair<int, int> zooms() const {
    int lowest = -1, highest = -1;
    for (std::size_t z = 0; z < extents.size(); ++z)
      if (extents[z].any) {
        if (lowest < 0) lowest = static_cast<int>(z);
        highest = static_cast<int>(z);
      }
    return {lowest, highest};
  }
};

Bounds bounds_of(const std::array<Extent, max_zoom_level + 1>& extents) {
  Bounds b{180, 90, -180, -90};
  for (std::size_t z = 0; z < extents.size(); ++z) {
    const auto& e = extents[z];
    if (!e.any) continue;
    const uint64_t n = uint64_t{1} << z;
    b.west = std::min(b.west, tile_lon(e.min_x, n));
    b.east = std::max(b.east, tile_lon(uint64_t{e.max_x} + 1, n));
    b.north = std::max(b.north, tile_lat(e.min_y, n));
    b.south = std::min(b.south, tile_lat(uint64_t{e.max_y} + 1, n));
  }
  return b;
}

// The keys of the rows: checked against the grid and filtered by the zoom range asked for.
struct KeyRules {
  const ConvertOptions& options;
  const std::string& in_text;

  bool wanted(int64_t zoom) const {
    return (!options.min_zoom || zoom >= *options.min_zoom) && (!options.max_zoom || zoom <= *options.max_zoom);
  }
  std::expected<void, std::string> check(int64_t zoom, int64_t column, int64_t row) const {
    if (zoom < 0 || zoom > max_zoom_level)
      return std::unexpected(fmt::format("tile with an unsupported zoom level {} in {}", zoom, in_text));
    const int64_t n = int64_t{1} << zoom;
    if (column < 0 || column >= n || row < 0 || row >= n)
      return std::unexpected(fmt::format("tile outside its zoom level's grid (zoom {}, column {}, row {}) in {}", zoom,
                                         column, row, in_text));
    return {};
  }
};

// Whole percentages, each passed on once.
class Percent {
 public:
  explicit Percent(const std::function<void(int)>& progress) : progress_(progress) {}
  void operator()(int p) {
    if (p != last_ && progress_) progress_(p);
    last_ = p;
  }

 private:
  const std::function<void(int)>& progress_;
  int last_ = -1;
};

// Parallel reading: the key groups go to at most this many readers in batches of at most this
// many groups and, going by the tiles' average size so far, about this many bytes (tiles of
// any size keep the memory bounded); a batch's buffer keeps its room up to this size for the
// next batch. Each batch costs a claim, a hand-over and now and then a wake-up: for small
// tiles the group count is what bounds a batch (with 64, millions of tiles of a few hundred
// bytes took a fifth longer), for large ones the byte size, which the window multiplies into
// memory.
constexpr std::size_t max_readers = 8;
constexpr std::size_t batch_groups = 1024;
constexpr std::size_t batch_bytes = 512u << 10;
constexpr std::size_t batch_keep_bytes = 1u << 20;
// Small inputs get fewer readers: one per this many rows.
constexpr std::size_t rows_per_reader = 64;
// Bytes of finished batches waiting for the writer, beyond which readers wait.
constexpr std::size_t in_flight_budget = 24u << 20;
// The page cache of each reading connection, in KiB. A blob's overflow pages are read
// straight into the batch, so the cache holds little more than the table's interior pages.
constexpr int reader_cache_kib = 1024;

// The keys: sorted in memory up to a budget, runs beyond it kept in a scratch file. Keys
// listed first share the budget; keys handed over level by level share it among the level
// being listed and at most `levels_ahead` finished levels (the listing waits beyond that).
constexpr std::size_t key_budget = 12u << 20;
constexpr std::size_t levels_ahead = 2;
// Keys each listing thread gathers and sorts before handing them to the sorter as one run.
constexpr std::size_t run_keys = 1u << 16;

// Where a wanted row is: its tile and its rowid (-1 for a view).
struct Keyed {
  uint64_t tile_id;
  int64_t rowid;
};

// Tile-id order; the rows of one tile in rowid order.
struct KeyOrder {
  bool operator()(const Keyed& a, const Keyed& b) const {
    return a.tile_id != b.tile_id ? a.tile_id < b.tile_id : a.rowid < b.rowid;
  }
};

using KeySorter = SpillSorter<Keyed, KeyOrder>;

std::unique_ptr<KeySorter> new_sorter(const std::filesystem::path& folder, std::size_t budget) {
  return std::make_unique<KeySorter>(folder, KeySorter::Options{.memory_budget = budget});
}

// The key of a row, checked against the grid; nothing for a row outside the zoom range asked for.
std::expected<std::optional<Keyed>, std::string> key_of(const KeyRules& rules, const TileKey& k) {
  if (auto r = rules.check(k.zoom, k.column, k.row); !r) return std::unexpected(r.error());
  if (!rules.wanted(k.zoom)) return std::nullopt;
  const auto z = static_cast<uint8_t>(k.zoom);
  const int64_t n = int64_t{1} << z;
  return Keyed{zxy_to_tile_id(z, static_cast<uint32_t>(k.column), static_cast<uint32_t>(n - 1 - k.row)), k.rowid};
}

// The keys in tile-id order, from sorted sources read one after the other: each source is
// finished before it is handed over, its keys come after those of the sources before it, and
// the keys of one tile are all in one source. Not thread-safe: the batch queue guards it.
class KeyFeed {
 public:
  enum class Got { group, later, end };

  void add(std::unique_ptr<KeySorter> source) { sources_.push_back(std::move(source)); }
  void close() { closed_ = true; }
  // Sources handed over and not yet used up (the one being read among them).
  std::size_t sources() const { return sources_.size(); }

  // Appends the keys of the next tile to `keys`; `later` when the sources handed over are used
  // up but more are to come.
  std::expected<Got, std::string> next_group(std::vector<Keyed>& keys) {
    if (!ahead_) {
      auto pulled = pull();
      if (!pulled) return std::unexpected(pulled.error());
      if (!*pulled) return closed_ ? Got::end : Got::later;
    }
    const uint64_t tile = ahead_->tile_id;
    do {
      keys.push_back(*ahead_);
      ahead_.reset();
      auto pulled = pull();
      if (!pulled) return std::unexpected(pulled.error());
      if (!*pulled) break;
    } while (ahead_->tile_id == tile);
    return Got::group;
  }

 private:
  // Puts the next key in ahead_; false when the sources handed over are used up.
  std::expected<bool, std::string> pull() {
    while (!sources_.empty()) {
      Keyed k;
      auto got = sources_.front()->next(k);
      if (!got) return std::unexpected(got.error());
      if (*got) {
        ahead_ = k;
        return true;
      }
      sources_.pop_front();  // its memory and scratch file go now
    }
    return false;
  }

  std::deque<std::unique_ptr<KeySorter>> sources_;
  std::optional<Keyed> ahead_;
  bool closed_ = false;
};

// One tile as a reader found it.
struct Fetched {
  uint64_t tile_id = 0;
  TileXYZ xyz;
  uint64_t rows = 0;     // keys naming the tile
  uint64_t read = 0;     // rows read
  uint64_t empties = 0;  // rows without data
  bool has = false;      // a row with data was found: the one stored last
  std::size_t offset = 0, length = 0;  // its bytes in the batch's data
  TileKind kind = TileKind::other;
  ContentHash hash;
};

struct Batch {
  std::vector<Keyed> keys;       // the keys of its groups (all rows of a tile), group after group
  std::vector<uint32_t> starts;  // the first key of each group, and keys.size() at the end
  std::string data;
  std::vector<Fetched> groups;

  std::size_t group_count() const { return starts.empty() ? 0 : starts.size() - 1; }
};

// Batches handed out to readers in order and taken back in order: at most `window` batches
// are between the two at once, and finished ones hold no more than the byte budget unless the
// batch is the very next one to be taken back (so that the writer never waits in vain). A
// reader claiming a batch takes its groups from the key feed, which the listing fills.
// Readers waiting for room look again every little while rather than being woken by the
// writer, which is the one to keep busy (waking a thread costs it a system call and often its
// processor); the writer wakes them only before it waits itself.
class BatchQueue {
 public:
  // `tile_bytes` is a first guess at a tile's average size; `keys` at the number of keys.
  BatchQueue(std::size_t window, uint64_t tile_bytes, uint64_t keys)
      : slots_(window), filled_(window, 0), guess_(std::max<uint64_t>(tile_bytes, 1)), keys_(std::max<uint64_t>(keys, 1)) {}

  // Hands a finished source of keys to the readers, after those handed over before; waits
  // while `levels_ahead` sources are still waiting to be read. False (the source dropped) once
  // the work failed.
  bool offer(std::unique_ptr<KeySorter> source) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return failed_ || feed_.sources() < levels_ahead; });
    if (failed_) return false;
    feed_.add(std::move(source));
    lock.unlock();
    space_.notify_all();
    return true;
  }
  // No more sources: `keys` keys were handed over in all.
  void close_feed(uint64_t keys) {
    std::unique_lock lock(mutex_);
    feed_.close();
    keys_.store(std::max<uint64_t>(keys, 1), std::memory_order_relaxed);
    lock.unlock();
    space_.notify_all();
  }
  // The number of keys: a guess until the feed is closed.
  uint64_t keys() const { return keys_.load(std::memory_order_relaxed); }

  // The next batch to fill, its keys set, or nothing when all are handed out or the work failed.
  std::optional<std::pair<std::size_t, Batch&>> claim() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    for (;; space_.wait_for(lock, poll_interval)) {
      if (failed_ || ended_) break;
      if (!(next_ < consumed_ + slots_.size() && (in_flight_ < in_flight_budget || next_ == consumed_))) continue;
      const uint64_t average = seen_groups_ > 0 ? std::max<uint64_t>(seen_bytes_ / seen_groups_, 1) : guess_;
      const auto take = static_cast<std::size_t>(std::clamp<uint64_t>(batch_bytes / average, 1, batch_groups));
      Batch& batch = slots_[next_ % slots_.size()];
      batch.keys.clear();
      batch.starts.clear();
      const std::size_t sources = feed_.sources();
      auto got = KeyFeed::Got::group;
      while (batch.starts.size() < take) {
        batch.starts.push_back(static_cast<uint32_t>(batch.keys.size()));
        auto next = feed_.next_group(batch.keys);
        if (!next) {
          fail_locked(next.error());
          break;
        }
        got = *next;
        if (got != KeyFeed::Got::group) {
          batch.starts.pop_back();
          break;
        }
      }
      if (feed_.sources() < sources) room_.notify_one();
      if (failed_) break;
      if (!batch.starts.empty()) {
        batch.starts.push_back(static_cast<uint32_t>(batch.keys.size()));
        --waiting_;
        const std::size_t b = next_++;
        return std::pair<std::size_t, Batch&>(b, batch);
      }
      if (got == KeyFeed::Got::end) {
        ended_ = true;
        ready_.notify_all();
        break;
      }
      // The listing has not handed over the next keys yet.
    }
    --waiting_;
    return std::nullopt;
  }
  void complete(std::size_t b) {
    std::unique_lock lock(mutex_);
    filled_[b % slots_.size()] = b + 1;
    const Batch& batch = slots_[b % slots_.size()];
    in_flight_ += batch.data.size();
    seen_bytes_ += batch.data.size();
    seen_groups_ += batch.group_count();
    const bool wake = writer_waiting_ && b == awaited_;
    lock.unlock();
    if (wake) ready_.notify_one();
  }
  // Waits until batch b (the next one in order) is filled; nullptr when there is no such
  // batch: every key was handed out before it.
  std::expected<const Batch*, std::string> wait_for(std::size_t b) {
    std::unique_lock lock(mutex_);
    const auto settled = [&] { return failed_ || filled_[b % slots_.size()] == b + 1 || (ended_ && b >= next_); };
    if (!settled()) {
      if (waiting_ > 0) space_.notify_all();
      writer_waiting_ = true;
      awaited_ = b;
      ready_.wait(lock, settled);
      writer_waiting_ = false;
    }
    if (failed_) return std::unexpected(error_);
    if (filled_[b % slots_.size()] != b + 1) return nullptr;
    return &slots_[b % slots_.size()];
  }
  void release(std::size_t b) {
    std::lock_guard lock(mutex_);
    in_flight_ -= slots_[b % slots_.size()].data.size();
    ++consumed_;
  }
  void fail(std::string error) {
    std::lock_guard lock(mutex_);
    fail_locked(std::move(error));
  }

 private:
  void fail_locked(std::string error) {
    if (!failed_) error_ = std::move(error);
    failed_ = true;
    space_.notify_all();
    ready_.notify_all();
    room_.notify_all();
  }

  // Far shorter than the time the writer takes for the batches of the window.
  static constexpr std::chrono::microseconds poll_interval{500};
  std::mutex mutex_;
  std::condition_variable space_;  // readers wait here for a batch to fill
  std::condition_variable ready_;  // the writer waits here for the next batch in order
  std::condition_variable room_;   // the listing waits here to hand over more keys
  KeyFeed feed_;
  std::vector<Batch> slots_;
  std::vector<std::size_t> filled_;  // per slot: 1 + the number of the batch last filled there
  const uint64_t guess_;
  std::atomic<uint64_t> keys_;
  uint64_t seen_bytes_ = 0, seen_groups_ = 0;  // of the batches filled so far
  std::size_t next_ = 0, consumed_ = 0, in_flight_ = 0;
  std::size_t waiting_ = 0;      // readers waiting for room
  bool writer_waiting_ = false;  // the writer waits for batch awaited_
  std::size_t awaited_ = 0;
  bool ended_ = false;  // every key was handed out
  bool failed_ = false;
  std::string error_;
};

// Keys listed before any tile is read.
struct ListedKeys {
  std::unique_ptr<KeySorter> sorted;
  uint64_t count = 0;
};

// What the listing did.
struct Listing {
  std::expected<void, std::string> result;
  uint64_t spilled = 0;  // runs of keys written to the scratch file
};

// Lists the keys of the wanted rows and sorts them. One pass when an index holds the keys; a
// plain table without one is listed on every reader at once, each over its own stretch of
// rowids, and the first failure in rowid order is the one answered, as in a single pass.
std::expected<ListedKeys, std::string> list_first(std::vector<MBTilesReader>& readers, const KeyRules& rules,
                                                  const std::filesystem::path& scratch, std::size_t budget) {
  ListedKeys out{new_sorter(scratch, budget), 0};
  auto range = readers.front().rowid_range();
  if (!range) return std::unexpected(range.error());
  if (!*range || readers.size() == 1 || readers.front().lists_keys_from_index()) {
    auto listed = readers.front().for_each_key([&](const TileKey& k) -> std::expected<void, std::string> {
      auto key = key_of(rules, k);
      if (!key) return std::unexpected(key.error());
      if (!*key) return {};
      ++out.count;
      return out.sorted->add(**key);
    });
    if (!listed) return std::unexpected(listed.error());
  } else {
    const auto [first, last] = **range;
    const std::size_t parts = readers.size();
    const uint64_t span = static_cast<uint64_t>(last) - static_cast<uint64_t>(first) + 1;
    std::vector<std::expected<void, std::string>> results(parts);
    std::vector<uint64_t> counts(parts, 0);
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < parts; ++t)
      pool.emplace_back([&, t] {
        // In unsigned arithmetic: rowids may spread over the whole 64-bit range.
        const auto at = [&](std::size_t i) { return static_cast<int64_t>(static_cast<uint64_t>(first) + span / parts * i); };
        const int64_t from = at(t);
        const int64_t to = t + 1 == parts ? last : static_cast<int64_t>(static_cast<uint64_t>(at(t + 1)) - 1);
        // The threads' runs take up to half the budget together.
        const std::size_t run_size = std::clamp<std::size_t>(budget / sizeof(Keyed) / (2 * parts), 1, run_keys);
        std::vector<Keyed> run;
        run.reserve(run_size);
        const auto hand_over = [&]() -> std::expected<void, std::string> {
          std::sort(run.begin(), run.end(), KeyOrder{});
          auto added = out.sorted->add_sorted_run(std::span<const Keyed>(run));
          run.clear();
          return added;
        };
        results[t] = readers[t].for_each_key_in(from, to, [&](const TileKey& k) -> std::expected<void, std::string> {
          auto key = key_of(rules, k);
          if (!key) return std::unexpected(key.error());
          if (!*key) return {};
          ++counts[t];
          run.push_back(**key);
          return run.size() < run_size ? std::expected<void, std::string>{} : hand_over();
        });
        if (results[t] && !run.empty()) results[t] = hand_over();
      });
    for (auto& t : pool) t.join();
    for (std::size_t t = 0; t < parts; ++t) {
      if (!results[t]) return std::unexpected(results[t].error());
      out.count += counts[t];
    }
  }
  if (auto finished = out.sorted->finish(); !finished) return std::unexpected(finished.error());
  return out;
}

// Sorted runs of keys made on a thread of their own, so that the listing goes on while the
// last run it filled is sorted and added to the level's sorter.
class RunMaker {
 public:
  explicit RunMaker(std::size_t run_size) : run_size_(std::max<std::size_t>(run_size, 1)) {}
  RunMaker(const RunMaker&) = delete;
  RunMaker& operator=(const RunMaker&) = delete;
  ~RunMaker() { (void)settle(); }

  std::expected<void, std::string> add(KeySorter& sorter, const Keyed& key) {
    filling_.push_back(key);
    if (filling_.size() < run_size_) return {};
    if (auto r = settle(); !r) return r;
    std::swap(filling_, sorting_);
    filling_.clear();
    pending_ = std::async(std::launch::async, [this, &sorter] {
      std::sort(sorting_.begin(), sorting_.end(), KeyOrder{});
      return sorter.add_sorted_run(std::span<const Keyed>(sorting_));
    });
    return {};
  }
  // Hands what is left to `sorter`: then it has every key added.
  std::expected<void, std::string> flush(KeySorter& sorter) {
    if (auto r = settle(); !r) return r;
    if (filling_.empty()) return {};
    std::sort(filling_.begin(), filling_.end(), KeyOrder{});
    auto added = sorter.add_sorted_run(std::span<const Keyed>(filling_));
    filling_.clear();
    return added;
  }

 private:
  std::expected<void, std::string> settle() {
    if (!pending_.valid()) return {};
    return pending_.get();
  }
  const std::size_t run_size_;
  std::vector<Keyed> filling_, sorting_;
  std::future<std::expected<void, std::string>> pending_;
};

// Lists the keys from an index in zoom-level order and hands each level, sorted, to the
// readers as soon as the listing reaches the next one, so that the low levels are read while
// the high ones are listed. Once the work has failed elsewhere the listing goes on checking
// the rows only: a bad row is still the failure answered, as when the keys are listed first.
void list_by_zoom(MBTilesReader& reader, const KeyRules& rules, const std::filesystem::path& scratch,
                  std::size_t budget, BatchQueue& queue, Listing& out) {
  // The budget: half for the level's sorter, a quarter for each of the two runs being made.
  std::unique_ptr<KeySorter> level;
  RunMaker runs(budget / 4 / sizeof(Keyed));
  int64_t zoom = -1;
  bool feeding = true;
  uint64_t count = 0;
  const auto hand_over = [&]() -> std::expected<void, std::string> {
    if (!level) return {};
    auto flushed = runs.flush(*level);
    auto finished = std::move(level);
    if (!flushed) return flushed;
    if (!feeding) return {};
    if (auto f = finished->finish(); !f) return f;
    out.spilled += finished->runs_written();
    if (!queue.offer(std::move(finished))) feeding = false;
    return {};
  };
  auto listed = reader.for_each_key_by_zoom([&](const TileKey& k) -> std::expected<void, std::string> {
    auto key = key_of(rules, k);
    if (!key) return std::unexpected(key.error());
    if (!*key) return {};
    ++count;
    if (k.zoom != zoom) {
      if (auto h = hand_over(); !h) return h;
      zoom = k.zoom;
    }
    if (!feeding) return {};
    if (!level) level = new_sorter(scratch, budget / 2);
    return runs.add(*level, **key);
  });
  if (listed) listed = hand_over();
  if (listed)
    queue.close_feed(count);
  else
    queue.fail(listed.error());
  out.result = std::move(listed);
}

// Reads one group's rows, last stored first, into `out`: the winning row (the last one stored
// with data) is appended to the batch's data, classified and hashed here, on the reader's
// own thread; rows stored before it are only counted.
std::expected<void, std::string> fetch_group(MBTilesReader& r, TileClassifier& classifier, std::span<const Keyed> keys,
                                             Batch& out) {
  const TileXYZ t = tile_id_to_zxy(keys.front().tile_id);
  Fetched f;
  f.tile_id = keys.front().tile_id;
  f.xyz = t;
  f.rows = keys.size();
  auto won = [&](std::size_t offset, std::size_t length) {
    f.has = true;
    f.offset = offset;
    f.length = length;
    const std::string_view data = std::string_view(out.data).substr(offset, length);
    f.kind = classifier.classify(data);
    f.hash = content_hash(data);
  };
  auto take_row = [&](const TileRow& row) -> std::expected<void, std::string> {
    if (row.data.empty()) {
      ++f.empties;
      return {};
    }
    if (f.has) return {};
    const std::size_t offset = out.data.size();
    out.data.append(row.data);
    won(offset, row.data.size());
    return {};
  };
  const std::function<std::expected<void, std::string>(const TileRow&)> fn = take_row;
  TileKey key{t.z, t.x, (int64_t{1} << t.z) - 1 - t.y, -1};
  const bool by_rowid = r.fetches_by_rowid();
  for (std::size_t i = keys.size(); i > 0; --i) {
    key.rowid = keys[i - 1].rowid;
    if (by_rowid && !f.has) {
      // The usual case: the blob read straight into the batch.
      const std::size_t offset = out.data.size();
      auto appended = r.append_data(key.rowid, out.data);
      if (!appended) return std::unexpected(appended.error());
      if (*appended) {
        ++f.read;
        if (**appended == 0)
          ++f.empties;
        else
          won(offset, **appended);
        continue;
      }
    }
    auto found = r.fetch(key, fn);
    if (!found) return std::unexpected(found.error());
    f.read += *found;
    if (key.rowid < 0) break;
  }
  out.groups.push_back(f);
  return {};
}

// Fills a batch with its groups.
std::expected<void, std::string> fill_batch(MBTilesReader& r, TileClassifier& classifier, Batch& out) {
  out.data.clear();
  if (out.data.capacity() > batch_keep_bytes) std::string().swap(out.data);
  out.groups.clear();
  const std::span<const Keyed> keys(out.keys);
  for (std::size_t g = 0; g < out.group_count(); ++g)
    if (auto r2 = fetch_group(r, classifier, keys.subspan(out.starts[g], out.starts[g + 1] - out.starts[g]), out); !r2)
      return r2;
  return {};
}

// The batches in order, on this thread: counted and handed to the writer, whose own thread
// writes each batch's new contents straight from the batch (while this one goes on with the
// next) and then gives the batch back to the readers.
std::expected<void, std::string> write_batches(BatchQueue& queue, ArchiveWriter& writer, ConvertReport& report,
                                               TileStats& stats, Percent& percent) {
  uint64_t keys_done = 0;
  for (std::size_t b = 0;; ++b) {
    auto ready = queue.wait_for(b);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) {
      // Every wanted row is read. The last batch may have been counted against the number of
      // all rows, before the listing ended and told the number wanted.
      percent(90);
      return {};
    }
    const Batch& batch = **ready;
    const std::size_t count = batch.groups.size();
    for (std::size_t i = 0; i < count; ++i) {
      // The table lookups of the tiles a little ahead are started now, so that their memory
      // is at hand when their turn comes.
      if (i + 16 < count && batch.groups[i + 16].has) writer.prefetch_slot(batch.groups[i + 16].hash);
      if (i + 8 < count && batch.groups[i + 8].has) writer.prefetch_content(batch.groups[i + 8].hash);
      const Fetched& f = batch.groups[i];
      report.rows += f.rows;
      report.empty_tiles += f.empties;
      keys_done += f.rows;
      if (!f.has) continue;
      stats.saw(f.xyz.z, f.xyz.x, f.xyz.y, f.kind);
      stats.replaced += f.read - f.empties - 1;
      if (auto r = writer.add_borrowed(f.tile_id, std::string_view(batch.data).substr(f.offset, f.length), f.hash); !r)
        return std::unexpected(r.error());
    }
    if (auto r = writer.write_borrowed_then([&queue, b] { queue.release(b); }); !r) return std::unexpected(r.error());
    // Until the listing ends, the number of keys is that of all rows: no fewer than wanted.
    percent(5 + static_cast<int>(std::min<uint64_t>(keys_done, queue.keys()) * 85 / queue.keys()));
  }
}

// Tiles that can be fetched one by one: the keys are listed and put in tile-id order, and the
// tiles are read in that order on several connections at once, so that the data is written
// once, already in its final place. Keys listed from an index in zoom-level order reach the
// readers level by level while the listing goes on; otherwise they are all listed first.
std::expected<void, std::string> pack_in_tile_order(MBTilesReader first_reader, const std::filesystem::path& input,
                                                    const std::filesystem::path& output, const KeyRules& rules,
                                                    uint64_t total, ArchiveWriter& writer, ConvertReport& report,
                                                    TileStats& stats, Percent& percent) {
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, max_readers);
  const std::size_t reader_count =
      std::max<std::size_t>(1, std::min<uint64_t>(threads, (total + rows_per_reader - 1) / rows_per_reader));
  std::error_code ec;
  const uint64_t input_size = std::filesystem::file_size(input, ec);
  const bool by_zoom = first_reader.lists_keys_by_zoom();
  std::optional<MBTilesReader> lister;
  std::vector<MBTilesReader> readers;
  if (by_zoom)
    lister.emplace(std::move(first_reader));
  else
    readers.push_back(std::move(first_reader));
  while (readers.size() < reader_count) {
    auto more = MBTilesReader::open(input);
    if (!more) return std::unexpected(more.error());
    readers.push_back(std::move(*more));
  }
  for (auto& r : readers) {
    if (!r.can_fetch_tiles()) return std::unexpected(fmt::format("cannot read the tiles of {}", rules.in_text));
    r.limit_cache(reader_cache_kib);
  }
  if (lister) lister->limit_cache(reader_cache_kib);  // one pass down the index
  const std::filesystem::path scratch = folder_of(output);
  const std::size_t budget = rules.options.key_memory.value_or(key_budget);

  // The first guess at a tile's size: the input's size shared among its rows.
  BatchQueue queue(std::max<std::size_t>(2 * reader_count, 8), ec ? 1 : input_size / total, total);
  Listing listed;
  std::thread listing;
  if (by_zoom) {
    listing = std::thread([&] { list_by_zoom(*lister, rules, scratch, budget / (levels_ahead + 1), queue, listed); });
  } else {
    auto keys = list_first(readers, rules, scratch, budget);
    if (!keys) return std::unexpected(keys.error());
    const uint64_t count = keys->count;
    report.key_runs_spilled = keys->sorted->runs_written();
    queue.offer(std::move(keys->sorted));
    queue.close_feed(count);
    if (count == 0) {
      percent(5);
      return {};
    }
  }
  // The data takes about as much room as the input: reserved ahead, the rest given back.
  if (!ec) writer.reserve(input_size);
  percent(5);

  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < readers.size(); ++t)
    pool.emplace_back([&, t] {
      TileClassifier classifier;
      while (auto claimed = queue.claim()) {
        auto& [b, batch] = *claimed;
        if (auto filled = fill_batch(readers[t], classifier, batch); !filled) {
          queue.fail(filled.error());
          return;
        }
        queue.complete(b);
      }
    });
  auto written = write_batches(queue, writer, report, stats, percent);
  // No batch may still be in use by the writer when the batches go.
  auto settled = writer.wait_written();
  if (written && !settled) written = std::unexpected(settled.error());
  if (!written) queue.fail(written.error());
  for (auto& t : pool) t.join();
  if (listing.joinable()) {
    listing.join();
    report.key_runs_spilled = listed.spilled;
    // A bad row is the failure answered, whatever else failed meanwhile.
    if (!listed.result) return listed.result;
  }
  return written;
}

// Tiles that cannot be fetched one by one: one pass in storage order; the writer puts the
// data in order from its scratch file at the end.
std::expected<void, std::string> pack_in_storage_order(MBTilesReader& reader, const KeyRules& rules, uint64_t total,
                                                       ArchiveWriter& writer, ConvertReport& report, TileStats& stats,
                                                       Percent& percent) {
  TileClassifier classifier;
  return reader.for_each_tile([&](const TileRow& row) -> std::expected<void, std::string> {
    ++report.rows;
    if (auto r = rules.check(row.zoom, row.column, row.row); !r) return r;
    if (rules.wanted(row.zoom)) {
      if (row.data.empty()) {
        ++report.empty_tiles;
      } else {
        const auto z = static_cast<uint8_t>(row.zoom);
        const int64_t n = int64_t{1} << z;
        const auto x = static_cast<uint32_t>(row.column);
        const auto y = static_cast<uint32_t>(n - 1 - row.row);  // TMS rows count from the bottom
        stats.saw(z, x, y, classifier.classify(row.data));
        if (auto r = writer.add(zxy_to_tile_id(z, x, y), row.data); !r) return r;
      }
    }
    percent(static_cast<int>(std::min<uint64_t>(report.rows, total) * 90 / total));
    return {};
  });
}

const std::string* find_row(const std::vector<std::pair<std::string, std::string>>& rows, std::string_view name) {
  for (const auto& [k, v] : rows)
    if (k == name) return &v;
  return nullptr;
}

}  // namespace

std::optional<Bounds> parse_bounds(std::string_view text) {
  auto v = parse_numbers(text);
  if (v.size() != 4) return std::nullopt;
  // Writers round: a value past the limit by a hair (180.00000000000003) is the limit.
  auto snap = [](double x, double limit) { return std::abs(x) > limit && std::abs(x) < limit + 1e-6 ? std::copysign(limit, x) : x; };
  Bounds b{snap(v[0], 180), snap(v[1], 90), snap(v[2], 180), snap(v[3], 90)};
  if (b.west < -180 || b.east > 180 || b.south < -90 || b.north > 90) return std::nullopt;
  if (!(b.west < b.east) || !(b.south < b.north)) return std::nullopt;
  return b;
}

std::optional<Center> parse_center(std::string_view text) {
  auto v = parse_numbers(text);
  if (v.size() != 2 && v.size() != 3) return std::nullopt;
  if (v[0] < -180 || v[0] > 180 || v[1] < -90 || v[1] > 90) return std::nullopt;
  Center c{v[0], v[1], std::nullopt};
  if (v.size() == 3 && v[2] >= 0 && v[2] <= 255) c.zoom = static_cast<int>(std::lround(v[2]));
  return c;
}

std::string metadata_json(const std::vector<std::pair<std::string, std::string>>& rows, const TileFormat& format,
                          std::vector<std::string>& warnings) {
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  for (const auto& [name, value] : rows) {
    if (name == "json" || meta.contains(name)) continue;
    meta[name] = value;
  }
  // "format" is what the tiles are. When they are of no one type the header declares the type
  // unknown, and the metadata names no format either (a row's value is only a hint).
  if (format.name.empty())
    meta.erase("format");
  else
    meta["format"] = format.name;
  if (const std::string* json = find_row(rows, "json")) {
    auto parsed = nlohmann::ordered_json::parse(*json, nullptr, false);
    if (parsed.is_object()) {
      for (auto it = parsed.begin(); it != parsed.end(); ++it)
        if (it.key() != "format" && !meta.contains(it.key())) meta[it.key()] = it.value();
    } else {
      warnings.push_back("the metadata row \"json\" is not a JSON object; it was left out");
    }
  }
  return meta.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void set_row(std::vector<std::pair<std::string, std::string>>& rows, std::string_view name, std::string value) {
  bool set = false;
  std::erase_if(rows, [&](auto& row) {
    if (row.first != name) return false;
    if (set) return true;
    row.second = value;
    set = true;
    return false;
  });
  if (!set) rows.emplace_back(std::string(name), std::move(value));
}

namespace {

std::expected<void, std::string> check_output(const std::filesystem::path& input, const std::filesystem::path& output) {
  std::error_code ec;
  const std::string out_text = path_text(output);
  if (std::filesystem::is_directory(output, ec)) return std::unexpected(fmt::format("the output is a folder: {}", out_text));
  if (std::filesystem::exists(output, ec) && std::filesystem::equivalent(input, output, ec))
    return std::unexpected(fmt::format("the output would replace the input: {}", out_text));
  return {};
}

// The header's descriptive fields: tile type, bounds (the "bounds" row, else the tiles') and
// center (the "center" row, else the middle of the bounds).
Header describe(const TileFormat& format, const std::vector<std::pair<std::string, std::string>>& rows,
                const TileStats& stats, std::vector<std::string>& warnings) {
  Header header;
  header.tile_type = format.type;
  header.tile_compression = format.compression;
  Bounds bounds = bounds_of(stats.extents);
  if (const std::string* b = find_row(rows, "bounds")) {
    if (auto parsed = parse_bounds(*b))
      bounds = *parsed;
    else
      warnings.push_back("the metadata row \"bounds\" is not valid; the bounds of the tiles are used");
  }
  header.min_lon_e7 = to_e7(bounds.west);
  header.min_lat_e7 = to_e7(bounds.south);
  header.max_lon_e7 = to_e7(bounds.east);
  header.max_lat_e7 = to_e7(bounds.north);
  Center center{(bounds.west + bounds.east) / 2, (bounds.south + bounds.north) / 2, std::nullopt};
  if (const std::string* c = find_row(rows, "center")) {
    if (auto parsed = parse_center(*c)) center = *parsed;
  }
  header.center_lon_e7 = to_e7(center.lon);
  header.center_lat_e7 = to_e7(center.lat);
  header.center_zoom = static_cast<uint8_t>(center.zoom.value_or(0));  // clamped to the tiles' zooms
  return header;
}

// Decides the format, writes header, directories and metadata, and puts the archive in place.
std::expected<void, std::string> finish_archive(ArchiveWriter& writer, std::vector<std::pair<std::string, std::string>>& rows,
                                                const ConvertOptions& options, const std::string& in_text,
                                                const TileStats& stats, ConvertReport& report, Percent& percent) {
  if (writer.tiles_added() == 0 && (options.min_zoom || options.max_zoom))
    return std::unexpected(fmt::format("the MBTiles file holds no tiles in zoom levels {} to {}: {}",
                                       options.min_zoom.value_or(0), options.max_zoom.value_or(max_zoom_level), in_text));
  if (writer.tiles_added() == 0)
    return std::unexpected(fmt::format("the MBTiles file holds no tiles (every tile is empty): {}", in_text));

  const std::string* hint = find_row(rows, "format");
  auto format = decide_format(stats.tally, hint ? *hint : std::string_view{});
  if (!format) return std::unexpected(fmt::format("{} in {}", format.error(), in_text));
  report.format = *format;
  const Header header = describe(*format, rows, stats, report.warnings);

  // The metadata tells the levels written, whatever the rows said, and the names asked for.
  const auto [lowest, highest] = stats.zooms();
  set_row(rows, "minzoom", std::to_string(lowest));
  set_row(rows, "maxzoom", std::to_string(highest));
  if (options.name) set_row(rows, "name", *options.name);
  if (options.description) set_row(rows, "description", *options.description);
  const std::string json = metadata_json(rows, *format, report.warnings);
  auto summary = writer.finish(header, json, [&](double f) { percent(90 + static_cast<int>(f * 10)); });
  if (!summary) return std::unexpected(summary.error());
  report.archive = *summary;
  report.archive.replaced_tiles += stats.replaced;
  if (report.archive.replaced_tiles > 0)
    report.warnings.push_back("some tiles appear in more than one row with data; the last such row was kept");
  return {};
}

}  // namespace

std::expected<ConvertReport, std::string> convert_mbtiles(const std::filesystem::path& input,
                                                          const std::filesystem::path& output,
                                                          const std::function<void(int)>& progress,
                                                          const ConvertOptions& options) {
  if (auto r = check_output(input, output); !r) return std::unexpected(r.error());
  auto reader = MBTilesReader::open(input);
  if (!reader) return std::unexpected(reader.error());
  const std::string in_text = path_text(input);

  auto rows = reader->metadata();
  if (!rows) return std::unexpected(rows.error());
  auto total = reader->count_tiles();
  if (!total) return std::unexpected(total.error());
  if (*total == 0) return std::unexpected(fmt::format("the MBTiles file holds no tiles: {}", in_text));

  Percent percent(progress);
  percent(0);
  auto writer = ArchiveWriter::create(output);
  if (!writer) return std::unexpected(writer.error());

  ConvertReport report;
  TileStats stats;
  const KeyRules rules{options, in_text};
  auto packed = reader->can_fetch_tiles()
                    ? pack_in_tile_order(std::move(*reader), input, output, rules, *total, **writer, report, stats, percent)
                    : pack_in_storage_order(*reader, rules, *total, **writer, report, stats, percent);
  if (!packed) return std::unexpected(packed.error());
  if (auto r = finish_archive(**writer, *rows, options, in_text, stats, report, percent); !r)
    return std::unexpected(r.error());
  percent(100);
  return report;
}

}  // namespace ov::pmtiles
