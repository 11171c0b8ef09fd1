#pragma once
/// Recognising what a tile is from its own bytes, and choosing the archive's tile type and
/// tile compression from the kinds seen across all tiles.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "format.h"

namespace ov::pmtiles {

/// What one tile's bytes are.
enum class TileKind : uint8_t {
  png,
  jpeg,
  webp,
  avif,
  mvt,         // an uncompressed vector tile (protocol buffer with layers)
  mvt_gzip,    // a gzip member holding a vector tile
  gzip_other,  // a gzip member holding something else
  other,       // none of the above
};
inline constexpr std::size_t tile_kind_count = 8;

/// Recognises tiles by their signatures. Holds an inflater reused across tiles to look
/// into the first bytes of gzip members.
class TileClassifier {
 public:
  TileClassifier();
  ~TileClassifier();
  TileClassifier(const TileClassifier&) = delete;
  TileClassifier& operator=(const TileClassifier&) = delete;

  /// The kind of one tile.
  TileKind classify(std::string_view tile);

 private:
  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
};

/// Whether bytes parse as the top level of a vector tile: only well-formed fields, at least
/// one layer (field 3, length-delimited). `truncated` allows the last field to run past the end.
bool looks_like_mvt(std::string_view bytes, bool truncated = false);

/// The archive-wide description of the tiles.
struct TileFormat {
  TileType type = TileType::unknown;
  Compression compression = Compression::none;
  std::string name;  // the metadata "format" value: png, jpg, webp, avif, pbf, or empty
};

/// How many tiles of each kind were seen.
struct KindTally {
  std::array<uint64_t, tile_kind_count> counts{};
  void add(TileKind k) { ++counts[static_cast<std::size_t>(k)]; }
  uint64_t operator[](TileKind k) const { return counts[static_cast<std::size_t>(k)]; }
};

/// Chooses the tile type and compression. The tiles' own kinds decide; the MBTiles "format"
/// row only settles tiles no signature recognises. Mixed kinds give type unknown, so that no
/// tile is mislabelled. Fails when no tile is recognisable at all.
std::expected<TileFormat, std::string> decide_format(const KindTally& tally, std::string_view format_hint);

}  // namespace ov::pmtiles
