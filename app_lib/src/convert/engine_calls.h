#pragma once
/// The fixed argument lists of every engine call the system makes. Paths are passed as their
/// bytes (arguments are bytes on Linux), so a name that is not valid UTF-8 reaches the engine
/// unchanged. Each GDAL tool runs with `gdal_envs`, the point-cloud
/// engine with `py3d_envs`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ov::convert {

using Args = std::vector<std::string>;

/// "gdalinfo": the JSON report of a raster (inspection, through `run_capture`).
Args gdalinfo_args(const std::filesystem::path& input);

/// DEFLATE with the integer predictor: the COG compression of a call that names none.
inline const Args default_cog_compression{"-co", "COMPRESS=DEFLATE", "-co", "PREDICTOR=2"};

/// "gdal_translate": a COG in the input's own coordinate system, compressed with the given
/// creation options (`cog_compression_options`).
/// `srs`, when not empty, is the coordinate system assigned to the input (it replaces the
/// file's own; "-a_srs" for gdal_translate, "-s_srs" for gdalwarp, "--crs" for the point-cloud
/// engine).
Args translate_cog_args(const std::filesystem::path& input, const std::filesystem::path& output,
                        const Args& compression = default_cog_compression, const std::string& srs = {});

/// "gdalwarp": a COG reprojected to Web Mercator, warped and compressed on every core.
Args warp_cog_args(const std::filesystem::path& input, const std::filesystem::path& output,
                   const Args& compression = default_cog_compression, const std::string& srs = {});

/// How the first step towards PMTiles warps the raster.
struct TileWarp {
  bool add_alpha = false;  ///< an alpha band made from the input's nodata value or mask
  double resolution = 0;   ///< metres per pixel of the top zoom level; 0: the input's own
};

/// "gdalwarp": a warped VRT of the raster in Web Mercator (first step towards PMTiles): the
/// warp as gdalwarp sets it up, run later by the tiler on every core as it reads its tiles.
/// With a resolution, pixels are aligned on that zoom level's tile grid.
Args warp_vrt_args(const std::filesystem::path& input, const std::filesystem::path& vrt, const TileWarp& warp = {},
                   const std::string& srs = {});

/// The PMTiles tool's raster tiler: the whole WebP tile pyramid of the warped raster, written
/// straight into the PMTiles output, with the metadata name and description given and the
/// zoom range when one is chosen.
Args pmtiles_tile_args(const std::filesystem::path& warped, const std::filesystem::path& output,
                       const std::string& name, const std::string& description,
                       std::optional<std::uint32_t> min_zoom = std::nullopt,
                       std::optional<std::uint32_t> max_zoom = std::nullopt);

/// What the PMTiles tool's repack is told besides its input and output.
struct PackOptions {
  std::optional<std::uint32_t> min_zoom, max_zoom;  ///< levels outside are left out
  std::optional<std::string> name, description;     ///< metadata members to set
};

/// The PMTiles tool's repack: "convert", its options, the MBTiles input and the PMTiles output.
Args pmtiles_args(const std::filesystem::path& mbtiles, const std::filesystem::path& output,
                  const PackOptions& options = {});

/// "gdal_translate": a WebP tile pyramid in a temporary MBTiles file, from a .tpkx package.
Args translate_mbtiles_args(const std::filesystem::path& source, const std::filesystem::path& temp_mbtiles);

/// "gdaladdo": adds the overview levels to the temporary MBTiles file in place, as WebP like the
/// base level.
Args addo_mbtiles_args(const std::filesystem::path& temp_mbtiles);

/// The point-cloud engine's script: the engine folder's parent / "py" / "ov_pointcloud.py".
std::filesystem::path pointcloud_script(const std::filesystem::path& engine_dir);

/// The interpreter's arguments for one engine operation: "-I", "-u", the script, then the
/// operation's arguments in order.
Args pointcloud_args(const std::filesystem::path& engine_dir, const Args& operation);

/// Operation "inspect": one JSON object about the input on standard output.
Args pointcloud_inspect_args(const std::filesystem::path& engine_dir, const std::filesystem::path& input,
                             const std::string& srs = {});

/// Operation "convert": a 3D Tiles tileset of the input written into the scratch folder (or,
/// given `archive`, into that .3tz file, the folder holding only the engine's scratch), with
/// progress lines on standard output.
Args pointcloud_convert_args(const std::filesystem::path& engine_dir, const std::filesystem::path& input,
                             const std::filesystem::path& scratch_dir, const std::string& srs = {},
                             const std::filesystem::path& archive = {});

}  // namespace ov::convert
