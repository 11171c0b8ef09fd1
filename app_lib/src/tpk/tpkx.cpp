#include "tpk/tpkx.h"

#include <vector>

#include <fmt/format.h>

#include "platform/text.h"
#include "tpk/bundle.h"
#include "tpk/bundle_v2.h"
#include "tpk/mbtiles_writer.h"

namespace ov::tpk {

namespace {

/// Tiles stored between two looks at the cancellation query inside one bundle.
constexpr std::size_t kTilesPerCancelCheck = 1024;

std::string display(std::string_view name) { return platform::lossy_utf8(name); }

TpkxRefusal refused(std::string message) { return TpkxRefusal{false, std::move(message)}; }

TpkxRefusal cancellation() {
  return TpkxRefusal{false, std::string(platform::kCancelledText), true};
}

/// An entry's whole content into `out`, with the package's own messages.
std::expected<void, std::string> read_into(const Archive& archive, std::string_view name, std::vector<std::uint8_t>& out) {
  const auto index = archive.find(name);
  if (!index) return std::unexpected(fmt::format("missing entry in .tpkx: {}", display(name)));
  const platform::ZipEntry& entry = archive.entries()[*index];
  if ((entry.flags & 0x0001) != 0 || (entry.method != 0 && entry.method != 8))
    return std::unexpected(fmt::format("this .tpkx stores {} in a way this tool can't read (encrypted or an unknown "
                                       "compression).",
                                       display(name)));
  if (auto r = archive.read_into(*index, out); !r)
    return std::unexpected(fmt::format("reading {}: {}", display(name), r.error()));
  return {};
}

std::string damaged_bundle(std::string_view name, const std::string& detail) {
  return fmt::format("this .tpkx is damaged: the tile bundle {} has a broken tile index ({}).", display(name), detail);
}

/// The package's scheme and its bundle entries, in directory order.
struct Opened {
  Archive archive;
  RootScheme scheme;
  LevelRange levels;
  std::vector<std::string> bundles;
};

std::expected<Opened, TpkxRefusal> open_package(const std::filesystem::path& path) {
  auto archive = open_tpkx(path);
  if (!archive) return std::unexpected(refused(archive.error()));
  const auto root_name = find_root_json(*archive);
  if (!root_name) return std::unexpected(refused(std::string(kNoRootMessage)));
  // The reader never makes an entry larger than it declares, so the declared size bounds the read.
  if (const auto index = archive->find(*root_name);
      index && archive->entries()[*index].uncompressed_size > kMaxRootJsonBytes)
    return std::unexpected(refused(fmt::format("this .tpkx's root.json is {} bytes, over the limit of 1 MiB (a real one "
                                               "has a few kilobytes).",
                                               archive->entries()[*index].uncompressed_size)));
  std::vector<std::uint8_t> bytes;
  if (auto r = read_into(*archive, *root_name, bytes); !r) return std::unexpected(refused(r.error()));
  auto scheme = parse_root_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!scheme) return std::unexpected(refused(scheme.error()));
  auto levels = validate_root(*scheme);
  if (!levels) return std::unexpected(TpkxRefusal{true, levels.error()});

  // Bundles lie under tileBundlesPath, relative to the folder of root.json.
  std::string prefix = platform::ascii_lower(root_name->substr(0, root_name->rfind('/') + 1));
  if (!scheme->bundles_path.empty()) prefix += platform::ascii_lower(scheme->bundles_path) + "/";
  std::vector<std::string> bundles;
  for (const auto& e : archive->entries())
    if (!e.is_dir && is_tpkx_bundle(e.name, prefix)) bundles.push_back(e.name);
  if (bundles.empty()) return std::unexpected(refused("this .tpkx contains no tile bundles."));
  return Opened{std::move(*archive), std::move(*scheme), *levels, std::move(bundles)};
}

}  // namespace

std::expected<Archive, std::string> open_tpkx(const std::filesystem::path& path) {
  return open_archive(path, ".tpkx");
}

std::optional<std::string> find_root_json(const Archive& archive) {
  const std::string* best = nullptr;
  std::size_t best_depth = 0;
  for (const auto& entry : archive.entries()) {
    if (entry.is_dir) continue;
    const std::string lower = platform::ascii_lower(entry.name);
    if (lower != "root.json" && !lower.ends_with("/root.json")) continue;
    const auto depth = static_cast<std::size_t>(std::count(lower.begin(), lower.end(), '/'));
    if (!best || depth < best_depth) {
      best = &entry.name;
      best_depth = depth;
    }
  }
  return best ? std::optional(*best) : std::nullopt;
}

bool is_tpkx_bundle(std::string_view name, std::string_view prefix) {
  const std::string lower = platform::ascii_lower(name);
  return lower.starts_with(prefix) && lower.size() > prefix.size() + 7 && lower.ends_with(".bundle");
}

std::expected<TpkxSummary, TpkxRefusal> check_tpkx(const std::filesystem::path& path) {
  auto opened = open_package(path);
  if (!opened) return std::unexpected(opened.error());
  // A bundle stored uncompressed has its header read in place (64 bytes), and its index too
  // (128 KiB more) while the reads stay within a budget, so that inspection of a package with
  // thousands of bundles stays quick; deflated bundles, and the rest, are checked whole when
  // converted.
  constexpr std::uint64_t kIndexBudget = 32u << 20;
  std::uint64_t budget = kIndexBudget;
  std::vector<std::uint8_t> prelude(kV2Prelude);
  for (const auto& name : opened->bundles) {
    const auto index = opened->archive.find(name);
    if (!index) continue;
    const platform::ZipEntry& e = opened->archive.entries()[*index];
    if (e.method != 0 || (e.flags & 0x0001) != 0) continue;
    auto at = opened->archive.data_offset(*index);
    if (!at || *at + e.uncompressed_size > opened->archive.file_size())
      return std::unexpected(refused(fmt::format("reading {}: the entry runs past the end of the file", display(name))));
    const bool whole_index = budget >= kV2Prelude && e.uncompressed_size >= kV2Prelude;
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(e.uncompressed_size, whole_index ? kV2Prelude : kV2HeaderSize));
    if (auto r = opened->archive.read_at(*at, prelude.data(), n); !r)
      return std::unexpected(refused(fmt::format("reading {}: {}", display(name), r.error())));
    const std::span<const std::uint8_t> head(prelude.data(), n);
    if (whole_index) {
      budget -= kV2Prelude;
      if (auto r = parse_v2_index(head, e.uncompressed_size); !r)
        return std::unexpected(refused(damaged_bundle(name, r.error())));
    } else if (auto r = check_v2_header(head, e.uncompressed_size); !r) {
      return std::unexpected(refused(damaged_bundle(name, r.error())));
    }
  }
  TpkxSummary summary{opened->levels, level_count(opened->scheme, opened->levels), opened->scheme.tile_format,
                      opened->bundles.size(), std::nullopt};
  if (opened->scheme.full_extent) summary.extent = mercator_to_lonlat(*opened->scheme.full_extent);
  return summary;
}

std::expected<std::uint64_t, TpkxRefusal> tpkx_to_mbtiles(const std::filesystem::path& tpkx_path,
                                                          const std::filesystem::path& mbtiles_path,
                                                          const ProgressFn& progress, const CancelledFn& cancelled) {
  auto opened = open_package(tpkx_path);
  if (!opened) return std::unexpected(opened.error());
  auto writer = MbtilesWriter::create(mbtiles_path);
  if (!writer) return std::unexpected(refused(writer.error()));

  // Bundle by bundle, each read whole into one buffer that is reused for the next.
  const LevelRange levels = opened->levels;
  std::vector<std::uint8_t> data;
  TileExtent extent;
  const std::size_t total = opened->bundles.size();
  for (std::size_t k = 1; k <= total; ++k) {
    if (cancelled && cancelled()) return std::unexpected(cancellation());
    const std::string& name = opened->bundles[k - 1];
    const auto origin = parse_bundle_name(name);
    if (origin) {
      if (auto r = read_into(opened->archive, name, data); !r) return std::unexpected(refused(r.error()));
      auto tiles = v2_bundle_tiles(*origin, data);
      if (!tiles) return std::unexpected(refused(damaged_bundle(name, tiles.error())));
      std::size_t done = 0;
      for (const Tile& tile : *tiles) {
        if (++done % kTilesPerCancelCheck == 0 && cancelled && cancelled())
          return std::unexpected(cancellation());
        if (auto r = writer->add(tile.level, tile.col, tile.row, tile.data); !r)
          return std::unexpected(refused(r.error()));
        if (tile.level == levels.max) extent.include(tile.col, tile.row);
      }
      // The statement must not keep pointers into the buffer that is about to be reused.
      writer->release_tiles();
    }
    if (progress) progress(kTpkxReadingStage, static_cast<double>(k) / static_cast<double>(total) * 0.7);
  }
  if (writer->count() == 0)
    return std::unexpected(refused("no tiles could be read from this .tpkx (it may be empty or corrupt)."));
  if (auto r = writer->finish(package_name(tpkx_path), levels, bounds_wgs84(extent, levels.max)); !r)
    return std::unexpected(refused(r.error()));
  return writer->count();
}

}  // namespace ov::tpk
