// The PMTiles command-line tool.
//   pmtiles convert [--minzoom N] [--maxzoom N] [--name TEXT] [--description TEXT] INPUT.mbtiles OUTPUT.pmtiles
//     repacks the tiles, leaving out the levels outside --minzoom/--maxzoom, with those metadata
//     members set; progress goes to standard error as whole percentages, one a line.
//   pmtiles tile INPUT.tif|INPUT.vrt OUTPUT.pmtiles [--minzoom N] [--maxzoom N] [--name TEXT]
//                [--description TEXT] [--threads N]
//     tiles a Web Mercator raster (or gdalwarp's warped VRT of any raster, which it warps as
//     it reads) into WebP tiles; progress goes to standard output as lines
//     "progress STAGE FRACTION" (STAGE: render, overviews, pack). This command is the raster
//     tiler module's (tile_module.h), loaded only for it.
//   pmtiles --version
//     prints the tool's version (the application's).
// A failure is one line "pmtiles: error: ..." on standard error with exit status 1.

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "convert.h"
#include "mbtiles.h"
#include "tile_module.h"

namespace {

using ov::pmtiles::one_line;
using ov::pmtiles::small_number;

int usage() {
  std::fputs(ov::pmtiles::usage_text, stderr);
  return 2;
}

std::atomic<bool> g_cancel{false};
void on_signal(int) { g_cancel.store(true); }

// The raster tiler module, loaded from the folder of the running program itself (never from a
// search path, the working folder or anything the environment names), with every symbol it
// needs bound now and none of them shared with what is loaded after it. GDAL and libwebp come
// with it, so only `tile` pays for them. It stays loaded until the program ends.
std::expected<ov::pmtiles::TileCommand*, std::string> load_tile_command() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("cannot find the program's own folder: {}", ec.message()));
  const std::filesystem::path module = exe.parent_path() / ov::pmtiles::tile_module_file;
  const std::string text = ov::pmtiles::path_text(module);
  if (access(module.c_str(), F_OK) != 0) {
    if (errno == ENOENT) return std::unexpected(fmt::format("the raster tiler module is missing: {}", text));
    return std::unexpected(fmt::format("cannot load the raster tiler module {}: {}", text, std::strerror(errno)));
  }
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return std::unexpected(fmt::format("cannot load the raster tiler module {}: {}", text, why ? why : "unknown error"));
  }
  void* entry = dlsym(handle, ov::pmtiles::tile_command_symbol);
  if (!entry)
    return std::unexpected(fmt::format("the raster tiler module {} is not this program's (it has no {})", text,
                                       ov::pmtiles::tile_command_symbol));
  return reinterpret_cast<ov::pmtiles::TileCommand*>(entry);
}

int tile_main(int argc, char** argv) {
  if (argc < 4) return usage();
  auto command = load_tile_command();
  if (!command) {
    std::fprintf(stderr, "pmtiles: error: %s\n", one_line(command.error()).c_str());
    return 1;
  }
  // A termination request stops every thread before its next tile; nothing is left behind.
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  return (*command)(argc, argv, &g_cancel);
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
