// End-to-end tests of convert_file: real GDAL tools on rasters made here, our own engines from
// the build tree's resource folder, and small fake engines for failures and cancellation.

#include "convert/convert_file.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/zip_reader.h"
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "convert/engines.h"
#include "convert/inspect.h"
#include "convert/log.h"
#include "convert/step_runner.h"
#include "support/point_cloud_engine.h"
#include "support/run_program.h"
#include "support/support.h"
#include "support/tile_package.h"
#include "support/tpkx_package.h"

namespace ov::convert {
namespace {

namespace fs = std::filesystem;
using ov::testing::run_tool;
using ov::testing::ScratchDir;
using ov::testing::write_file;

struct Event {
  std::string stage;
  double fraction;
};

/// Collects the job's progress events; an optional hook runs on each (on the job's thread).
class RecordingWindow : public Window {
 public:
  std::function<void(const Event&)> hook;
  void send_event(std::string_view name, const Json& payload) override {
    ASSERT_EQ(name, "convert:progress");
    Event e{payload["stage"].get<std::string>(), payload["fraction"].get<double>()};
    {
      std::lock_guard g(lock_);
      events_.push_back(e);
    }
    if (hook) hook(e);
  }
  std::vector<Event> events() {
    std::lock_guard g(lock_);
    return events_;
  }
  std::vector<std::string> stages() {
    std::vector<std::string> s;
    for (const auto& e : events())
      if (s.empty() || s.back() != e.stage) s.push_back(e.stage);
    return s;
  }

 private:
  std::mutex lock_;
  std::vector<Event> events_;
};

/// A 64 x 64 three-band GeoTIFF in UTM zone 11N (NAD27).
fs::path make_raster(const fs::path& p) {
  run_tool("gdal_create", {"-of", "GTiff", "-outsize", "64", "64", "-bands", "3", "-ot", "Byte", "-burn", "90",
                           "-a_srs", "EPSG:26711", "-a_ullr", "440720", "3751320", "441920", "3750120", p.string()});
  return p;
}

Json gdalinfo(const fs::path& p) { return Json::parse(run_tool("gdalinfo", {"-json", p.string()})); }

     std::vector<std::string> files_in(const fs::path& dir) {
       std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

/// Checks the event sequence: fractions within [0, 1], "Done" last and only once.
void expect_done_last(const std::vector<Event>& events) {
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().stage, "Done");
  EXPECT_EQ(events.back().fraction, 1.0);
  int dones = 0;
  for (const auto& e : events) {
    EXPECT_GE(e.fraction, 0.0);
    EXPECT_LE(e.fraction, 1.0);
    dones += e.stage == "Done";
  }
  EXPECT_EQ(dones, 1);
}

/// A resource folder whose engines are the given scripts (and Debian's python3 for the point-cloud engine).
class FakeResources {
 public:
  /// With a "gdalinfo" that reports any input as three 8-bit bands (the raster roads read
  /// the input's layout before their first step).
  FakeResources() {
    fs::create_directories(dir_ / "binaries" / "gdal" / "bin");
    tool("binaries/gdal/bin/gdalinfo",
         "#!/bin/sh\necho '{\"bands\":[{\"type\":\"Byte\"},{\"type\":\"Byte\"},{\"type\":\"Byte\"}]}'\n");
  }
  void tool(const std::string& relative, const std::string& script) {
    const auto p = dir_ / relative;
    write_file(p, script);
    fs::permissions(p, fs::perms::owner_all);
  }
  void link(const std::string& relative, const fs::path& target) {
    fs::create_directories((dir_ / relative).parent_path());
    fs::create_symlink(target, dir_ / relative);
  }
  AppHandle app() const { return AppHandle(dir_.path()); }
  const fs::path& path() const { return dir_.path(); }

 private:
  ScratchDir dir_;
};

/// Collects what the back end writes to its diagnostic log while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, ""));
    convert_log().sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = convert_log().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

class ConvertFile : public ::testing::Test {
 protected:
  ScratchDir work;
  ConvertState state;
  RecordingWindow window;
  AppHandle real{ov::testing::resource_dir()};

  ConvertRequest request(const fs::path& input, std::string kind, std::string format, bool reproject = false) {
    return ConvertRequest{"job-1", input.string(), std::move(kind), std::move(format), work.path().string(), reproject};
  }
};

TEST_F(ConvertFile, GeoTiffToCogKeepsTheInputsSystem) {
  const auto input = make_raster(work / "city.tif");
  auto r = convert_file(real, window, state, request(input, "geotiff", "cog"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->outputPath, (work / "city_cog.tif").string());
  EXPECT_EQ(r->outputBytes, fs::file_size(work / "city_cog.tif"));
  // The output is registered as this session's, under a handle that says nothing of its path.
  EXPECT_EQ(r->outputHandle.size(), 32u);
  EXPECT_EQ(state.outputs.path_of(r->outputHandle), work / "city_cog.tif");
  EXPECT_TRUE(state.outputs.wrote(work / "city_cog.tif"));
  EXPECT_FALSE(state.outputs.wrote(input));
  const auto info = gdalinfo(work / "city_cog.tif");
  EXPECT_EQ(info["metadata"]["IMAGE_STRUCTURE"]["LAYOUT"], "COG");
  EXPECT_NE(info["coordinateSystem"]["wkt"].get<std::string>().find("NAD27 / UTM zone 11N"), std::string::npos);
  const auto events = window.events();
  expect_done_last(events);
  EXPECT_EQ(events.front().stage, "Writing Cloud-Optimized GeoTIFF");
  EXPECT_EQ(events.front().fraction, 0.0);
  EXPECT_EQ(window.stages(), (std::vector<std::string>{"Writing Cloud-Optimized GeoTIFF", "Done"}));
  EXPECT_EQ(files_in(work.path()), (std::vector<std::string>{"city.tif", "city_cog.tif"}));
}

TEST_F(ConvertFile, GeoTiffToCogReprojectedIsWebMercator) {
  const auto input = make_raster(work / "city.TIFF");
  auto r = convert_file(real, window, state, request(input, "geotiff", "cog", true));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::path(r->outputPath).filename(), "city_cog.tiff");
  const auto info = gdalinfo(r->outputPath);
  EXPECT_EQ(info["metadata"]["IMAGE_STRUCTURE"]["LAYOUT"], "COG");
  EXPECT_NE(info["coordinateSystem"]["wkt"].get<std::string>().find("Pseudo-Mercator"), std::string::npos);
  EXPECT_EQ(window.stages(), (std::vector<std::string>{"Reprojecting to Web Mercator + writing COG", "Done"}));
}

TEST_F(ConvertFile, GeoTiffToPmtilesWarpsThenTilesThroughTheFourStages) {
  if (!fs::exists(pmtiles_bin(real))) GTEST_SKIP() << "the PMTiles tool is not built";
  const auto input = make_raster(work / "a.b.tif");
  auto r = convert_file(real, window, state, request(input, "geotiff", "pmtiles"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fs::path(r->outputPath).filename(), "a.b.pmtiles");
  EXPECT_EQ(ov::testing::read_file(r->outputPath).substr(0, 8), std::string("PMTiles\x03", 8));
  EXPECT_EQ(window.stages(), (std::vector<std::string>{"Reprojecting to Web Mercator", "Rendering tile pyramid",
                                                       "Building overviews", "Packing PMTiles", "Done"}));
  // Every step reports within its own range.
  const std::map<std::string, std::pair<double, double>> ranges = {{"Reprojecting to Web Mercator", {0, 0.45}},
                                                                   {"Rendering tile pyramid", {0.45, 0.7}},
                                                                   {"Building overviews", {0.7, 0.8}},
                                                                   {"Packing PMTiles", {0.8, 1.0}}};
  for (const auto& e : window.events()) {
    if (e.stage == "Done") continue;
    EXPECT_GE(e.fraction, ranges.at(e.stage).first - 1e-12) << e.stage;
    EXPECT_LE(e.fraction, ranges.at(e.stage).second + 1e-12) << e.stage;
  }
  expect_done_last(window.events());
  EXPECT_EQ(files_in(work.path()), (std::vector<std::string>{"a.b.pmtiles", "a.b.tif"}));  // no scratch left
}

TEST_F(ConvertFile, UnsupportedCombinationRunsNothing) {
  const auto input = make_raster(work / "x.tif");
  auto r = convert_file(real, window, state, request(input, "geotiff", "PMTILES"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unsupported conversion: geotiff -> PMTILES");
  EXPECT_TRUE(window.events().empty());
}

TEST_F(ConvertFile, FailureOfAnInputNamedCancelledIsNoCancellation) {
  // The failure text names the input; only the job's own cancellation is a cancellation.
  for (const char* format : {"cog", "pmtiles"}) {
    SCOPED_TRACE(format);
    write_file(work / "cancelled.tif", "this is not a raster");
    auto r = convert_file(real, window, state, request(work / "cancelled.tif", "geotiff", format));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("cancelled.tif"), std::string::npos) << r.error();
    EXPECT_FALSE(r.error().is_cancelled()) << r.error();
    EXPECT_EQ(files_in(work.path()), (std::vector<std::string>{"cancelled.tif"}));
  }
}

TEST_F(ConvertFile, EngineFailureIsOneLineAndLeavesNothing) {
  write_file(work / "fake.tif", "this is not a raster");
  auto r = convert_file(real, window, state, request(work / "fake.tif", "geotiff", "pmtiles"));
  ASSERT_FALSE(r);
  // The raster roads read the input's layout first: GDAL's information tool is the first to fail.
  EXPECT_TRUE(r.error().message().starts_with("gdalinfo failed: ")) << r.error().message();
  EXPECT_EQ(r.error().message().find('\n'), std::string::npos) << r.error().message();
  for (const auto& e : window.events()) EXPECT_NE(e.stage, "Done");
  EXPECT_EQ(files_in(work.path()), (std::vector<std::string>{"fake.tif"}));
}

TEST_F(ConvertFile, MissingOutputFolderIsNamedBeforeAnyEngineStarts) {
  const auto input = make_raster(work / "x.tif");
  auto req = request(input, "geotiff", "cog");
  req.outputDir = (work / "no" / "such").string();
  auto r = convert_file(real, window, state, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Couldn't write into the folder " + req.outputDir + ": No such file or directory");
  EXPECT_TRUE(window.events().empty());
}

TEST_F(ConvertFile, MissingEngineIsNamedAndAnEarlierOutputIsKept) {
  FakeResources res;  // no engines at all
  const auto input = make_raster(work / "x.tif");
  write_file(work / "x.pmtiles", "an earlier run's output");
  auto r = convert_file(res.app(), window, state, request(input, "geotiff", "pmtiles"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "engine not found: " + (res.path() / "binaries/gdal/bin/gdalwarp").string());
  EXPECT_EQ(ov::testing::read_file(work / "x.pmtiles"), "an earlier run's output");
}

TEST_F(ConvertFile, FailedStepThatWroteItsOutputLeavesTheEarlierFileAsItWas) {
  FakeResources res;
  // Writes a partial output, then fails.
  res.tool("binaries/pmtiles", "#!/bin/sh\nprintf partial > \"$3\"\necho 'error: disk full' >&2\nexit 1\n");
  write_file(work / "m.mbtiles", "x");
  write_file(work / "m.pmtiles", "an earlier run's output");
  auto r = convert_file(res.app(), window, state, request(work / "m.mbtiles", "mbtiles", "pmtiles"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pmtiles failed: error: disk full");
  EXPECT_EQ(ov::testing::read_file(work / "m.pmtiles"), "an earlier run's output");
  EXPECT_EQ(files_in(work.path()), (std::vector<std::string>{"m.mbtiles", "m.pmtiles"}));
}

TEST_F(ConvertFile, MbtilesRepackCallsTheToolWithItsArguments) {
  FakeResources res;
  res.tool("binaries/pmtiles",
           "#!/bin/sh\n[ \"$1\" = convert ] || exit 9\n[ \"$#\" = 3 ] || exit 8\necho 50 >&2\ncp \"$2\" \"$3\"\n");
  write_file(work / "map.mbtiles", "tiles");
  auto r = convert_file(res.app(), window, state, request(work / "map.mbtiles", "mbtiles", "pmtiles"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ov::testing::read_file(work / "map.pmtiles"), "tiles");
  const auto events = window.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].stage, "Repacking to PMTiles");
  EXPECT_EQ(events[0].fraction, 0.0);
  EXPECT_EQ(events[1].fraction, 0.5);
  EXPECT_EQ(events[2].fraction, 1.0);
  EXPECT_EQ(events[3].stage, "Done");
}

TEST_F(ConvertFile, CancelDuringAStepKillsItAndLeavesNoScratch) {
  FakeResources res;
  // An engine that would run for half a minute and then leave a mark that it finished.
  const fs::path finished = res.path() / "gdalwarp.finished";
  res.tool("binaries/gdal/bin/gdalwarp",
           "#!/bin/sh\nfor a; do last=\"$a\"; done; printf 'x' > \"$last\"\nsleep 30\necho done > '" + finished.string() + "'\n");
  const auto input = make_raster(work / "x.tif");
  window.hook = [&](const Event& e) {
    if (e.stage == "Reprojecting to Web Mercator")
      std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel_file(state, "job-1");
      }).detach();
  };
  auto r = convert_file(res.app(), window, state, request(input, "geotiff", "pmtiles"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ov::platform::Failure::cancellation());
  // The engine was killed, not waited for: it never got to its end.
  EXPECT_FALSE(fs::exists(finished));
  EXPECT_EQ(window.events().size(), 1u);  // the start only: no end-of-step event
  EXPECT_EQ(files_in(work.path()), (std::vector<std::string>{"x.tif"}));
  // The mark is cleared: the same id converts again.
  window.hook = nullptr;
  EXPECT_FALSE(state.is_cancelled("job-1"));
}

TEST_F(ConvertFile, CancelledCogLeavesNoFileOfTheEngineBehind) {
  // A raster large enough for the COG writer to be killed while its overview file exists.
  run_tool("gdal_create", {"-of", "GTiff", "-outsize", "6000", "6000", "-bands", "3", "-ot", "Byte", "-burn", "7",
                           "-a_srs", "EPSG:3857", "-a_ullr", "0", "1000", "1000", "0", (work / "big.tif").string()});
  write_file(work / "keep.tif.ovr.tmp", "not the job's");
  window.hook = [&](const Event& e) {
    if (e.fraction > 0.05) cancel_file(state, "job-1");
  };
  auto r = convert_file(real, window, state, request(work / "big.tif", "geotiff", "cog"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ov::platform::Failure::cancellation());
  EXPECT_EQ(files_in(work.path()), (std::vector<std::string>{"big.tif", "keep.tif.ovr.tmp"}));
}

TEST_F(ConvertFile, CancelBetweenStepsStartsNoFurtherProcess) {
  FakeResources res;
  res.tool("binaries/gdal/bin/gdalwarp", "#!/bin/sh\nfor a; do last=\"$a\"; done; printf 'x' > \"$last\"\n");
  res.tool("binaries/pmtiles", "#!/bin/sh\ntouch \"$(dirname \"$0\")/tiler-ran\"\n");
  const auto input = make_raster(work / "x.tif");
  window.hook = [&](const Event& e) {
    if (e.stage == "Reprojecting to Web Mercator" && e.fraction == 0.45) cancel_file(state, "job-1");
  };
  auto r = convert_file(res.app(), window, state, request(input, "geotiff", "pmtiles"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ov::platform::Failure::cancellation());
  EXPECT_FALSE(fs::exists(res.path() / "binaries/tiler-ran"));
  for (const auto& e : window.events()) EXPECT_EQ(e.stage, "Reprojecting to Web Mercator");
  EXPECT_EQ(files_in(work.path()), (std::vector<std::string>{"x.tif"}));
}

TEST_F(ConvertFile, EarlierCancellationOfTheSameIdDoesNotStopANewJob) {
  cancel_file(state, "job-1");
  const auto input = make_raster(work / "x.tif");
  auto r = convert_file(real, window, state, request(input, "geotiff", "cog"));
  EXPECT_TRUE(r) << r.error();
}

/// A point-cloud engine stand-in: prints the progress lines and writes a two-file tileset.
constexpr const char* kFakePointCloud = R"PY(#!/usr/bin/python3
import hashlib, os, struct, sys, time, zipfile
args = sys.argv[1:]
assert args[0] == "convert", args
src, out = args[1], args[2]
archive = args[args.index("--archive") + 1] if "--archive" in args else None
if os.environ.get("PYTHONIOENCODING") != "utf-8":
    sys.exit("missing environment")
if src.endswith("fail.las"):
    print("Traceback (most recent call last):", file=sys.stderr)
    print("ValueError: cannot read points", file=sys.stderr)
    sys.exit(1)
print("- points to process: 1000", flush=True)
if src.endswith("slow.las"):
    time.sleep(30)
print("Submit next portion (x, (0, 250))", flush=True)
print("Submit next portion (x, (0, 1000))", flush=True)
print("Writing 3dtiles", flush=True)
print("Merging tilesets", flush=True)
tileset = b'{"asset":{"version":"1.0"},"root":{"boundingVolume":{"box":[0,0,0,1,0,0,0,1,0,0,0,1]}}}'
tile = b"pnts" + bytes(24)
if archive is None:
    os.makedirs(os.path.join(out, "tiles"), exist_ok=True)
    open(os.path.join(out, "tiles", "tileset.json"), "wb").write(tileset)
    open(os.path.join(out, "tiles", "r.pnts"), "wb").write(tile)
    sys.exit(0)
# The archive as the real engine writes it: tiles stored, JSON deflated, the index last.
when = (1980, 1, 1, 0, 0, 0)
with zipfile.ZipFile(archive, "w") as z:
    z.writestr(zipfile.ZipInfo("r.pnts", when), tile, zipfile.ZIP_STORED)
    z.writestr(zipfile.ZipInfo("tileset.json", when), tileset, zipfile.ZIP_DEFLATED)
    records = sorted((hashlib.md5(i.filename.encode()).digest() + struct.pack("<Q", i.header_offset)
                      for i in z.infolist()), key=lambda r: struct.unpack_from("<QQ", r))
    if not src.endswith("noindex.las"):
        z.writestr(zipfile.ZipInfo("@3dtilesIndex1@", when), b"".join(records), zipfile.ZIP_STORED)
)PY";

class PointCloudFlow : public ConvertFile {
 protected:
  FakeResources res;
  void SetUp() override {
    res.link("binaries/py3d/bin/python3", "/usr/bin/python3");
    res.tool("py/ov_pointcloud.py", kFakePointCloud);
  }
};

TEST_F(PointCloudFlow, EventsFollowTheEngineThenPacking) {
  write_file(work / "scan.las", "LASF");
  LogCapture log;
  auto r = convert_file(res.app(), window, state, request(work / "scan.las", "las", "3tz"));
  ASSERT_TRUE(r) << r.error();
  // The fake engine's tileset.json and one tile: two entries besides the index.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info pointcloud: " + (work / "scan.las").string() + " -> 2 entries"});
  EXPECT_EQ(fs::path(r->outputPath).filename(), "scan.3tz");
  const auto events = window.events();
  const std::vector<std::pair<std::string, double>> head = {
      {"Reading points", 0},           {"Reading points", 0.016},      {"Tiling points", 0.8 * (0.05 + 0.7 * 0.25)},
      {"Tiling points", 0.8 * 0.75},   {"Writing 3D Tiles", 0.64},     {"Writing 3D Tiles", 0.76},
      {"Reading points", 0.8}};
  ASSERT_GE(events.size(), head.size() + 3);
  for (std::size_t i = 0; i < head.size(); ++i) {
    EXPECT_EQ(events[i].stage, head[i].first) << i;
    EXPECT_NEAR(events[i].fraction, head[i].second, 1e-12) << i;
  }
  EXPECT_EQ(events[head.size()].stage, "Packing tiles");
  EXPECT_NEAR(events[head.size()].fraction, 0.8, 1e-12);
  EXPECT_EQ(events[events.size() - 2].stage, "Writing index");
  EXPECT_NEAR(events[events.size() - 2].fraction, 0.99, 1e-12);
  expect_done_last(events);
  EXPECT_EQ(files_in(work.path()), (std::vector<std::string>{"scan.3tz", "scan.las"}));
  const auto listing = run_tool("unzip", {"-Z1", r->outputPath});
  EXPECT_NE(listing.find("tileset.json"), std::string::npos) << listing;
  EXPECT_NE(listing.find("@3dtilesIndex1@"), std::string::npos) << listing;
}

// An archive the engine left without its index is refused with the reason; nothing is published.
TEST_F(PointCloudFlow, AnArchiveWithoutItsIndexIsRefused) {
  write_file(work / "noindex.las", "LASF");
  auto r = convert_file(res.app(), window, state, request(work / "noindex.las", "las", "3tz"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("The point-cloud engine wrote an unusable archive: ")) << r.error().message();
  EXPECT_EQ(files_in(work.path()), std::vector<std::string>{"noindex.las"});
}

TEST_F(PointCloudFlow, AUsersFolderWithAScratchLikeNameSurvivesAndEngineFailureIsCondensed) {
  write_file(work / "fail.las", "LASF");
  write_file(work / "fail.3tz.__tmp3dtiles" / "old" / "junk", "x");
  LogCapture log;
  auto r = convert_file(res.app(), window, state, request(work / "fail.las", "las", "3tz"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info pointcloud: " + (work / "fail.las").string() + " -> 0 entries"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "point-cloud tiler failed: ValueError: cannot read points");
  EXPECT_EQ(files_in(work.path()), (std::vector<std::string>{"fail.3tz.__tmp3dtiles", "fail.las"}));
  EXPECT_EQ(ov::testing::read_file(work / "fail.3tz.__tmp3dtiles" / "old" / "junk"), "x");
}

TEST_F(PointCloudFlow, CancelWhileTheEngineRuns) {
  write_file(work / "slow.las", "LASF");
  window.hook = [&](const Event& e) {
    if (e.fraction > 0) std::thread([&] { cancel_file(state, "job-1"); }).detach();
  };
  auto r = convert_file(res.app(), window, state, request(work / "slow.las", "las", "3tz"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ov::platform::Failure::cancellation());
  EXPECT_EQ(files_in(work.path()), (std::vector<std::string>{"slow.las"}));
}

// The bundled point-cloud engine, end to end: a LAS and a LAZ of the corpus become one .3tz each,
// with the engine's stages first, then packing, and no scratch folder left.
TEST_F(ConvertFile, PointCloudsBecomeA3tzThroughTheBundledEngine) {
  OV_REQUIRE_CORPUS(corpus);
  const std::pair<fs::path, std::string> inputs[] = {{corpus / "las" / "lazperf_point-color.las", "las"},
                                                     {corpus / "laz" / "lazperf_point-color.laz", "laz"}};
  // In a sanitizer build the engine runs through an interpreter that preloads the runtimes.
  ScratchDir res;
  const AppHandle app(ov::testing::point_cloud_engine_resources(res));
  for (const auto& [input, kind] : inputs) {
    RecordingWindow w;
    auto r = convert_file(app, w, state, request(input, kind, "3tz"));
    ASSERT_TRUE(r) << input << ": " << r.error();
    EXPECT_EQ(fs::path(r->outputPath).filename(), "lazperf_point-color.3tz");
    const auto stages = w.stages();
    EXPECT_EQ(stages.front(), "Reading points");
    EXPECT_NE(std::find(stages.begin(), stages.end(), "Tiling points"), stages.end());
    EXPECT_NE(std::find(stages.begin(), stages.end(), "Writing 3D Tiles"), stages.end());
    EXPECT_EQ(stages[stages.size() - 2], "Writing index");
    expect_done_last(w.events());
    double last = 0;
    for (const auto& e : w.events()) {
      EXPECT_GE(e.fraction, last - 1e-12) << e.stage;  // the bar never goes back
      last = e.fraction;
    }
    EXPECT_EQ(files_in(work.path()), std::vector<std::string>{"lazperf_point-color.3tz"});
    const auto test = run_tool("unzip", {"-tq", r->outputPath});
    EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;
    const auto listing = run_tool("unzip", {"-Z1", r->outputPath});
    // The engine writes tileset.json once its tiles are done: after them, before the index.
    EXPECT_NE(listing.find("\ntileset.json\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find(".pnts\n"), std::string::npos) << listing;
    EXPECT_TRUE(listing.ends_with("@3dtilesIndex1@\n")) << listing;
    // The engine's point tiles are stored as they are; its tileset JSON is deflated.
    auto packed = ov::platform::ZipReader::open(r->outputPath);
    ASSERT_TRUE(packed) << packed.error();
    for (const auto& e : packed->entries()) {
      if (e.name.ends_with(".pnts")) EXPECT_EQ(e.method, 0) << e.name;
      if (e.name.ends_with(".json")) EXPECT_EQ(e.method, 8) << e.name;
    }
    fs::remove(r->outputPath);
  }
}

TEST_F(ConvertFile, TilesetFolderZipAndRepackFromTheCorpus) {
  OV_REQUIRE_CORPUS(corpus);
  struct Case {
    fs::path input;
    std::string kind, output;
  };
  // The same tileset as a zip, with its files under a folder inside the archive.
  const fs::path folder = corpus / "tileset" / "tools_BatchedColors";
  const std::string zip_script =
      "import os,sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[2],'w',zipfile.ZIP_DEFLATED)\n"
      "for n in sorted(os.listdir(sys.argv[1])): z.write(os.path.join(sys.argv[1],n),'city/'+n)\n"
      "z.close()\n";
  run_tool("/usr/bin/python3", {"-c", zip_script, folder.string(), (work / "city.zip").string()});
  ASSERT_TRUE(fs::exists(work / "city.zip"));
  const Case cases[] = {
      {folder, "tileset", "tools_BatchedColors.3tz"},
      {folder / "tileset.json", "tileset", "tools_BatchedColors.3tz"},
      {work / "city.zip", "tileset-zip", "city.3tz"},
      {corpus / "3tz" / "tileset.3tz", "3tz", "tileset_repack.3tz"},
      {corpus / "3tz" / "3tz_flat_tileset.3tz", "3tz", "3tz_flat_tileset_repack.3tz"},
  };
  for (const auto& c : cases) {
    RecordingWindow w;
    LogCapture log;
    auto r = convert_file(real, w, state, request(c.input, c.kind, "3tz"));
    ASSERT_TRUE(r) << c.input << ": " << r.error();
    EXPECT_EQ(fs::path(r->outputPath).filename(), c.output);
    // One information line with the number of entries packed (the index is not one of them).
    const auto entries = run_tool("unzip", {"-Z1", r->outputPath});
    const auto packed = std::count(entries.begin(), entries.end(), '\n') - 1;
    EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format("info 3tz: packed {} entries from {}", packed,
                                                                c.input.string())});
    EXPECT_EQ(w.stages().front(), "Packing tiles");
    EXPECT_EQ(w.stages().back(), "Done");
    const auto test = run_tool("unzip", {"-tq", r->outputPath});
    EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;
    if (c.kind != "3tz") {
      // Every file of the tileset at the top of the archive, the index last; a folder's
      // tileset.json comes first, a zip's entries keep their order.
      const auto listing = run_tool("unzip", {"-Z1", r->outputPath});
      EXPECT_EQ(listing, c.kind == "tileset" ? "tileset.json\nbatchedColors.b3dm\n@3dtilesIndex1@\n"
                                             : "batchedColors.b3dm\ntileset.json\n@3dtilesIndex1@\n")
          << c.input;
    }
    fs::remove(r->outputPath);
  }
  // A job of an unexpected kind with output "3tz" takes the tileset flow.
  write_file(work / "x.tif", "x");
  auto bad = convert_file(real, window, state, request(work / "x.tif", "geotiff", "3tz"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Not a 3D Tiles tileset.");
}

// An independent read of a .tpkx's bundles (Python's zipfile and the V2 index layout): every
// tile as [z, x, y (from the top), sha256 of its bytes], sorted.
constexpr const char* kReadBundles = R"PY(import sys, zipfile, struct, hashlib, json, re
z = zipfile.ZipFile(sys.argv[1]); tiles = []
for name in z.namelist():
    m = re.search(r'/L(\d+)/R([0-9a-fA-F]+)C([0-9a-fA-F]+)\.bundle$', name)
    if not m: continue
    level, row0, col0, b = int(m.group(1)), int(m.group(2), 16), int(m.group(3), 16), z.read(name)
    for j in range(16384):
        v = struct.unpack_from('<Q', b, 64 + 8 * j)[0]
        size, off = v >> 40, v & ((1 << 40) - 1)
        if size: tiles.append([level, col0 + j % 128, row0 + j // 128, hashlib.sha256(b[off:off + size]).hexdigest()])
print(json.dumps(sorted(tiles)))
)PY";

// Packs an exploded V2 cache into a .tpkx as the tile package layout describes: root.json with
// the scheme read from the cache's conf.xml, the bundles under tile/L{nn}/.
constexpr const char* kPackCache = R"PY(import sys, os, json, zipfile, xml.etree.ElementTree as ET
src, out = sys.argv[1], sys.argv[2]
conf = [f for f in os.listdir(src) if f.lower() == 'conf.xml'][0]
doc = ET.parse(os.path.join(src, conf)).getroot()
def first(tag):
    return next(e for e in doc.iter() if e.tag.split('}')[-1] == tag)
def text(tag): return first(tag).text.strip()
wkid = int(text('WKID')); origin = first('TileOrigin')
ox = float(next(e for e in origin.iter() if e.tag.split('}')[-1] == 'X').text)
oy = float(next(e for e in origin.iter() if e.tag.split('}')[-1] == 'Y').text)
lods = [{'level': int(next(c for c in e.iter() if c.tag.split('}')[-1] == 'LevelID').text),
         'resolution': float(next(c for c in e.iter() if c.tag.split('}')[-1] == 'Resolution').text)}
        for e in doc.iter() if e.tag.split('}')[-1] == 'LODInfo']
levels = sorted(int(d[1:]) for d in os.listdir(os.path.join(src, '_alllayers')))
sr = {'wkid': wkid}
root = {'tileImageInfo': {'format': text('CacheTileFormat')}, 'name': os.path.basename(src), 'version': 1.0,
        'tileBundlesPath': './tile', 'spatialReference': sr, 'minLOD': levels[0], 'maxLOD': levels[-1],
        'tileInfo': {'rows': int(text('TileRows')), 'cols': int(text('TileCols')), 'dpi': 96,
                     'origin': {'x': ox, 'y': oy}, 'spatialReference': sr, 'lods': lods},
        'storageInfo': {'storageFormat': text('StorageFormat'), 'packetSize': 128}}
z = zipfile.ZipFile(out, 'w', zipfile.ZIP_STORED)
z.writestr('root.json', json.dumps(root))
for d in sorted(os.listdir(os.path.join(src, '_alllayers'))):
    for f in sorted(os.listdir(os.path.join(src, '_alllayers', d))):
        z.write(os.path.join(src, '_alllayers', d, f), 'tile/%s/%s' % (d, f))
z.close()
)PY";

class TpkxConversion : public ConvertFile {
 protected:
  fs::path check_dir = fs::path(OV_SOURCE_DIR) / "tests" / "pmtiles_check";

  /// Converts a package and checks it with the reference reader: stages, progress, the log
  /// line, nothing left beside the output, and every tile equal to the bundle's bytes.
  void convert_and_compare(const fs::path& package, int tile_type) {
    RecordingWindow w;
    LogCapture log;
    auto r = convert_file(real, w, state, request(package, "tpkx", "pmtiles"));
    ASSERT_TRUE(r) << package << ": " << r.error();
    EXPECT_EQ(w.stages(), (std::vector<std::string>{"Reading Esri tile package (.tpkx)", "Packing PMTiles", "Done"}));
    double last = 0;
    for (const auto& e : w.events()) {
      EXPECT_GE(e.fraction, last - 1e-12) << e.stage;  // the bar never goes back
      last = e.fraction;
      if (e.stage == "Reading Esri tile package (.tpkx)") {
        EXPECT_LE(e.fraction, 0.7 + 1e-12);
      }
    }
    const auto expected = Json::parse(run_tool("python3", {"-c", kReadBundles, package.string()}));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format("info tpkx: read {} tiles from {}", expected.size(),
                                                                package.string())});
    const auto dump = Json::parse(run_tool("node", {(check_dir / "dump.mjs").string(), r->outputPath}));
    EXPECT_EQ(dump["header"]["tileType"], tile_type) << package;
    Json got = Json::array();
    for (const auto& t : dump["tiles"]) {
      EXPECT_EQ(t[3], t[4]);  // stored as they are: no tile compression
      got.push_back(Json::array({t[0], t[1], t[2], t[3]}));
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << package;
    std::vector<std::string> expected_files{package.filename().string(), package.stem().string() + ".pmtiles"};
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(files_in(work.path()), expected_files);  // the scratch MBTiles is gone
    fs::remove(r->outputPath);
  }
};

TEST_F(TpkxConversion, CorpusPackagesKeepEveryTileByteForByte) {
  OV_REQUIRE_CORPUS(corpus);
  if (!fs::exists(check_dir / "node_modules" / "pmtiles")) GTEST_SKIP() << "run `npm ci` in tests/pmtiles_check";
  ASSERT_TRUE(fs::exists(pmtiles_bin(real))) << "the PMTiles tool is not built";
  // Esri's sample stores its two coarsest tiles without the PNG signature (the bytes as they
  // are in its bundles); with tiles of two kinds the archive declares its tile type unknown.
  fs::copy_file(corpus / "tpkx" / "Usa.tpkx", work / "Usa.tpkx");
  convert_and_compare(work / "Usa.tpkx", 0);
  fs::remove(work / "Usa.tpkx");
  // The exploded V2 caches, packed here. The cache declared MIXED holds only PNG tiles in the
  // part of it the corpus has.
  const std::pair<std::string, int> caches[] = {
      {"gwc-compactcache-v2-jpeg", 3}, {"esri-sample_cache-v2", 3}, {"fuzhenn-newbundle-v2-mixed", 2}};
  for (const auto& [cache, type] : caches) {
    const fs::path package = work / (cache + ".tpkx");
    run_tool("python3", {"-c", kPackCache, (corpus / "tpkx" / "exploded" / cache).string(), package.string()});
    ASSERT_TRUE(fs::exists(package));
    convert_and_compare(package, type);
    fs::remove(package);
  }
  // A MIXED package whose tiles are PNG and JPEG keeps both; the tile type is unknown.
  namespace t = ov::testing;
  t::BundleV2 mixed;
  mixed.add(0, 0, t::png_tile("png"));
  mixed.add(0, 1, t::jpg_tile("jpeg"));
  t::write_zip(work / "mixed.tpkx", {{"root.json", t::root_json({.format = "MIXED", .max_lod = 1})},
                                     t::bundle_v2_entry(1, 0, 0, mixed)});
  convert_and_compare(work / "mixed.tpkx", 0);
}

TEST_F(TpkxConversion, BrokenPackagesFailWithOneMessageAndLeaveNothing) {
  namespace t = ov::testing;
  t::BundleV2 good, bad;
  good.add(0, 0, t::png_tile("a"));
  bad.add(0, 0, t::png_tile("b"));
  bad.set_record(3, 1u << 20, 100);
  const auto package = [&](const std::string& name, std::vector<t::Entry> entries) {
    t::write_zip(work / name, entries);
    return work / name;
  };
  struct Case {
    fs::path input;
    std::string message;
  };
  const std::string whole = t::zip_bytes({{"root.json", t::root_json()}, t::bundle_v2_entry(0, 0, 0, good)});
  write_file(work / "cut.tpkx", std::string_view(whole).substr(0, whole.size() - 30));
  const Case cases[] = {
      {package("wgs.tpkx", {{"root.json", t::root_json({.wkid = "4326", .latest_wkid = "4326"})},
                            t::bundle_v2_entry(0, 0, 0, good)}),
       "this .tpkx isn't in Web Mercator (spatial reference WKID 4326). Orvane tiles are Web Mercator; re-export the "
       "package in Web Mercator (WKID 3857) from ArcGIS Pro."},
      {package("big.tpkx", {{"root.json", t::root_json({.rows = "512", .cols = "512"})}, t::bundle_v2_entry(0, 0, 0, good)}),
       "this .tpkx uses 512px tiles; only standard 256px caches are supported. Re-export it with 256 \u00d7 256 pixel "
       "tiles."},
      {package("bad.tpkx", {{"root.json", t::root_json()}, t::bundle_v2_entry(0, 0, 0, good),
                            t::bundle_v2_entry(1, 0, 0, bad)}),
       "this .tpkx is damaged: the tile bundle tile/L01/R0000C0000.bundle has a broken tile index (tile record 3 "
       "points outside the bundle (offset 1048576, 100 bytes))."},
      {package("noroot.tpkx", {t::bundle_v2_entry(0, 0, 0, good)}), "no root.json found inside this .tpkx."},
      {work / "cut.tpkx", "\u201ccut.tpkx\u201d isn't a readable .tpkx (zip): not a zip archive (no end of central "
                          "directory)"},
  };
  for (const auto& c : cases) {
    const auto before = files_in(work.path());
    RecordingWindow w;
    auto r = convert_file(real, w, state, request(c.input, "tpkx", "pmtiles"));
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(files_in(work.path()), before) << c.input;
    EXPECT_EQ(w.stages().front(), "Reading Esri tile package (.tpkx)");
  }
}

TEST_F(TpkxConversion, CancelInsideTheBundleLoop) {
  namespace t = ov::testing;
  std::vector<t::Entry> entries{{"root.json", t::root_json({.max_lod = 5})}};
  std::vector<t::BundleV2> bundles(6);
  for (std::uint32_t z = 0; z < 6; ++z) {
    bundles[z].add(0, 0, t::png_tile("z" + std::to_string(z)));
    entries.push_back(t::bundle_v2_entry(z, 0, 0, bundles[z]));
  }
  t::write_zip(work / "six.tpkx", entries);
  window.hook = [&](const Event& e) {
    if (e.fraction > 0) cancel_file(state, "job-1");
  };
  auto r = convert_file(real, window, state, request(work / "six.tpkx", "tpkx", "pmtiles"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ov::platform::Failure::cancellation());
  // The reading stopped after the first bundle; the packing never started.
  EXPECT_EQ(window.stages(), std::vector<std::string>{"Reading Esri tile package (.tpkx)"});
  EXPECT_EQ(window.events().size(), 2u);
  EXPECT_EQ(files_in(work.path()), std::vector<std::string>{"six.tpkx"});
}

TEST_F(ConvertFile, TpkToPmtilesFromTheCorpus) {
  OV_REQUIRE_CORPUS(corpus);
  ASSERT_TRUE(fs::exists(pmtiles_bin(real))) << "the PMTiles tool is not built";
  struct Case {
    std::string package, error;
  };
  const Case cases[] = {
      {"states_filled.tpk", ""},
      {"alt_root_name.tpk", ""},
      {"ecoregions.tpk", ""},
      {"nonstandard_zoom_levels.tpk",
       "this .tpk uses a non-standard tiling scheme (level 0 resolution doesn't match the standard web map scale). "
       "Re-export as .tpkx from ArcGIS Pro."},
  };
  for (const auto& c : cases) {
    RecordingWindow w;
    LogCapture log;
    auto r = convert_file(real, w, state, request(corpus / "tpk" / c.package, "tpk", "pmtiles"));
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.package;
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(files_in(work.path()).empty()) << c.package;
      EXPECT_TRUE(log.lines().empty()) << c.package;
      continue;
    }
    ASSERT_TRUE(r) << c.package << ": " << r.error();
    // The tile count read from the package, on one information line.
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.package;
    const std::string prefix = "info tpk: read ", suffix = " tiles from " + (corpus / "tpk" / c.package).string();
    ASSERT_TRUE(lines[0].starts_with(prefix) && lines[0].ends_with(suffix)) << lines[0];
    EXPECT_GT(std::stoul(lines[0].substr(prefix.size())), 0u) << lines[0];
    EXPECT_EQ(w.stages(), (std::vector<std::string>{"Reading Esri tiles (.tpk)", "Packing PMTiles", "Done"}));
    for (const auto& e : w.events()) {
      if (e.stage == "Reading Esri tiles (.tpk)") {
        EXPECT_LE(e.fraction, 0.7 + 1e-12);
      }
    }
    const std::string stem = fs::path(c.package).stem().string();
    EXPECT_EQ(files_in(work.path()), std::vector<std::string>{stem + ".pmtiles"});  // scratch MBTiles gone
    std::string magic(7, '\0');
    std::ifstream(r->outputPath, std::ios::binary).read(magic.data(), 7);
    EXPECT_EQ(magic, "PMTiles");
    EXPECT_EQ(r->outputBytes, fs::file_size(r->outputPath));
    fs::remove(r->outputPath);
  }
}

// ---- Nothing is ever lost: outputs published whole, scratch that is the job's own ----

/// Whether a file is a complete output of its kind, as a reader we did not write sees it.
void expect_complete(const fs::path& p, const std::string& format) {
  ASSERT_TRUE(fs::exists(p)) << p;
  if (format == "cog") {
    const auto info = gdalinfo(p);
    EXPECT_EQ(info["metadata"]["IMAGE_STRUCTURE"]["LAYOUT"], "COG") << p;
  } else if (format == "3tz") {
    const auto test = run_tool("unzip", {"-tq", p.string()});
    EXPECT_NE(test.find("No errors detected"), std::string::npos) << p << ": " << test;
    EXPECT_TRUE(run_tool("unzip", {"-Z1", p.string()}).ends_with("@3dtilesIndex1@\n")) << p;
  } else {
    // A PMTiles v3 header, and an archive that reaches as far as its header says its tile data does.
    const std::string bytes = ov::testing::read_file(p);
    ASSERT_GE(bytes.size(), 127u) << p;
    EXPECT_EQ(bytes.substr(0, 8), std::string("PMTiles\x03", 8)) << p;
    std::uint64_t data_offset = 0, data_length = 0;
    for (int i = 7; i >= 0; --i) {
      data_offset = data_offset << 8 | static_cast<unsigned char>(bytes[56 + i]);
      data_length = data_length << 8 | static_cast<unsigned char>(bytes[64 + i]);
    }
    EXPECT_GE(bytes.size(), data_offset + data_length) << p;
    EXPECT_GT(data_length, 0u) << p;
  }
}

/// A small tileset folder: tileset.json and two tiles.
fs::path make_tileset(const fs::path& dir) {
  write_file(dir / "tileset.json",
             R"({"asset":{"version":"1.0"},"geometricError":10,"root":{"boundingVolume":{"box":[0,0,0,1,0,0,0,1,0,0,0,1]},)"
             R"("geometricError":5,"refine":"ADD","content":{"uri":"a.b3dm"},"children":[{"boundingVolume":{"box":)"
             R"([0,0,0,1,0,0,0,1,0,0,0,1]},"geometricError":0,"content":{"uri":"sub/b.b3dm"}}]}})");
  write_file(dir / "a.b3dm", "b3dm" + std::string(4000, 'a'));
  write_file(dir / "sub" / "b.b3dm", "b3dm" + std::string(4000, 'b'));
  return dir;
}

/// A Web Mercator .tpk with one bundle of two PNG tiles at levels 0 and 1.
fs::path make_tpk(const fs::path& p) {
  using namespace ov::testing;
  Bundle l0, l1;
  l0.add(0, 0, png_tile("zero"));
  l1.add(1, 1, png_tile("one"));
  std::vector<Entry> entries{{"Layers/conf.xml", conf_xml({.levels = {0, 1}}), true}};
  for (auto& e : bundle_entries(0, 0, 0, l0)) entries.push_back(std::move(e));
  for (auto& e : bundle_entries(1, 0, 0, l1)) entries.push_back(std::move(e));
  write_zip(p, entries);
  return p;
}

/// One job of every kind: its input (made in `work`) and its output name there.
struct KindCase {
  std::string kind, format, input, output;
};

class NothingLost : public ConvertFile {
 protected:
  FakeResources fake_pc;  // the point-cloud engine's stand-in; every other engine is the real one
  void SetUp() override {
    fake_pc.link("binaries/py3d/bin/python3", "/usr/bin/python3");
    fake_pc.tool("py/ov_pointcloud.py", kFakePointCloud);
  }
  /// Makes the inputs of every kind in `work`.
  std::vector<KindCase> every_kind() {
    make_raster(work / "r.tif");
    run_tool("gdal_translate", {"-q", "-of", "MBTiles", (work / "r.tif").string(), (work / "m.mbtiles").string()});
    make_tpk(work / "k.tpk");
    make_tileset(work / "site");
    const std::string zip_script =
        "import os,sys,zipfile\n"
        "z=zipfile.ZipFile(sys.argv[2],'w',zipfile.ZIP_DEFLATED)\n"
        "for d,_,fs in os.walk(sys.argv[1]):\n"
        "  for n in fs: p=os.path.join(d,n); z.write(p,os.path.relpath(p,sys.argv[1]))\n"
        "z.close()\n";
    run_tool("/usr/bin/python3", {"-c", zip_script, (work / "site").string(), (work / "z.zip").string()});
    write_file(work / "p.las", "LASF");
    return {
        {"geotiff", "cog", "r.tif", "r_cog.tif"},       {"geotiff", "pmtiles", "r.tif", "r.pmtiles"},
        {"mbtiles", "pmtiles", "m.mbtiles", "m.pmtiles"}, {"tpk", "pmtiles", "k.tpk", "k.pmtiles"},
        {"tileset", "3tz", "site", "site.3tz"},         {"tileset-zip", "3tz", "z.zip", "z.3tz"},
        {"las", "3tz", "p.las", "p.3tz"},
    };
  }
  AppHandle app_for(const KindCase& c) { return c.kind == "las" ? fake_pc.app() : real; }
  ConvertRequest request_for(const KindCase& c, std::string id) {
    auto req = request(work / c.input, c.kind, c.format);
    req.id = std::move(id);
    return req;
  }
};

TEST_F(NothingLost, ConcurrentJobsOnOneInputEachPublishAWholeOutputWithItsTrueSize) {
  const auto cases = every_kind();
  auto inputs = files_in(work.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " -> " + c.format);
    const AppHandle app = app_for(c);
    std::vector<std::expected<ConvertResult, platform::Failure>> results(3);
    std::vector<std::thread> jobs;
    for (std::size_t i = 0; i < results.size(); ++i)
      jobs.emplace_back([&, i] {
        RecordingWindow w;
        results[i] = convert_file(app, w, state, request_for(c, fmt::format("same-{}", i)));
      });
    for (auto& t : jobs) t.join();
    const fs::path out = work / c.output;
    for (const auto& r : results) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->outputPath, out.string());
      EXPECT_EQ(r->outputBytes, fs::file_size(out));  // every job published a file of this size
    }
    expect_complete(out, c.format);
    auto want = inputs;
    want.push_back(c.output);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files_in(work.path()), want);  // no scratch of any job left
    fs::remove(out);
  }
}

TEST_F(NothingLost, AnEarlierOutputSurvivesAFailureOfEveryKind) {
  const auto cases = every_kind();
  // Each input made unreadable for its engine after inspection would have passed: the engines
  // fail after having started to write.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " -> " + c.format);
    const fs::path broken = work / ("broken_" + c.input);
    const fs::path out_name = work / ("broken_" + c.output);
    if (c.kind == "tileset") {
      fs::create_directories(broken);
      write_file(broken / "tileset.json", "{not json");
    } else if (c.kind == "las") {
      write_file(work / "fail.las", "LASF");
    } else {
      // The first half of a real input: every reader fails part-way.
      const std::string bytes = ov::testing::read_file(work / c.input);
      write_file(broken, bytes.substr(0, bytes.size() / 2));
    }
    const fs::path input = c.kind == "las" ? work / "fail.las" : broken;
    const fs::path out = c.kind == "las" ? work / "fail.3tz" : out_name;
    write_file(out, "the user's earlier output");
    RecordingWindow w;
    const AppHandle app = app_for(c);
    auto r = convert_file(app, w, state, request(input, c.kind, c.format));
    ASSERT_FALSE(r);
    EXPECT_EQ(ov::testing::read_file(out), "the user's earlier output");
    for (const auto& name : files_in(work.path())) EXPECT_FALSE(name.starts_with(".orvane-job-")) << name;
  }
}

TEST_F(NothingLost, AnEarlierOutputSurvivesCancellationAtAnyStageOfEveryKind) {
  const auto cases = every_kind();
  for (const auto& c : cases) {
    // Cancelled at the first, a middle and the last event each job sends.
    for (int at : {1, 2, 1000}) {
      SCOPED_TRACE(fmt::format("{} -> {} cancelled at event {}", c.kind, c.format, at));
      write_file(work / c.output, "the user's earlier output");
      RecordingWindow w;
      int seen = 0;
      w.hook = [&](const Event& e) {
        if (++seen == at || (at == 1000 && e.fraction >= 0.8)) cancel_file(state, "cancel-me");
      };
      const AppHandle app = app_for(c);
      auto r = convert_file(app, w, state, request_for(c, "cancel-me"));
      if (r) {
        // Cancelled after its last look at the mark: the job finished and its output is whole.
        expect_complete(work / c.output, c.format);
      } else {
        EXPECT_EQ(r.error(), ov::platform::Failure::cancellation());
        EXPECT_EQ(ov::testing::read_file(work / c.output), "the user's earlier output");
      }
      for (const auto& name : files_in(work.path())) EXPECT_FALSE(name.starts_with(".orvane-job-")) << name;
    }
  }
}

TEST_F(NothingLost, OutputThatWouldReplaceTheInputIsRefusedBeforeAnyEngineStarts) {
  FakeResources res;  // engines that would leave a mark if they ran
  for (const char* tool : {"binaries/gdal/bin/gdal_translate", "binaries/gdal/bin/gdalwarp", "binaries/pmtiles"})
    res.tool(tool, "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n");
  write_file(work / "cloud.3tz", "the input archive");
  write_file(work / "k.pmtiles", "the input archive");
  write_file(work / "a.tif", "the input raster");
  fs::create_hard_link(work / "a.tif", work / "a_cog.tif");
  write_file(work / "b.tif", "another raster");
  fs::create_symlink(work / "b.tif", work / "b.pmtiles");
  make_tileset(work / "site");
  write_file(work / "site" / "site.3tz", "a file inside the tileset");
  fs::create_directories(work / "d_cog.tif" / "inside");
  write_file(work / "d.tif", "x");
  struct Case {
    fs::path input;
    std::string kind, format;
    fs::path out_dir;
    std::string message;
  };
  const std::string inside = " would replace a file inside the input folder; choose another output folder";
  const std::string replace = " would replace the input; choose another output folder";
  const Case cases[] = {
      // A kind that does not match the file: its output name is the input's own.
      {work / "cloud.3tz", "las", "3tz", work.path(), "The output " + (work / "cloud.3tz").string() + replace},
      {work / "k.pmtiles", "tpk", "pmtiles", work.path(), "The output " + (work / "k.pmtiles").string() + replace},
      {work / "a.tif", "geotiff", "cog", work.path(), "The output " + (work / "a_cog.tif").string() + replace},
      {work / "b.tif", "geotiff", "pmtiles", work.path(), "The output " + (work / "b.pmtiles").string() + replace},
      {work / "site" / "tileset.json", "tileset", "3tz", work / "site", "The output " + (work / "site" / "site.3tz").string() + inside},
      {work / "d.tif", "geotiff", "cog", work.path(),
       "A folder stands at the output path " + (work / "d_cog.tif").string() + "; move it or choose another output folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.string() + " as " + c.kind);
    const auto before = files_in(work.path());
    auto req = request(c.input, c.kind, c.format);
    req.outputDir = c.out_dir.string();
    RecordingWindow w;
    auto r = convert_file(res.app(), w, state, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_TRUE(w.events().empty());
    EXPECT_FALSE(fs::exists(res.path() / "binaries/gdal/bin/ran"));
    EXPECT_FALSE(fs::exists(res.path() / "binaries/ran"));
    EXPECT_EQ(files_in(work.path()), before);
  }
  EXPECT_EQ(ov::testing::read_file(work / "cloud.3tz"), "the input archive");
  EXPECT_EQ(ov::testing::read_file(work / "k.pmtiles"), "the input archive");
  EXPECT_EQ(ov::testing::read_file(work / "a.tif"), "the input raster");
  EXPECT_EQ(ov::testing::read_file(work / "site" / "site.3tz"), "a file inside the tileset");
}

TEST_F(NothingLost, InputsAndUserFilesWithScratchLikeNamesSurvive) {
  // An input inside a folder named as the point-cloud flow once named its scratch, and user
  // files named as the raster flows once named theirs.
  write_file(work / "scan.3tz.__tmp3dtiles" / "scan.las", "LASF");
  write_file(work / "r.__tmp.tif", "user tif");
  write_file(work / "r.__tmp.mbtiles", "user mbtiles");
  write_file(work / "r.pmtiles.ovr.tmp", "user file");
  make_raster(work / "r.tif");
  auto req = request(work / "scan.3tz.__tmp3dtiles" / "scan.las", "las", "3tz");
  auto pc = convert_file(fake_pc.app(), window, state, req);
  ASSERT_TRUE(pc) << pc.error();
  EXPECT_EQ(pc->outputPath, (work / "scan.3tz").string());
  RecordingWindow w;
  auto raster = convert_file(real, w, state, request(work / "r.tif", "geotiff", "pmtiles"));
  ASSERT_TRUE(raster) << raster.error();
  EXPECT_EQ(ov::testing::read_file(work / "scan.3tz.__tmp3dtiles" / "scan.las"), "LASF");
  EXPECT_EQ(ov::testing::read_file(work / "r.__tmp.tif"), "user tif");
  EXPECT_EQ(ov::testing::read_file(work / "r.__tmp.mbtiles"), "user mbtiles");
  EXPECT_EQ(ov::testing::read_file(work / "r.pmtiles.ovr.tmp"), "user file");
  EXPECT_EQ(files_in(work.path()), (std::vector<std::string>{"r.__tmp.mbtiles", "r.__tmp.tif", "r.pmtiles",
                                                             "r.pmtiles.ovr.tmp", "r.tif", "scan.3tz",
                                                             "scan.3tz.__tmp3dtiles"}));
}

TEST_F(NothingLost, FifoInputsAreRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((work / "pipe.tif").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((work / "pipe.las").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((work / "pipe.zip").c_str(), 0600), 0);
  // Whatever blocks on a FIFO is released by a writer that opens it once the deadline passed,
  // so that a failure ends as a failure instead of a hung test.
  const auto answers_at_once = [&](auto call, const fs::path& fifo) {
    auto f = std::async(std::launch::async, call);
    const bool prompt = f.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    if (!prompt) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    EXPECT_TRUE(prompt) << fifo << " blocked";
    return f.get();
  };
  for (const char* name : {"pipe.tif", "pipe.las", "pipe.zip"}) {
    SCOPED_TRACE(name);
    const fs::path fifo = work / name;
    auto inspected = answers_at_once([&] { return inspect_path(real, fifo.string()); }, fifo);
    ASSERT_TRUE(inspected);
    EXPECT_NE(inspected->validation.code, "ok");
    EXPECT_EQ(inspected->validation.message,
              "This is a FIFO (named pipe), not a file: only files and folders can be converted.");
  }
  const struct {
    const char* name;
    const char* kind;
    const char* format;
  } jobs[] = {{"pipe.tif", "geotiff", "cog"}, {"pipe.las", "las", "3tz"}, {"pipe.zip", "tileset-zip", "3tz"}};
  for (const auto& j : jobs) {
    const fs::path fifo = work / j.name;
    RecordingWindow w;
    auto r = answers_at_once([&] { return convert_file(real, w, state, request(fifo, j.kind, j.format)); }, fifo);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fifo.string() + " is a FIFO (named pipe), not a file or folder: it cannot be converted");
    EXPECT_TRUE(w.events().empty());
  }
  EXPECT_EQ(files_in(work.path()), (std::vector<std::string>{"pipe.las", "pipe.tif", "pipe.zip"}));
}

/// A small file system of its own (tmpfs), for a full disk; nothing when it cannot be mounted.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at, std::size_t bytes) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, fmt::format("size={}", bytes).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(NothingLost, AFullDiskFailsTheJobAndKeepsTheEarlierOutput) {
  const auto cases = every_kind();
  const fs::path disk = work / "disk";
  SmallDisk small(disk, 4 << 20);
  if (!small.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " -> " + c.format);
    write_file(disk / c.output, "the user's earlier output");
    {
      // Every block of the disk taken: the job's first write of data fails.
      std::ofstream filler(disk / "filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (filler.write(block.data(), block.size())) {
      }
    }
    const AppHandle app = app_for(c);
    auto req = request_for(c, "full");
    req.outputDir = disk.string();
    RecordingWindow w;
    auto r = convert_file(app, w, state, req);
    ASSERT_FALSE(r) << "the output fit";
    EXPECT_EQ(ov::testing::read_file(disk / c.output), "the user's earlier output");
    auto want = std::vector<std::string>{c.output, "filler"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files_in(disk), want);
    fs::remove(disk / "filler");
    fs::remove(disk / c.output);
  }
}

}  // namespace
}  // namespace ov::convert
