#pragma once
/// The command `convert_file`: names the output, refuses a job that would harm its input, runs
/// the job's pipeline in a scratch folder of its own, publishes the output by one rename and
/// answers its path and size or the failure text.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/app_handle.h"
#include "convert/convert_state.h"
#include "convert/records.h"
#include "convert/window.h"
#include "platform/failure.h"

namespace ov::convert {

/// Every name a job works with, computed from its request before any work starts.
struct JobNames {
  std::string stem;                       ///< input's last component without its last extension
  std::string output_name;                ///< e.g. "city_cog.tif", "site.3tz", "model_repack.3tz"
  std::filesystem::path output_path;      ///< outputDir / output_name
  std::string output_text;                ///< the output path as text
};

/// The stem of a path: its last component without the last extension; a leading dot does not
/// start an extension. Nothing when there is no last component or it is not valid UTF-8.
std::optional<std::string> path_stem(const std::filesystem::path& p);

/// The output name a request gives by the naming rules, whatever its `outputName` says.
std::string default_output_name(const ConvertRequest& req);

/// The names of the job's output; the request's `outputName`, when given, is the output name.
JobNames job_names(const ConvertRequest& req);

/// Where one job of a run will write, as planned before the run starts.
struct PlannedOutput {
  std::string outputName;  ///< distinct from every earlier job's of the run in the same folder
  std::string outputPath;  ///< outputDir / outputName, as text
  bool exists = false;     ///< something already stands at that path
  bool renamed = false;    ///< the name was numbered because an earlier job of the run has it
};

/// The outputs of a run of jobs, in order: a job whose output would be an earlier job's gets
/// " (2)", " (3)", ... before its output name's extension ("x.3tz", then "x (2).3tz").
std::vector<PlannedOutput> plan_outputs(const std::vector<ConvertRequest>& reqs);

/// `plan_outputs` as the interface sees it: one object per job with the members of
/// `PlannedOutput`.
Json to_json(const PlannedOutput& p);

/// Converts one job; answers a cancellation exactly when it was cancelled. The output appears whole
/// or not at all: a file that stood at the output path is untouched until the finished output
/// is renamed over it, and a failed or cancelled job leaves it as it was and nothing of its own.
std::expected<ConvertResult, platform::Failure> convert_file(const AppHandle& app, Window& window, ConvertState& state,
                                                       const ConvertRequest& req);

}  // namespace ov::convert
