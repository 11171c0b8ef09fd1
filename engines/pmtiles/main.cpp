// The PMTiles command-line tool.
//   pmtiles convert [--minzoom N] [--maxzoom N] [--name TEXT] [--description TEXT] INPUT.mbtiles OUTPUT.pmtiles
//     repacks the tiles, leaving out the levels outside --minzoom/--maxzoom, with those metadata
//     members set; progress goes to standard error as whole percentages, one a line.
//   pmtiles tile INPUT.tif|INPUT.vrt OUTPUT.pmtiles [--minzoom N] [--maxzoom N] [--name TEXT]
//                [--description TEXT] [--threads N]
//     tiles a Web Mercator raster (or gdalwarp's warped VRT of any raster, which it warps as
//     it reads) into WebP tiles; progress goes to standard output as lines
//     "progress STAGE FRACTION" (STAGE: render, overviews, pack).
//   pmtiles --version
//     prints the tool's version (the application's).
// A failure is one line "pmtiles: error: ..." on standard error with exit status 1.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "convert.h"
#include "mbtiles.h"
#include "raster_tiler.h"

namespace {

// One line, whatever the message holds.
std::string one_line(std::string s) {
  for (auto& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

int usage() {
  std::fputs("pmtiles: error: usage: pmtiles convert [--minzoom N] [--maxzoom N] [--name TEXT] [--description TEXT] "
             "INPUT.mbtiles OUTPUT.pmtiles | pmtiles tile INPUT.tif "
             "OUTPUT.pmtiles [--minzoom N] [--maxzoom N] [--name TEXT] [--description TEXT] [--threads N]\n",
             stderr);
  return 2;
}

std::atomic<bool> g_cancel{false};
void on_signal(int) { g_cancel.store(true); }

std::optional<int> small_number(std::string_view text) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::atoi(std::string(text).c_str());
}

int tile_main(int argc, char** argv) {
  if (argc < 4) return usage();
  ov::pmtiles::TilerOptions o;
  for (int i = 4; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string_view value = argv[i + 1];
    if (flag == "--name") {
      o.name = value;
    } else if (flag == "--description") {
      o.description = value;
    } else if (flag == "--minzoom" || flag == "--maxzoom" || flag == "--threads") {
      auto n = small_number(value);
      if (!n) {
        std::fprintf(stderr, "pmtiles: error: %s needs a whole number, not \"%s\"\n", argv[i], one_line(argv[i + 1]).c_str());
        return 2;
      }
      if (flag == "--minzoom")
        o.min_zoom = *n;
      else if (flag == "--maxzoom")
        o.max_zoom = *n;
      else
        o.threads = *n;
    } else {
      return usage();
    }
  }
  // A termination request stops every thread before its next tile; nothing is left behind.
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  o.cancel = &g_cancel;
  o.progress = [](ov::pmtiles::TilerStage stage, double f) {
    const char* name = stage == ov::pmtiles::TilerStage::render ? "render"
                       : stage == ov::pmtiles::TilerStage::overviews ? "overviews"
                                                                      : "pack";
    std::printf("progress %s %.4f\n", name, f);
    std::fflush(stdout);
  };
  auto result = ov::pmtiles::tile_raster(argv[2], argv[3], o);
  if (!result) {
    std::fprintf(stderr, "pmtiles: error: %s\n", one_line(result.error().message()).c_str());
    return 1;
  }
  const auto& a = result->archive;
  std::printf("%s\n", fmt::format("wrote {}: zoom {} to {}, {} tiles, {} unique, {} bytes",
                                  ov::pmtiles::path_text(argv[3]), result->min_zoom, result->max_zoom, a.addressed_tiles,
                                  a.tile_contents, a.file_size)
                          .c_str());
  return 0;
}

int convert_main(int argc, char** argv) {
  ov::pmtiles::ConvertOptions options;
  std::vector<const char*> paths;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool takes_value = a == "--minzoom" || a == "--maxzoom" || a == "--name" || a == "--description";
    if (!takes_value) {
      if (a.starts_with("--")) return usage();
      paths.push_back(argv[i]);
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string_view v = argv[++i];
    if (a == "--name") {
      options.name = std::string(v);
    } else if (a == "--description") {
      options.description = std::string(v);
    } else {
      auto z = small_number(v);
      if (!z || *z > ov::pmtiles::max_zoom_level) {
        std::fprintf(stderr, "pmtiles: error: %s takes a zoom level from 0 to %d, not \"%s\"\n", argv[i - 1],
                     static_cast<int>(ov::pmtiles::max_zoom_level), one_line(std::string(v)).c_str());
        return 2;
      }
      (a == "--minzoom" ? options.min_zoom : options.max_zoom) = *z;
    }
  }
  if (paths.size() != 2) return usage();
  if (options.min_zoom && options.max_zoom && *options.min_zoom > *options.max_zoom) {
    std::fprintf(stderr, "pmtiles: error: --minzoom %d is above --maxzoom %d\n", *options.min_zoom, *options.max_zoom);
    return 2;
  }
  const char* const input = paths[0];
  const char* const output = paths[1];
  auto result = ov::pmtiles::convert_mbtiles(
      input, output,
      [](int percent) {
        std::fprintf(stderr, "%d\n", percent);
        std::fflush(stderr);
      },
      options);
  if (!result) {
    std::fprintf(stderr, "pmtiles: error: %s\n", one_line(result.error()).c_str());
    return 1;
  }
  for (const auto& w : result->warnings) std::fprintf(stderr, "pmtiles: warning: %s\n", one_line(w).c_str());
  const auto& a = result->archive;
  std::printf("%s\n", fmt::format("wrote {}: {} tiles, {} unique, {} directory entries, {} leaf directories, {} bytes",
                                  ov::pmtiles::path_text(output), a.addressed_tiles, a.tile_contents, a.tile_entries,
                                  a.leaf_directories, a.file_size)
                          .c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("pmtiles %s\n", OV_VERSION);
    return 0;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "tile") return tile_main(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "convert") return convert_main(argc, argv);
  return usage();
}
