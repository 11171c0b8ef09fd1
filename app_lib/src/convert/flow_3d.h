#pragma once
/// The two flows that end in a .3tz: packing a tileset (folder, zip, older .3tz) and tiling a
/// point cloud with the point-cloud engine before packing its tileset.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "convert/pipeline.h"
#include "convert/records.h"

namespace ov::convert {

/// Runs the point-cloud flow for kinds "las" and "laz", the tileset flow for any other kind.
std::expected<void, platform::Failure> run_3d_flow(const PipelineJob& job);

/// Reads the point-cloud engine's progress lines. `total` is the point count announced so far
/// (0 until announced); the answer is the stage label and the engine-relative fraction to report.
std::optional<std::pair<std::string, double>> py3dtiles_progress(std::string_view line, double& total);

/// The folder the point-cloud engine writes its tileset into: "3dtiles" in the job's own
/// scratch folder (which the engine never sees the rest of).
std::filesystem::path pointcloud_scratch(const std::filesystem::path& job_scratch);

}  // namespace ov::convert
