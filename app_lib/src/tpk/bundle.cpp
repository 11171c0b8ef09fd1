#include "tpk/bundle.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace ov::tpk {

namespace {

// The index file (.bundlx): a 16-byte header, then one 5-byte little-endian offset into the
// data file per tile, 128 x 128 of them, running down each column; a trailer follows.
constexpr std::size_t kIndexHeader = 16;
constexpr std::size_t kIndexRecord = 5;
constexpr std::size_t kIndexEntries = kBundleSide * kBundleSide;
// The data file (.bundle): at each indexed offset, a 4-byte little-endian length and the image.
constexpr std::size_t kLengthPrefix = 4;

std::optional<std::uint32_t> parse_hex_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    v = v * 16 + d;
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

/// The level of a folder component "L<digits>" / "l<digits>", when it fits 32 bits.
std::optional<std::uint32_t> parse_level_folder(std::string_view s) {
  if (s.size() < 2 || (s.front() != 'L' && s.front() != 'l')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

bool is_bundle_entry(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  constexpr std::string_view ext = ".bundle";
  return lower.find("_alllayers/") != std::string::npos && lower.size() >= ext.size() &&
         std::string_view(lower).substr(lower.size() - ext.size()) == ext;
}

std::optional<BundleOrigin> parse_bundle_name(std::string_view name) {
  constexpr std::string_view ext = ".bundle";
  const auto slash = name.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (file.size() <= ext.size() || file.substr(file.size() - ext.size()) != ext) return std::nullopt;
  if (file.front() != 'R' && file.front() != 'r') return std::nullopt;
  const std::size_t m = file.size() - ext.size() - 1;
  if (m < 3 || m % 2 == 0) return std::nullopt;
  const std::size_t h = (m - 1) / 2;
  if (file[1 + h] != 'C' && file[1 + h] != 'c') return std::nullopt;
  const auto row = parse_hex_u32(file.substr(1, h));
  const auto col = parse_hex_u32(file.substr(2 + h, h));
  if (!row || !col) return std::nullopt;

  // The level comes from the nearest "L<n>" folder above the file.
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view folders = name.substr(0, slash);
  for (;;) {
    const auto cut = folders.rfind('/');
    const std::string_view component = cut == std::string_view::npos ? folders : folders.substr(cut + 1);
    if (auto level = parse_level_folder(component)) return BundleOrigin{*level, *row, *col};
    if (cut == std::string_view::npos) return std::nullopt;
    folders = folders.substr(0, cut);
  }
}

std::string index_entry_name(std::string_view bundle_name) {
  const std::size_t keep = bundle_name.size() >= 7 ? bundle_name.size() - 7 : 0;
  return std::string(bundle_name.substr(0, keep)) + ".bundlx";
}

std::expected<std::vector<std::uint8_t>, std::string> read_entry(const Archive& archive, std::string_view name) {
  std::vector<std::uint8_t> out;
  if (auto r = read_entry_into(archive, name, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<void, std::string> read_entry_into(const Archive& archive, std::string_view name,
                                                 std::vector<std::uint8_t>& out) {
  // Entry names are bytes as stored; in messages they are text, invalid UTF-8 replaced.
  const auto index = archive.find(name);
  // What the reader cannot open at all (absent, encrypted, an unknown compression) counts as missing.
  if (!index) return std::unexpected(fmt::format("missing entry in .tpk: {}", platform::lossy_utf8(name)));
  const platform::ZipEntry& entry = archive.entries()[*index];
  if ((entry.flags & 0x0001) != 0 || (entry.method != 0 && entry.method != 8))
    return std::unexpected(fmt::format("missing entry in .tpk: {}", platform::lossy_utf8(name)));
  if (auto r = archive.read_into(*index, out); !r)
    return std::unexpected(fmt::format("reading {}: {}", platform::lossy_utf8(name), r.error()));
  return {};
}

std::vector<Tile> bundle_tiles(const BundleOrigin& origin, std::span<const std::uint8_t> index,
                               std::span<const std::uint8_t> data) {
  std::vector<Tile> tiles;
  // Levels of 32 and more do not occur in valid caches; their grid does not fit our rows.
  if (origin.level >= 32) return tiles;
  const std::uint64_t n = std::uint64_t{1} << origin.level;
  const std::uint8_t* I = index.data();
  const std::uint8_t* B = data.data();
  const std::uint64_t data_size = data.size();
  for (std::size_t j = 0; j < kIndexEntries; ++j) {
    const std::size_t at = kIndexHeader + kIndexRecord * j;
    if (at + kIndexRecord > index.size()) break;  // the rest of the index is missing
    const std::uint64_t o = static_cast<std::uint64_t>(I[at]) | (static_cast<std::uint64_t>(I[at + 1]) << 8) |
                            (static_cast<std::uint64_t>(I[at + 2]) << 16) | (static_cast<std::uint64_t>(I[at + 3]) << 24) |
                            (static_cast<std::uint64_t>(I[at + 4]) << 32);
    if (o == 0 || o + kLengthPrefix > data_size) continue;
    const std::uint64_t len = static_cast<std::uint64_t>(B[o]) | (static_cast<std::uint64_t>(B[o + 1]) << 8) |
                              (static_cast<std::uint64_t>(B[o + 2]) << 16) | (static_cast<std::uint64_t>(B[o + 3]) << 24);
    if (len == 0 || o + kLengthPrefix + len > data_size) continue;
    const std::uint64_t col = static_cast<std::uint64_t>(origin.col) + j / kBundleSide;
    const std::uint64_t row = static_cast<std::uint64_t>(origin.row) + j % kBundleSide;
    if (row >= n || col >= n) continue;  // outside the level's grid
    tiles.push_back(Tile{origin.level, static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(row),
                         data.subspan(static_cast<std::size_t>(o + kLengthPrefix), static_cast<std::size_t>(len))});
  }
  return tiles;
}

}  // namespace ov::tpk
