// The command line as the conversion pipeline calls it: `pmtiles convert INPUT OUTPUT` and
// `pmtiles tile INPUT OUTPUT`, the latter through the raster tiler module beside the program.
#include <dlfcn.h>
#include <fcntl.h>
#include <gdal_priv.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/run_program.h"
#include "support/support.h"
#include "testing/archive_reader.h"
#include "testing/mbtiles_fixture.h"

namespace ov::pmtiles {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) out.push_back(line);
  return out;
}

TEST(Tool, ConvertsWithProgressOnStandardError) {
  ov::testing::ScratchDir dir;
  testing::write_mbtiles(dir / "in.mbtiles", {{"name", "n"}}, testing::full_pyramid(0, 6, [](int z, int x, int y) {
                           return testing::fake_png(uint64_t(z * 100000 + x * 100 + y));
                         }));
  auto r = ov::testing::run_program(OV_PMTILES_TOOL,
                                    {"convert", (dir / "in.mbtiles").string(), (dir / "out.pmtiles").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard error is progress only: whole numbers from 0 to 100, rising.
  int last = -1;
  for (const auto& l : lines(r.err)) {
    ASSERT_FALSE(l.empty());
    ASSERT_EQ(l.find_first_not_of("0123456789"), std::string::npos) << l;
    int p = std::stoi(l);
    EXPECT_GT(p, last);
    EXPECT_LE(p, 100);
    last = p;
  }
  EXPECT_EQ(last, 100);
  EXPECT_THAT(r.out, HasSubstr("5461 tiles"));
  EXPECT_EQ(testing::read_archive(dir / "out.pmtiles").tiles.size(), 5461u);
}

TEST(Tool, FailsWithOneErrorLineAndNoOutput) {
  ov::testing::ScratchDir dir;
  ov::testing::write_file(dir / "text.mbtiles", "plain text");
  testing::write_mbtiles(dir / "empty.mbtiles", {}, {});
  testing::write_mbtiles(dir / "odd.mbtiles", {{"format", "png"}}, {{0, 0, 0, "????"}});
  std::filesystem::create_directory(dir / "out");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string out = (dir / "out" / "x.pmtiles").string();
  for (const Case& c : std::vector<Case>{
           {{"convert", (dir / "missing.mbtiles").string(), out}, "input not found"},
           {{"convert", (dir / "text.mbtiles").string(), out}, "not an SQLite database"},
           {{"convert", (dir / "empty.mbtiles").string(), out}, "holds no tiles"},
           {{"convert", (dir / "odd.mbtiles").string(), out}, "unknown tile format"},
           {{"convert", (dir / "odd.mbtiles").string()}, "usage"},
           {{"extract", (dir / "odd.mbtiles").string(), out}, "usage"},
       }) {
    auto r = ov::testing::run_program(OV_PMTILES_TOOL, c.args);
    EXPECT_NE(r.status, 0) << c.message;
    auto l = lines(r.err);
    ASSERT_FALSE(l.empty()) << c.message;
    EXPECT_THAT(l.back(), HasSubstr("error")) << c.message;
    EXPECT_THAT(l.back(), HasSubstr(c.message));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "out")) << c.message;
  }
}

// A 3-band Web Mercator GeoTIFF of `size` pixels a side, 10 m a pixel, with some detail.
fs::path make_raster(const fs::path& path, int size) {
  GDALAllRegister();
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  GDALDataset* d = drv->Create(path.c_str(), size, size, 3, GDT_Byte, nullptr);
  double gt[6] = {1000000, 10, 0, 6000000, 0, -10};
  d->SetGeoTransform(gt);
  OGRSpatialReference s;
  s.importFromEPSG(3857);
  d->SetSpatialRef(&s);
  std::vector<uint8_t> px(static_cast<std::size_t>(size) * size);
  for (int b = 1; b <= 3; ++b) {
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        px[static_cast<std::size_t>(y) * size + x] = static_cast<uint8_t>(128 + 100 * std::sin(x * 0.05 * b + y * 0.031));
    EXPECT_EQ(d->GetRasterBand(b)->RasterIO(GF_Write, 0, 0, size, size, px.data(), size, size, GDT_Byte, 0, 0, nullptr),
              CE_None);
  }
  GDALClose(d);
  return path;
}

// The file of the SQLite library this test runs with: a shared object, but no raster tiler.
fs::path sqlite_library() {
  Dl_info info{};
  EXPECT_NE(dladdr(reinterpret_cast<void*>(&sqlite3_libversion), &info), 0);
  return info.dli_fname ? fs::path(info.dli_fname) : fs::path();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// `tile` needs the module beside the program and looks for it nowhere else: not in the working
// folder, not on the loader's search path. Without it (or with a file that is no module, or a
// shared object that is not this module) the command fails with one line and writes nothing,
// and the rest of the program works as before.
TEST(Tool, TileWithoutItsModuleFailsClearlyAndConvertStillWorks) {
  ov::testing::ScratchDir dir;
  const auto raster = make_raster(dir / "in.tif", 64);
  fs::create_directory(dir / "alone");
  const auto tool = dir / "alone" / "pmtiles";
  fs::copy_file(OV_PMTILES_TOOL, tool);
  const auto module = dir / "alone" / "pmtiles-tile.so";
  const auto built = fs::path(OV_PMTILES_TOOL).parent_path();  // where the real module is
  ASSERT_TRUE(fs::exists(built / "pmtiles-tile.so"));
  fs::create_directory(dir / "out");
  const auto out = dir / "out" / "x.pmtiles";
  struct Case {
    std::optional<std::string> module_bytes;  // none: no module
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "pmtiles: error: the raster tiler module is missing: " + module.string()},
           {"not a shared object", "pmtiles: error: cannot load the raster tiler module " + module.string() + ": "},
           {ov::testing::read_file(sqlite_library()),
            "pmtiles: error: the raster tiler module " + module.string() + " is not this program's"},
       }) {
    SCOPED_TRACE(c.message);
    fs::remove(module);
    if (c.module_bytes) ov::testing::write_file(module, *c.module_bytes);
    ov::testing::RunOptions o;
    o.cwd = built;
    o.env = {{"LD_LIBRARY_PATH", built.string()}};
    auto r = ov::testing::run_program(tool, {"tile", raster.string(), out.string(), "--maxzoom", "3"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_THAT(r.err, StartsWith(c.message));
    EXPECT_TRUE(fs::is_empty(dir / "out"));
  }

  fs::remove(module);
  EXPECT_EQ(ov::testing::run_program(tool, {"--version"}).status, 0);
  testing::write_mbtiles(dir / "in.mbtiles", {{"name", "n"}}, testing::full_pyramid(0, 3, [](int z, int x, int y) {
                           return testing::fake_png(uint64_t(z * 10000 + x * 100 + y));
                         }));
  auto r = ov::testing::run_program(tool, {"convert", (dir / "in.mbtiles").string(), out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing::read_archive(out).tiles.size(), 85u);
}

// The module is found beside the program itself, not beside the name it was started by: a link
// to the program in another folder (as the installed resource folder is) tiles.
TEST(Tool, TileThroughALinkFindsTheModuleBesideTheProgram) {
  ov::testing::ScratchDir dir;
  const auto raster = make_raster(dir / "in.tif", 300);
  fs::create_directory(dir / "link");
  fs::create_symlink(fs::absolute(OV_PMTILES_TOOL), dir / "link" / "pmtiles");
  auto r = ov::testing::run_program(dir / "link" / "pmtiles", {"tile", raster.string(), (dir / "x.pmtiles").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("progress render"));
  EXPECT_THAT(lines(r.out).back(), StartsWith("wrote " + (dir / "x.pmtiles").string() + ": zoom "));
  EXPECT_GT(testing::read_archive(dir / "x.pmtiles").tiles.size(), 1u);
}

// SIGTERM and SIGINT (what the converter and a terminal send) stop a running `tile` within a
// tile: status 1, "cancelled", and nothing left beside the input.
TEST(Tool, TileStopsOnTerminationSignalsAndLeavesNothing) {
  ov::testing::ScratchDir dir;
  make_raster(dir / "small.tif", 256);
  // The small raster stretched to 16384 pixels a side: thousands of tiles, made in no time.
  std::string vrt = R"(<VRTDataset rasterXSize="16384" rasterYSize="16384"><SRS>EPSG:3857</SRS>)"
                    R"(<GeoTransform>1000000, 10, 0, 6000000, 0, -10</GeoTransform>)";
  for (int b = 1; b <= 3; ++b)
    vrt += fmt::format(R"(<VRTRasterBand dataType="Byte" band="{0}"><SimpleSource>)"
                       R"(<SourceFilename relativeToVRT="1">small.tif</SourceFilename><SourceBand>{0}</SourceBand>)"
                       R"(<SrcRect xOff="0" yOff="0" xSize="256" ySize="256"/>)"
                       R"(<DstRect xOff="0" yOff="0" xSize="16384" ySize="16384"/></SimpleSource></VRTRasterBand>)",
                       b);
  ov::testing::write_file(dir / "big.vrt", vrt + "</VRTDataset>");
  const std::vector<std::string> inputs = names_in(dir.path());
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    int out_pipe[2];
    ASSERT_EQ(pipe(out_pipe), 0);
    const std::string err_file = (dir / "err.txt").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
    posix_spawn_file_actions_addclose(&fa, out_pipe[1]);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args{OV_PMTILES_TOOL, "tile", (dir / "big.vrt").string(), (dir / "big.pmtiles").string(),
                                  "--threads", "2"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, OV_PMTILES_TOOL, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out_pipe[1]);
    ASSERT_EQ(spawned, 0);
    // Once rendering is under way, the signal.
    const auto rendering = [](const std::string& text) {
      for (const auto& l : lines(text))
        if (l.starts_with("progress render ") && std::strtod(l.c_str() + 16, nullptr) > 0) return true;
      return false;
    };
    std::string seen;
    char buf[4096];
    ssize_t n = 1;
    while (!rendering(seen) && (n = read(out_pipe[0], buf, sizeof buf)) > 0) seen.append(buf, static_cast<std::size_t>(n));
    EXPECT_GT(n, 0) << "the tool ended before rendering got under way: " << seen;
    kill(pid, sig);
    while (read(out_pipe[0], buf, sizeof buf) > 0) {
    }
    close(out_pipe[0]);
    // It has closed its output; a tool that went on regardless is stopped after a minute.
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 600 && (ended = waitpid(pid, &status, WNOHANG)) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (ended == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the tool did not stop within a minute of the signal";
    }
    ASSERT_EQ(ended, pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ov::testing::read_file(err_file), "pmtiles: error: cancelled\n");
    fs::remove(err_file);
    EXPECT_EQ(names_in(dir.path()), inputs);
  }
}

}  // namespace
}  // namespace ov::pmtiles
