/*
 * Turns the chunk files into tiles, first chunk by chunk and then up through the top levels.
 * build_chunks() has workers load a chunk, shuffle it and let ChunkBuilder split it recursively,
 * writing the nodes below the chunk root; the root's own points go to a pending file.
 * merge_top_levels(), which needs those files complete, has each top node take a sample from its
 * children's pending points, write the children with what is left and leave its sample pending for
 * its own parent. Both write through TileWriter, which either makes files or collects entries to
 * be committed under sequence numbers.
 */
#include "tiler_build.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <new>
#include <memory>
#include <mutex>
#include <vector>

#include "parallel_for.h"
#include "pnts.h"

#include <fmt/format.h>

namespace ovpc::tiling {

namespace fs = std::filesystem;

namespace {

// Advances the state by a fixed step and scrambles a copy of it (SplitMix64). The same seed gives
// the same numbers on every platform, which repeatable samples rely on.
std::uint64_t mix(std::uint64_t& s) {
  s += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = s;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

/// Shuffles by a seed of its own, so that samples do not depend on the order of work.
template <class T>
void shuffle(std::vector<T>& v, std::uint64_t seed) {
  // Fisher-Yates from the back: slot i - 1 swaps with a random one of the first i elements. The
  // seed is a copy, so equal seeds and sizes give the same order; an empty or one-element vector
  // is left alone.
  for (std::size_t i = v.size(); i > 1; --i) {
    std::size_t j = static_cast<std::size_t>(mix(seed) % i);
    std::swap(v[i - 1], v[j]);
  }
}

/// One-bit-per-cell occupancy of the node sampling grid.
class SampleGrid {
 public:
  // With the 256 cells a side that tiler.h gives, this is 2^24 bits, or 2 MiB, so workers keep one
  // grid and clear it for each node.
  SampleGrid() : bits_((std::size_t(1) << (3 * kSampleBits)) / 64) {}
  void clear() { std::fill(bits_.begin(), bits_.end(), 0); }
  bool test_and_set(std::uint32_t cell) {
    std::uint64_t& w = bits_[cell >> 6];
    std::uint64_t m = std::uint64_t(1) << (cell & 63);
    bool had = (w & m) != 0;
    w |= m;
    return had;
  }

 private:
  std::vector<std::uint64_t> bits_;
};

TilePoint tile_point(const Rec& r, const Vec3& ref, const Vec3& rtc) {
  TilePoint t;
  // Worked out in double and rounded to float only once it is relative to the tile's centre: a
  // point 2.5 from a reference at 1000 lies 12.5 from a centre at 990.
  t.x = static_cast<float>(ref[0] + r.x - rtc[0]);
  t.y = static_cast<float>(ref[1] + r.y - rtc[1]);
  t.z = static_cast<float>(ref[2] + r.z - rtc[2]);
  t.intensity = r.intensity;
  t.r = r.r;
  t.g = r.g;
  t.b = r.b;
  t.classification = r.cls;
  return t;
}

/// Picks a spatially even subsample of at most `limit` points (one per sampling cell) and moves
/// it to the front; the others follow, grouped by octant. Answers how many were picked and the
/// start of each octant's group (9 entries).
std::size_t sample_and_split(Rec* pts, std::size_t n, Rec* scratch, const Vec3& cube_min_rel, double side,
                             std::size_t limit, SampleGrid& grid, std::array<std::size_t, 9>& starts) {
  grid.clear();
  const double inv = kSampleSide / side;
  std::size_t sel = 0, rest = 0;
  std::array<std::size_t, 8> counts{};
  for (std::size_t i = 0; i < n; ++i) {
    Rec p = pts[i];
    std::uint32_t cx = cell_of(p.x - cube_min_rel[0], inv), cy = cell_of(p.y - cube_min_rel[1], inv),
                  cz = cell_of(p.z - cube_min_rel[2], inv);
    std::uint32_t cell = (cz << (2 * kSampleBits)) | (cy << kSampleBits) | cx;
    // The first point to reach a cell wins it, so the input has to be shuffled for a random pick.
    // Once `limit` is reached the grid is no longer asked and the remaining points go to the
    // children. sel never passes i, so writing at the front cannot hit a point not read yet.
    if (sel < limit && !grid.test_and_set(cell)) {
      pts[sel++] = p;
    } else {
      // The top bit of each cell coordinate tells the half of the cube: with 8 bits, cell (200,
      // 10, 130) gives 1 + 0 + 4 = octant 5. Key::child must number its children the same way, as
      // node() pairs group o with child(o).
      int oct = (cx >> (kSampleBits - 1)) | ((cy >> (kSampleBits - 1)) << 1) | ((cz >> (kSampleBits - 1)) << 2);
      p.tag = static_cast<std::uint16_t>(oct);
      scratch[rest++] = p;
      ++counts[oct];
    }
  }
  // With 100 picked and counts of 5, 0 and 7, the first groups start at 100, 105 and 105, and the
  // next at 112; an empty octant shows as two equal starts.
  starts[0] = sel;
  for (int o = 0; o < 8; ++o) starts[o + 1] = starts[o] + counts[o];
  std::array<std::size_t, 8> at{};
  for (int o = 0; o < 8; ++o) at[o] = starts[o];
  for (std::size_t i = 0; i < rest; ++i) {
    Rec p = scratch[i];
    int o = p.tag;
    p.tag = 0;
    pts[at[o]++] = p;
  }
  return sel;
}

/// Builds the subtree of one chunk in memory.
class ChunkBuilder {
 public:
  ChunkBuilder(const TilingPlan& plan, TileWriter& tiles, SampleGrid& grid, Key root, Vec3 ref,
               std::vector<ArchiveEntry>& piece)
      : plan_(plan), tiles_(tiles), grid_(grid), root_(root), ref_(ref), piece_(piece) {}

  /// Builds from `pts` (relative to the chunk's cube centre). The chunk root's own points are
  /// kept back in root_points() for the top-level merge; every other node is written.
  std::expected<void, std::string> build(std::vector<Rec>& pts) {
    // As large as the input, because nearly all points of a node may go to its children; nested
    // calls use matching parts of both arrays.
    scratch_.resize(pts.size());
    nodes_.clear();
    nodes_.push_back(TreeNode{root_, 0, {}, {}});
    auto r = node(0, pts.data(), pts.size(), scratch_.data());
    scratch_.clear();
    scratch_.shrink_to_fit();
    return r;
  }
  std::vector<TreeNode>& nodes() { return nodes_; }
  std::vector<Rec>& root_points() { return root_points_; }
  const Box& root_children_box() const { return root_children_box_; }

 private:
  std::expected<void, std::string> node(std::uint32_t index, Rec* pts, std::size_t n, Rec* scratch) {
    // A copy, not a reference: the push_back below can move nodes_ in memory. For the same reason
    // nodes are addressed by index throughout.
    const Key key = nodes_[index].key;
    const double side = plan_.cube.side_at(key.level);
    std::size_t own = n;
    std::array<std::size_t, 9> starts{};
    // A node that is not split keeps all its points, even beyond node_points. The level and cell
    // size limits end the recursion for points that lie on top of one another.
    bool split = n > plan_.node_points && key.level < kMaxLevel && side / kSampleSide > 1e-4;
    if (split) {
      Vec3 c = plan_.cube.centre(key);
      Vec3 min_rel{c[0] - side / 2 - ref_[0], c[1] - side / 2 - ref_[1], c[2] - side / 2 - ref_[2]};
      own = sample_and_split(pts, n, scratch, min_rel, side, plan_.node_points, grid_, starts);
    }
    Box children_box;
    if (split) {
      for (int o = 0; o < 8; ++o) {
        std::size_t cn = starts[o + 1] - starts[o];
        if (cn == 0) continue;
        auto ci = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back(TreeNode{key.child(o), 0, {}, {}});
        nodes_[index].children.push_back(ci);
        auto r = node(ci, pts + starts[o], cn, scratch + starts[o]);
        if (!r) return r;
        children_box.add(nodes_[ci].box);
      }
    }
    // The root is not written yet, as the merge may still take points from it; until then its box
    // covers only the nodes below. assign() copies the points, so the caller may free `pts` after
    // the build.
    if (index == 0) {
      root_points_.assign(pts, pts + own);
      root_children_box_ = children_box;
      nodes_[0].box = children_box;
      return {};
    }
    auto box = tiles_.write(key, pts, own, ref_, piece_);
    if (!box) return std::unexpected(box.error());
    nodes_[index].count = static_cast<std::uint32_t>(own);
    nodes_[index].box = *box;
    nodes_[index].box.add(children_box);
    return {};
  }

  const TilingPlan& plan_;
  TileWriter& tiles_;
  SampleGrid& grid_;
  Key root_;
  Vec3 ref_;
  std::vector<ArchiveEntry>& piece_;
  std::vector<TreeNode> nodes_;
  std::vector<Rec> scratch_;
  std::vector<Rec> root_points_;
  Box root_children_box_;
};

/// Counting semaphore over points held in memory by the chunk builders.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t points) : free_(points), total_(points) {}
  // Returns the amount really held, which is what must be released. A request above the total is
  // cut to it, so an oversized chunk waits for the whole budget instead of for ever: with 20
  // million in total, a chunk of 15 million points asks for 30 million and holds 20 million.
  std::uint64_t acquire(std::uint64_t want) {
    want = std::min(want, total_);
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return free_ >= want; });
    free_ -= want;
    return want;
  }
  void release(std::uint64_t n) {
    {
      std::lock_guard lk(m_);
      free_ += n;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t free_, total_;
};

/// Builds one chunk within the budget; its root's points go to its pending file.
std::expected<void, std::string> build_chunk(const TilingPlan& plan, Chunk& ch, std::size_t id, const Scratch& scratch,
                                             TileWriter& tiles, SampleGrid& grid, MemoryBudget& budget,
                                             Progress& progress, std::vector<ArchiveEntry>& piece) {
  // Twice the points, for the records and the builder's scratch array of equal size.
  std::uint64_t held = budget.acquire(ch.points * 2);
  struct Release {
    MemoryBudget& b;
    std::uint64_t n;
    ~Release() { b.release(n); }
  } release{budget, held};
  // Declared after `release`, so the points are freed before their share of the budget is given
  // back.
  auto pts = read_chunk(scratch.chunk(id), scratch.segments_of(id));
  if (!pts) return std::unexpected(pts.error());
  std::error_code ec;
  fs::remove(scratch.chunk(id), ec);
  // Seeded by the chunk's id, not by the worker, so the sample does not change with the thread
  // that builds it.
  shuffle(*pts, 0x5eed0000ull + id);
  ChunkBuilder builder(plan, tiles, grid, ch.key, ch.ref, piece);
  if (auto br = builder.build(*pts); !br) return br;
  std::uint64_t n = pts->size();
  pts->clear();
  pts->shrink_to_fit();
  ch.nodes = std::move(builder.nodes());
  ch.root_children_box = builder.root_children_box();
  const auto& root = builder.root_points();
  if (auto ar = append_file(scratch.pending(true, id), root.data(), root.size() * sizeof(Rec)); !ar) return ar;
  progress.add(2, n, "building");
  return {};
}

/// The merge of the top levels, deepest first; the nodes of one level are independent of each
/// other.
class TopLevelMerge {
 public:
  TopLevelMerge(const TilingPlan& plan, ChunkTree& tree, const Scratch& scratch, TileWriter& tiles)
      : plan_(plan), tree_(tree), scratch_(scratch), tiles_(tiles) {}

  std::expected<const TreeNode*, std::string> run() {
    const TopNode::Child root = tree_.root;
    if (root.chunk) {
      // The whole tree is one chunk: there is no parent to take points, so all its pending points
      // become the root tile.
      Chunk& ch = tree_.chunks[root.index];
      if (ch.nodes.empty()) return std::unexpected("no point could be placed in the tileset");
      auto pts = read_recs(scratch_.pending(true, root.index));
      if (!pts) return std::unexpected(pts.error());
      std::vector<ArchiveEntry> piece;
      if (auto r = finish_pending(ch.nodes.front(), *pts, ch.ref, ch.root_children_box, piece); !r)
        return std::unexpected(r.error());
      if (auto c = tiles_.commit(tiles_.number_pieces(1), piece); !c) return std::unexpected(c.error());
      return &ch.nodes.front();
    }
    int deepest = 0;
    for (auto& t : tree_.tops) deepest = std::max(deepest, t.key.level);
    std::vector<std::unique_ptr<SampleGrid>> grids(plan_.threads);
    // Deepest first, because merge_one() reads the pending files of its children, and a child may
    // itself be a top node further down.
    for (int level = deepest; level >= 0; --level) {
      std::vector<std::uint32_t> at;
      for (std::uint32_t i = 0; i < tree_.tops.size(); ++i)
        if (tree_.tops[i].key.level == level) at.push_back(i);
      // Numbers are fixed by position before the workers start, so the order in the archive does
      // not follow who finishes first.
      const std::uint64_t first = tiles_.number_pieces(at.size());
      auto r = parallel_for(at.size(), plan_.threads, [&](std::size_t i, unsigned w) -> std::expected<void, std::string> {
        if (!grids[w]) grids[w] = std::make_unique<SampleGrid>();
        std::vector<ArchiveEntry> piece;
        auto m = merge_one(at[i], *grids[w], piece);
        if (!m) return m;
        return tiles_.commit(first + i, piece);
      });
      if (!r) return std::unexpected(r.error());
    }
    auto pts = read_recs(scratch_.pending(false, root.index));
    if (!pts) return std::unexpected(pts.error());
    TopNode& top = tree_.tops[root.index];
    // A copy, since finish_pending() overwrites node.box before adding this one; a reference to
    // the same box would lose the children's extent.
    Box below = top.out.box;
    std::vector<ArchiveEntry> piece;
    if (auto r = finish_pending(top.out, *pts, plan_.cube.centre(top.key), below, piece); !r)
      return std::unexpected(r.error());
    if (auto c = tiles_.commit(tiles_.number_pieces(1), piece); !c) return std::unexpected(c.error());
    return &top.out;
  }

 private:
  /// Writes the final tile of a pending node (chunk root or top node) and completes its record.
  std::expected<void, std::string> finish_pending(TreeNode& node, std::vector<Rec>& pts, const Vec3& ref,
                                                  const Box& children_box, std::vector<ArchiveEntry>& piece) {
    auto box = tiles_.write(node.key, pts.data(), pts.size(), ref, piece);
    if (!box) return std::unexpected(box.error());
    node.count = static_cast<std::uint32_t>(pts.size());
    node.box = *box;
    node.box.add(children_box);
    return {};
  }

  /// Picks the sample of top node `t` from its children's pending points (relative to their own
  /// centres in `kid_ref`); marks what it took in `taken` and answers it relative to t's centre.
  std::vector<Rec> sample(std::uint32_t t, const std::vector<std::vector<Rec>>& kids, const std::vector<Vec3>& kid_ref,
                          std::vector<std::vector<char>>& taken, SampleGrid& grid) const {
    const TopNode& top = tree_.tops[t];
    const Vec3 pref = plan_.cube.centre(top.key);
    const double side = plan_.cube.side_at(top.key.level);
    struct Cand {
      std::uint32_t child;
      std::uint32_t idx;
    };
    std::vector<Cand> cand;
    for (std::size_t ci = 0; ci < kids.size(); ++ci)
      for (std::uint32_t i = 0; i < kids[ci].size(); ++i) cand.push_back({static_cast<std::uint32_t>(ci), i});
    // The candidates of all children are shuffled together, so that no child fills the sample
    // before the others get a turn.
    shuffle(cand, 0xabcdefull + t);
    grid.clear();
    const double inv = kSampleSide / side;
    std::vector<Rec> mine;
    for (std::size_t ci = 0; ci < kids.size(); ++ci) taken[ci].assign(kids[ci].size(), 0);
    for (const auto& cd : cand) {
      if (mine.size() >= plan_.node_points) break;
      const Rec& p = kids[cd.child][cd.idx];
      const Vec3& kr = kid_ref[cd.child];
      // The children use different centres, so each point goes through the local frame before it
      // is placed in the parent's grid.
      Vec3 a{kr[0] + p.x, kr[1] + p.y, kr[2] + p.z};
      std::uint32_t cx = cell_of(a[0] - (pref[0] - side / 2), inv), cy = cell_of(a[1] - (pref[1] - side / 2), inv),
                    cz = cell_of(a[2] - (pref[2] - side / 2), inv);
      if (grid.test_and_set((cz << (2 * kSampleBits)) | (cy << kSampleBits) | cx)) continue;
      Rec q = p;
      q.x = static_cast<float>(a[0] - pref[0]);
      q.y = static_cast<float>(a[1] - pref[1]);
      q.z = static_cast<float>(a[2] - pref[2]);
      mine.push_back(q);
      taken[cd.child][cd.idx] = 1;
    }
    return mine;
  }

  /// One top node, once all its children are complete: its sample goes to its own pending
  /// file, and every child's tile is written with what the sample left.
  std::expected<void, std::string> merge_one(std::uint32_t t, SampleGrid& grid, std::vector<ArchiveEntry>& piece) {
    TopNode& top = tree_.tops[t];
    std::vector<std::vector<Rec>> kids(top.children.size());
    std::vector<Vec3> kid_ref(top.children.size());
    for (std::size_t ci = 0; ci < top.children.size(); ++ci) {
      auto& c = top.children[ci];
      // Must match the centre the pending points are relative to: a chunk has its own ref, a top
      // node uses the cube centre that sample() shifts its picks to.
      kid_ref[ci] = c.chunk ? tree_.chunks[c.index].ref : plan_.cube.centre(tree_.tops[c.index].key);
      auto pts = read_recs(scratch_.pending(c.chunk, c.index));
      if (!pts) return std::unexpected(pts.error());
      kids[ci] = std::move(*pts);
    }
    std::vector<std::vector<char>> taken(top.children.size());
    std::vector<Rec> mine = sample(t, kids, kid_ref, taken, grid);
    Box children_box;
    for (std::size_t ci = 0; ci < kids.size(); ++ci) {
      std::vector<Rec> rest;
      rest.reserve(kids[ci].size());
      for (std::size_t i = 0; i < kids[ci].size(); ++i)
        if (!taken[ci][i]) rest.push_back(kids[ci][i]);
      kids[ci].clear();
      kids[ci].shrink_to_fit();
      auto& c = top.children[ci];
      if (c.chunk && tree_.chunks[c.index].nodes.empty()) continue;  // a chunk no point reached
      TreeNode& node = c.chunk ? tree_.chunks[c.index].nodes.front() : tree_.tops[c.index].out;
      const Box below = c.chunk ? tree_.chunks[c.index].root_children_box : node.box;
      if (auto r = finish_pending(node, rest, kid_ref[ci], below, piece); !r) return r;
      std::error_code ec;
      fs::remove(scratch_.pending(c.chunk, c.index), ec);
      // An empty box means no tile here or below, for example a leaf chunk whose points were all
      // taken. Such a child is left out of kept_children, which holds positions in top.children,
      // not chunk or node numbers.
      if (node.box.empty()) continue;
      children_box.add(node.box);
      top.kept_children.push_back(static_cast<std::uint32_t>(ci));
    }
    top.out.key = top.key;
    top.out.box = children_box;  // final box is set when the parent writes this node's tile
    return append_file(scratch_.pending(false, t), mine.data(), mine.size() * sizeof(Rec));
  }

  const TilingPlan& plan_;
  ChunkTree& tree_;
  const Scratch& scratch_;
  TileWriter& tiles_;
};

}  // namespace

std::expected<Box, std::string> TileWriter::write(const Key& key, const Rec* pts, std::size_t n, const Vec3& ref,
                                                  std::vector<ArchiveEntry>& piece) {
  Box box;
  // No tile is made for a node without points; the caller sees it by the empty box.
  if (n == 0) return box;
  Vec3 rtc = cube_.centre(key);
  std::vector<TilePoint> tp(n);
  for (std::size_t i = 0; i < n; ++i) {
    tp[i] = tile_point(pts[i], ref, rtc);
    box.add(Vec3{ref[0] + pts[i].x, ref[1] + pts[i].y, ref[2] + pts[i].z});
  }
  box.widen(0.02);
  if (archive_) {
    piece.push_back({"tiles/" + key.name(), encode_pnts(tp, rtc, with_rgb_)});
  } else if (auto w = write_pnts(dir_ / key.name(), tp, rtc, with_rgb_); !w) {
    return std::unexpected(w.error());
  }
  // Counted atomically because workers write at the same time; convert() checks the sum of points
  // against the input.
  tiles_.fetch_add(1);
  points_.fetch_add(n);
  return box;
}

std::expected<void, std::string> build_chunks(const TilingPlan& plan, ChunkTree& tree, const Scratch& scratch,
                                              TileWriter& tiles, Progress& progress) {
  std::vector<std::size_t> order(tree.chunks.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Largest first, so that a big chunk is not left running alone at the end; empty ones gather at
  // the back and are dropped.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return tree.chunks[a].points > tree.chunks[b].points; });
  while (!order.empty() && tree.chunks[order.back()].points == 0) order.pop_back();
  MemoryBudget budget(plan.memory_points);
  std::vector<std::unique_ptr<SampleGrid>> grids(plan.threads);
  // The chunks' tiles reach an archive in this order: a chunk starts only while few finished
  // ones wait for those before them, which bounds the tiles held in memory.
  const std::uint64_t first = tiles.number_pieces(order.size());
  // With 8 threads the window is 16: the piece numbered 40 may start once those up to 24 are
  // written.
  const std::uint64_t window = 2 * std::uint64_t{std::max(plan.threads, 1u)};
  return parallel_for(order.size(), plan.threads, [&](std::size_t oi, unsigned w) -> std::expected<void, std::string> {
    const std::uint64_t seq = first + oi;
    std::string why;
    // Waits before the memory budget is taken: a chunk that held memory while waiting could starve
    // the earlier one it waits for.
    if (!tiles.wait_turn(seq, window, why)) return std::unexpected(why);
    std::expected<void, std::string> r;
    // Exceptions are turned into results here, so that the call to abandon() is reached for them
    // too.
    try {
      if (!grids[w]) grids[w] = std::make_unique<SampleGrid>();
      const std::size_t id = order[oi];
      std::vector<ArchiveEntry> piece;
      r = build_chunk(plan, tree.chunks[id], id, scratch, tiles, *grids[w], budget, progress, piece);
      if (r) r = tiles.commit(seq, piece);
    } catch (const std::bad_alloc&) {
      r = std::unexpected(std::string("out of memory while tiling the point cloud"));
    } catch (const std::exception& e) {
      r = std::unexpected(fmt::format("tiling failed: {}", e.what()));
    }
    // Other workers may be waiting for this number, which now never arrives; abandoning wakes
    // them.
    if (!r) tiles.abandon(r.error());
    return r;
  });
}

std::expected<const TreeNode*, std::string> merge_top_levels(const TilingPlan& plan, ChunkTree& tree,
                                                             const Scratch& scratch, TileWriter& tiles) {
  // The answer points into `tree`, so it outlives this merge object but not a resize of the tree's
  // vectors.
  auto root = TopLevelMerge(plan, tree, scratch, tiles).run();
  if (!root) return root;
  if ((*root)->box.empty()) return std::unexpected("no point could be placed in the tileset");
  return root;
}

}  // namespace ovpc::tiling
