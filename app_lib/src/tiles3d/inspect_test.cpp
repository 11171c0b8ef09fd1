/*
 * Tests inspection from the bounding-volume arithmetic up to whole folders and archives. Location
 * and parsing tests pass JSON text straight in. The others write folders or zips into a scratch
 * directory, sometimes damage their bytes, and compare the resulting Info or the user's message.
 * The last test runs over a corpus of sample tilesets and archives.
 */
#include "tiles3d/inspect.h"

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/zip_reader.h"
#include "support/support.h"
#include "tiles3d/discovery.h"
#include "tiles3d/testing_zip.h"
#include "tz3_check/tz3_check.h"

namespace ov::tiles3d {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ov::testing::ScratchDir;
using ov::testing::write_file;
using testing::make_zip;

// Goes through the json overload, so each case also passes through dump and the streaming reader.
// json::parse throws on malformed text, so broken JSON is tested through read_tileset instead.
std::optional<Location> locate(const char* text) { return root_location(json::parse(text)); }

// A view, not a copy: the text must outlive the span, which string literals do.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The transform would move a box's centre by 5,000,000 on each axis; the result must come from the
// region alone, (-2.4 - 2.39) / 2 = -2.395 radians.
TEST(RootLocation, RegionIsAPlainMeanWhateverTheTransform) {
  auto l = locate(R"({"root":{"boundingVolume":{"region":[-2.4,0.65,-2.39,0.66,0,100]},
                      "transform":[1,0,0,0,0,1,0,0,0,0,1,0,5e6,5e6,5e6,1]}})");
  ASSERT_TRUE(l);
  EXPECT_NEAR(l->longitude, -137.2242, 1e-3);
  EXPECT_NEAR(l->latitude, 37.5287, 1e-3);
  // Crossing the 180th meridian is still a plain mean.
  l = locate(R"({"root":{"boundingVolume":{"region":[3.1,0,-3.1,0.2]}}})");
  ASSERT_TRUE(l);
  // 3.1 and -3.1 cancel to 0.
  EXPECT_NEAR(l->longitude, 0.0, 1e-9);
}

TEST(RootLocation, Cases) {
  // No rotation, only a translation. It takes a centre at the origin to a point about 6,370,000
  // from it, inside the accepted range of radii.
  constexpr const char* kTransform = R"([1,0,0,0,0,1,0,0,0,0,1,0,-3885174.3,3286250.1,-3832443.7,1])";
  // `where` holds longitude, then latitude; without a value the case expects no location.
  struct Case {
    std::string doc;
    std::optional<std::pair<double, double>> where;
  } cases[] = {
      // A box at the origin is not on the globe; moved by a transform it is.
      {R"({"root":{"boundingVolume":{"box":[0,0,0,1,0,0,0,1,0,0,0,1]}}})", std::nullopt},
      {std::string(R"({"root":{"boundingVolume":{"box":[0,0,0,1,0,0,0,1,0,0,0,1]},"transform":)") + kTransform + "}}",
       std::pair{139.774, -37.170}},
      // A transform of 12 numbers is ignored.
      {R"({"root":{"boundingVolume":{"box":[0,0,0,1,0,0,0,1,0,0,0,1]},"transform":[1,0,0,0,1,0,0,0,1,1,2,3]}})",
       std::nullopt},
      {R"({"root":{"boundingVolume":{"box":[0,0,0]},"transform":[1,0,0,0,0,1,0,0,0,0,1,0,1,2,"x",1]}})",
       std::nullopt},
      // A short box does not fall back to the sphere.
      {R"({"root":{"boundingVolume":{"box":[6378137,0],"sphere":[6378137,0,0,10]}}})", std::nullopt},
      // A box that is not all numbers does.
      {R"({"root":{"boundingVolume":{"box":["a"],"sphere":[6378137,0,0,10]}}})", std::pair{0.0, 0.0}},
      // Radius limits: 6,000,000 is on the globe, 7,000,000 is not.
      {R"({"root":{"boundingVolume":{"sphere":[6000000,0,0,1]}}})", std::pair{0.0, 0.0}},
      {R"({"root":{"boundingVolume":{"sphere":[0,7000000,0,1]}}})", std::nullopt},
      {R"({"root":{"boundingVolume":{"sphere":[0,6999999,0,1]}}})", std::pair{90.0, 0.0}},
      {R"({"root":{"boundingVolume":{"sphere":[5999999,0,0,1]}}})", std::nullopt},
      // A short or broken region goes on to the box.
      {R"({"root":{"boundingVolume":{"region":[1,2,3],"box":[0,0,6356752.3142]}}})", std::pair{0.0, 90.0}},
      {R"({"root":{"boundingVolume":{"region":[1,2,3,"4"]}}})", std::nullopt},
      {R"({"root":{"boundingVolume":{}}})", std::nullopt},
      {R"({"root":{}})", std::nullopt},
      {R"({"root":null})", std::nullopt},
      {R"({"root":{"boundingVolume":{"box":[1e308,1e308,1e308]}}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto l = root_location(json::parse(c.doc));
    // Must stop the test on a mismatch, since c.where is dereferenced below whenever `l` has a
    // value.
    ASSERT_EQ(l.has_value(), c.where.has_value()) << c.doc;
    if (!l) continue;
    // Expected values are given to three decimals, so rounding alone can put them off by 0.0005.
    EXPECT_NEAR(l->longitude, c.where->first, 5e-4) << c.doc;
    EXPECT_NEAR(l->latitude, c.where->second, 5e-4) << c.doc;
  }
}

// Separates three outcomes: a document that is read, valid JSON without a root member, and text
// that is not JSON.
TEST(ReadTileset, VersionAndFailures) {
  auto ok = read_tileset(bytes_of(R"({"asset":{"version":"1.1"},"root":null})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->version, "1.1");
  EXPECT_FALSE(ok->location);
  // A version that is a number is no error; it reads as an empty string.
  auto number = read_tileset(bytes_of(R"({"asset":{"version":1.1},"root":{}})"));
  ASSERT_TRUE(number);
  EXPECT_EQ(number->version, "");

  const std::string no_root = "tileset.json has no root tile — it doesn't look like a 3D Tiles tileset.";
  // All valid JSON. The last is a bare string that says "root", which must not be taken for a
  // member of that name.
  for (const char* doc : {"[]", R"({"asset":{}})", "42", R"("root")"}) {
    auto r = read_tileset(bytes_of(doc));
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error(), no_root);
  }
  // Empty input, a cut-off object, a trailing comma, and the two bytes that start a gzip stream
  // with no such stream behind them.
  for (const char* doc : {"", "{", R"({"root":1,})", "\x1f\x8b not really gzip"}) {
    auto r = read_tileset(bytes_of(doc));
    ASSERT_FALSE(r) << doc;
    // Only the start is compared, because the rest of the message depends on the parse failure.
    EXPECT_TRUE(r.error().starts_with("tileset.json isn't valid JSON: ")) << r.error();
  }
}

// The folder is named like an archive and holds its tileset one level down, so this checks both
// that being a folder outweighs the extension and that the root is searched for.
TEST(Inspect, FolderAndTilesetJsonFile) {
  ScratchDir d;
  // The region's mean is 0.1 radians both ways, 5.7296 degrees.
  write_file(d / "photos.zip/city/tileset.json", R"({"asset":{"version":"1.0"},"root":{"boundingVolume":{"region":[0,0,0.2,0.2]}}})");
  write_file(d / "photos.zip/city/tiles/0.b3dm", "0123456789");
  write_file(d / "photos.zip/city/.DS_Store", "junk");
  auto info = inspect(d / "photos.zip");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->kind, "tileset");
  EXPECT_EQ(info->version, "1.0");
  ASSERT_TRUE(info->location);
  EXPECT_NEAR(info->location->longitude, 5.7296, 1e-3);
  ASSERT_TRUE(std::holds_alternative<FolderSource>(info->source));
  EXPECT_EQ(std::get<FolderSource>(info->source).root, d / "photos.zip/city");
  EXPECT_EQ(info->file_count, 2u);
  // Ten bytes of tile plus tileset.json itself. The four bytes of .DS_Store are in neither the sum
  // nor the count.
  EXPECT_EQ(info->total_bytes, 10u + fs::file_size(d / "photos.zip/city/tileset.json"));

  // Naming the tileset.json directly must lead to the same root as searching from the folder
  // above.
  auto file = inspect(d / "photos.zip/city/tileset.json");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(std::get<FolderSource>(file->source).root, d / "photos.zip/city");
}

// Each folder is built to fail for one reason; broken documents have a tile beside them, so that
// the file count cannot be the cause.
TEST(Inspect, FolderFailures) {
  ScratchDir d;
  write_file(d / "only/tileset.json", R"({"root":{}})");
  // .DS_Store does not count as content, so this folder still has one file.
  write_file(d / "only/.DS_Store", "x");
  write_file(d / "bad/tileset.json", "{oops");
  write_file(d / "bad/a.b3dm", "x");
  write_file(d / "rootless/tileset.json", R"({"asset":{}})");
  write_file(d / "rootless/a.b3dm", "x");
  fs::create_directories(d / "empty/a");
  write_file(d / "notes.txt", "x");
  // The path is accepted as a tileset.json in any letter case, but the lower-case name is what
  // gets opened. The expected message needs a file system that tells the two apart.
  write_file(d / "upper/TILESET.json", R"({"root":{}})");
  write_file(d / "upper/a.b3dm", "x");
  struct Case {
    fs::path path;
    std::string message;
  } cases[] = {
      {d / "only", "This folder only has a tileset.json — no tile content beside it to pack."},
      {d / "rootless", "tileset.json has no root tile — it doesn't look like a 3D Tiles tileset."},
      {d / "empty", "No tileset.json in this folder — it doesn't look like a 3D Tiles tileset."},
      {d / "notes.txt", "Not a 3D Tiles tileset."},
      {d / "missing.b3dm", "Not a 3D Tiles tileset."},
      {d / "upper/TILESET.json", "Couldn't read tileset.json: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = inspect(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.message) << c.path;
  }
  // Kept out of the table because its message ends in parser detail and cannot be compared whole.
  auto bad = inspect(d / "bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("tileset.json isn't valid JSON: ")) << bad.error();
}

// Covers what is counted, the kind and prefix reported, and the message for each archive that is
// refused.
TEST(Inspect, Archives) {
  ScratchDir d;
  const std::string doc = R"({"asset":{"version":"1.1"},"root":{}})";
  // The extension is in upper case on purpose: the kind must still come out as "3tz".
  make_zip(d / "tiles.3TZ", {{"tileset.json", doc}, {"a.b3dm", std::string(100, 'a')}, {"@3dtilesIndex1@", "", 0}});
  auto tz = inspect(d / "tiles.3TZ");
  ASSERT_TRUE(tz) << tz.error();
  EXPECT_EQ(tz->kind, "3tz");
  EXPECT_EQ(tz->file_count, 2u);  // the old index is not counted

  // Of five entries three count: the directory entry and export/other.b3dm, which lies outside the
  // prefix export/city/, are left out.
  make_zip(d / "tiles.zip", {{"export/", ""}, {"export/city/tileset.json", doc}, {"export/city/a.b3dm", "abc", 0},
                             {"export/city/b.b3dm", "abcd", 0}, {"export/other.b3dm", "zz"}});
  auto zip = inspect(d / "tiles.zip");
  ASSERT_TRUE(zip) << zip.error();
  EXPECT_EQ(zip->kind, "tileset-zip");
  EXPECT_EQ(zip->version, "1.1");
  const auto& src = std::get<ArchiveSource>(zip->source);
  EXPECT_EQ(src.path, d / "tiles.zip");
  EXPECT_EQ(src.prefix, "export/city/");
  EXPECT_EQ(zip->file_count, 3u);
  // Opened again to learn the compressed size of tileset.json, which is entry 1 after the
  // directory entry. The 7 is the two stored tiles, 3 + 4 bytes.
  platform::ZipReader r = *platform::ZipReader::open(d / "tiles.zip");
  EXPECT_EQ(zip->total_bytes, r.entries()[1].compressed_size + 7);

  // The root is found without regard to case, but the entry is then looked up by its exact name,
  // so the failure is one of reading and not of a missing tileset.json.
  make_zip(d / "upper.zip", {{"TileSet.json", doc}, {"a.b3dm", "x"}});
  make_zip(d / "only.zip", {{"tileset.json", doc}, {".DS_Store", "x"}, {"@3dtilesIndex1@", ""}});
  // A tileset.json under __MACOSX must not be taken for the root.
  make_zip(d / "none.zip", {{"a.b3dm", "x"}, {"__MACOSX/tileset.json", doc}});
  make_zip(d / "bad.zip", {{"tileset.json", "[1,2"}, {"a.b3dm", "x"}});
  write_file(d / "broken.3tz", "PK but nothing more");
  // gone.zip is never written, so its case tests a path that does not exist.
  struct Case {
    const char* name;
    std::string prefix;  // the message starts with this
  } cases[] = {
      {"upper.zip", "Couldn't read tileset.json: "},
      {"only.zip", "This zip only has a tileset.json — no tile content beside it to pack."},
      {"none.zip", "No tileset.json in this zip — it doesn't look like a 3D Tiles tileset."},
      {"bad.zip", "tileset.json isn't valid JSON: "},
      {"broken.3tz", "Not a readable zip: "},
      {"gone.zip", "Couldn't open "},
  };
  for (const auto& c : cases) {
    auto res = inspect(d / c.name);
    ASSERT_FALSE(res) << c.name;
    EXPECT_TRUE(res.error().starts_with(c.prefix)) << c.name << ": " << res.error();
  }
}

TEST(Inspect, ArchivesThatCannotBeCopiedWhoseNamesAreUnusableOrWhoseSizesDisagreeAreRefused) {
  ScratchDir d;
  using ov::testing::Output;
  using ov::testing::run_program;
  const std::string doc = R"({"root":{}})";
  // bzip2, which a .3tz may not hold.
  ASSERT_NO_FATAL_FAILURE(testing::make_bzip2_zip(d / "bz.zip"));
  // An encrypted tile beside a plain tileset.json.
  write_file(d / "e/tileset.json", doc);
  write_file(d / "e/a.b3dm", "secret tile");
  // Two runs on one archive: the password given in the second applies to the tile alone, and
  // tileset.json stays readable, so inspection gets as far as the tile.
  auto enc = run_program("zip", {"-q", "../enc.zip", "tileset.json"}, {.cwd = d / "e", .output = Output::merge});
  ASSERT_EQ(enc.status, 0) << enc.out;
  enc = run_program("zip", {"-q", "-P", "pw", "../enc.zip", "a.b3dm"}, {.cwd = d / "e", .output = Output::merge});
  ASSERT_EQ(enc.status, 0) << enc.out;
  // Only unusable names beside tileset.json, or an unusable tileset.json.
  make_zip(d / "names.zip", {{"tileset.json", doc}, {"/abs.b3dm", "x"}, {"../up.b3dm", "x"}, {"a\\b.b3dm", "x"},
                             {std::string("nul\0.b3dm", 9), "x"}, {"new\nline.b3dm", "x"}});
  // Here the tileset.json has an unusable name itself, so no root is found, and the message must
  // blame the names and not say that tileset.json is missing.
  make_zip(d / "absolute.zip", {{"/tileset.json", doc}, {"/a.b3dm", "x"}});
  // A stored tile whose central sizes disagree.
  make_zip(d / "sizes.zip", {{"tileset.json", doc}, {"a.b3dm", "0123456789", 0}});
  std::string bytes = ov::testing::read_file(d / "sizes.zip");
  // The last central directory header belongs to a.b3dm, the second entry. Its compressed size
  // starts 20 bytes in, low byte first, so changing one byte turns 10 into 4.
  const auto central = bytes.rfind(std::string("PK\x01\x02", 4));
  bytes[central + 20] = 4;  // compressed size 4, uncompressed 10
  write_file(d / "sizes.zip", bytes);

  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"bz.zip", "“tiles/0.b3dm” uses Unsupported(12) compression; 3TZ only allows stored or deflate. Re-zip the "
                 "folder (or drop the folder itself)."},
      {"enc.zip", "“a.b3dm” is encrypted; 3TZ entries can't be. Re-zip the folder without a password (or drop the "
                  "folder itself)."},
      {"names.zip", std::string(kUnusableEntries)},
      {"absolute.zip", std::string(kUnusableEntries)},
      {"sizes.zip", "stored entry sizes disagree"},
  };
  for (const auto& c : cases) {
    auto info = inspect(d / c.name);
    ASSERT_FALSE(info) << c.name;
    // Messages are compared whole, since they are what the user reads.
    EXPECT_EQ(info.error(), c.message) << c.name;
  }
}

// Puts two kinds of damage into one archive and expects the message of the one with the lower
// entry index, however the checking was divided up.
TEST(Inspect, OfManyDamagedLocalHeadersTheFirstInArchiveOrderIsReported) {
  // Enough entries for the headers to be checked in several runs at once.
  ScratchDir d;
  std::vector<testing::ZipItem> items{{"tileset.json", R"({"root":{}})"}};
  // tileset.json is entry 0, so tile i is entry i + 1 and the last index is 20000.
  for (int i = 0; i < 20000; ++i) items.push_back({"tiles/" + std::to_string(i) + ".b3dm", "x", 0});
  make_zip(d / "many.zip", items);
  auto reader = platform::ZipReader::open(d / "many.zip");
  ASSERT_TRUE(reader);
  const std::string clean = ov::testing::read_file(d / "many.zip");
  // Offsets come from the undamaged archive. They hold for the damaged copies too, because bytes
  // are overwritten in place and nothing moves.
  const auto header_of = [&](std::size_t i) { return static_cast<std::size_t>(reader->entries()[i].local_header_offset); };
  // The clean archive must pass, or the refusals below would prove nothing.
  ASSERT_TRUE(inspect(d / "many.zip"));

  // A broken signature, and a stored entry whose local size disagrees with its central one.
  const auto break_signature = [&](std::string& b, std::size_t i) { b[header_of(i)] = 'X'; };
  // A local header keeps its compressed size 18 bytes in; the low byte goes from 1 to 7 while the
  // central directory still says 1.
  const auto break_size = [&](std::string& b, std::size_t i) { b[header_of(i) + 18] = 7; };
  // The expected messages are taken from ZipReader itself and not spelled out. They come from
  // entry 15000 but are compared for other entries, so this works as long as they do not name the
  // entry.
  std::string signature_message, size_message;
  {
    std::string b = clean;
    break_signature(b, 15000);
    write_file(d / "one.zip", b);
    auto r = platform::ZipReader::open(d / "one.zip");
    // Opening still succeeds, as the central directory is untouched; the damage shows when the
    // entry's data offset is asked for.
    ASSERT_TRUE(r);
    auto h = r->data_offset(15000);
    ASSERT_FALSE(h);
    signature_message = h.error();
    b = clean;
    break_size(b, 15000);
    write_file(d / "one.zip", b);
    r = platform::ZipReader::open(d / "one.zip");
    ASSERT_TRUE(r);
    h = r->data_offset(15000);
    ASSERT_FALSE(h);
    size_message = h.error();
  }
  // With equal messages the cases below could not tell which damage was reported.
  ASSERT_NE(signature_message, size_message);

  // Pairs far apart and pairs side by side, in both orders and up to the last entry. For {10001,
  // 10000} the size damage comes first, so its message is expected.
  const struct {
    std::size_t signature_at, size_at;
    const std::string& message;
  } cases[] = {
      {3, 19000, signature_message},      {19000, 3, size_message},        {6000, 6001, signature_message},
      {10001, 10000, size_message},       {20000, 1, size_message},        {1, 20000, signature_message},
  };
  for (const auto& c : cases) {
    std::string b = clean;
    break_signature(b, c.signature_at);
    break_size(b, c.size_at);
    write_file(d / "damaged.zip", b);
    auto info = inspect(d / "damaged.zip");
    ASSERT_FALSE(info) << c.signature_at << " " << c.size_at;
    EXPECT_EQ(info.error(), c.message) << c.signature_at << " " << c.size_at;
  }
}

// tileset.json holds gzip data under its plain name. plain.json stays in the folder and serves as
// the second file that inspection asks for.
TEST(Inspect, GzippedTilesetJsonIsRead) {
  ScratchDir d;
  write_file(d / "t/plain.json", R"({"asset":{"version":"1.1"},"root":{}})");
  // -n leaves the name and time out of the gzip header, and -c sends the result to standard
  // output, where the test picks it up.
  auto gz = ov::testing::run_program("gzip", {"-n", "-c", (d / "t/plain.json").string()});
  ASSERT_EQ(gz.status, 0) << gz.err;
  write_file(d / "t/tileset.json", gz.out);
  auto info = inspect(d / "t");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->version, "1.1");
}

TEST(Inspect, Corpus) {
  OV_REQUIRE_CORPUS(corpus);
  // Counts what was inspected, so that a nearly empty corpus cannot pass unnoticed.
  std::size_t seen = 0;
  for (const auto& e : fs::directory_iterator(corpus / "tileset")) {
    auto info = inspect(e.path());
    ASSERT_TRUE(info) << e.path() << ": " << info.error();
    EXPECT_EQ(info->kind, "tileset");
    EXPECT_GE(info->file_count, 2u);
    ++seen;
  }
  // Archives with nothing beside tileset.json, or without one, are refused with the user's message.
  const std::map<std::string, std::string> refused = {
      {"content.3tz", "This zip only has a tileset.json — no tile content beside it to pack."},
      {"valid.3tz", "This zip only has a tileset.json — no tile content beside it to pack."},
      {"validSmall.3tz", "No tileset.json in this zip — it doesn't look like a 3D Tiles tileset."},
      {"validWith64byteExtrasInZipFileHeader.3tz",
       "No tileset.json in this zip — it doesn't look like a 3D Tiles tileset."},
      {"tilesetAB.3tz", "This zip only has a tileset.json — no tile content beside it to pack."},
      {"tilesetCD.3tz", "This zip only has a tileset.json — no tile content beside it to pack."},
  };
  std::vector<fs::path> archives;
  for (const auto& e : fs::recursive_directory_iterator(corpus / "3tz"))
    if (e.path().extension() == ".3tz") archives.push_back(e.path());
  // Added by hand because the loop above takes only names ending in .3tz; its expected kind is
  // "tileset".
  archives.push_back(corpus / "3tz/3tz_chained");
  for (const auto& p : archives) {
    auto info = inspect(p);
    ++seen;
    // Looked up by file name alone, so the folder an archive lies in plays no part.
    if (auto it = refused.find(p.filename().string()); it != refused.end()) {
      ASSERT_FALSE(info) << p;
      EXPECT_EQ(info.error(), it->second) << p;
      continue;
    }
    ASSERT_TRUE(info) << p << ": " << info.error();
    EXPECT_EQ(info->kind, p.extension() == ".3tz" ? "3tz" : "tileset") << p;
    EXPECT_GE(info->file_count, 2u);
  }
  EXPECT_GT(seen, 40u);
  // Some of these are placed on the globe, some are local.
  auto wgs84 = inspect(corpus / "tileset/tools_BatchedWGS84");
  ASSERT_TRUE(wgs84);
  ASSERT_TRUE(wgs84->location);
  // A tenth of a degree is enough to show that the tileset lands in the right place.
  EXPECT_NEAR(wgs84->location->longitude, -75.61, 0.1);
  EXPECT_NEAR(wgs84->location->latitude, 40.04, 0.1);
}

}  // namespace
}  // namespace ov::tiles3d
