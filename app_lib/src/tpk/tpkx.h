#pragma once
/// Esri tile packages of the second kind (.tpkx): a ZIP archive holding root.json and
/// compact-cache V2 bundles under tile/L{nn}/R{rrrr}C{cccc}.bundle. Read by our own code for
/// inspection and turned into an MBTiles file with the tiles unchanged.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tpk/mbtiles.h"
#include "tpk/package.h"
#include "tpk/root_json.h"

namespace ov::tpk {

/// The stage text of the progress reports while bundles are read.
inline constexpr std::string_view kTpkxReadingStage = "Reading Esri tile package (.tpkx)";
/// What a caller says when the package holds no root.json.
inline constexpr std::string_view kNoRootMessage = "no root.json found inside this .tpkx.";

/// The largest root.json read: a real one describes a few dozen levels in a few kilobytes.
inline constexpr std::uint64_t kMaxRootJsonBytes = std::uint64_t{1} << 20;

/// Why a package was refused. `scheme` is set when root.json is readable but describes a
/// tiling our reader does not map onto web tiles (another reader may still open it); it is
/// clear when the package itself is missing, damaged, empty or unreadable.
struct TpkxRefusal {
  bool scheme = false;
  std::string message;
  bool cancelled = false;  ///< the job was cancelled (`message` is then "cancelled")
};

/// What inspection reports about a package our reader accepts.
struct TpkxSummary {
  LevelRange levels;
  std::size_t level_count = 0;  ///< described levels within the range
  std::string tile_format;      ///< as root.json names it
  std::size_t bundles = 0;
  std::optional<std::array<double, 4>> extent;  ///< west, south, east, north in degrees (fullExtent)
};

/// Opens the package file and reads its ZIP directory.
std::expected<Archive, std::string> open_tpkx(const std::filesystem::path& path);

/// The name of the root.json entry: at the top of the archive, else the shallowest one.
std::optional<std::string> find_root_json(const Archive& archive);

/// Whether an entry is a bundle of the package whose bundles lie under `prefix` ("" for
/// anywhere; otherwise lower case, ending with "/"): its lower-cased name ends with ".bundle".
bool is_tpkx_bundle(std::string_view name, std::string_view prefix);

/// Checks a package without reading its tiles: root.json, its scheme, at least one bundle,
/// the header of every bundle stored uncompressed and the index of the first of them (up to
/// 32 MiB of indexes).
std::expected<TpkxSummary, TpkxRefusal> check_tpkx(const std::filesystem::path& path);

/// Converts the package into an MBTiles file at `mbtiles_path`; answers the number of tile
/// rows written. Progress runs from 0 to 0.7 of the job. After a failure the file (if it was
/// created) is unusable and left for the caller to remove.
std::expected<std::uint64_t, TpkxRefusal> tpkx_to_mbtiles(const std::filesystem::path& tpkx_path,
                                                          const std::filesystem::path& mbtiles_path,
                                                          const ProgressFn& progress, const CancelledFn& cancelled);

}  // namespace ov::tpk
