#pragma once
/// The tiler's first phase: the counting pass, which places every point (through an affine fit
/// of the exact transform) in a 128^3 grid over the root cube, and the cut of the octree into
/// chunks that the counts allow.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "crs.h"
#include "tiler_plan.h"

namespace ovpc::tiling {

/// The plan, and the points of every cell of the counting grid (scaled up when only a share of
/// the blocks was counted).
struct Counts {
  TilingPlan plan;
  std::vector<std::uint64_t> cells;
};

/// Counts the points of `in`; `transforms` holds one transform to Earth-centred coordinates per
/// worker. Frame and cube come from the header's bounds, or from the points' own where the
/// header's do not hold them.
std::expected<Counts, std::string> count_points(const PointInput& in, std::vector<EcefTransform>& transforms,
                                                const ConvertOptions& options, unsigned threads,
                                                const ProgressSink& sink, Progress& progress);

/// Cuts the octree into chunks: the largest nodes with at most `plan.chunk_limit` points.
ChunkTree cut_into_chunks(const TilingPlan& plan, std::vector<std::uint64_t> cells);

}  // namespace ovpc::tiling
