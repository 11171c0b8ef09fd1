#pragma once
/// Writes the tiles of a .tpk package into an MBTiles file (TMS rows, tiles unchanged).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <functional>
#include <string>
#include <string_view>

#include "platform/failure.h"

namespace ov::tpk {

/// Receives a stage text and a fraction of the whole job (0 to 0.7 for this stage).
using ProgressFn = std::function<void(std::string_view stage, double fraction)>;
/// Answers whether the job has been cancelled.
using CancelledFn = std::function<bool()>;

/// The stage text of the progress reports.
inline constexpr std::string_view kReadingStage = "Reading Esri tiles (.tpk)";

/// Converts the package at `tpk_path` into an MBTiles file at `mbtiles_path`; answers the
/// number of tile rows written, or the failure (a cancellation when `cancelled` said so). A file at `mbtiles_path` is replaced; after a failure the
/// file (if it was created) is unusable and left for the caller to remove.
std::expected<std::uint64_t, platform::Failure> to_mbtiles(const std::filesystem::path& tpk_path,
                                                     const std::filesystem::path& mbtiles_path,
                                                     const ProgressFn& progress, const CancelledFn& cancelled);

/// The value of one row of an MBTiles file's metadata table, read through a read-only
/// connection (the file is never changed); absent when the file cannot be read as MBTiles or
/// has no such row.
std::optional<std::string> read_metadata_value(const std::filesystem::path& mbtiles_path, std::string_view name);

}  // namespace ov::tpk
