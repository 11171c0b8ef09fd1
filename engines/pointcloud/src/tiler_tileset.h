#pragma once
/// The tiler's last phase: tileset.json, with one external tileset per chunk when the tree is
/// large.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tile_archive.h"
#include "tiler_plan.h"

namespace ovpc::tiling {

/// Writes `out`/tileset.json for the built tree whose root record is `root` (external tilesets
/// go beside the tiles in `tiles_dir`, when the tree has more than `external_nodes` nodes);
/// answers how many tileset files were written, the root one included. Given `to_archive`,
/// no file is written: the tilesets are added to it instead (tileset.json first, then the
/// external ones as "tiles/...").
std::expected<std::size_t, std::string> write_tileset(const TilingPlan& plan, const ChunkTree& tree,
                                                      const TreeNode& root, const std::filesystem::path& out,
                                                      const std::filesystem::path& tiles_dir,
                                                      std::size_t external_nodes,
                                                      std::vector<ArchiveEntry>* to_archive = nullptr);

}  // namespace ovpc::tiling
