#include "spill_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include "support/support.h"

namespace ov::pmtiles {
namespace {

// Ordered by key only, so that `seq` shows whether equal keys kept their order.
struct Rec {
  uint64_t key;
  uint32_t seq;
  uint32_t source;
};
struct ByKey {
  bool operator()(const Rec& a, const Rec& b) const { return a.key < b.key; }
};
using Sorter = SpillSorter<Rec, ByKey>;

std::vector<Rec> read_all(Sorter& s) {
  std::vector<Rec> out;
  Rec r{};
  for (;;) {
    auto got = s.next(r);
    EXPECT_TRUE(got) << got.error();
    if (!got || !*got) break;
    out.push_back(r);
  }
  return out;
}

void expect_same(const std::vector<Rec>& got, const std::vector<Rec>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].key, want[i].key) << i;
    ASSERT_EQ(got[i].seq, want[i].seq) << i;
  }
}

// Records added one by one come back as a stable sort would order them, whether they fit in
// memory, spill into runs, or spill into more runs than one merge takes.
TEST(SpillSorter, SortsStablyInMemoryInRunsAndThroughMergePasses) {
  struct Case {
    const char* name;
    std::size_t count;
    uint64_t distinct_keys;  // few keys: many ties
    std::size_t budget_records;
    std::size_t fan_in;
    bool spills;
    bool passes;
  };
  for (const Case& c : {Case{"fits", 5000, 100, 10000, 64, false, false},
                        Case{"empty", 0, 1, 100, 64, false, false},
                        Case{"exactly the budget", 4096, 1000, 4096, 64, false, false},
                        Case{"a few runs", 20000, 1u << 30, 3000, 64, true, false},
                        Case{"ties across runs", 20000, 7, 1000, 64, true, false},
                        Case{"merge passes", 30000, 50, 100, 4, true, true},
                        Case{"fan-in of two", 3001, 1u << 20, 64, 2, true, true}}) {
    SCOPED_TRACE(c.name);
    ov::testing::ScratchDir dir;
    Sorter s(dir.path(), {c.budget_records * sizeof(Rec), c.fan_in});
    std::mt19937_64 rng(c.count);
    std::vector<Rec> all;
    for (std::size_t i = 0; i < c.count; ++i) {
      all.push_back({rng() % c.distinct_keys, static_cast<uint32_t>(i), 0});
      ASSERT_TRUE(s.add(all.back()));
    }
    ASSERT_TRUE(s.finish());
    EXPECT_EQ(s.size(), c.count);
    EXPECT_EQ(s.runs_written() > 0, c.spills) << s.runs_written();
    EXPECT_EQ(s.merge_passes() > 0, c.passes) << s.merge_passes();
    std::stable_sort(all.begin(), all.end(), ByKey{});
    expect_same(read_all(s), all);
    Rec r{};
    auto again = s.next(r);  // stays at the end
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
}

// Sorted runs from several threads, mixed with single records and one run larger than the
// budget: every record comes back once, in key order, and records of one run keep their
// order among equal keys.
TEST(SpillSorter, TakesSortedRunsFromSeveralThreads) {
  for (std::size_t budget_records : {std::size_t{1} << 20, std::size_t{500}}) {
    SCOPED_TRACE(budget_records);
    ov::testing::ScratchDir dir;
    Sorter s(dir.path(), {budget_records * sizeof(Rec), 8});
    std::vector<Rec> singles;
    for (uint32_t i = 0; i < 300; ++i) singles.push_back({i % 13, i, 0});
    for (const Rec& r : singles) ASSERT_TRUE(s.add(r));

    constexpr uint32_t threads = 6, runs_each = 20;
    std::vector<std::thread> pool;
    std::vector<std::string> errors(threads);
    for (uint32_t t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        std::mt19937_64 rng(t);
        for (uint32_t k = 0; k < runs_each; ++k) {
          // Thread 0's first run is larger than the smaller budget.
          std::vector<Rec> run(t == 0 && k == 0 ? 2000 : 1 + rng() % 150);
          for (uint32_t i = 0; i < run.size(); ++i) run[i] = {rng() % 40, i, t * runs_each + k + 1};
          std::stable_sort(run.begin(), run.end(), ByKey{});
          if (auto r = s.add_sorted_run(run); !r) errors[t] = r.error();
        }
      });
    }
    for (auto& th : pool) th.join();
    for (const auto& e : errors) ASSERT_EQ(e, "");
    ASSERT_TRUE(s.finish());
    if (budget_records < 1000) EXPECT_GT(s.runs_written(), 8u);
    else EXPECT_EQ(s.runs_written(), 0u);

    const auto got = read_all(s);
    ASSERT_EQ(got.size(), s.size());
    std::map<uint32_t, std::pair<uint64_t, uint32_t>> last;  // source -> last key, seq
    std::size_t from_singles = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (i > 0) {
        ASSERT_LE(got[i - 1].key, got[i].key) << i;
      }
      auto [it, fresh] = last.try_emplace(got[i].source, got[i].key, got[i].seq);
      if (!fresh) {
        if (it->second.first == got[i].key) {
          ASSERT_LT(it->second.second, got[i].seq) << "run order lost at " << i;
        }
        it->second = {got[i].key, got[i].seq};
      }
      if (got[i].source == 0) ++from_singles;
    }
    EXPECT_EQ(from_singles, singles.size());
    EXPECT_EQ(last.size(), threads * runs_each + 1);
  }
}

// Nothing is written while the records fit: a folder that cannot take files does not matter.
// Once they spill, the failure says where and why.
TEST(SpillSorter, MakesFilesOnlyWhenSpillingAndReportsWhereItCannot) {
  const std::filesystem::path missing = "/nonexistent-folder-for-sort";
  {
    Sorter s(missing, {1000 * sizeof(Rec), 64});
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_TRUE(s.add({999u - i, i, 0}));
    ASSERT_TRUE(s.finish());
    auto got = read_all(s);
    ASSERT_EQ(got.size(), 1000u);
    EXPECT_EQ(got.front().key, 0u);
    EXPECT_EQ(got.back().key, 999u);
  }
  {
    Sorter s(missing, {100 * sizeof(Rec), 64});
    std::expected<void, std::string> r;
    for (uint32_t i = 0; i < 1000 && r; ++i) r = s.add({i, i, 0});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(missing.string()), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("No such file"), std::string::npos) << r.error();
  }
  {
    ov::testing::ScratchDir dir;
    Sorter s(dir.path());
    Rec r{};
    EXPECT_FALSE(s.next(r));  // not finished yet
    ASSERT_TRUE(s.add({1, 0, 0}));
    ASSERT_TRUE(s.finish());
    EXPECT_FALSE(s.add({2, 0, 0}));
    EXPECT_FALSE(s.add_sorted_run(std::vector<Rec>{{3, 0, 0}}));
    EXPECT_FALSE(s.finish());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

}  // namespace
}  // namespace ov::pmtiles
