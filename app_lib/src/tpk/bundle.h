#pragma once
/// Compact-cache (first version) bundles of a tile package: which entries are bundles, what
/// their names say, reading entries, and walking a bundle's index and data files.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tpk/package.h"

namespace ov::tpk {

/// Where a bundle's 128 x 128 block begins: its level and top-left row and column.
struct BundleOrigin {
  std::uint32_t level = 0;
  std::uint32_t row = 0;
  std::uint32_t col = 0;
};

/// One stored tile; `data` is a view into the bundle's data buffer.
struct Tile {
  std::uint32_t level = 0;
  std::uint32_t col = 0;
  std::uint32_t row = 0;  ///< counted from the top, as in the cache
  std::span<const std::uint8_t> data;
};

/// Tiles along one side of a bundle's block.
inline constexpr std::uint32_t kBundleSide = 128;

/// Whether an entry name is a bundle: lower-cased, it holds "_alllayers/" and ends with ".bundle".
bool is_bundle_entry(std::string_view name);

/// The origin that a bundle entry's name (the full path in the archive) gives, or nothing.
std::optional<BundleOrigin> parse_bundle_name(std::string_view name);

/// The name of a bundle's index entry: the bundle's name with ".bundlx" for ".bundle".
std::string index_entry_name(std::string_view bundle_name);

/// An entry's whole uncompressed content, read by its exact name.
std::expected<std::vector<std::uint8_t>, std::string> read_entry(const Archive& archive, std::string_view name);

/// Like read_entry, into `out`, reusing its memory (for reading bundle after bundle).
std::expected<void, std::string> read_entry_into(const Archive& archive, std::string_view name,
                                                 std::vector<std::uint8_t>& out);

/// The tiles of one bundle in index order; damaged records and tiles outside the level's grid
/// are passed over. The tiles view into `data`.
std::vector<Tile> bundle_tiles(const BundleOrigin& origin, std::span<const std::uint8_t> index,
                               std::span<const std::uint8_t> data);

}  // namespace ov::tpk
