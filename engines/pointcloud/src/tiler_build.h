#pragma once
/// The tiler's third phase: each chunk's subtree is built in memory on its own thread (every node
/// keeps a spatially even subsample, one point per cell of a 256^3 grid, at most `node_points`;
/// the rest go to its eight children, refine ADD) and its tiles written as it is built. Then the
/// top levels above the chunks are merged bottom-up: a parent takes its subsample from its
/// children's own samples, so every point stays in exactly one tile.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "scratch_io.h"
#include "tiler_plan.h"

namespace ovpc::tiling {

/// Writes the .pnts tiles of the tree and counts them.
class TileWriter {
 public:
  TileWriter(std::filesystem::path dir, const RootCube& cube, bool with_rgb)
      : dir_(std::move(dir)), cube_(cube), with_rgb_(with_rgb) {}

  /// Writes the tile of `key` from records relative to `ref`; answers the box of its points
  /// (empty, and no tile, when there are none).
  std::expected<Box, std::string> write(const Key& key, const Rec* pts, std::size_t n, const Vec3& ref);

  std::size_t tiles() const { return tiles_.load(); }
  std::uint64_t points() const { return points_.load(); }

 private:
  std::filesystem::path dir_;
  RootCube cube_;
  bool with_rgb_;
  std::atomic<std::size_t> tiles_{0};
  std::atomic<std::uint64_t> points_{0};
};

/// Builds every chunk with points from its file in the scratch folder, largest first, on every
/// core within the plan's memory budget; the chunk roots' own points wait in
/// `scratch.pending(true, i)` for the merge.
std::expected<void, std::string> build_chunks(const TilingPlan& plan, ChunkTree& tree, const Scratch& scratch,
                                              TileWriter& tiles, Progress& progress);

/// Merges the top levels bottom-up and writes the remaining tiles; answers the root's record.
std::expected<const TreeNode*, std::string> merge_top_levels(const TilingPlan& plan, ChunkTree& tree,
                                                             const Scratch& scratch, TileWriter& tiles);

}  // namespace ovpc::tiling
