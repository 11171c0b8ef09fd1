#pragma once
/// Where the outside engines live inside the resource folder and which environment each one is
/// started with. These only compute paths and lists: nothing is checked on disk or cached.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/app_handle.h"

namespace ov::convert {

/// Ordered (name, value) pairs added to a child's inherited environment, replacing variables of
/// the same name.
using EnvList = std::vector<std::pair<std::string, std::string>>;

/// The engine folder: resource folder / "binaries".
std::filesystem::path engine_dir(const AppHandle&);

/// A GDAL tool: engine folder / "gdal" / "bin" / tool (the name is not checked).
std::filesystem::path gdal_bin(const AppHandle&, std::string_view tool);

/// The PMTiles tool: engine folder / "pmtiles".
std::filesystem::path pmtiles_bin(const AppHandle&);

/// The point-cloud engine's interpreter: engine folder / "py3d" / "bin" / "python3".
std::filesystem::path py3d_python(const AppHandle&);

/// The name of the dynamic loader's search-path variable on this platform.
std::string_view loader_path_variable();

/// The GDAL tools' environment: PROJ_DATA, PROJ_LIB, GDAL_DATA and the loader's search path
/// (the bundle's library folder, then the application's own value of that variable when it is
/// set to non-empty valid UTF-8).
EnvList gdal_envs(const AppHandle&);

/// The point-cloud engine's environment: NUMBA_CACHE_DIR (under the temporary folder) and
/// PYTHONIOENCODING=utf-8.
EnvList py3d_envs();

}  // namespace ov::convert
