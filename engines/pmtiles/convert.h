#pragma once
/// MBTiles to PMTiles: reads every tile row once, decides what the tiles are from their own
/// bytes, and writes the archive with metadata built from the MBTiles metadata rows.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive_writer.h"
#include "tile_kind.h"

namespace ov::pmtiles {

/// What a conversion did.
struct ConvertReport {
  ArchiveSummary archive;
  TileFormat format;
  uint64_t rows = 0;
  uint64_t empty_tiles = 0;  // rows without data: a PMTiles entry cannot be empty, so they are left out
  uint64_t key_runs_spilled = 0;  // sorted runs of keys that did not fit in memory, kept in a scratch file
  std::vector<std::string> warnings;
};

/// What a conversion is asked for besides its input and output.
struct ConvertOptions {
  std::optional<int> min_zoom, max_zoom;          ///< tiles of levels outside are left out
  std::optional<std::string> name, description;  ///< replace the metadata rows of those names
  /// Memory for sorting the tiles' keys (16 bytes each); sorted runs beyond it go to an
  /// unnamed scratch file in the output's folder. Unset: a few MB.
  std::optional<std::size_t> key_memory;
};

/// Converts `input` (MBTiles) to `output` (PMTiles v3). `progress` receives whole
/// percentages 0 to 100, each at most once. The metadata's "minzoom" and "maxzoom" are the
/// levels written. On failure nothing is left at `output` that was not there before, and the
/// input is never written.
std::expected<ConvertReport, std::string> convert_mbtiles(const std::filesystem::path& input,
                                                          const std::filesystem::path& output,
                                                          const std::function<void(int)>& progress = {},
                                                          const ConvertOptions& options = {});

/// The rows with `name` set to `value`: the first row of that name takes the value and later
/// ones are dropped; without one, the row is added at the end.
void set_row(std::vector<std::pair<std::string, std::string>>& rows, std::string_view name, std::string value);

/// Bounds in degrees: west, south, east, north.
struct Bounds {
  double west = -180, south = -85.0511287798066, east = 180, north = 85.0511287798066;
};

/// Reads an MBTiles "bounds" value ("w,s,e,n"); nothing when malformed, out of range or empty.
std::optional<Bounds> parse_bounds(std::string_view text);

/// Reads an MBTiles "center" value ("lon,lat[,zoom]").
struct Center {
  double lon = 0, lat = 0;
  std::optional<int> zoom;
};
std::optional<Center> parse_center(std::string_view text);

/// The archive's JSON metadata: every metadata row as a string member, except "json", whose
/// object members (vector_layers, tilestats, ...) are merged in at the top level without
/// replacing a row. "format" is the detected format, and is left out when the tiles have none
/// (type unknown), whatever the rows say.
/// Appends a warning when the "json" row is not a JSON object.
std::string metadata_json(const std::vector<std::pair<std::string, std::string>>& rows, const TileFormat& format,
                          std::vector<std::string>& warnings);

}  // namespace ov::pmtiles
