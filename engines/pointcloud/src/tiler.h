#pragma once
/// "convert": tiles a LAS/LAZ point cloud into a 3D Tiles 1.0 tileset, out of core.
///
/// 1. Counting pass (on an even eighth of the chunks of a LAZ file): every point is placed (through an affine fit of the exact transform) in a
///    128^3 grid over the root cube of a local east-north-up frame, which gives the point count
///    of every octree node down to level 7.
/// 2. The octree is cut into chunks: the largest nodes holding at most `chunk_points` points.
/// 3. Distribution pass: every point is transformed exactly (PROJ, to Earth-centred, then to the
///    local frame) and appended to its chunk's file in the scratch folder.
/// 4. Each chunk's subtree is built in memory on its own thread: every node keeps a spatially
///    even subsample (one point per cell of a 256^3 grid, at most `node_points`), the rest go
///    to its eight children (refine ADD). The tiles are written as the subtree is built.
/// 5. The top levels above the chunks are merged bottom-up: a parent takes its subsample from
///    its children's own samples, so every point stays in exactly one tile.
/// 6. tileset.json (and, for large trees, one external tileset per chunk) is written.
///
/// Phases 1-2 are tiler_count, 3 tiler_distribute (with the split of chunks denser than
/// counted), 4-5 tiler_build and 6 tiler_tileset; tiler_plan.h holds what they hand each other.
///
/// The output does not depend on the thread count or on timing: chunk files are read back in
/// input order (by block), and every sampling shuffle is seeded by the node's own identity.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace ovpc {

/// Where progress goes; every member may be empty.
struct ProgressSink {
  std::function<void(std::uint64_t)> total;  ///< points to process, once, first
  std::function<void(const std::string&, std::uint64_t, std::uint64_t)> portion;  ///< name, start, end (done so far)
  std::function<void(const std::string&)> phase;  ///< "writing" or "merging"
  std::function<void(const std::string&)> info;   ///< a line for people
};

struct ConvertOptions {
  std::size_t node_points = 50000;           ///< target points per tile
  std::uint64_t chunk_points = 1'000'000;    ///< most points of one chunk built in memory
  std::uint64_t memory_points = 20'000'000;  ///< points held by all chunk builds together (x2 per point)
  unsigned threads = 0;                      ///< 0: every core
  std::size_t external_nodes = 4000;         ///< more tiles than this: one external tileset per chunk
  std::uint64_t las_block_points = 1u << 16; ///< points per block read from a LAS file
  std::uint64_t grid_min_points = 2'000'000; ///< from this many points on, transform through a checked grid
  int sample_counting = -1;                  ///< count an eighth of the blocks: -1 LAZ only, 0 never, 1 always
  std::string crs;                           ///< a definition PROJ reads, standing for the file's own; empty: the file's
  /// Non-empty: the tileset goes into this .3tz archive (created or replaced) instead of the
  /// output folder, which then only holds the scratch folder while the tiling runs.
  std::filesystem::path archive;
};

struct ConvertStats {
  std::uint64_t points = 0;        ///< points written to tiles
  std::uint64_t skipped = 0;       ///< points PROJ could not transform
  std::size_t tiles = 0;           ///< .pnts files
  std::size_t chunks = 0;
  std::size_t splits = 0;          ///< chunks split after distribution (denser than counted)
  std::size_t tilesets = 0;        ///< tileset files, the root one included
  std::uint64_t scratch_bytes = 0; ///< chunk files written to the scratch folder
};

/// Tiles `input` into `output` (created when missing), or into `options.archive`; on failure
/// nothing of the tileset is left behind and the answer is a one-line reason.
std::expected<ConvertStats, std::string> convert(const std::filesystem::path& input, const std::filesystem::path& output,
                                                 const ConvertOptions& options, const ProgressSink& progress);

}  // namespace ovpc
