#include "convert/engines.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "convert/engine_calls.h"
#include "convert/run_capture.h"
#include "support/support.h"

namespace ov::convert {
namespace {

namespace fs = std::filesystem;

/// Sets (or unsets) an environment variable for the scope, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Engines, LocationsInsideTheResourceFolder) {
  const AppHandle app("/opt/app/resources");
  EXPECT_EQ(engine_dir(app), fs::path("/opt/app/resources/binaries"));
  EXPECT_EQ(gdal_bin(app, "gdalwarp"), fs::path("/opt/app/resources/binaries/gdal/bin/gdalwarp"));
  EXPECT_EQ(gdal_bin(app, "anything at all"), fs::path("/opt/app/resources/binaries/gdal/bin/anything at all"));
  EXPECT_EQ(pmtiles_bin(app), fs::path("/opt/app/resources/binaries/pmtiles"));
  EXPECT_EQ(py3d_python(app), fs::path("/opt/app/resources/binaries/py3d/bin/python3"));
  EXPECT_EQ(pointcloud_script(engine_dir(app)), fs::path("/opt/app/resources/py/ov_pointcloud.py"));
}

TEST(Engines, GdalEnvironmentPutsTheBundleFirst) {
  const AppHandle app("/opt/app/resources");
  const std::string lib = "/opt/app/resources/binaries/gdal/lib";
  const struct {
    std::optional<std::string> own;
    std::string want;
  } cases[] = {
      {std::nullopt, lib},
      {"", lib},
      {"/usr/local/lib", lib + ":/usr/local/lib"},
      {"/a:/b", lib + ":/a:/b"},
      {"/bad\xff", lib},  // not valid UTF-8: only the bundle's folder
  };
  for (const auto& c : cases) {
    ScopedEnv env("LD_LIBRARY_PATH", c.own);
    const EnvList want = {
        {"PROJ_DATA", "/opt/app/resources/binaries/gdal/share/proj"},
        {"PROJ_LIB", "/opt/app/resources/binaries/gdal/share/proj"},
        {"GDAL_DATA", "/opt/app/resources/binaries/gdal/share/gdal"},
        {"LD_LIBRARY_PATH", c.want},
    };
    EXPECT_EQ(gdal_envs(app), want) << c.want;
  }
  // Paths that are not UTF-8 become text with U+FFFD.
  const auto odd = gdal_envs(AppHandle("/opt/\xff"));
  EXPECT_EQ(odd[0].second, "/opt/\xef\xbf\xbd/binaries/gdal/share/proj");
}

TEST(Engines, PointCloudEnvironment) {
  ov::testing::ScratchDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().string());
  const EnvList want = {
      {"NUMBA_CACHE_DIR", (dir / "orvane-tile-converter" / "numba").string()},
      {"PYTHONIOENCODING", "utf-8"},
  };
  EXPECT_EQ(py3d_envs(), want);
  EXPECT_FALSE(fs::exists(dir / "orvane-tile-converter"));  // not created here
}

TEST(Engines, TheBuildTreeBundleHoldsTheEngines) {
  const AppHandle app(ov::testing::resource_dir());
  for (const char* tool : {"gdalinfo", "gdal_translate", "gdalwarp", "gdaladdo"}) {
    auto r = run_capture(gdal_bin(app, tool), {"--version"}, gdal_envs(app));
    ASSERT_TRUE(r) << tool << ": " << r.error();
    EXPECT_TRUE(r->starts_with("GDAL ")) << *r;
  }
  EXPECT_TRUE(fs::exists(engine_dir(app) / "gdal" / "share" / "proj" / "proj.db"));
  EXPECT_TRUE(fs::is_directory(engine_dir(app) / "gdal" / "share" / "gdal"));
  EXPECT_TRUE(fs::is_directory(engine_dir(app) / "gdal" / "lib"));
  // The interpreter gets the engine's arguments and environment.
  auto py = run_capture(py3d_python(app), {"-I", "-u", "-c", "import os, sys; print(sys.version_info[0], os.environ['PYTHONIOENCODING'])"},
                        py3d_envs());
  ASSERT_TRUE(py) << py.error();
  EXPECT_EQ(*py, "3 utf-8\n");
}

}  // namespace
}  // namespace ov::convert
