#include "convert/engine_calls.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace ov::convert {

namespace fs = std::filesystem;

namespace {
/// A path as an argument: its bytes as they are (a name that is not valid UTF-8 must still name
/// the same file), with "./" before a relative path that starts with "-" so that no tool can
/// take a file name for an option.
std::string path_arg(const fs::path& p) {
  std::string t = p.native();
  if (!t.empty() && t.front() == '-') t.insert(0, "./");
  return t;
}

/// The source system option of a first step, when a system is assigned.
Args with_srs(std::string_view option, const std::string& srs, Args rest) {
  if (srs.empty()) return rest;
  Args a{std::string(option), srs};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

}  // namespace

Args gdalinfo_args(const fs::path& input) { return {"-json", path_arg(input)}; }

Args translate_cog_args(const fs::path& input, const fs::path& output, const Args& compression,
                        const std::string& srs) {
  Args a = with_srs("-a_srs", srs, {"-of", "COG"});
  a.insert(a.end(), compression.begin(), compression.end());
  a.insert(a.end(), {"-co", "OVERVIEW_RESAMPLING=AVERAGE", "-co", "NUM_THREADS=ALL_CPUS", path_arg(input), path_arg(output)});
  return a;
}

Args warp_cog_args(const fs::path& input, const fs::path& output, const Args& compression, const std::string& srs) {
  Args a = with_srs("-s_srs", srs, {"-t_srs", "EPSG:3857", "-r", "bilinear", "-multi", "-wo", "NUM_THREADS=ALL_CPUS", "-of", "COG"});
  a.insert(a.end(), compression.begin(), compression.end());
  a.insert(a.end(), {"-co", "OVERVIEW_RESAMPLING=AVERAGE", "-co", "NUM_THREADS=ALL_CPUS", "-overwrite", path_arg(input),
                     path_arg(output)});
  return a;
}

Args warp_vrt_args(const fs::path& input, const fs::path& vrt, const TileWarp& warp, const std::string& srs) {
  // A warped VRT: the warp itself runs inside our tiler, on every core, tile by tile. The
  // source is named by an absolute path, so that the VRT reads it from any folder.
  std::error_code ec;
  const fs::path source = input.is_absolute() ? input : fs::absolute(input, ec);
  Args a = with_srs("-s_srs", srs, {"-t_srs", "EPSG:3857", "-r", "bilinear", "-of", "VRT"});
  if (warp.add_alpha) a.push_back("-dstalpha");
  if (warp.resolution > 0) {
    const auto r = fmt::format("{:.17g}", warp.resolution);
    a.insert(a.end(), {"-tr", r, r, "-tap"});
  }
  a.insert(a.end(), {"-overwrite", path_arg(ec ? input : source), path_arg(vrt)});
  return a;
}

Args pmtiles_tile_args(const fs::path& warped, const fs::path& output, const std::string& name,
                       const std::string& description, std::optional<std::uint32_t> min_zoom,
                       std::optional<std::uint32_t> max_zoom) {
  Args a{"tile", path_arg(warped), path_arg(output), "--name", name, "--description", description};
  if (min_zoom) a.insert(a.end(), {"--minzoom", std::to_string(*min_zoom)});
  if (max_zoom) a.insert(a.end(), {"--maxzoom", std::to_string(*max_zoom)});
  return a;
}

Args pmtiles_args(const fs::path& mbtiles, const fs::path& output, const PackOptions& o) {
  Args a{"convert"};
  if (o.min_zoom) a.insert(a.end(), {"--minzoom", std::to_string(*o.min_zoom)});
  if (o.max_zoom) a.insert(a.end(), {"--maxzoom", std::to_string(*o.max_zoom)});
  if (o.name) a.insert(a.end(), {"--name", *o.name});
  if (o.description) a.insert(a.end(), {"--description", *o.description});
  a.insert(a.end(), {path_arg(mbtiles), path_arg(output)});
  return a;
}

Args translate_mbtiles_args(const fs::path& source, const fs::path& temp_mbtiles) {
  return {"-of", "MBTiles", "-co", "TILE_FORMAT=WEBP", path_arg(source), path_arg(temp_mbtiles)};
}

Args addo_mbtiles_args(const fs::path& temp_mbtiles) {
  // Without the open option the MBTiles driver writes the overview levels as PNG under WebP
  // base tiles, which leaves one archive with two tile formats.
  return {"-oo", "TILE_FORMAT=WEBP", path_arg(temp_mbtiles)};
}

fs::path pointcloud_script(const fs::path& engine_dir) {
  return engine_dir.parent_path() / "py" / "ov_pointcloud.py";
}

Args pointcloud_args(const fs::path& engine_dir, const Args& operation) {
  Args a{"-I", "-u", pointcloud_script(engine_dir).native()};
  a.insert(a.end(), operation.begin(), operation.end());
  return a;
}

Args pointcloud_inspect_args(const fs::path& engine_dir, const fs::path& input, const std::string& srs) {
  Args op{"inspect", path_arg(input)};
  if (!srs.empty()) op.insert(op.end(), {"--crs", srs});
  return pointcloud_args(engine_dir, op);
}

Args pointcloud_convert_args(const fs::path& engine_dir, const fs::path& input, const fs::path& scratch_dir,
                             const std::string& srs, const fs::path& archive) {
  Args op{"convert", path_arg(input), path_arg(scratch_dir)};
  if (!srs.empty()) op.insert(op.end(), {"--crs", srs});
  if (!archive.empty()) op.insert(op.end(), {"--archive", path_arg(archive)});
  return pointcloud_args(engine_dir, op);
}

}  // namespace ov::convert
