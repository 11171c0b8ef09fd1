#pragma once
/// What the `pmtiles` program and its raster tiler module share. The module (pmtiles-tile.so,
/// beside the program) holds the `tile` command with GDAL and libwebp, so that only `tile` pays
/// for loading them; the program loads it from its own folder when `tile` is asked for.

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace ov::pmtiles {

/// The module's file name, looked for in the folder of the running program only.
inline constexpr const char* tile_module_file = "pmtiles-tile.so";

/// The module's one exported symbol, a `TileCommand`. The number changes with its signature,
/// so that a module of another build is refused rather than called wrongly.
inline constexpr const char* tile_command_symbol = "ov_pmtiles_tile_command_1";

/// Runs `pmtiles tile ...` (argv as the program got it): progress on standard output, a failure
/// as one error line on standard error. Stops within a tile once `*cancel` turns true. Answers
/// the program's exit status.
using TileCommand = int(int argc, char** argv, const std::atomic<bool>* cancel);

/// The program's usage text, one line, printed on standard error with status 2 after a wrong
/// command line.
inline constexpr const char* usage_text =
    "pmtiles: error: usage: pmtiles convert [--minzoom N] [--maxzoom N] [--name TEXT] [--description TEXT] "
    "INPUT.mbtiles OUTPUT.pmtiles | pmtiles tile INPUT.tif "
    "OUTPUT.pmtiles [--minzoom N] [--maxzoom N] [--name TEXT] [--description TEXT] [--threads N]\n";

/// `s` with its line breaks made spaces, so that a message stays one line whatever it quotes.
inline std::string one_line(std::string s) {
  for (auto& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

/// A number of one to four decimal digits, or nothing.
inline std::optional<int> small_number(std::string_view text) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::atoi(std::string(text).c_str());
}

}  // namespace ov::pmtiles
