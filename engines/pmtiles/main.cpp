// The PMTiles command-line tool: `pmtiles convert INPUT.mbtiles OUTPUT.pmtiles`.
// Progress goes to standard error as whole percentages, one a line; a failure is one line
// "pmtiles: error: ..." on standard error with exit status 1.

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "convert.h"
#include "mbtiles.h"

namespace {

// One line, whatever the message holds.
std::string one_line(std::string s) {
  for (auto& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

int usage() {
  std::fputs("pmtiles: error: usage: pmtiles convert INPUT.mbtiles OUTPUT.pmtiles\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "convert") return usage();
  auto result = ov::pmtiles::convert_mbtiles(argv[2], argv[3], [](int percent) {
    std::fprintf(stderr, "%d\n", percent);
    std::fflush(stderr);
  });
  if (!result) {
    std::fprintf(stderr, "pmtiles: error: %s\n", one_line(result.error()).c_str());
    return 1;
  }
  for (const auto& w : result->warnings) std::fprintf(stderr, "pmtiles: warning: %s\n", one_line(w).c_str());
  const auto& a = result->archive;
  std::printf("%s\n", fmt::format("wrote {}: {} tiles, {} unique, {} directory entries, {} leaf directories, {} bytes",
                                  ov::pmtiles::path_text(argv[3]), a.addressed_tiles, a.tile_contents, a.tile_entries,
                                  a.leaf_directories, a.file_size)
                          .c_str());
  return 0;
}
