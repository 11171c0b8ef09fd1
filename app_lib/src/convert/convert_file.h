#pragma once
/// The command `convert_file`: names the output and scratch files, runs the job's pipeline,
/// cleans up, and answers the output's path and size or the failure text.

#include <expected>
#include <filesystem>
#include <string>

#include "convert/app_handle.h"
#include "convert/convert_state.h"
#include "convert/records.h"
#include "convert/window.h"

namespace ov::convert {

/// Every name a job works with, computed from its request before any work starts.
struct JobNames {
  std::string stem;                       ///< input's last component without its last extension
  std::string output_name;                ///< e.g. "city_cog.tif", "site.3tz", "model_repack.3tz"
  std::filesystem::path output_path;      ///< outputDir / output_name
  std::string output_text;                ///< the output path as text
  std::filesystem::path scratch_tif;      ///< outputDir / stem + ".__tmp.tif"
  std::filesystem::path scratch_mbtiles;  ///< outputDir / stem + ".__tmp.mbtiles"
};

/// The stem of a path: its last component without the last extension; a leading dot does not
/// start an extension. Nothing when there is no last component or it is not valid UTF-8.
std::optional<std::string> path_stem(const std::filesystem::path& p);

/// The names of the job's output and scratch files.
JobNames job_names(const ConvertRequest& req);

/// Converts one job; answers "cancelled" exactly when it was cancelled. A failed or cancelled
/// job leaves no scratch file and no partial output; a file that stood at the output path before
/// the job and that the job never wrote is kept.
std::expected<ConvertResult, std::string> convert_file(const AppHandle& app, Window& window, ConvertState& state,
                                                       const ConvertRequest& req);

}  // namespace ov::convert
