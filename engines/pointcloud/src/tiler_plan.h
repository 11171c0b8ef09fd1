#pragma once
/// What the tiler's phases hand each other: the input and how its records decode, the plan that
/// counting makes (frame, cube, budget), the tree of chunks and top nodes, and the progress
/// count across the passes.

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "crs.h"
#include "las_header.h"
#include "le_bytes.h"
#include "octree.h"
#include "point_source.h"
#include "tiler.h"

namespace ovpc::tiling {

/// Decoded fields of raw records.
struct RecordReader {
  PointLayout layout;
  std::array<double, 3> scale, offset;
  void xyz(const std::uint8_t* p, double& x, double& y, double& z) const {
    x = le32s(p) * scale[0] + offset[0];
    y = le32s(p + 4) * scale[1] + offset[1];
    z = le32s(p + 8) * scale[2] + offset[2];
  }
};

/// The points to tile.
struct PointInput {
  const LasHeader& header;
  const Crs& crs;
  PointSource& source;
  RecordReader records;
  std::uint64_t total = 0;  // points of all blocks
};

/// How the cloud is tiled, as the counting pass decides it.
struct TilingPlan {
  Frame frame;                        // local east-north-up frame at the data
  RootCube cube;                      // the octree's root, in that frame
  Vec3 data_lo{}, data_hi{};          // the points' own bounds, source coordinates
  bool colour16 = false;              // colours use 16 bits (else they already fit 8)
  std::size_t node_points = 50000;    // target points per tile
  std::uint64_t chunk_limit = 0;      // most points of one chunk (never below node_points)
  std::uint64_t memory_points = 0;    // points all chunk builds hold together (never below one chunk)
  unsigned threads = 1;
};

/// A node of the written tree.
struct TreeNode {
  Key key;
  std::uint32_t count = 0;  // points in its own tile
  Box box;                  // its points and all below it
  std::vector<std::uint32_t> children;  // indices in the same list
};

/// A subtree built in memory on its own.
struct Chunk {
  Key key;
  Vec3 ref{};                  // its cube's centre: the chunk file's positions are relative to it
  std::uint64_t points = 0;    // distributed
  std::vector<TreeNode> nodes;  // built subtree; nodes[0] is the chunk root
  Box root_children_box;        // of the root's children (the root's own tile is written by the merge)
};

/// A node above the chunks, merged bottom-up from its children's samples.
struct TopNode {
  Key key;
  struct Child {
    bool chunk;
    std::uint32_t index;  // in the chunks or in the top nodes
  };
  std::vector<Child> children;
  TreeNode out;                 // its final record
  std::vector<std::uint32_t> kept_children;  // children that survived, as Child indices
};

/// The octree cut into chunks: the top nodes above them and which chunk each cell of the
/// counting grid belongs to.
struct ChunkTree {
  std::vector<Chunk> chunks;
  std::vector<TopNode> tops;
  TopNode::Child root{true, 0};
  std::vector<std::int32_t> cell_chunk;  // per counting-grid cell; -1: none
};

/// Portions done across the three passes (counting, distributing, building), reported as one
/// count that reaches the total.
class Progress {
 public:
  Progress(const ProgressSink& sink, std::uint64_t total) : sink_(sink), total_(total) {}
  void add(int pass, std::uint64_t points, const char* name);

 private:
  const ProgressSink& sink_;
  std::uint64_t total_;
  std::mutex m_;
  std::uint64_t done_[3] = {0, 0, 0};
  std::uint64_t last_ = 0;
};

}  // namespace ovpc::tiling
