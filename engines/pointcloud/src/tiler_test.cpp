/*
 * Converts generated and corpus point clouds, reads the written tilesets back and compares them
 * with the source points and with PROJ's own transform. The JSON is flattened into a list of
 * tiles, the tiles' contents are decoded into points, and generated points are matched to their
 * source through an intensity that serves as a serial number. Small limits on nodes, chunks and
 * blocks make modest clouds take the paths of large ones. Further tests cover equal output for
 * different thread counts, archives, cleaning up after failures, progress reports, and outside
 * tools reading the result.
 */
#include "tiler.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <proj.h>

#include "inspect.h"
#include "las_header.h"
#include "support/las_writer.h"
#include "pnts.h"
#include "point_source.h"
#include "platform/zip_reader.h"
#include "support/point_cloud_engine.h"
#include "tiles3d/tz3_index.h"

namespace ovpc {
namespace {

namespace testing = ::ov::testing;
namespace fs = std::filesystem;
using nlohmann::json;
using Vec3 = std::array<double, 3>;

/// One tile of a written tileset, external tilesets followed.
struct Tile {
  fs::path content;  // empty when the tile has none
  // Half lengths along the tile's own x, y and z; boxes are read as axis-aligned.
  Vec3 centre{}, half{};
  double error = 0;
  // Index in Tileset::tiles; -1 for the root.
  int parent = -1;
  // A stub and the root of its external tileset count as two levels.
  int depth = 0;
  bool stub = false;  // points to an external tileset
};

// The whole tree as a flat list in which a parent precedes its children, because walk() stores a
// tile before it descends.
struct Tileset {
  std::array<double, 16> transform{};
  std::vector<Tile> tiles;
  std::size_t files = 0;  // tileset files read
  std::string refine;
};

// Malformed JSON makes the parser throw, which fails the running test.
json load_json(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return json::parse(in);
}

// Appends the node and what lies below it to `ts.tiles`. `base` is the folder of the tileset file
// the node came from, since content names are relative to that file.
void walk(const json& node, const fs::path& base, int parent, int depth, Tileset& ts) {
  Tile t;
  t.parent = parent;
  t.depth = depth;
  auto& box = node.at("boundingVolume").at("box");
  for (int i = 0; i < 3; ++i) {
    t.centre[i] = box[i].get<double>();
    // The box is a centre followed by three half-axis vectors, so for an axis-aligned box the
    // lengths sit at 3, 7 and 11.
    t.half[i] = box[3 + 4 * i].get<double>();
  }
  t.error = node.at("geometricError").get<double>();
  // The index this tile is about to get; it must be taken before the push, and both branches below
  // hand it to their children as parent.
  int me = static_cast<int>(ts.tiles.size());
  if (node.contains("content")) {
    fs::path uri = base / node["content"]["uri"].get<std::string>();
    if (uri.extension() == ".json") {
      t.stub = true;
      ts.tiles.push_back(t);
      json sub = load_json(uri);
      ++ts.files;
      EXPECT_EQ(sub["asset"]["version"], "1.0");
      // The external root becomes the stub's child, and its own contents are resolved against the
      // folder of the external file.
      walk(sub["root"], uri.parent_path(), me, depth + 1, ts);
      return;
    }
    t.content = uri;
  }
  ts.tiles.push_back(t);
  if (node.contains("children"))
    for (auto& c : node["children"]) walk(c, base, me, depth + 1, ts);
}

Tileset read_tileset(const fs::path& dir) {
  Tileset ts;
  json j = load_json(dir / "tileset.json");
  // Starts at one for tileset.json itself, so that the sum can be compared with the number of
  // tilesets a conversion reports.
  ts.files = 1;
  EXPECT_EQ(j["asset"]["version"], "1.0");
  auto& root = j["root"];
  for (int i = 0; i < 16; ++i) ts.transform[i] = root["transform"][i].get<double>();
  ts.refine = root.value("refine", "");
  walk(root, dir, -1, 0, ts);
  return ts;
}

// The matrix is stored by columns, as 3D Tiles does it: elements 12 to 14 are the translation, and
// 8 to 10 the image of the z axis.
Vec3 transform_point(const std::array<double, 16>& m, const Vec3& p) {
  return {m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12], m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
          m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]};
}

/// Every point of every tile: local position (tile frame), Earth-centred position, fields.
struct OutPoint {
  Vec3 local, ecef;
  std::uint16_t intensity;
  std::uint8_t cls;
  std::array<std::uint8_t, 3> rgb;
  int tile;
};

std::vector<OutPoint> read_points(const Tileset& ts, bool expect_rgb) {
  std::vector<OutPoint> out;
  for (std::size_t t = 0; t < ts.tiles.size(); ++t) {
    const Tile& tile = ts.tiles[t];
    // Stubs and tiles without points have no content path.
    if (tile.content.empty()) continue;
    std::ifstream in(tile.content, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto p = parse_pnts(bytes);
    EXPECT_TRUE(p) << tile.content << ": " << (p ? "" : p.error());
    // A tile that does not parse has already failed the test; going on shows the state of the
    // others too.
    if (!p) continue;
    EXPECT_FALSE(p->positions.empty()) << tile.content;
    // Colour must be there in each tile or in none, as the caller expects.
    EXPECT_EQ(p->rgb.empty(), !expect_rgb) << tile.content;
    EXPECT_EQ(p->intensity.size(), p->positions.size());
    EXPECT_EQ(p->classification.size(), p->positions.size());
    for (std::size_t i = 0; i < p->positions.size(); ++i) {
      OutPoint o;
      // Positions are stored as offsets from the tile's centre; adding in double keeps their
      // precision.
      for (int k = 0; k < 3; ++k) o.local[k] = p->rtc_center[k] + p->positions[i][k];
      o.ecef = transform_point(ts.transform, o.local);
      o.intensity = p->intensity[i];
      o.cls = p->classification[i];
      o.rgb = expect_rgb ? p->rgb[i] : std::array<std::uint8_t, 3>{0, 0, 0};
      o.tile = static_cast<int>(t);
      out.push_back(o);
    }
  }
  return out;
}

/// PROJ's own transform of source positions to Earth-centred ones, from a definition text.
std::vector<Vec3> proj_ecef(const std::string& def, std::vector<Vec3> pts) {
  // A context of its own keeps this reference apart from whatever PROJ state the converter uses.
  // EPSG:4978 is Earth-centred WGS 84, in metres.
  PJ_CONTEXT* ctx = proj_context_create();
  PJ* op = proj_create_crs_to_crs(ctx, def.c_str(), "EPSG:4978", nullptr);
  // Puts easting or longitude first, whatever order the system's definition has, to match x and y
  // in LAS files.
  PJ* norm = proj_normalize_for_visualization(ctx, op);
  for (auto& p : pts) {
    PJ_COORD c = proj_trans(norm, PJ_FWD, proj_coord(p[0], p[1], p[2], 0));
    p = {c.xyz.x, c.xyz.y, c.xyz.z};
  }
  // The context goes last, as the two transforms were created in it.
  proj_destroy(norm);
  proj_destroy(op);
  proj_context_destroy(ctx);
  return pts;
}

double dist(const Vec3& a, const Vec3& b) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }

/// Checks the tree's shape: boxes hold their points and children; errors halve per level from
/// the root's down to the leaves, which carry their points' own spacing.
void check_tree(const Tileset& ts, const std::vector<OutPoint>& pts) {
  // An ASSERT here leaves this helper alone; the calling test goes on with its own checks.
  ASSERT_EQ(ts.refine, "ADD");
  for (const auto& p : pts) {
    const Tile& t = ts.tiles[p.tile];
    // The millimetre of slack is for rounding, here and in the nesting check below.
    for (int k = 0; k < 3; ++k) ASSERT_LE(std::abs(p.local[k] - t.centre[k]), t.half[k] + 1e-3) << t.content;
  }
  for (const auto& t : ts.tiles) {
    if (t.parent < 0) continue;
    const Tile& up = ts.tiles[t.parent];
    // Errors may stay equal between parent and child, as at a stub, but must not grow on the way
    // down.
    EXPECT_LE(t.error, up.error);
    for (int k = 0; k < 3; ++k) {
      EXPECT_LE(t.centre[k] + t.half[k], up.centre[k] + up.half[k] + 1e-3);
      EXPECT_GE(t.centre[k] - t.half[k], up.centre[k] - up.half[k] - 1e-3);
    }
  }
  // Tiles that are somebody's parent; the others are the leaves.
  std::set<int> parents;
  for (const auto& t : ts.tiles)
    if (t.parent >= 0) parents.insert(t.parent);
  for (std::size_t i = 0; i < ts.tiles.size(); ++i) {
    const Tile& t = ts.tiles[i];
    const bool leaf = !parents.count(static_cast<int>(i));
    EXPECT_GT(t.error, 0.0) << i;
    // The root has nothing to be compared with, and a leaf's error comes from its own points, so
    // neither follows the halving rule.
    if (t.parent < 0 || leaf) continue;
    const Tile& up = ts.tiles[t.parent];
    // An external tileset's root repeats its stub's error; every other level halves it.
    const double want = up.stub ? up.error : up.error / 2;
    // For example, a parent of 100 wants 50 here; if that child is a stub, the external root below
    // it wants 50 again and its children 25.
    EXPECT_NEAR(t.error, want, 2e-4) << i;
  }
}

/// A hilly 2 km x 2 km cloud in UTM 33N, every point with its own intensity.
std::vector<testing::LasPoint> hills(int n, std::uint16_t colour_max) {
  // Uses a fixed seed and its own generator, so the cloud is the same in every run, which a
  // standard library distribution would not promise across platforms.
  std::vector<testing::LasPoint> pts;
  std::uint64_t s = 12345;
  auto rnd = [&] {
    // The multiplication wraps modulo 2^64, which is well defined for unsigned numbers. The upper
    // 53 bits then give a value from 0 up to, but not including, 1.
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return double(s >> 11) / double(1ull << 53);
  };
  for (int i = 0; i < n; ++i) {
    double x = 500000 + rnd() * 2000, y = 5000000 + rnd() * 2000;
    double z = 300 + 40 * std::sin(x / 200) * std::cos(y / 300) + rnd();
    auto c = [&](double f) { return static_cast<std::uint16_t>(std::lround(f * colour_max)); };
    // The intensity is the point's number, unique up to 65536 points. Classes stay below 19 and so
    // fit the five bits that older formats have for them.
    pts.push_back({x, y, z, static_cast<std::uint16_t>(i), static_cast<std::uint8_t>(i % 19),
                   c(rnd()), c(rnd()), c(rnd())});
  }
  return pts;
}

// The offset keeps the stored integers small: 2000 m in steps of 1 mm is 2,000,000, while a
// northing of 5,000,000 m without an offset would need 5,000,000,000 and overflow 32 bits.
testing::TestLasHeader utm33(std::uint8_t minor, std::uint8_t format) {
  testing::TestLasHeader s;
  s.minor = minor;
  s.format = format;
  s.offset = {500000, 5000000, 0};
  s.scale = {0.001, 0.001, 0.001};
  // Key 1024 with value 1 says the system is projected, and key 3072 names it: EPSG:32633, UTM
  // zone 33N.
  s.vlrs.push_back(testing::geokeys_record({{1024, 1}, {3072, 32633}}));
  return s;
}

// Limits low enough that tens of thousands of points give many chunks, blocks and external
// tilesets: 60000 points make 15 blocks of at most 4096, and need at least ten chunks if none is
// to exceed 6000.
ConvertOptions small_tree() {
  ConvertOptions o;
  o.node_points = 1500;
  o.chunk_points = 6000;
  o.memory_points = 20000;
  o.external_nodes = 10;
  o.las_block_points = 4096;
  return o;
}

// The same rounding as the tiler's own scaling, so that colours can be compared for equality.
std::uint8_t to8(std::uint16_t v) { return static_cast<std::uint8_t>((std::uint32_t(v) * 255u + 32767u) / 65535u); }

/// Checks a converted tileset against the points it was made from (LAS with 1 mm steps, UTM
/// 33N, every point numbered by its intensity, 16-bit colours): the tree's shape, and every
/// point in exactly one tile, within 5 mm of PROJ's own transform, with its class and colour.
void expect_every_point_once(const fs::path& out, const std::vector<testing::LasPoint>& pts) {
  auto ts = read_tileset(out);
  auto tiled = read_points(ts, true);
  // Checked before anything else; together with the tally of points seen, it rules out both lost
  // and repeated points.
  ASSERT_EQ(tiled.size(), pts.size());
  check_tree(ts, tiled);
  std::vector<Vec3> src;
  for (auto& p : pts) src.push_back({p.x, p.y, p.z});
  // Round to the stored 1 mm before PROJ's transform, as the file holds them.
  for (auto& p : src)
    for (auto& v : p) v = std::round(v * 1000) / 1000;
  // Same order as `pts`, so a point's intensity indexes the source, the reference and the tally
  // alike.
  auto ref = proj_ecef("EPSG:32633", src);
  std::vector<int> seen(pts.size(), 0);
  double worst = 0;
  for (const auto& o : tiled) {
    // The intensity comes from the output and is used as an index, so its range is checked first.
    ASSERT_LT(o.intensity, pts.size());
    ++seen[o.intensity];
    const auto& p = pts[o.intensity];
    worst = std::max(worst, dist(o.ecef, ref[o.intensity]));
    EXPECT_EQ(o.cls, p.classification);
    EXPECT_EQ(o.rgb[0], to8(p.r));
    EXPECT_EQ(o.rgb[1], to8(p.g));
    EXPECT_EQ(o.rgb[2], to8(p.b));
  }
  for (std::size_t i = 0; i < pts.size(); ++i) ASSERT_EQ(seen[i], 1) << "point " << i;
  EXPECT_LT(worst, 0.005) << "largest distance from PROJ's transform, metres";
  // The root's frame is east-north-up at the data: its "up" column points away from the Earth.
  Vec3 up{ts.transform[8], ts.transform[9], ts.transform[10]}, origin{ts.transform[12], ts.transform[13], ts.transform[14]};
  // The scalar product with the direction from the Earth's centre is the cosine between the two.
  // The ellipsoid's normal departs from that direction by about 0.2 degrees at most, so 0.99
  // leaves ample room while a flipped or sideways axis fails.
  double r = std::hypot(origin[0], origin[1], origin[2]);
  EXPECT_GT((up[0] * origin[0] + up[1] * origin[1] + up[2] * origin[2]) / r, 0.99);
}

/// 20,000 points within a metre among 5,000 spread over 2 km: the counting grid's cell there
/// holds far more than a chunk may.
std::vector<testing::LasPoint> dense_spot() {
  auto pts = hills(5000, 65535);
  // A lattice of 141 columns at 7 mm spans 0.98 m, in seven layers 10 cm apart. Numbers go on at
  // 5000, after those of the hills, so intensities stay unique.
  for (int i = 0; i < 20000; ++i)
    pts.push_back({500700 + (i % 141) * 0.007, 5000700 + (i / 141) * 0.007, 320 + (i % 7) * 0.1,
                   static_cast<std::uint16_t>(5000 + i), 3, 100, 200, 300});
  return pts;
}

// One way of steering the conversion, with what it must report. Points and options are plain
// function pointers, so the lambdas in the table cannot capture anything.
struct PlacementCase {
  const char* name;
  std::vector<testing::LasPoint> (*points)();
  void (*options)(ConvertOptions&);           // changes to small_tree()
  bool header_misses_points = false;          // the header's box is shrunk to a corner of the data
  std::vector<std::string> infos;             // lines the conversion must report
  bool splits = false;                        // chunks must be split after distribution
};

// Each case drives the conversion down a different path and then faces the same check of every
// point. A grid minimum of ~0 is out of reach for any cloud here and 0 is met by all. In the dense
// case, 20000 points in a spot far exceed twice the chunk limit of 2000.
const PlacementCase kPlacementCases[] = {
    {"PerPointTransform", [] { return hills(60000, 65535); },
     [](ConvertOptions& o) { o.grid_min_points = ~0ull; }, false, {"Transform: PROJ per point"}},
    {"CheckedGridTransform", [] { return hills(60000, 65535); },
     [](ConvertOptions& o) { o.grid_min_points = 0; }, false, {"Transform: PROJ on a checked grid"}},
    {"DenseSpotsSplitBeforeBuilding", dense_spot, [](ConvertOptions& o) { o.chunk_points = 2000; }, false, {}, true},
    {"SampledCounting", [] { return hills(40000, 65535); },
     [](ConvertOptions& o) {
       // 40000 points in blocks of 200 are enough blocks for counting a share of them to make
       // sense.
       o.las_block_points = 200;  // 200 blocks, of which 67 are counted
       o.sample_counting = 1;
     },
     false, {}, false},
    {"HeaderBoundsThatMissThePoints", [] { return hills(20000, 65535); }, [](ConvertOptions&) {}, true,
     {"The header's bounds do not hold all points; using the points' own bounds"}},
};

// Found by GoogleTest through the type's namespace; without it a failure would print the case as
// raw bytes.
void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class EveryPointOnce : public ::testing::TestWithParam<PlacementCase> {};

// The names become part of the test names, so they may hold letters and digits but no spaces or
// dashes.
INSTANTIATE_TEST_SUITE_P(Convert, EveryPointOnce, ::testing::ValuesIn(kPlacementCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EveryPointOnce, InPlaceWithItsFields) {
  const PlacementCase& c = GetParam();
  ::ov::testing::ScratchDir dir;
  const auto pts = c.points();
  auto bytes = testing::make_las(utm33(2, 3), pts);
  if (c.header_misses_points) {
    // In the LAS header the largest x is at byte 179, followed by the smallest x, then the same
    // pair for y and z. Steps of 16 therefore hit the three maxima, at 179, 195 and 211, and leave
    // the minima as they were.
    double fake_max[3] = {500100, 5000100, 310};
    for (int i = 0; i < 3; ++i) std::memcpy(bytes.data() + 179 + 16 * i, &fake_max[i], 8);
  }
  testing::write_bytes((dir / "in.las").string(), bytes);
  std::vector<std::string> infos;
  ProgressSink sink;
  sink.info = [&](const std::string& s) { infos.push_back(s); };
  auto options = small_tree();
  c.options(options);
  auto stats = convert(dir / "in.las", dir / "out", options, sink);
  ASSERT_TRUE(stats) << stats.error();
  // The reported lines prove that the case took its intended path; the points alone could come out
  // right by another one.
  for (const auto& line : c.infos) EXPECT_NE(std::find(infos.begin(), infos.end(), line), infos.end()) << line;
  EXPECT_EQ(stats->points, pts.size());
  EXPECT_GT(stats->chunks, 1u);
  // Compared as a yes or no, so the cases without dense spots also prove that nothing was split
  // needlessly.
  EXPECT_EQ(stats->splits > 0, c.splits);
  EXPECT_GT(stats->tilesets, 1u);  // chunk subtrees went to external tilesets
  // The count found by following the links must equal the reported one, so a tileset that nothing
  // links to would show up.
  EXPECT_EQ(read_tileset(dir / "out").files, stats->tilesets);
  EXPECT_FALSE(fs::exists(dir / "out/.work"));
  expect_every_point_once(dir / "out", pts);
}

TEST(Convert, EightBitColoursInSixteenBitFieldsAreKept) {
  ::ov::testing::ScratchDir dir;
  // Values up to 255 in 16-bit fields must be taken as they are. Scaling them as 16-bit colours
  // would turn 200 into 1.
  auto pts = hills(3000, 255);
  testing::write_bytes((dir / "in.las").string(), testing::make_las(utm33(4, 7), pts));
  auto stats = convert(dir / "in.las", dir / "out", ConvertOptions{}, ProgressSink{});
  ASSERT_TRUE(stats) << stats.error();
  auto out = read_points(read_tileset(dir / "out"), true);
  ASSERT_EQ(out.size(), pts.size());
  for (const auto& o : out) {
    const auto& p = pts[o.intensity];
    ASSERT_EQ(o.rgb[0], p.r);
    ASSERT_EQ(o.rgb[1], p.g);
    ASSERT_EQ(o.rgb[2], p.b);
  }
}

TEST(Convert, FormatsWithoutColourWriteNoRgb) {
  ::ov::testing::ScratchDir dir;
  auto pts = hills(2000, 0);
  // Point format 6 has no colour fields, and read_points() is told to find no colours in any tile.
  testing::write_bytes((dir / "in.las").string(), testing::make_las(utm33(4, 6), pts));
  auto stats = convert(dir / "in.las", dir / "out", ConvertOptions{}, ProgressSink{});
  ASSERT_TRUE(stats) << stats.error();
  auto out = read_points(read_tileset(dir / "out"), false);
  EXPECT_EQ(out.size(), pts.size());
}

TEST(Convert, StackedDuplicatesEndInBoundedDepth) {
  ::ov::testing::ScratchDir dir;
  // No subdivision can separate points at one position, so the tree must stop by its own bound on
  // depth and not by the point count.
  std::vector<testing::LasPoint> pts(30000, testing::LasPoint{500500, 5000500, 100, 0, 1, 0, 0, 0});
  for (std::size_t i = 0; i < pts.size(); ++i) pts[i].intensity = static_cast<std::uint16_t>(i);
  // A single far point gives the root cube an extent of some 500 m; the stack alone would have
  // none.
  pts.push_back({500000, 5000000, 90, 30000, 2, 0, 0, 0});
  testing::write_bytes((dir / "in.las").string(), testing::make_las(utm33(2, 1), pts));
  ConvertOptions o;
  o.node_points = 1000;
  auto stats = convert(dir / "in.las", dir / "out", o, ProgressSink{});
  ASSERT_TRUE(stats) << stats.error();
  auto ts = read_tileset(dir / "out");
  auto out = read_points(ts, false);
  EXPECT_EQ(out.size(), pts.size());
  int depth = 0;
  // Depth as walked, with the steps into external tilesets included.
  for (auto& t : ts.tiles) depth = std::max(depth, t.depth);
  EXPECT_LE(depth, 26);
}

/// Writes `path`: hills with a dense spot of 12000 points a few millimetres apart, enough to
/// force splits after distribution.
void write_hills_with_dense_spot(const fs::path& path) {
  auto pts = hills(30000, 65535);
  // 111 columns at 9 mm span 0.99 m. The intensities repeat those of the hills, which is fine
  // because the tests using this cloud compare whole files and not single points.
  for (int i = 0; i < 12000; ++i)
    pts.push_back({500700 + (i % 111) * 0.009, 5000700 + (i / 111) * 0.009, 320 + (i % 5) * 0.1,
                   static_cast<std::uint16_t>(i), 3, 100, 200, 300});
  testing::write_bytes(path.string(), testing::make_las(utm33(2, 3), pts));
}

/// Every file of a folder, by relative name.
std::map<std::string, std::string> folder_bytes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      out[fs::relative(e.path(), dir).generic_string()] = std::string((std::istreambuf_iterator<char>(in)), {});
    }
  return out;
}

TEST(Convert, SameBytesForAnyThreadCountAndRun) {
  // Dense spots force splits after distribution, sampled counting scales per-worker counts,
  // and many small blocks spread over the workers in whatever order they come.
  ::ov::testing::ScratchDir dir;
  write_hills_with_dense_spot(dir / "in.las");
  std::map<std::string, std::string> first;
  int run = 0;
  // The single-threaded run is the reference. 4 and 9 come twice, which also catches differences
  // between two runs with the same number of threads.
  for (unsigned threads : {1u, 4u, 9u, 4u, 9u}) {
    auto o = small_tree();
    o.chunk_points = 2000;
    o.las_block_points = 300;
    o.sample_counting = 1;
    o.threads = threads;
    const fs::path out = dir / fmt::format("out{}", run++);
    auto stats = convert(dir / "in.las", out, o, ProgressSink{});
    ASSERT_TRUE(stats) << stats.error();
    // Without splits the test would pass but not cover what it is meant for.
    ASSERT_GT(stats->splits, 0u);
    auto files = folder_bytes(out);
    if (first.empty()) {
      first = files;
      // Guards against a comparison of next to nothing.
      ASSERT_GT(first.size(), 10u);
      continue;
    }
    // The sizes must agree first, because looking up an absent name with [] adds an empty entry.
    // With equal sizes, a renamed file then shows as a difference in bytes.
    ASSERT_EQ(files.size(), first.size()) << threads << " threads";
    for (auto& [name, bytes] : first) EXPECT_TRUE(files[name] == bytes) << name << " differs with " << threads << " threads";
  }
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Written straight into an archive, the tileset holds the folder's files byte for byte (point
// tiles stored, JSON deflated, the index last and finding every entry), the archive's bytes do
// not depend on the thread count, and the working folder goes.
TEST(Convert, AnArchiveHoldsTheFolderTilesetWithTheSameBytesForAnyThreadCount) {
  ::ov::testing::ScratchDir dir;
  write_hills_with_dense_spot(dir / "in.las");
  auto o = small_tree();  // external tilesets too
  o.chunk_points = 2000;
  o.las_block_points = 300;
  // The reference: the same options written as a plain folder.
  auto folder_stats = convert(dir / "in.las", dir / "folder", o, ProgressSink{});
  ASSERT_TRUE(folder_stats) << folder_stats.error();
  ASSERT_GT(folder_stats->tilesets, 1u);
  const auto files = folder_bytes(dir / "folder");
  std::string first;
  for (unsigned threads : {1u, 4u, 9u}) {
    o.threads = threads;
    o.archive = dir / fmt::format("t{}.3tz", threads);
    // With an archive set, the folder given here is just a place to work in and must be gone
    // afterwards.
    auto stats = convert(dir / "in.las", dir / "work", o, ProgressSink{});
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->tiles, folder_stats->tiles);
    EXPECT_FALSE(fs::exists(dir / "work")) << "the working folder stays";
    const std::string bytes = file_text(o.archive);
    if (first.empty()) first = bytes;
    EXPECT_TRUE(bytes == first) << "the archive differs with " << threads << " threads";
  }
  auto zip = ::ov::platform::ZipReader::open(dir / "t1.3tz");
  ASSERT_TRUE(zip) << zip.error();
  // One more than the folder's files: the index, which the folder does not have.
  ASSERT_EQ(zip->entries().size(), files.size() + 1);
  EXPECT_EQ(zip->entries().back().name, "@3dtilesIndex1@");
  // Stops before the last entry, the index; written as i + 1 so that an empty archive could not
  // make the unsigned bound wrap.
  for (std::size_t i = 0; i + 1 < zip->entries().size(); ++i) {
    const auto& e = zip->entries()[i];
    auto it = files.find(e.name);
    ASSERT_NE(it, files.end()) << e.name << " is not in the folder";
    // In zip files method 0 means stored and 8 means deflated.
    EXPECT_EQ(e.method, e.name.ends_with(".pnts") ? 0 : 8) << e.name;
    auto data = zip->read(i);
    ASSERT_TRUE(data) << data.error();
    EXPECT_TRUE(std::string(data->begin(), data->end()) == it->second) << e.name;
  }
  const std::string archive = file_text(dir / "t1.3tz");
  // The index reads the archive through a callback, here served from memory and answering an error
  // for ranges past the end.
  auto index = ::ov::tiles3d::Tz3Index::open(
      [&](std::uint64_t at, void* to, std::size_t n) -> std::expected<void, std::string> {
        if (at + n > archive.size()) return std::unexpected(std::string("past the end"));
        std::memcpy(to, archive.data() + at, n);
        return {};
      },
      archive.size());
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(index->size(), files.size());  // every entry but the index itself
  // Goes from the folder's names through the index to the bytes, so a wrong offset or a wrong
  // order in the index would show.
  for (auto& [name, bytes] : files) {
    auto data = index->read(name);
    ASSERT_TRUE(data) << name << ": " << data.error();
    EXPECT_TRUE(std::string(data->begin(), data->end()) == bytes) << name;
  }
  // A tiling that fails leaves neither the archive nor the folder.
  auto cut = testing::make_las(utm33(2, 3), hills(100, 1));
  // A point of format 3 takes 34 bytes, so 50 bytes remove the last point and part of the one
  // before, while the header still promises 100.
  cut.resize(cut.size() - 50);
  testing::write_bytes((dir / "cut.las").string(), cut);
  o.archive = dir / "cut.3tz";
  auto r = convert(dir / "cut.las", dir / "cutwork", o, ProgressSink{});
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir / "cut.3tz"));
  EXPECT_FALSE(fs::exists(dir / "cutwork"));
}

TEST(Convert, ErrorsFollowTheSpacingFromTheExtentDownToTheData) {
  ::ov::testing::ScratchDir dir;
  auto pts = hills(40000, 65535);  // 2 km across
  testing::write_bytes((dir / "in.las").string(), testing::make_las(utm33(2, 3), pts));
  auto o = small_tree();
  // High enough to keep the whole tree in one file; without stubs, the halving of errors holds at
  // every inner level.
  o.external_nodes = 100000;
  auto stats = convert(dir / "in.las", dir / "out", o, ProgressSink{});
  ASSERT_TRUE(stats) << stats.error();
  json j = load_json(dir / "out" / "tileset.json");
  const double root = j["root"]["geometricError"].get<double>();
  EXPECT_GE(root, 2000.0);  // of the order of the extent
  EXPECT_LE(root, 3000.0);
  // The tileset's own error stands for showing nothing at all, so it cannot be below the root's.
  EXPECT_GE(j["geometricError"].get<double>(), root);
  auto ts = read_tileset(dir / "out");
  auto out = read_points(ts, true);
  check_tree(ts, out);
  // Leaves: their points' spacing, which for 40,000 points over 2 km x 2 km is 10 m overall
  // and finer in leaves that share the area with their ancestors' samples.
  std::set<int> parents;
  for (auto& t : ts.tiles) if (t.parent >= 0) parents.insert(t.parent);
  for (std::size_t i = 0; i < ts.tiles.size(); ++i) {
    if (parents.count(static_cast<int>(i))) continue;
    // The limits lie a factor of ten below and four above the overall spacing of 2000 m /
    // sqrt(40000) = 10 m.
    EXPECT_GT(ts.tiles[i].error, 1.0) << i;
    EXPECT_LT(ts.tiles[i].error, 40.0) << i;
  }
}

TEST(Convert, FailuresLeaveNothingBehind) {
  ::ov::testing::ScratchDir dir;
  testing::TestLasHeader bare;  // no coordinate system
  testing::write_bytes((dir / "nocrs.las").string(), testing::make_las(bare, {{1, 2, 3}}));
  // Each failure is matched by a few words of its message, so that a conversion failing for
  // another reason does not pass.
  auto r = convert(dir / "nocrs.las", dir / "o1", ConvertOptions{}, ProgressSink{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("coordinate system"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "o1"));
  testing::write_bytes((dir / "empty.las").string(), testing::make_las(utm33(2, 0), {}));
  r = convert(dir / "empty.las", dir / "o2", ConvertOptions{}, ProgressSink{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no points"), std::string::npos);
  auto bytes = testing::make_las(utm33(2, 3), hills(100, 1));
  bytes.resize(bytes.size() - 50);
  testing::write_bytes((dir / "cut.las").string(), bytes);
  r = convert(dir / "cut.las", dir / "o3", ConvertOptions{}, ProgressSink{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("truncated"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "o3"));
  // The inputs end in .las, while the output folders have no extension; any folder left by a
  // failed conversion is caught here.
  for (auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), "") << e.path();
}

TEST(Convert, ProgressCountsUpToTheTotal) {
  ::ov::testing::ScratchDir dir;
  auto pts = hills(30000, 65535);
  testing::write_bytes((dir / "in.las").string(), testing::make_las(utm33(2, 3), pts));
  std::vector<std::string> events;
  std::uint64_t total = 0, last = 0;
  bool monotonic = true;
  ProgressSink sink;
  sink.total = [&](std::uint64_t n) { total = n; events.push_back("total"); };
  sink.portion = [&](const std::string&, std::uint64_t a, std::uint64_t b) {
    // Portions must join without gaps: each starts where the previous one ended and is not empty.
    if (a != last || b <= a) monotonic = false;
    last = b;
    // Runs of portions are stored as one event, so that the order of phases can be compared
    // whatever the number of portions. Looking at the last event relies on the total having been
    // reported first.
    if (events.back() != "portion") events.push_back("portion");
  };
  sink.phase = [&](const std::string& p) { events.push_back(p); };
  auto stats = convert(dir / "in.las", dir / "out", small_tree(), sink);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(total, pts.size());
  EXPECT_EQ(last, total);
  EXPECT_TRUE(monotonic);
  // No portion may come after writing has begun, or a second "portion" would appear in the list.
  EXPECT_EQ(events, (std::vector<std::string>{"total", "portion", "writing", "merging"}));
}

struct CorpusCase {
  const char* file;
  const char* definition;  // the same system as PROJ names it
};

TEST(ConvertCorpus, CountsAndPlaceMatchPROJ) {
  OV_REQUIRE_CORPUS(corpus);
  // Definitions with a plus sign join a horizontal and a vertical system, so that heights are
  // transformed as well.
  const std::vector<CorpusCase> cases = {
      {"las/lazperf_point-color.las", "EPSG:26910"},
      {"las/pdal_autzen-bmx-2010.las", "EPSG:2991+6360"},
      {"las/pdal_epsg_4326.las", "EPSG:4326"},
      {"las/py3dtiles_with_srs_3950.las", "EPSG:3950"},
      {"laz/lasrs_32-1-472-150-76.laz", "EPSG:5972"},
      {"laz/lazperf_1815.laz", "EPSG:6580+5703"},
      {"laz/laspy_append-bug.laz", "EPSG:2154"},
      {"laz/pdal_las_with_several_extra_byte_bloc.laz", "EPSG:2154"},
  };
  for (const auto& c : cases) {
    fs::path in = corpus / c.file;
    SCOPED_TRACE(c.file);
    ::ov::testing::ScratchDir dir;
    auto stats = convert(in, dir / "out", ConvertOptions{}, ProgressSink{});
    ASSERT_TRUE(stats) << stats.error();
    auto file = FileSource::open(in);
    auto h = read_las_header(**file);
    ASSERT_TRUE(h);
    auto ts = read_tileset(dir / "out");
    auto out = read_points(ts, format_has_rgb(h->point_format));
    ASSERT_EQ(out.size(), h->point_count);
    check_tree(ts, out);
    if (!c.definition) continue;
    // Centre of the tiled points against the centre of PROJ's transform of the source points.
    auto src = open_points(in, *h);
    ASSERT_TRUE(src) << src.error();
    std::vector<Vec3> xyz;
    std::vector<std::uint8_t> buf;
    // Decodes the raw records on its own, without the tiler, so that the reference shares no more
    // than the reading of blocks with the code under test.
    for (std::size_t b = 0; b < (*src)->block_count(); ++b) {
      ASSERT_TRUE((*src)->read_block(b, buf));
      for (std::size_t i = 0; i < buf.size() / h->record_length; ++i) {
        const std::uint8_t* p = buf.data() + i * h->record_length;
        xyz.push_back({le32s(p) * h->scale[0] + h->offset[0], le32s(p + 4) * h->scale[1] + h->offset[1],
                       le32s(p + 8) * h->scale[2] + h->offset[2]});
      }
    }
    std::string def = c.definition;
    if (def == "EPSG:4326") def = "EPSG:4979";  // heights above the ellipsoid
    auto ref = proj_ecef(def, xyz);
    // Centres are compared because points of these files carry no unique number to match them by.
    // Dividing before adding keeps the sums at the size of one coordinate.
    Vec3 a{0, 0, 0}, b{0, 0, 0};
    for (auto& p : ref)
      for (int k = 0; k < 3; ++k) a[k] += p[k] / ref.size();
    for (auto& p : out)
      for (int k = 0; k < 3; ++k) b[k] += p.ecef[k] / out.size();
    // One metre is coarse, but a wrong zone, axis order or unit moves the centre much further.
    EXPECT_LT(dist(a, b), 1.0);
  }
}

TEST(ConvertCorpus, PointsOutsideTheirSystemsAreaAreRefused) {
  OV_REQUIRE_CORPUS(corpus);
  // Geographic coordinates with latitudes past 90 degrees.
  ::ov::testing::ScratchDir dir;
  // The refusal must name the reason and leave no output folder.
  auto r = convert(corpus / "las/laspy_simple1_4.las", dir / "out", ConvertOptions{}, ProgressSink{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("placed on the globe"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(ConvertCorpus, InspectionRefusesWhatTheTilerRefusesInTheSameWords) {
  OV_REQUIRE_CORPUS(corpus);
  ::ov::testing::ScratchDir dir;
  // The corpus file, and points that lie on the globe under a header box that does not
  // (latitudes up to 100 degrees): the header's box decides, at inspection and in the tiler.
  testing::TestLasHeader spec;
  spec.scale = {1e-6, 1e-6, 0.01};
  // Key 1024 with value 2 says geographic, and key 2048 names the system: EPSG:4326, in degrees.
  spec.vlrs.push_back(testing::geokeys_record({{1024, 2}, {2048, 4326}}));
  std::vector<testing::LasPoint> pts;
  for (int i = 0; i < 100; ++i) pts.push_back({10 + i * 0.001, 50 + i * 0.001, 100.0 + i});
  auto bytes = testing::make_las(spec, pts);
  const double max_y = 100;
  // Byte 195 of the header holds the largest y, here the latitude; the points themselves stay near
  // 50 degrees.
  std::memcpy(bytes.data() + 179 + 16, &max_y, 8);
  testing::write_bytes((dir / "tall.las").string(), bytes);
  for (const fs::path& input : {corpus / "las/laspy_simple1_4.las", dir / "tall.las"}) {
    auto info = inspect_file(input);
    ASSERT_TRUE(info) << info.error();
    ASSERT_TRUE(info->off_globe) << input;
    auto r = convert(input, dir / "out", ConvertOptions{}, ProgressSink{});
    ASSERT_FALSE(r) << input;
    // Both refusals must read the same, so a user sees one explanation wherever the file is turned
    // down; the next line pins the wording.
    EXPECT_EQ(r.error(), *info->off_globe);
    EXPECT_EQ(r.error(), "the points reach beyond where their coordinate system (WGS 84) can be placed on the globe");
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
  // Every other corpus point cloud lies on the globe by this test.
  for (const char* folder : {"las", "laz"})
    for (const auto& e : fs::directory_iterator(corpus / folder)) {
      if (e.path().filename() == "laspy_simple1_4.las") continue;
      auto info = inspect_file(e.path());
      // Files that cannot be inspected at all are passed over; this loop is about false refusals.
      if (info) {
        EXPECT_FALSE(info->off_globe) << e.path() << ": " << *info->off_globe;
      }
    }
}

TEST(ConvertChecks, ThreeDTilesToolsReadsOurTiles) {
  // 3d-tiles-tools (a reader we did not write) turns a tile into glTF: its accessor holds every point.
  fs::path tools = fs::path(OV_SOURCE_DIR) / "tests/tz3_check/node_modules/.bin/3d-tiles-tools";
  if (!fs::exists(tools)) GTEST_SKIP() << "3d-tiles-tools is not installed (npm ci in tests/tz3_check)";
  ::ov::testing::ScratchDir dir;
  auto pts = hills(4000, 65535);
  testing::write_bytes((dir / "in.las").string(), testing::make_las(utm33(2, 3), pts));
  auto stats = convert(dir / "in.las", dir / "out", ConvertOptions{}, ProgressSink{});
  ASSERT_TRUE(stats) << stats.error();
  // 4000 points are far below the default of 50000 per tile, so the root tile holds the whole
  // cloud and its count can be compared with the source.
  auto tile = dir / "out/tiles/0/0-0-0.pnts";
  auto r = testing::run_program(tools, {"convertPntsToGlb", "-f", "-i", tile.string(), "-o", (dir / "t.glb").string()},
                                {.output = testing::Output::merge});
  ASSERT_EQ(r.status, 0) << r.out;
  std::ifstream in(dir / "t.glb", std::ios::binary);
  std::vector<std::uint8_t> glb((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(glb.size(), 20u);
  // A GLB file has a 12-byte header, then the length of the JSON chunk, its type at byte 16 and
  // the JSON text from byte 20. The size check above makes these reads valid.
  std::uint32_t json_len = le32(glb.data() + 12);
  auto j = json::parse(glb.begin() + 20, glb.begin() + 20 + json_len);
  auto& prim = j["meshes"][0]["primitives"][0];
  EXPECT_EQ(prim["mode"], 0);  // points
  int pos = prim["attributes"]["POSITION"].get<int>();
  EXPECT_EQ(j["accessors"][pos]["count"].get<std::size_t>(), pts.size());
  EXPECT_TRUE(prim["attributes"].contains("COLOR_0"));
}

TEST(ConvertChecks, TheValidatorAcceptsTreesWithExternalTilesets) {
  // The 3D Tiles validator (a checker we did not write) over a tree of several levels with one
  // external tileset per chunk: every tileset file and every tile's content.
  fs::path checker = fs::path(OV_SOURCE_DIR) / "tests/tiles_validator/validate.mjs";
  if (!testing::find_on_path("node")) GTEST_SKIP() << "node is not installed";
  ::ov::testing::ScratchDir dir;
  testing::write_bytes((dir / "in.las").string(), testing::make_las(utm33(2, 3), hills(60000, 65535)));
  auto stats = convert(dir / "in.las", dir / "out", small_tree(), ProgressSink{});
  ASSERT_TRUE(stats) << stats.error();
  ASSERT_GT(stats->tilesets, 1u);
  auto r = testing::run_program("node", {checker.string(), (dir / "out/tileset.json").string()},
                                {.output = testing::Output::merge});
  // The checker can exit with 0 and say it was skipped, which must not count as a pass.
  if (r.status == 0 && r.out.rfind("SKIPPED", 0) == 0) GTEST_SKIP() << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  // The status alone could hide a run that validated nothing, so the summary line is checked too.
  EXPECT_NE(r.out.find("Validated 1 tilesets: 0 with errors"), std::string::npos) << r.out;
}

TEST(ConvertScript, ProgressLinesStatusAndFailureLine) {
  ::ov::testing::ScratchDir dir;
  auto pts = hills(5000, 65535);
  testing::write_bytes((dir / "in.las").string(), testing::make_las(utm33(2, 3), pts));
  // Runs the engine as a separate program, since its output lines and exit status are what is
  // tested here.
  auto r =
      testing::run_point_cloud_engine({"convert", (dir / "in.las").string(), (dir / "scan.3tz.__tmp3dtiles").string()});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "- points to process: 5000");
  std::size_t writing = 0, merging = 0, last_end = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].rfind("Submit next portion (", 0) == 0) {
      EXPECT_EQ(writing, 0u) << "portion after writing started";
      // The number after the last "(" or ",", closing ")" removed, counts points done.
      std::string t = lines[i];
      while (!t.empty() && t.back() == ')') t.pop_back();
      // A line ending in "(0,1200)" leaves "1200" here; a space before the number does no harm, as
      // stoul skips it.
      std::size_t at = t.find_last_of("(,");
      std::size_t end = std::stoul(t.substr(at + 1));
      EXPECT_GE(end, last_end);
      last_end = end;
    }
    if (lines[i] == "Writing 3dtiles") writing = i;
    if (lines[i] == "Merging tilesets") merging = i;
  }
  EXPECT_EQ(last_end, 5000u);
  EXPECT_GT(writing, 0u);
  EXPECT_GT(merging, writing);
  EXPECT_TRUE(fs::exists(dir / "scan.3tz.__tmp3dtiles/tileset.json"));
  // Failure: non-zero status, one line on stderr naming the reason.
  testing::write_bytes((dir / "bad.las").string(), {'L', 'A', 'S', 'F', 1, 2});
  // The file holds the LAS signature and two more bytes, far short of a header, so the engine must
  // call it truncated.
  auto bad = testing::run_point_cloud_engine({"convert", (dir / "bad.las").string(), (dir / "o").string()});
  EXPECT_NE(bad.status, 0);
  // Exactly one line break: the reason is given once, with nothing else around it.
  EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
  EXPECT_NE(bad.err.find("truncated"), std::string::npos) << bad.err;
  EXPECT_FALSE(fs::exists(dir / "o"));
}

}  // namespace
}  // namespace ovpc
