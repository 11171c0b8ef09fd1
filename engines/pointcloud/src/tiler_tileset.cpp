#include "tiler_tileset.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace ovpc::tiling {

namespace fs = std::filesystem;

namespace {

constexpr double kTilesetErrorFactor = 2.0;  // the tileset's own error: this many root cube sides

std::string fmt_box(const Box& b) {
  Vec3 c, h;
  for (int i = 0; i < 3; ++i) {
    c[i] = (b.min[i] + b.max[i]) / 2;
    h[i] = std::max((b.max[i] - b.min[i]) / 2, 0.01);
  }
  return fmt::format("[{:.4f},{:.4f},{:.4f},{:.4f},0,0,0,{:.4f},0,0,0,{:.4f}]", c[0], c[1], c[2], h[0], h[1], h[2]);
}

std::expected<void, std::string> write_text(const fs::path& p, const std::string& text) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) return std::unexpected(fmt::format("cannot write {}: {}", p.filename().string(), std::strerror(errno)));
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return std::unexpected(fmt::format("cannot write {}: {}", p.filename().string(), std::strerror(errno)));
  return {};
}

/// The JSON of the tree, top nodes and chunks, written depth first.
class TilesetJson {
 public:
  TilesetJson(const TilingPlan& plan, const ChunkTree& tree, const fs::path& tiles_dir, bool external,
              std::vector<ArchiveEntry>* to_archive)
      : plan_(plan), tree_(tree), tiles_dir_(tiles_dir), external_(external), to_archive_(to_archive) {}

  /// The root tile's JSON.
  std::string root() {
    std::string s;
    if (tree_.root.chunk)
      child(s, tree_.root);
    else
      top(s, tree_.root.index);
    return s;
  }
  std::size_t tilesets() const { return tilesets_; }
  /// The first failure to write an external tileset, if any.
  const std::string& error() const { return error_; }

  // Geometric errors follow the point spacing. A node keeps one point per cell of its sampling
  // grid, so what it leaves out for its children is detail down to its own cube's scale: the
  // root's error is the cloud's extent and each level halves it. A leaf leaves nothing out; its
  // error is its points' own mean spacing (over the two widest sides of their box), so viewers
  // that size points by the error draw the data at its resolution.
  double error_of(const TreeNode& n, bool leaf) const {
    const double side = plan_.cube.side_at(n.key.level);
    if (!leaf) return side;
    if (n.count == 0 || n.box.empty()) return 0.0;
    std::array<double, 3> d{};
    for (int i = 0; i < 3; ++i) d[i] = n.box.max[i] - n.box.min[i];
    std::sort(d.begin(), d.end());
    return std::min(side, std::sqrt(d[1] * d[2] / n.count));
  }

 private:
  /// A node of a chunk's subtree and everything below it.
  void chunk_node(std::string& s, const std::vector<TreeNode>& nodes, std::uint32_t i, const std::string& prefix) const {
    const TreeNode& n = nodes[i];
    std::vector<std::uint32_t> kids;
    for (auto c : n.children)
      if (!nodes[c].box.empty()) kids.push_back(c);
    s += fmt::format("{{\"boundingVolume\":{{\"box\":{}}},\"geometricError\":{:.4f}", fmt_box(n.box), error_of(n, kids.empty()));
    if (n.count > 0) s += fmt::format(",\"content\":{{\"uri\":\"{}{}\"}}", prefix, n.key.name());
    if (!kids.empty()) {
      s += ",\"children\":[";
      for (std::size_t k = 0; k < kids.size(); ++k) {
        if (k) s += ',';
        chunk_node(s, nodes, kids[k], prefix);
      }
      s += "]";
    }
    s += "}";
  }

  /// A child of a top node: a top node, a chunk's subtree in place, or (for a large tree) a
  /// stub that points to the chunk's own external tileset.
  void child(std::string& s, const TopNode::Child& c) {
    if (!c.chunk) {
      top(s, c.index);
      return;
    }
    const Chunk& ch = tree_.chunks[c.index];
    bool leaf = true;
    for (auto k : ch.nodes.front().children)
      if (!ch.nodes[k].box.empty()) leaf = false;
    if (!external_ || leaf) {
      chunk_node(s, ch.nodes, 0, "tiles/");
      return;
    }
    std::string sub = fmt::format("{{\"asset\":{{\"version\":\"1.0\"}},\"geometricError\":{:.4f},\"root\":",
                                  error_of(ch.nodes.front(), false));
    std::string body;
    chunk_node(body, ch.nodes, 0, "");
    body.insert(body.size() - 1, ",\"refine\":\"ADD\"");
    sub += body + "}";
    auto name = fmt::format("c{}.json", c.index);
    if (to_archive_)
      to_archive_->push_back({"tiles/" + name, std::vector<std::uint8_t>(sub.begin(), sub.end())});
    else if (auto w = write_text(tiles_dir_ / name, sub); !w && error_.empty())
      error_ = w.error();
    ++tilesets_;
    s += fmt::format("{{\"boundingVolume\":{{\"box\":{}}},\"geometricError\":{:.4f},\"content\":{{\"uri\":\"tiles/{}\"}}}}",
                     fmt_box(ch.nodes.front().box), error_of(ch.nodes.front(), false), name);
  }

  void top(std::string& s, std::uint32_t t) {
    const TopNode& top = tree_.tops[t];
    bool leaf = top.kept_children.empty();
    s += fmt::format("{{\"boundingVolume\":{{\"box\":{}}},\"geometricError\":{:.4f}", fmt_box(top.out.box),
                     error_of(top.out, leaf));
    if (top.out.count > 0) s += fmt::format(",\"content\":{{\"uri\":\"tiles/{}\"}}", top.key.name());
    if (!leaf) {
      s += ",\"children\":[";
      bool first = true;
      for (auto ci : top.kept_children) {
        if (!first) s += ',';
        first = false;
        child(s, top.children[ci]);
      }
      s += "]";
    }
    s += "}";
  }

  const TilingPlan& plan_;
  const ChunkTree& tree_;
  const fs::path& tiles_dir_;
  bool external_;
  std::vector<ArchiveEntry>* to_archive_;
  std::size_t tilesets_ = 1;
  std::string error_;
};

}  // namespace

std::expected<std::size_t, std::string> write_tileset(const TilingPlan& plan, const ChunkTree& tree,
                                                      const TreeNode& root, const fs::path& out,
                                                      const fs::path& tiles_dir, std::size_t external_nodes,
                                                      std::vector<ArchiveEntry>* to_archive) {
  std::size_t node_total = tree.tops.size();
  for (auto& c : tree.chunks) node_total += c.nodes.size();
  const bool external = node_total > external_nodes && tree.chunks.size() > 1;
  std::vector<ArchiveEntry> externals;
  TilesetJson json(plan, tree, tiles_dir, external, to_archive ? &externals : nullptr);
  std::string root_json = json.root();
  if (!json.error().empty()) return std::unexpected(json.error());
  const Frame& frame = plan.frame;
  // The root tile carries the local frame: east, north, up and origin as matrix columns.
  std::string transform = fmt::format(
      "[{:.17g},{:.17g},{:.17g},0,{:.17g},{:.17g},{:.17g},0,{:.17g},{:.17g},{:.17g},0,{:.17g},{:.17g},{:.17g},1]",
      frame.r[0][0], frame.r[0][1], frame.r[0][2], frame.r[1][0], frame.r[1][1], frame.r[1][2], frame.r[2][0],
      frame.r[2][1], frame.r[2][2], frame.origin[0], frame.origin[1], frame.origin[2]);
  // A root that is itself an external-tileset stub has the frame on the stub.
  root_json.insert(root_json.size() - 1, fmt::format(",\"refine\":\"ADD\",\"transform\":{}", transform));
  // Viewers stop drawing a tileset once its own error looks small on screen: it is the extent
  // times a margin, so a cloud shows from wherever it covers more than a few pixels.
  double root_error = kTilesetErrorFactor * std::max(plan.cube.side_at(0), json.error_of(root, false));
  std::string tileset = fmt::format(
      "{{\"asset\":{{\"version\":\"1.0\",\"generator\":\"Orvane point-cloud engine\"}},\"geometricError\":{:.4f},"
      "\"root\":{}}}",
      root_error, root_json);
  if (to_archive) {
    to_archive->push_back({"tileset.json", std::vector<std::uint8_t>(tileset.begin(), tileset.end())});
    for (auto& e : externals) to_archive->push_back(std::move(e));
  } else if (auto w = write_text(out / "tileset.json", tileset); !w) {
    return std::unexpected(w.error());
  }
  return json.tilesets();
}

}  // namespace ovpc::tiling
