#pragma once
/// The step sequences that turn one job's input into its output.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "convert/app_handle.h"
#include "convert/convert_state.h"
#include "convert/engines.h"
#include "convert/records.h"
#include "convert/window.h"
#include "platform/failure.h"

namespace ov::convert {

/// Everything one run of the pipeline works with; the names come from `job_names`.
struct PipelineJob {
  const AppHandle& app;
  Window& window;
  ConvertState& state;
  const ConvertRequest& req;
  const std::string& output;               ///< where the output is written: the job's own temporary file
  const std::filesystem::path& scratch_warp;     ///< the warped VRT of a raster, in the job's scratch folder
  const std::filesystem::path& scratch_mbtiles;  ///< the temporary MBTiles, in the job's scratch folder
  const EnvList& gdal;                     ///< `gdal_envs`, computed once per job
  const std::filesystem::path& scratch_dir;  ///< the job's own scratch folder (holds all of the above)
};

/// Reads one progress line of the PMTiles tool's raster tiler ("progress render 0.5"): the
/// stage label and the fraction of the tiler's step, or nothing for any other line.
std::optional<std::pair<std::string, double>> tiler_progress(std::string_view line);

/// Chooses the sequence by output format and kind and runs it; deletes nothing.
std::expected<void, platform::Failure> run_pipeline(const PipelineJob& job);

}  // namespace ov::convert
