#include "convert/pipeline.h"

#include <cstdlib>

#include <fmt/format.h>

#include "convert/cog_compression.h"
#include "convert/engine_calls.h"
#include "convert/raster_facts.h"
#include "convert/tiling_rules.h"
#include "convert/flow_3d.h"
#include "convert/log.h"
#include "convert/step_runner.h"
#include "platform/text.h"
#include "tpk/mbtiles.h"
#include "tpk/tpkx.h"

namespace ov::convert {

namespace {

using Result = std::expected<void, platform::Failure>;

Step step(const PipelineJob& job, std::filesystem::path program, std::vector<std::string> args, EnvList env,
          double base, double span, std::string_view stage) {
  return Step{job.window, job.state, job.req.id, std::move(program), std::move(args), std::move(env),
              base,       span,      std::string(stage)};
}

/// The PMTiles tool packs an MBTiles file into a PMTiles archive.
/// The request's zoom range for the PMTiles tool's repack, with the names of a tile set the
/// system made (an MBTiles input keeps its own).
PackOptions pack_options(const PipelineJob& job, bool name_it) {
  PackOptions o{job.req.minZoom, job.req.maxZoom, std::nullopt, std::nullopt};
  if (name_it) {
    o.name = tiles_name(job.req.inputPath);
    o.description = tiles_description(job.req.inputPath);
  }
  return o;
}

Result run_all(std::initializer_list<Step> steps) {
  for (const auto& s : steps)
    if (auto r = run_step(s); !r) return r;
  return {};
}

std::string file_name_of(const std::string& path) {
  return platform::last_component(std::filesystem::path(path)).value_or(path);
}

/// The assigned system as the engines take it (convert_file has read it), or nothing.
const std::string& srs(const PipelineJob& job) {
  static const std::string none;
  return job.req.assignCrs ? *job.req.assignCrs : none;
}

Result cog(const PipelineJob& job) {
  const auto& in = job.req.inputPath;
  const auto stage = job.req.reproject ? stage::reproject_cog : stage::writing_cog;
  auto facts = raster_facts(job.app, in, job.gdal);
  if (!facts) return std::unexpected(facts.error());
  auto compression = cog_compression_options(job.req.compression, *facts, file_name_of(in));
  if (!compression) return std::unexpected(compression.error());
  if (job.req.reproject)
    return run_step(step(job, gdal_bin(job.app, "gdalwarp"), warp_cog_args(in, job.output, *compression, srs(job)), job.gdal, 0,
                         1, stage));
  return run_step(step(job, gdal_bin(job.app, "gdal_translate"), translate_cog_args(in, job.output, *compression, srs(job)),
                       job.gdal, 0, 1, stage));
}

}  // namespace

std::optional<std::pair<std::string, double>> tiler_progress(std::string_view line) {
  // "progress STAGE FRACTION"; the tiler's step runs from 0.45 to 1 of the job: rendering to
  // 0.7, overviews to 0.8, packing to 1.
  constexpr double span = 0.55;
  if (!line.starts_with("progress ")) return std::nullopt;
  line.remove_prefix(9);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(0, space);
  const std::string number(line.substr(space + 1));
  char* end = nullptr;
  const double f = std::strtod(number.c_str(), &end);
  if (number.empty() || end != number.c_str() + number.size() || !(f >= 0 && f <= 1)) return std::nullopt;
  if (name == "render") return std::make_pair(std::string(stage::rendering), 0.25 * f / span);
  if (name == "overviews") return std::make_pair(std::string(stage::overviews), (0.25 + 0.1 * f) / span);
  if (name == "pack") return std::make_pair(std::string(stage::packing_pmtiles), (0.35 + 0.2 * f) / span);
  return std::nullopt;
}

namespace {

Result raster_to_pmtiles(const PipelineJob& job) {
  const auto& req = job.req;
  // The warp is a VRT that the tiler runs as it reads: no warped copy of the raster is written.
  const auto& vrt = job.scratch_warp;
  auto facts = raster_facts(job.app, req.inputPath, job.gdal);
  if (!facts) return std::unexpected(facts.error());
  // A chosen highest level is the resolution of the warp (a raster is upsampled only when that
  // level is above its own); nodata and masks become an alpha band, which the warp carries
  // through reprojection (a mask would otherwise be lost).
  const TileWarp warp{needs_alpha(*facts), req.maxZoom ? zoom_resolution(*req.maxZoom) : 0.0};
  if (auto r = run_step(step(job, gdal_bin(job.app, "gdalwarp"), warp_vrt_args(req.inputPath, vrt, warp, srs(job)), job.gdal, 0,
                             0.45, stage::reprojecting));
      !r)
    return r;
  // Our tiler renders the pyramid from the warped VRT straight into the archive, down to
  // the chosen lowest level (or the one where the raster fits one tile). Its metadata is named
  // for the input, never for the scratch file.
  return run_step_stages(step(job, pmtiles_bin(job.app),
                              pmtiles_tile_args(vrt, job.output, tiles_name(req.inputPath),
                                                tiles_description(req.inputPath), req.minZoom, req.maxZoom),
                              job.gdal, 0.45, 0.55, stage::rendering),
                         tiler_progress);
}

/// The GDAL road for a package whose tiling our own reader does not map onto web tiles.
Result tpkx_through_gdal(const PipelineJob& job) {
  const auto& m = job.scratch_mbtiles;
  return run_all({
      step(job, gdal_bin(job.app, "gdal_translate"), translate_mbtiles_args(job.req.inputPath, m), job.gdal, 0,
           0.6, stage::reading_tpkx),
      step(job, gdal_bin(job.app, "gdaladdo"), addo_mbtiles_args(m), job.gdal, 0.6, 0.15, stage::overviews),
      step(job, pmtiles_bin(job.app), pmtiles_args(m, job.output, pack_options(job, true)), {}, 0.75, 0.25,
           stage::packing_pmtiles),
  });
}

/// Our own reader copies the package's tiles unchanged into the scratch MBTiles, then the
/// PMTiles tool packs them; the package brings its own levels, so no overviews are built.
Result tpkx_to_pmtiles(const PipelineJob& job) {
  emit(job.window, job.req.id, stage::reading_tpkx, 0);
  const auto progress = [&](std::string_view stage, double fraction) { emit(job.window, job.req.id, stage, fraction); };
  const auto cancelled = [&] { return job.state.is_cancelled(job.req.id); };
  auto n = tpk::tpkx_to_mbtiles(job.req.inputPath, job.scratch_mbtiles, progress, cancelled);
  if (!n && n.error().scheme) {
    // A scheme we refuse may still be one the installed GDAL can read and reproject. When it
    // cannot even open the package, the user hears what the package uses, not GDAL's line.
    auto r = tpkx_through_gdal(job);
    if (!r && r.error().message().starts_with("gdal_translate failed")) return std::unexpected(n.error().message);
    return r;
  }
  if (!n) return std::unexpected(n.error().cancelled ? platform::Failure::cancellation() : n.error().message);
  convert_log().info("tpkx: read {} tiles from {}", *n, job.req.inputPath);
  return run_step(step(job, pmtiles_bin(job.app), pmtiles_args(job.scratch_mbtiles, job.output, pack_options(job, true)),
                       {}, 0.7, 0.3, stage::packing_pmtiles));
}

Result tpk_to_pmtiles(const PipelineJob& job) {
  emit(job.window, job.req.id, stage::reading_tpk, 0);
  const auto progress = [&](std::string_view stage, double fraction) { emit(job.window, job.req.id, stage, fraction); };
  const auto cancelled = [&] { return job.state.is_cancelled(job.req.id); };
  auto n = tpk::to_mbtiles(job.req.inputPath, job.scratch_mbtiles, progress, cancelled);
  if (!n) return std::unexpected(n.error());
  convert_log().info("tpk: read {} tiles from {}", *n, job.req.inputPath);
  const auto& m = job.scratch_mbtiles.native();
  return run_step(step(job, pmtiles_bin(job.app), pmtiles_args(m, job.output, pack_options(job, true)), {}, 0.7, 0.3,
                       stage::packing_pmtiles));
}

Result mbtiles_repack(const PipelineJob& job) {
  return run_step(
      // An MBTiles file names itself: its own metadata is kept.
      step(job, pmtiles_bin(job.app), pmtiles_args(job.req.inputPath, job.output, pack_options(job, false)), {}, 0, 1,
           stage::repacking));
}

}  // namespace

std::expected<void, platform::Failure> run_pipeline(const PipelineJob& job) {
  const auto& k = job.req.kind;
  const auto& f = job.req.outputFormat;
  if (f == format::tz3)
    return run_3d_flow(job);
  if (f == format::cog) return cog(job);
  if (f == format::pmtiles) {
    if (k == kind::mbtiles) return mbtiles_repack(job);
    if (k == kind::tpkx) return tpkx_to_pmtiles(job);
    if (k == kind::tpk) return tpk_to_pmtiles(job);
    return raster_to_pmtiles(job);
  }
  return std::unexpected(fmt::format("unsupported conversion: {} -> {}", k, f));
}

}  // namespace ov::convert
