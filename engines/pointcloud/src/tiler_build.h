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

#include <vector>

#include "scratch_io.h"
#include "tile_archive.h"
#include "tiler_plan.h"

namespace ovpc::tiling {

/// Writes the .pnts tiles of the tree and counts them: into the folder `dir`, or (given an
/// archive) into the archive, a piece of work's tiles at a time in the pieces' order.
class TileWriter {
 public:
  TileWriter(std::filesystem::path dir, const RootCube& cube, bool with_rgb, TileArchive* archive = nullptr)
      : dir_(std::move(dir)), cube_(cube), with_rgb_(with_rgb), archive_(archive) {}

  /// Writes the tile of `key` from records relative to `ref` (for an archive: adds it to
  /// `piece`); answers the box of its points (empty, and no tile, when there are none).
  std::expected<Box, std::string> write(const Key& key, const Rec* pts, std::size_t n, const Vec3& ref,
                                        std::vector<ArchiveEntry>& piece);

  /// Numbers `n` pieces of work, in the order their tiles go into the archive; answers the first.
  std::uint64_t number_pieces(std::uint64_t n) {
    const std::uint64_t first = pieces_;
    pieces_ += n;
    return first;
  }
  std::uint64_t pieces() const { return pieces_; }
  /// Waits until piece `seq` may start (at most `window` pieces wait in memory for the
  /// archive); false, with the reason in `why`, once the archive has failed.
  bool wait_turn(std::uint64_t seq, std::uint64_t window, std::string& why) {
    if (!archive_ || archive_->wait_turn(seq, window)) return true;
    why = archive_->error();
    return false;
  }
  /// Hands piece `seq` to the archive (nothing to do for a folder).
  std::expected<void, std::string> commit(std::uint64_t seq, std::vector<ArchiveEntry>& piece) {
    if (!archive_) return {};
    return archive_->commit(seq, std::move(piece));
  }
  /// A piece failed: every wait stops.
  void abandon(const std::string& why) {
    if (archive_) archive_->abandon(why);
  }

  std::size_t tiles() const { return tiles_.load(); }
  std::uint64_t points() const { return points_.load(); }

 private:
  std::filesystem::path dir_;
  RootCube cube_;
  bool with_rgb_;
  TileArchive* archive_;
  std::uint64_t pieces_ = 0;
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
