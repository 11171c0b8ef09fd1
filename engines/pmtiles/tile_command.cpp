// The `tile` command of the PMTiles tool, built as the module the program loads for it (see
// tile_module.h): the command line, progress lines and final line around tile_raster.
//   pmtiles tile INPUT.tif|INPUT.vrt OUTPUT.pmtiles [--minzoom N] [--maxzoom N] [--name TEXT]
//                [--description TEXT] [--threads N]

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "mbtiles.h"
#include "raster_tiler.h"
#include "tile_module.h"

namespace ov::pmtiles {
namespace {

int usage() {
  std::fputs(usage_text, stderr);
  return 2;
}

int tile_command(int argc, char** argv, const std::atomic<bool>* cancel) {
  if (argc < 4) return usage();
  TilerOptions o;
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
  o.cancel = cancel;
  o.progress = [](TilerStage stage, double f) {
    const char* name = stage == TilerStage::render ? "render" : stage == TilerStage::overviews ? "overviews" : "pack";
    std::printf("progress %s %.4f\n", name, f);
    std::fflush(stdout);
  };
  auto result = tile_raster(argv[2], argv[3], o);
  if (!result) {
    std::fprintf(stderr, "pmtiles: error: %s\n", one_line(result.error().message()).c_str());
    return 1;
  }
  const auto& a = result->archive;
  std::printf("%s\n", fmt::format("wrote {}: zoom {} to {}, {} tiles, {} unique, {} bytes", path_text(argv[3]),
                                  result->min_zoom, result->max_zoom, a.addressed_tiles, a.tile_contents, a.file_size)
                          .c_str());
  return 0;
}

}  // namespace
}  // namespace ov::pmtiles

// The one symbol the module exports; its type is ov::pmtiles::TileCommand.
extern "C" __attribute__((visibility("default"))) int ov_pmtiles_tile_command_1(int argc, char** argv,
                                                                              const std::atomic<bool>* cancel) {
  return ov::pmtiles::tile_command(argc, argv, cancel);
}
static_assert(std::is_same_v<decltype(ov_pmtiles_tile_command_1), ov::pmtiles::TileCommand>);
