#include "convert/engines.h"

#include <cstdlib>
#include <system_error>

#include "platform/text.h"

namespace ov::convert {

namespace fs = std::filesystem;
using platform::path_text;

fs::path engine_dir(const AppHandle& app) { return app.resource_dir() / "binaries"; }

fs::path gdal_bin(const AppHandle& app, std::string_view tool) {
  return engine_dir(app) / "gdal" / "bin" / fs::path(std::string(tool));
}

fs::path pmtiles_bin(const AppHandle& app) { return engine_dir(app) / "pmtiles"; }

fs::path py3d_python(const AppHandle& app) { return engine_dir(app) / "py3d" / "bin" / "python3"; }

std::string_view loader_path_variable() {
#if defined(__APPLE__)
  return "DYLD_LIBRARY_PATH";
#else
  return "LD_LIBRARY_PATH";
#endif
}

EnvList gdal_envs(const AppHandle& app) {
  const fs::path gdal = engine_dir(app) / "gdal";
  const std::string proj = path_text(gdal / "share" / "proj");
  std::string libs = path_text(gdal / "lib");
  const std::string var(loader_path_variable());
  if (const char* own = std::getenv(var.c_str()); own && *own && platform::valid_utf8(own)) {
    libs += ":";
    libs += own;
  }
  return {
      {"PROJ_DATA", proj},
      {"PROJ_LIB", proj},
      {"GDAL_DATA", path_text(gdal / "share" / "gdal")},
      {var, libs},
  };
}

EnvList py3d_envs() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec || tmp.empty()) tmp = "/tmp";
  return {
      {"NUMBA_CACHE_DIR", path_text(tmp / "orvane-tile-converter" / "numba")},
      {"PYTHONIOENCODING", "utf-8"},
  };
}

}  // namespace ov::convert
