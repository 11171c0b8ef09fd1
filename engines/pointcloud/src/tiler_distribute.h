#pragma once
/// The tiler's second phase: every point is transformed exactly (PROJ, to Earth-centred, then to
/// the local frame) and appended to its chunk's file in the scratch folder; chunks that came
/// out denser than counted are then split until each fits.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "crs.h"
#include "scratch_io.h"
#include "tiler_plan.h"

namespace ovpc::tiling {

struct Distribution {
  std::uint64_t skipped = 0;        // points PROJ could not transform
  std::uint64_t scratch_bytes = 0;  // chunk files written
};

/// Writes every point of `in` to the chunk file of its cell (`scratch.chunk(i)`), noting where
/// each block's records went in `scratch.segments`, and sets every chunk's point count.
std::expected<Distribution, std::string> distribute_points(const PointInput& in, const TilingPlan& plan,
                                                           ChunkTree& tree, Scratch& scratch,
                                                           std::vector<EcefTransform>& transforms,
                                                           std::uint64_t grid_min_points, const ProgressSink& sink,
                                                           Progress& progress);

/// Splits chunks holding more than twice the chunk limit (the counting grid is coarser than
/// dense spots) in eight until each fits, so that no build holds more than its share; each split
/// chunk becomes a top node. Answers how many were split.
std::expected<std::size_t, std::string> split_dense_chunks(const TilingPlan& plan, ChunkTree& tree,
                                                           const Scratch& scratch);

}  // namespace ovpc::tiling
