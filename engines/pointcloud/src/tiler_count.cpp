#include "tiler_count.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "parallel_for.h"

namespace ovpc::tiling {
namespace {

/// The local frame and root cube over a box of source coordinates, and the affine fit of the
/// exact transform at the box's centre that the counting pass places points with.
struct Placement {
  Frame frame;
  RootCube cube;
  Vec3 src_c{}, enu_c{};
  double jac[3][3]{};

  Vec3 approx_enu(double x, double y, double z) const {
    double d[3] = {x - src_c[0], y - src_c[1], z - src_c[2]};
    return {enu_c[0] + jac[0][0] * d[0] + jac[0][1] * d[1] + jac[0][2] * d[2],
            enu_c[1] + jac[1][0] * d[0] + jac[1][1] * d[1] + jac[1][2] * d[2],
            enu_c[2] + jac[2][0] * d[0] + jac[2][1] * d[1] + jac[2][2] * d[2]};
  }
};

std::optional<Vec3> exact_enu(EcefTransform& t, const Frame& fr, double x, double y, double z) {
  t.transform(&x, &y, &z, 1);
  if (x == HUGE_VAL) return std::nullopt;
  return fr.enu(x, y, z);
}

std::expected<Placement, std::string> place(EcefTransform& t, const PointInput& in, const Vec3& lo, const Vec3& hi) {
  for (int i = 0; i < 3; ++i)
    if (!(lo[i] <= hi[i]) || !std::isfinite(lo[i]) || !std::isfinite(hi[i])) return std::unexpected("bad bounds");
  Placement pl;
  for (int i = 0; i < 3; ++i) pl.src_c[i] = (lo[i] + hi[i]) / 2;
  double x = pl.src_c[0], y = pl.src_c[1], z = pl.src_c[2];
  t.transform(&x, &y, &z, 1);
  if (x == HUGE_VAL)
    return std::unexpected(
        fmt::format("the coordinate system ({}) cannot be transformed to Earth-centred coordinates", in.crs.name()));
  pl.frame = make_frame({x, y, z});
  Box b;
  for (int ix = 0; ix < 3; ++ix)
    for (int iy = 0; iy < 3; ++iy)
      for (int iz = 0; iz < 3; ++iz) {
        auto e = exact_enu(t, pl.frame, lo[0] + (hi[0] - lo[0]) * ix / 2, lo[1] + (hi[1] - lo[1]) * iy / 2,
                           lo[2] + (hi[2] - lo[2]) * iz / 2);
        if (!e)
          return std::unexpected(fmt::format(
              "the points reach beyond where their coordinate system ({}) can be placed on the globe", in.crs.name()));
        b.add(*e);
      }
  double side = 0;
  for (int i = 0; i < 3; ++i) side = std::max(side, b.max[i] - b.min[i]);
  side = side * 1.01 + 1.0;
  for (int i = 0; i < 3; ++i) pl.cube.min[i] = (b.min[i] + b.max[i]) / 2 - side / 2;
  pl.cube.side = side;
  pl.enu_c = *exact_enu(t, pl.frame, pl.src_c[0], pl.src_c[1], pl.src_c[2]);
  for (int k = 0; k < 3; ++k) {
    double step = std::max((hi[k] - lo[k]) / 2, std::abs(in.header.scale[k]) * 100);
    Vec3 a = pl.src_c, c = pl.src_c;
    a[k] -= step;
    c[k] += step;
    auto ea = exact_enu(t, pl.frame, a[0], a[1], a[2]), ec = exact_enu(t, pl.frame, c[0], c[1], c[2]);
    if (!ea || !ec) return std::unexpected("the coordinate system cannot be transformed near the data");
    for (int r = 0; r < 3; ++r) pl.jac[r][k] = ((*ec)[r] - (*ea)[r]) / (2 * step);
  }
  return pl;
}

/// The blocks the counting pass reads. LAS blocks are cheap to read: all are counted. LAZ
/// chunks cost a full decode, so an even eighth of them (at least 64) is counted and the
/// counts scaled; chunks that come out larger than foreseen are split after the distribution
/// pass.
std::vector<std::size_t> blocks_to_count(const PointInput& in, const ConvertOptions& opt) {
  std::vector<std::size_t> blocks;
  std::size_t nb = in.source.block_count();
  bool sample = opt.sample_counting < 0 ? in.header.compressed : opt.sample_counting > 0;
  std::size_t step = sample && nb > 64 ? std::max<std::size_t>(1, nb / std::max<std::size_t>(64, nb / 8)) : 1;
  for (std::size_t b = 0; b < nb; b += step) blocks.push_back(b);
  return blocks;
}

/// One run over the counted blocks: per-worker grids of counts, bounds and the largest colour.
class CountingPass {
 public:
  CountingPass(const PointInput& in, std::vector<std::size_t> blocks, unsigned threads)
      : in_(in), blocks_(std::move(blocks)), threads_(threads), grids_(threads), stats_(threads) {}

  /// Counts every counted block into the cube of `pl`; reports to `progress` when given one.
  std::expected<void, std::string> run(const Placement& pl, Progress* progress) {
    for (auto& g : grids_) g.clear();
    for (auto& w : stats_) w = WorkerStats{};
    std::vector<std::vector<std::uint8_t>> bufs(threads_);
    // Each counting worker keeps its own 8 MB grid: at most 16 of them.
    return parallel_for(blocks_.size(), std::min(threads_, 16u), [&](std::size_t bi, unsigned w) {
      return count_block(blocks_[bi], pl, bufs[w], grids_[w], stats_[w], progress);
    });
  }

  std::uint64_t counted_points() const {
    std::uint64_t n = 0;
    for (auto b : blocks_) n += in_.source.block_points(b);
    return n;
  }
  /// The counted points' bounds (source coordinates) and largest colour value.
  void bounds(Vec3& lo, Vec3& hi, std::uint16_t& rgb_max) const {
    lo = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
    hi = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    rgb_max = 0;
    for (auto& w : stats_) {
      for (int i = 0; i < 3; ++i) {
        lo[i] = std::min(lo[i], w.lo[i]);
        hi[i] = std::max(hi[i], w.hi[i]);
      }
      rgb_max = std::max(rgb_max, w.rgb_max);
    }
  }
  /// The workers' counts summed, before any scaling: how blocks fell to workers must not matter.
  std::vector<std::uint64_t> take_cells() {
    std::vector<std::uint64_t> cells(kGridCells);
    for (auto& g : grids_) {
      for (std::size_t i = 0; i < g.size(); ++i) cells[i] += g[i];
      g.clear();
      g.shrink_to_fit();
    }
    return cells;
  }

 private:
  struct WorkerStats {
    Vec3 lo{HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    std::uint16_t rgb_max = 0;
  };

  std::expected<void, std::string> count_block(std::size_t b, const Placement& placement,
                                               std::vector<std::uint8_t>& buf, std::vector<std::uint32_t>& grid,
                                               WorkerStats& stats, Progress* progress) const {
    if (auto r = in_.source.read_block(b, buf); !r) return r;
    // Local copies, which no store in the loop can change.
    const Placement pl = placement;
    const RecordReader rr = in_.records;
    WorkerStats st = stats;
    const std::size_t rec_len = in_.header.record_length;
    std::size_t n = buf.size() / rec_len;
    if (grid.empty()) grid.assign(kGridCells, 0);
    std::uint32_t* cells = grid.data();
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* p = buf.data() + i * rec_len;
      double x, y, z;
      rr.xyz(p, x, y, z);
      ++cells[pl.cube.grid_cell(pl.approx_enu(x, y, z))];
      st.lo = {std::min(st.lo[0], x), std::min(st.lo[1], y), std::min(st.lo[2], z)};
      st.hi = {std::max(st.hi[0], x), std::max(st.hi[1], y), std::max(st.hi[2], z)};
      if (rr.layout.rgb_offset >= 0) {
        const std::uint8_t* c = p + rr.layout.rgb_offset;
        st.rgb_max = std::max({st.rgb_max, le16(c), le16(c + 2), le16(c + 4)});
      }
    }
    stats = st;
    if (progress) progress->add(0, n, "counting");
    return {};
  }

  const PointInput& in_;
  std::vector<std::size_t> blocks_;
  unsigned threads_;
  std::vector<std::vector<std::uint32_t>> grids_;  // one per worker, summed after
  std::vector<WorkerStats> stats_;
};

/// The cut, top-down: a node with few enough points (or at the grid's depth) is a chunk, any
/// other a top node with eight children.
class PyramidCut {
 public:
  PyramidCut(const std::vector<std::vector<std::uint64_t>>& pyramid, const RootCube& cube, std::uint64_t limit,
             ChunkTree& tree)
      : pyramid_(pyramid), cube_(cube), limit_(limit), tree_(tree) {}

  TopNode::Child cut(const Key& k) {
    std::uint32_t s = 1u << k.level;
    std::uint64_t c = pyramid_[k.level][(std::size_t(k.z) * s + k.y) * s + k.x];
    if (c <= limit_ || k.level == kGridLevel) {
      auto id = static_cast<std::uint32_t>(tree_.chunks.size());
      tree_.chunks.push_back(Chunk{k, cube_.centre(k), 0, {}, {}});
      std::uint32_t span = 1u << (kGridLevel - k.level);
      for (std::uint32_t z = k.z * span; z < (k.z + 1) * span; ++z)
        for (std::uint32_t y = k.y * span; y < (k.y + 1) * span; ++y)
          for (std::uint32_t x = k.x * span; x < (k.x + 1) * span; ++x)
            tree_.cell_chunk[(std::size_t(z) << (2 * kGridLevel)) | (std::size_t(y) << kGridLevel) | x] =
                static_cast<std::int32_t>(id);
      return {true, id};
    }
    auto id = static_cast<std::uint32_t>(tree_.tops.size());
    tree_.tops.push_back(TopNode{k, {}, {}, {}});
    for (int o = 0; o < 8; ++o) {
      auto child = cut(k.child(o));
      tree_.tops[id].children.push_back(child);
    }
    return {false, id};
  }

 private:
  const std::vector<std::vector<std::uint64_t>>& pyramid_;
  const RootCube& cube_;
  std::uint64_t limit_;
  ChunkTree& tree_;
};

}  // namespace

std::expected<Counts, std::string> count_points(const PointInput& in, std::vector<EcefTransform>& transforms,
                                                const ConvertOptions& opt, unsigned threads,
                                                const ProgressSink& sink, Progress& progress) {
  const LasHeader& h = in.header;
  Vec3 lo = h.min, hi = h.max;
  // A header box that cannot lie on the globe is refused, by the test inspection applies; bounds
  // that no record could hold say nothing, and the points' own bounds are found below.
  if (h.bounds_possible())
    if (auto placed = box_on_globe(in.crs, lo, hi); !placed) return std::unexpected(placed.error());
  auto pl = place(transforms[0], in, lo, hi);
  if (!pl) {
    // Header bounds unusable: take the data's centre from the first block.
    std::vector<std::uint8_t> buf;
    if (auto r = in.source.read_block(0, buf); !r) return std::unexpected(r.error());
    if (buf.size() < h.record_length) return std::unexpected("the file has no points");
    double x, y, z;
    in.records.xyz(buf.data(), x, y, z);
    lo = hi = {x, y, z};
    pl = place(transforms[0], in, lo, hi);
    if (!pl) return std::unexpected(pl.error());
  }
  CountingPass pass(in, blocks_to_count(in, opt), threads);
  if (auto r = pass.run(*pl, &progress); !r) return std::unexpected(r.error());
  const std::uint64_t counted = pass.counted_points();
  if (counted < in.total) progress.add(0, in.total - counted, "counting");
  Counts out;
  TilingPlan& plan = out.plan;
  std::uint16_t rgb_max = 0;
  pass.bounds(plan.data_lo, plan.data_hi, rgb_max);
  bool outside = false;
  for (int i = 0; i < 3; ++i) {
    double tol = (hi[i] - lo[i]) * 0.01 + std::abs(h.scale[i]) * 2;
    if (plan.data_lo[i] < lo[i] - tol || plan.data_hi[i] > hi[i] + tol) outside = true;
  }
  if (outside) {
    // The header's bounds do not hold the points: count again over the real bounds.
    if (sink.info) sink.info("The header's bounds do not hold all points; using the points' own bounds");
    pl = place(transforms[0], in, plan.data_lo, plan.data_hi);
    if (!pl) return std::unexpected(pl.error());
    if (auto r = pass.run(*pl, nullptr); !r) return std::unexpected(r.error());
  }
  plan.frame = pl->frame;
  plan.cube = pl->cube;
  // 16-bit colours scaled to 8 bits, unless every value already fits 8 bits.
  plan.colour16 = rgb_max > 255;
  plan.node_points = std::max<std::size_t>(opt.node_points, 1);
  plan.chunk_limit = std::max<std::uint64_t>(opt.chunk_points, plan.node_points);
  plan.memory_points = std::max<std::uint64_t>(opt.memory_points, plan.chunk_limit);
  plan.threads = threads;
  out.cells = pass.take_cells();
  if (const double scale = counted ? double(in.total) / double(counted) : 1.0; scale != 1.0)
    for (auto& c : out.cells) c = static_cast<std::uint64_t>(std::ceil(double(c) * scale));
  return out;
}

ChunkTree cut_into_chunks(const TilingPlan& plan, std::vector<std::uint64_t> cells) {
  std::vector<std::vector<std::uint64_t>> pyramid(kGridLevel + 1);
  pyramid[kGridLevel] = std::move(cells);
  for (int l = kGridLevel - 1; l >= 0; --l) {
    std::uint32_t s = 1u << l;
    pyramid[l].assign(std::size_t(s) * s * s, 0);
    const auto& below = pyramid[l + 1];
    std::uint32_t sb = s * 2;
    for (std::uint32_t z = 0; z < sb; ++z)
      for (std::uint32_t y = 0; y < sb; ++y)
        for (std::uint32_t x = 0; x < sb; ++x)
          pyramid[l][((z / 2) * s + y / 2) * s + x / 2] += below[(std::size_t(z) * sb + y) * sb + x];
  }
  ChunkTree tree;
  tree.cell_chunk.assign(kGridCells, -1);
  tree.root = PyramidCut(pyramid, plan.cube, plan.chunk_limit, tree).cut(Key{});
  return tree;
}

}  // namespace ovpc::tiling
