/*
 * Moves points from source blocks into one scratch file per chunk, then splits the chunks that
 * came out too dense. A worker reads a block, places its points in the local frame, finds each
 * point's chunk through its counting-grid cell and buffers the records until a flush appends them.
 * Each flush also notes which block a run of records came from and where it landed, and the split
 * reads a chunk back by those notes. Splitting has to follow distribution, since it goes by the
 * record counts taken from the written files.
 */
#include "tiler_distribute.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "enu_grid.h"
#include "parallel_for.h"

namespace ovpc::tiling {

namespace fs = std::filesystem;

namespace {

/// The record of one raw point at local position `e`, relative to `ref`.
inline Rec make_rec(const std::uint8_t* p, const Vec3& e, const Vec3& ref, const PointLayout& layout, bool colour16) {
  Rec rec;
  // Subtracting in double before narrowing keeps the float small: 1000 m from the chunk's centre,
  // neighbouring floats are still about 0.06 mm apart, while Earth-sized values would lose
  // decimetres.
  rec.x = static_cast<float>(e[0] - ref[0]);
  rec.y = static_cast<float>(e[1] - ref[1]);
  rec.z = static_cast<float>(e[2] - ref[2]);
  rec.intensity = le16(p + layout.intensity_offset);
  std::uint8_t cls = p[layout.classification_offset];
  // In the older point formats the top three bits of this byte are flags, so 0x62 is class 2.
  rec.cls = layout.classification_low5 ? (cls & 0x1F) : cls;
  if (layout.rgb_offset >= 0) {
    const std::uint8_t* cp = p + layout.rgb_offset;
    // Rounds to nearest when scaling, so 65535 gives 255 and 32768 gives 128; the largest product
    // still fits 32 bits. Colours that already fit 8 bits are clamped, not scaled.
    auto to8 = [&](std::uint16_t v) {
      return colour16 ? static_cast<std::uint8_t>((std::uint32_t(v) * 255u + 32767u) / 65535u)
                      : static_cast<std::uint8_t>(std::min<std::uint16_t>(v, 255));
    };
    rec.r = to8(le16(cp));
    rec.g = to8(le16(cp + 2));
    rec.b = to8(le16(cp + 4));
  } else {
    rec.r = rec.g = rec.b = 255;
  }
  rec.tag = 0;
  return rec;
}

/// The distribution pass over all blocks. Each worker gathers records per chunk and appends
/// them to the chunk files once it holds enough.
class Distributor {
 public:
  // Files, locks and segment lists are sized here by the chunk count, so the tree must not gain
  // chunks while a Distributor is at work.
  Distributor(const PointInput& in, const TilingPlan& plan, const ChunkTree& tree, Scratch& scratch,
              std::vector<EcefTransform>& transforms, const std::optional<EnuGrid>& grid, Progress& progress)
      : in_(in), plan_(plan), tree_(tree), scratch_(scratch), transforms_(transforms), grid_(grid),
        progress_(progress), files_(tree.chunks.size(), [&scratch](std::size_t i) { return scratch.chunk(i); }),
        segment_locks_(new std::mutex[tree.chunks.size()]), bufs_(plan.threads) {
    scratch_.segments.assign(tree.chunks.size(), {});
  }

  // The worker index picks that worker's own buffers and transform, so neither needs a lock. What
  // stays below the flush limit is written after the parallel pass, and the files are closed last.
  std::expected<void, std::string> run() {
    auto r = parallel_for(in_.source.block_count(), plan_.threads,
                          [&](std::size_t blk, unsigned w) { return block(blk, bufs_[w], transforms_[w]); });
    if (!r) return r;
    for (auto& b : bufs_)
      if (b.held)
        if (auto fr = flush(b); !fr) return fr;
    return files_.close();
  }
  std::uint64_t skipped() const { return skipped_.load(); }
  // Derived from the file size, which works because appends consist of whole records; meaningful
  // once run() has flushed the rest.
  std::uint64_t records(std::size_t chunk) const { return files_.size(chunk) / sizeof(Rec); }

 private:
  // Records a worker may hold over all its chunks before it flushes. It is tested after a whole
  // block, so 131071 held records plus a block of 50000 make a flush of 181071.
  static constexpr std::size_t kFlush = 1u << 17;

  struct Buffers {
    std::vector<std::uint8_t> raw;
    std::vector<double> x, y, z, ex, ey, ez;
    std::vector<Vec3> enu;
    // Indices of the block's points that the grid did not place.
    std::vector<std::uint32_t> exact;
    std::vector<std::vector<Rec>> per_chunk;
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> runs;  // per chunk: (block, records)
    // Chunks that received records since the last flush, so that a flush need not visit the whole
    // chunk list.
    std::vector<std::uint32_t> touched;
    std::size_t held = 0;
  };

  /// Local positions of the block's points into b.enu (infinite where PROJ fails): through the
  /// grid where it holds, else through PROJ.
  void place(Buffers& b, std::size_t n, const EcefTransform& transform) const {
    const RecordReader& rr = in_.records;
    const std::size_t rec_len = in_.header.record_length;
    b.x.resize(n);
    b.y.resize(n);
    b.z.resize(n);
    b.enu.resize(n);
    b.exact.clear();
    for (std::size_t i = 0; i < n; ++i) {
      rr.xyz(b.raw.data() + i * rec_len, b.x[i], b.y[i], b.z[i]);
      if (!grid_ || !grid_->map(b.x[i], b.y[i], b.z[i], b.enu[i])) b.exact.push_back(static_cast<std::uint32_t>(i));
    }
    if (b.exact.empty()) return;
    // Positions off the grid go through PROJ one by one.
    std::size_t m = b.exact.size();
    b.ex.resize(m);
    b.ey.resize(m);
    b.ez.resize(m);
    // Gathers the leftover points densely and scatters the results back: with exact = {3, 7}, slot
    // 0 carries point 3 and slot 1 point 7.
    for (std::size_t k = 0; k < m; ++k) {
      b.ex[k] = b.x[b.exact[k]];
      b.ey[k] = b.y[b.exact[k]];
      b.ez[k] = b.z[b.exact[k]];
    }
    transform.transform(b.ex.data(), b.ey.data(), b.ez.data(), m);
    for (std::size_t k = 0; k < m; ++k) {
      // PROJ marks a failed point with HUGE_VAL; the mark is passed on for block() to skip, as the
      // frame must not be applied to it.
      if (b.ex[k] == HUGE_VAL) b.enu[b.exact[k]] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
      else b.enu[b.exact[k]] = plan_.frame.enu(b.ex[k], b.ey[k], b.ez[k]);
    }
  }

  std::expected<void, std::string> block(std::size_t blk, Buffers& b, const EcefTransform& transform) {
    // Sized at the worker's first block; a worker that never gets one holds nothing, and run()
    // passes it over.
    if (b.per_chunk.empty()) {
      b.per_chunk.resize(tree_.chunks.size());
      b.runs.resize(tree_.chunks.size());
    }
    if (auto rd = in_.source.read_block(blk, b.raw); !rd) return rd;
    const std::size_t rec_len = in_.header.record_length;
    std::size_t n = b.raw.size() / rec_len;
    place(b, n, transform);
    for (std::size_t i = 0; i < n; ++i) {
      if (b.enu[i][0] == HUGE_VAL) {
        skipped_.fetch_add(1);
        continue;
      }
      const Vec3& e = b.enu[i];
      // Counting used an approximate position, this uses the precise one, so a point near a cell's
      // border may land in a neighbouring cell. Hence the check for a cell without a chunk.
      std::int32_t c = tree_.cell_chunk[plan_.cube.grid_cell(e)];
      if (c < 0) return std::unexpected("internal failure: a point fell outside every chunk");
      const auto ci = static_cast<std::size_t>(c);
      auto& v = b.per_chunk[ci];
      // Must come before the push: an empty buffer means the chunk is not listed yet, and this
      // keeps the list free of duplicates.
      if (v.empty()) b.touched.push_back(static_cast<std::uint32_t>(c));
      v.push_back(make_rec(b.raw.data() + i * rec_len, e, tree_.chunks[ci].ref, in_.records.layout, plan_.colour16));
      auto& run = b.runs[ci];
      // A worker takes its blocks one after another, so comparing with the last run is enough.
      // Three points of block 5, then two of block 9, give {5,3}, {9,2}.
      if (run.empty() || run.back().first != blk) run.push_back({blk, 0});
      ++run.back().second;
      ++b.held;
    }
    if (b.held >= kFlush)
      if (auto fr = flush(b); !fr) return fr;
    // Counts skipped points too, or the progress could not reach the total.
    progress_.add(1, n, "distributing");
    return {};
  }

  std::expected<void, std::string> flush(Buffers& b) {
    for (std::uint32_t c : b.touched) {
      auto& v = b.per_chunk[c];
      auto at = files_.append(c, v.data(), v.size() * sizeof(Rec));
      if (!at) return std::unexpected(at.error());
      {
        // Other workers may flush to the same chunk, so its segment list is guarded by the chunk's
        // own lock.
        std::lock_guard lk(segment_locks_[c]);
        std::uint64_t off = *at;
        // Runs lie in the order of the records just written: with {5,3}, {9,2} appended at offset
        // 1000, block 9 starts at 1000 + 3 * sizeof(Rec).
        for (auto [blk, n] : b.runs[c]) {
          scratch_.segments[c].push_back({blk, off, n});
          off += n * sizeof(Rec);
        }
      }
      b.runs[c].clear();
      std::vector<Rec>().swap(v);  // a worker's buffers never hold more than one flush
    }
    b.touched.clear();
    b.held = 0;
    return {};
  }

  const PointInput& in_;
  const TilingPlan& plan_;
  const ChunkTree& tree_;
  Scratch& scratch_;
  std::vector<EcefTransform>& transforms_;
  const std::optional<EnuGrid>& grid_;
  Progress& progress_;
  ChunkFiles files_;
  std::unique_ptr<std::mutex[]> segment_locks_;
  std::vector<Buffers> bufs_;
  std::atomic<std::uint64_t> skipped_{0};
};

/// Splits chunk `id` in eight new chunks (appended to the list) under a new top node that takes
/// its place in the tree; answers the new top node.
std::expected<std::uint32_t, std::string> split_chunk(const TilingPlan& plan, ChunkTree& tree, const Scratch& scratch,
                                                      std::size_t id) {
  // Copied, because the push_back calls below may reallocate the chunk list.
  const Key key = tree.chunks[id].key;
  const Vec3 ref = tree.chunks[id].ref;
  const auto top_id = static_cast<std::uint32_t>(tree.tops.size());
  tree.tops.push_back(TopNode{key, {}, {}, {}});
  const auto first = static_cast<std::uint32_t>(tree.chunks.size());
  for (int o = 0; o < 8; ++o) {
    tree.chunks.push_back(Chunk{key.child(o), plan.cube.centre(key.child(o)), 0, {}, {}});
    tree.tops[top_id].children.push_back({true, first + static_cast<std::uint32_t>(o)});
  }
  std::array<std::vector<Rec>, 8> parts;
  std::array<std::uint64_t, 8> counts{};
  // Sorts one batch into octants and appends them at once, so memory stays bounded by the batch
  // and each child keeps the order in which records were read.
  auto piece = [&](const Rec* in, std::size_t n) -> std::expected<void, std::string> {
    for (std::size_t i = 0; i < n; ++i) {
      Rec r = in[i];
      // Positions are relative to the cube's centre, so the signs name the octant: (-1, 2, 0)
      // gives 0 | 2 | 4 = 6. The bits have to agree with the order of Key::child.
      int o = (r.x >= 0 ? 1 : 0) | (r.y >= 0 ? 2 : 0) | (r.z >= 0 ? 4 : 0);
      const Vec3& cr = tree.chunks[first + o].ref;
      // Moves the record to the child's centre, in double: with centre 100, offset 3 and child
      // centre 105 it becomes -2.
      r.x = static_cast<float>(ref[0] + r.x - cr[0]);
      r.y = static_cast<float>(ref[1] + r.y - cr[1]);
      r.z = static_cast<float>(ref[2] + r.z - cr[2]);
      parts[o].push_back(r);
    }
    for (int o = 0; o < 8; ++o) {
      if (parts[o].empty()) continue;
      if (auto w = append_file(scratch.chunk(first + o), parts[o].data(), parts[o].size() * sizeof(Rec)); !w) return w;
      counts[o] += parts[o].size();
      parts[o].clear();
    }
    return {};
  };
  if (auto r = read_in_order(scratch.chunk(id), scratch.segments_of(id), 1u << 18, piece); !r)
    return std::unexpected(r.error());
  std::error_code ec;
  fs::remove(scratch.chunk(id), ec);
  // The emptied entry stays in the list, since erasing it would shift the indices the top nodes
  // hold.
  tree.chunks[id].points = 0;  // replaced by the new top node
  for (int o = 0; o < 8; ++o) tree.chunks[first + o].points = counts[o];
  return top_id;
}

/// Puts top node `top` where chunk `chunk` was in the tree.
void replace_chunk(ChunkTree& tree, std::uint32_t chunk, std::uint32_t top) {
  // A tree of a single chunk has no top node above it, so the root link itself is changed.
  if (tree.root.chunk && tree.root.index == chunk) {
    tree.root = {false, top};
    return;
  }
  for (auto& t : tree.tops)
    for (auto& c : t.children)
      if (c.chunk && c.index == chunk) c = {false, top};
}

}  // namespace

std::expected<Distribution, std::string> distribute_points(const PointInput& in, const TilingPlan& plan,
                                                           ChunkTree& tree, Scratch& scratch,
                                                           std::vector<EcefTransform>& transforms,
                                                           std::uint64_t grid_min_points, const ProgressSink& sink,
                                                           Progress& progress) {
  // Large clouds go through the checked grid (0.5 mm of PROJ); small ones, or where the grid
  // does not hold, through PROJ point by point.
  std::optional<EnuGrid> grid;
  if (in.total >= grid_min_points)
    grid = EnuGrid::build(transforms, plan.frame, plan.data_lo, plan.data_hi, 0.0005, plan.threads);
  if (sink.info) sink.info(grid ? "Transform: PROJ on a checked grid" : "Transform: PROJ per point");
  Distributor distributor(in, plan, tree, scratch, transforms, grid, progress);
  if (auto r = distributor.run(); !r) return std::unexpected(r.error());
  Distribution out;
  out.skipped = distributor.skipped();
  for (std::size_t i = 0; i < tree.chunks.size(); ++i) {
    // From here on the count is what the chunk's file really holds, which the split relies on.
    tree.chunks[i].points = distributor.records(i);
    out.scratch_bytes += tree.chunks[i].points * sizeof(Rec);
  }
  return out;
}

std::expected<std::size_t, std::string> split_dense_chunks(const TilingPlan& plan, ChunkTree& tree,
                                                           const Scratch& scratch) {
  std::size_t splits = 0;
  std::vector<std::size_t> queue;
  // Up to twice the limit is tolerated: with a limit of 2000, a chunk of 4000 stays and one of
  // 4001 is split.
  for (std::size_t i = 0; i < tree.chunks.size(); ++i)
    if (tree.chunks[i].points > 2 * plan.chunk_limit) queue.push_back(i);
  while (!queue.empty()) {
    const std::size_t id = queue.back();
    queue.pop_back();
    // Points at one position fall into the same octant at every split, so without this bound the
    // loop would not end.
    if (tree.chunks[id].key.level >= kGridLevel + 12) continue;  // one spot of stacked points: built as it is
    // Taken before the split, which appends the eight children from this index on; they are then
    // tested in turn, as one may still be too dense.
    const auto first = static_cast<std::uint32_t>(tree.chunks.size());
    auto top = split_chunk(plan, tree, scratch, id);
    if (!top) return std::unexpected(top.error());
    ++splits;
    replace_chunk(tree, static_cast<std::uint32_t>(id), *top);
    for (std::uint32_t c = first; c < first + 8; ++c)
      if (tree.chunks[c].points > 2 * plan.chunk_limit) queue.push_back(c);
  }
  return splits;
}

}  // namespace ovpc::tiling
