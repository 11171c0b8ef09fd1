#include "tpk/package.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "platform/text.h"
#include "support/support.h"
#include "tpk/bundle.h"
#include "support/tile_package.h"

namespace ov::tpk {
namespace {

namespace fs = std::filesystem;
using ov::testing::ScratchDir;
using testing::ConfOptions;
using testing::conf_xml;

Scheme parsed(std::string_view xml) {
  auto s = parse_conf(xml);
  EXPECT_TRUE(s) << s.error();
  return s ? *s : Scheme{};
}

// ---- finding conf.xml ----

TEST(FindConf, PicksTheConfigurationEntryByTheNamingRules) {
  ScratchDir dir;
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> expected;
  } cases[] = {
      {{"conf.xml", "package/Layers/conf.xml"}, "package/Layers/conf.xml"},
      {{"PACKAGE/LAYERS/CONF.XML"}, "PACKAGE/LAYERS/CONF.XML"},
      {{"Layers/myconf.xml"}, std::nullopt},
      {{"a/conf.xml", "b/conf.xml"}, "a/conf.xml"},
      {{"v101/TPK Root Name/conf.xml", "v101/TPK Root Name/conf.cdi"}, "v101/TPK Root Name/conf.xml"},
      {{"x/Layers/conf.xml", "y/Layers/conf.xml"}, "x/Layers/conf.xml"},
      {{"conf.xml.bak", "conf.xmlx", "Layers/conf.xml/"}, std::nullopt},
      {{"Conf.xml"}, "Conf.xml"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<testing::Entry> entries;
    for (const auto& n : c.names) entries.push_back({n, "x"});
    testing::write_zip(dir / "p.tpk", entries);
    auto archive = open_archive(dir / "p.tpk");
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(find_conf(*archive), c.expected) << (c.names.empty() ? "(none)" : c.names.front());
  }
}

// ---- opening the archive ----

TEST(OpenArchive, ReportsMissingFilesAndNonArchives) {
  ScratchDir dir;
  auto missing = open_archive(dir / "nope.tpk");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "can't open " + (dir / "nope.tpk").string() + ": No such file or directory");

  ov::testing::write_file(dir / "roads.tpk", "not a zip at all, just some bytes that go on for a while");
  auto garbage = open_archive(dir / "roads.tpk");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(),
            "\u201croads.tpk\u201d isn't a readable .tpk (zip): not a zip archive (no end of central directory)");

  const fs::path odd = dir / std::string("bad\xff.tpk");
  ov::testing::write_file(odd, "");
  auto odd_name = open_archive(odd);
  ASSERT_FALSE(odd_name);
  EXPECT_EQ(odd_name.error(), "\u201cfile\u201d isn't a readable .tpk (zip): not a zip archive (file too short)");
}

// ---- parsing conf.xml ----

TEST(ParseConf, ReadsTheSchemeFromAnArcGisDocument) {
  ConfOptions o;
  o.levels = {3, 0, 5};
  const Scheme s = parsed(conf_xml(o));
  EXPECT_EQ(s.storage_format, "esriMapCacheStorageModeCompact");
  EXPECT_TRUE(s.compact);
  EXPECT_EQ(s.tile_cols, 256u);
  EXPECT_EQ(s.wkid, 102100);
  EXPECT_DOUBLE_EQ(s.origin_x, -20037508.342787001);
  EXPECT_DOUBLE_EQ(s.origin_y, 20037508.342787001);
  ASSERT_EQ(s.lods.size(), 3u);
  EXPECT_EQ(s.lods[0].level, 3u);
  EXPECT_EQ(s.lods[1].level, 0u);
  EXPECT_EQ(s.lods[2].level, 5u);
  EXPECT_DOUBLE_EQ(s.lods[0].resolution, 19567.879241005121);
}

TEST(ParseConf, DefaultsApplyToAbsentOrUnparsableValues) {
  const Scheme empty = parsed("<CacheInfo/>");
  EXPECT_EQ(empty.storage_format, "");
  EXPECT_FALSE(empty.compact);
  EXPECT_EQ(empty.tile_cols, 256u);
  EXPECT_EQ(empty.wkid, 0);
  EXPECT_EQ(empty.origin_x, 0.0);
  EXPECT_EQ(empty.origin_y, 0.0);
  EXPECT_TRUE(empty.lods.empty());

  struct Case {
    const char* text;
    std::uint32_t tile_cols;
  } cols[] = {{"+512", 512},          {"512", 512},   {"  128\n", 128}, {"-1", 256}, {"4294967296", 256},
              {"4294967295", 4294967295u}, {"12px", 256}, {"", 256},       {"++1", 256}, {"0x10", 256}};
  for (const auto& c : cols)
    EXPECT_EQ(parsed(fmt::format("<a><TileCols>{}</TileCols></a>", c.text)).tile_cols, c.tile_cols) << c.text;

  struct WkidCase {
    const char* text;
    std::int64_t wkid;
  } wkids[] = {{"3857", 3857}, {"-5", -5}, {"+7", 7}, {"9223372036854775807", INT64_MAX},
               {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", 0}, {"3857.0", 0}, {"abc", 0}};
  for (const auto& c : wkids) EXPECT_EQ(parsed(fmt::format("<a><WKID>{}</WKID></a>", c.text)).wkid, c.wkid) << c.text;

  // X missing, Y unparsable.
  const Scheme half = parsed("<a><TileOrigin><Y>north</Y></TileOrigin><X>5</X></a>");
  EXPECT_EQ(half.origin_x, 0.0);
  EXPECT_EQ(half.origin_y, 0.0);
  const Scheme floats = parsed("<a><TileOrigin><p><X>+1.5e3</X></p><Y>-.25</Y></TileOrigin></a>");
  EXPECT_EQ(floats.origin_x, 1500.0);
  EXPECT_EQ(floats.origin_y, -0.25);
}

TEST(ParseConf, TakesTheFirstElementOfANameAndIgnoresNamespaces) {
  // The first WKID has no text: the key is absent and the later WKID is not tried.
  EXPECT_EQ(parsed("<a><WKID><x/></WKID><WKID>3857</WKID></a>").wkid, 0);
  EXPECT_EQ(parsed("<a><b><WKID>4326</WKID></b><WKID>3857</WKID></a>").wkid, 4326);
  EXPECT_EQ(parsed("<t:a xmlns:t='urn:x'><t:WKID>3857</t:WKID></t:a>").wkid, 3857);
  // Names are case-sensitive.
  EXPECT_EQ(parsed("<a><wkid>3857</wkid></a>").wkid, 0);
  // The root element itself counts.
  EXPECT_EQ(parsed("<WKID>3857</WKID>").wkid, 3857);
  EXPECT_EQ(parsed("<a><StorageFormat><![CDATA[ ESRIMAPCACHESTORAGEMODECOMPACT ]]></StorageFormat></a>").storage_format,
            "ESRIMAPCACHESTORAGEMODECOMPACT");
}

TEST(ParseConf, AKeyWhoseFirstChildIsNotTextIsAbsent) {
  // Each key in turn, with its text behind a comment, a processing instruction or an element,
  // or first: only the last form gives the value.
  const struct {
    const char* key;
    const char* text;
    std::function<bool(const Scheme&)> read;
  } keys[] = {
      {"StorageFormat", "esriMapCacheStorageModeCompact", [](const Scheme& s) { return s.compact; }},
      {"TileCols", "512", [](const Scheme& s) { return s.tile_cols == 512; }},
      {"WKID", "3857", [](const Scheme& s) { return s.wkid == 3857; }},
      {"X", "-20037508.342789244", [](const Scheme& s) { return s.origin_x < 0; }},
      {"Y", "20037508.342789244", [](const Scheme& s) { return s.origin_y > 0; }},
      {"LevelID", "3", [](const Scheme& s) { return !s.lods.empty(); }},
      {"Resolution", "19567.87924100512", [](const Scheme& s) { return !s.lods.empty(); }},
  };
  const struct {
    const char* before;
    bool counts;
  } forms[] = {{"<!-- c -->", false}, {"<?pi x?>", false}, {"<b/>", false}, {"", true}, {" \n ", true}};
  for (const auto& k : keys) {
    for (const auto& f : forms) {
      const std::string value = fmt::format("<{0}>{1}{2}</{0}>", k.key, f.before, k.text);
      std::string doc;
      if (std::string_view(k.key) == "X" || std::string_view(k.key) == "Y")
        doc = fmt::format("<a><TileOrigin>{}</TileOrigin></a>", value);
      else if (std::string_view(k.key) == "LevelID")
        doc = fmt::format("<a><LODInfo>{}<Resolution>19567.87924100512</Resolution></LODInfo></a>", value);
      else if (std::string_view(k.key) == "Resolution")
        doc = fmt::format("<a><LODInfo><LevelID>3</LevelID>{}</LODInfo></a>", value);
      else
        doc = fmt::format("<a>{}</a>", value);
      EXPECT_EQ(k.read(parsed(doc)), f.counts) << doc;
    }
  }
  // A comment after the text leaves the value as it is.
  EXPECT_EQ(parsed("<a><WKID>3857<!-- c --></WKID></a>").wkid, 3857);
}

TEST(ReadConf, AConfigurationLargerThanAnyRealOneIsRefusedUnread) {
  ScratchDir dir;
  // Padding in a comment keeps the document valid at any size.
  auto padded = [](std::size_t size) {
    std::string xml = conf_xml();
    const std::string head = "<!--", tail = "-->";
    xml += head + std::string(size - xml.size() - head.size() - tail.size(), 'x') + tail;
    return xml;
  };
  testing::write_zip(dir / "limit.tpk", {{"conf.xml", padded(kMaxConfBytes), true}});
  testing::write_zip(dir / "over.tpk", {{"conf.xml", padded(kMaxConfBytes + 1), true}});
  testing::write_zip(dir / "huge.tpk", {{"conf.xml", padded(std::size_t{200} << 20), true}});
  auto limit = open_archive(dir / "limit.tpk");
  ASSERT_TRUE(limit);
  auto ok = read_conf(*limit, "conf.xml");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), kMaxConfBytes);
  for (const auto& [file, size] : {std::pair{"over.tpk", kMaxConfBytes + 1}, {"huge.tpk", std::uint64_t{200} << 20}}) {
    auto archive = open_archive(dir / file);
    ASSERT_TRUE(archive);
    auto refused = read_conf(*archive, "conf.xml");
    ASSERT_FALSE(refused) << file;
    EXPECT_EQ(refused.error(), fmt::format("this .tpk's conf.xml is {} bytes, over the limit of 1 MiB (a real one "
                                           "has a few kilobytes).",
                                           size));
  }
  EXPECT_LT(fs::file_size(dir / "huge.tpk"), std::uintmax_t{1} << 20);
}

TEST(ParseConf, CompactMeansExactlyTheFirstCompactVersion) {
  struct Case {
    const char* storage;
    bool compact;
  } cases[] = {{"esriMapCacheStorageModeCompact", true},
               {"ESRIMAPCACHESTORAGEMODECOMPACT", true},
               {"  esriMapCacheStorageModeCompact  ", true},
               {"esriMapCacheStorageModeCompactV2", false},
               {"esriMapCacheStorageModeExploded", false},
               {"", false}};
  for (const auto& c : cases)
    EXPECT_EQ(parsed(fmt::format("<a><StorageFormat>{}</StorageFormat></a>", c.storage)).compact, c.compact) << c.storage;
}

TEST(ParseConf, SkipsLevelsWithoutUsableLevelOrResolution) {
  const Scheme s = parsed(
      "<a><LODInfos>"
      "<LODInfo><Resolution>1</Resolution></LODInfo>"
      "<LODInfo><LevelID>1</LevelID><Resolution>wide</Resolution></LODInfo>"
      "<LODInfo><LevelID>2</LevelID><Resolution>nan</Resolution></LODInfo>"
      "<LODInfo><LevelID>3</LevelID><Resolution>-inf</Resolution></LODInfo>"
      "<LODInfo><LevelID>5</LevelID><Resolution>1e999</Resolution></LODInfo>"
      "<LODInfo><LevelID>-1</LevelID><Resolution>1</Resolution></LODInfo>"
      "<LODInfo><LevelID>4</LevelID><Resolution>9783.9396205</Resolution></LODInfo>"
      "<LODInfo><LevelID>4</LevelID><Resolution>9783.9396205</Resolution></LODInfo>"
      "</LODInfos></a>");
  ASSERT_EQ(s.lods.size(), 2u);
  EXPECT_EQ(s.lods[0].level, 4u);
  EXPECT_EQ(s.lods[1].level, 4u);
  // A LODInfo as the root element is not a level: only the root's descendants are.
  EXPECT_TRUE(parsed("<LODInfo><LevelID>1</LevelID><Resolution>1</Resolution></LODInfo>").lods.empty());
}

TEST(ParseConf, RefusesMalformedXmlAndDocumentTypeDeclarations) {
  const std::string_view bad[] = {
      "",
      "<CacheInfo><WKID>3857</WKID>",
      "<a></b>",
      "just text",
      "<?xml version='1.0'?><!DOCTYPE a [<!ENTITY e 'boom'>]><a><WKID>&e;</WKID></a>",
      "<!DOCTYPE a SYSTEM 'file:///etc/passwd'><a>&x;</a>",
      "<?xml version='1.0'?><!DOCTYPE lolz [<!ENTITY lol 'lol'><!ENTITY lol2 '&lol;&lol;&lol;'>]><a>&lol2;</a>",
      "<!DOCTYPE a><a/>",
  };
  for (auto xml : bad) {
    auto s = parse_conf(xml);
    ASSERT_FALSE(s) << xml;
    EXPECT_EQ(s.error().rfind("conf.xml parse error: ", 0), 0u) << s.error();
  }
  EXPECT_EQ(parse_conf("<!DOCTYPE a><a/>").error(), "conf.xml parse error: document type declarations are not allowed");
}

TEST(ParseConf, SurvivesDeepNestingAndGarbage) {
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<n>";
  deep += "<WKID>3857</WKID>";
  for (int i = 0; i < 200000; ++i) deep += "</n>";
  EXPECT_EQ(parsed(deep).wkid, 3857);

  std::mt19937 rng(99);
  const std::string base = conf_xml();
  for (int round = 0; round < 2000; ++round) {
    std::string text = base;
    for (int f = 0; f < 1 + static_cast<int>(rng() % 8); ++f) text[rng() % text.size()] = static_cast<char>(rng());
    auto s = parse_conf(platform::lossy_utf8(text));
    if (s) {
      (void)validate(*s);
    } else {
      EXPECT_EQ(s.error().rfind("conf.xml parse error: ", 0), 0u);
    }
  }
}

// ---- checks ----

TEST(Validate, ReportsTheFirstBrokenRuleInOrder) {
  const std::string v2 =
      "this .tpk uses the \u201cesriMapCacheStorageModeCompactV2\u201d storage format, not the classic Compact (V1) "
      "cache this tool reads. Re-export it as .tpkx from ArcGIS Pro.";
  const std::string unknown =
      "this .tpk uses an unknown storage format, not the classic Compact (V1) cache this tool reads. Re-export it as "
      ".tpkx from ArcGIS Pro.";
  const std::string origin =
      "this .tpk uses a non-standard tile origin (not the Web Mercator top-left); its levels can't be mapped to "
      "standard web tiles.";
  const auto wkid = [](std::string_view w) {
    return fmt::format(
        "this .tpk isn't in Web Mercator (spatial reference WKID {}). Orvane tiles are Web Mercator; re-project the "
        "cache in ArcGIS Pro first.",
        w);
  };
  const auto resolution = [](int level) {
    return fmt::format(
        "this .tpk uses a non-standard tiling scheme (level {} resolution doesn't match the standard web map scale). "
        "Re-export as .tpkx from ArcGIS Pro.",
        level);
  };
  const std::string no_levels = "this .tpk has no cache levels (no LODInfo in conf.xml).";

  struct Case {
    const char* what;
    std::function<void(ConfOptions&)> change;
    std::string message;  // empty: valid
  } cases[] = {
      {"standard", [](ConfOptions&) {}, ""},
      {"no levels", [](ConfOptions& o) { o.levels.clear(); }, no_levels},
      {"no levels before storage", [](ConfOptions& o) { o.levels.clear(), o.storage_format = "x"; }, no_levels},
      {"v2 storage", [](ConfOptions& o) { o.storage_format = "esriMapCacheStorageModeCompactV2"; }, v2},
      {"empty storage", [](ConfOptions& o) { o.storage_format = ""; }, unknown},
      {"storage before tile size", [](ConfOptions& o) { o.storage_format = "", o.tile_cols = "512"; }, unknown},
      {"512px", [](ConfOptions& o) { o.tile_cols = "512"; },
       "this .tpk uses 512px tiles; only standard 256px caches are supported."},
      {"tile size before wkid", [](ConfOptions& o) { o.tile_cols = "512", o.wkid = "4326"; },
       "this .tpk uses 512px tiles; only standard 256px caches are supported."},
      {"wkid 3857", [](ConfOptions& o) { o.wkid = "3857"; }, ""},
      {"wkid 102113", [](ConfOptions& o) { o.wkid = "102113"; }, ""},
      {"wkid 4326", [](ConfOptions& o) { o.wkid = "4326"; }, wkid("4326")},
      {"wkid before origin", [](ConfOptions& o) { o.wkid = "4326", o.origin_x = "0"; }, wkid("4326")},
      {"origin rounded", [](ConfOptions& o) { o.origin_x = "-20037508.34", o.origin_y = "20037508.34"; }, ""},
      {"origin exactly 1 away", [](ConfOptions& o) { o.origin_x = "-20037507.342789244"; }, ""},
      {"origin x off", [](ConfOptions& o) { o.origin_x = "-20037510"; }, origin},
      {"origin y off", [](ConfOptions& o) { o.origin_y = "20037506"; }, origin},
      {"origin not a number", [](ConfOptions& o) { o.origin_x = "nan"; }, origin},
      {"origin before resolution", [](ConfOptions& o) { o.origin_y = "0", o.levels = {70}; }, origin},
      {"level 63", [](ConfOptions& o) { o.levels = {0, 63}; }, ""},
  };
  for (const auto& c : cases) {
    ConfOptions o;
    c.change(o);
    const auto r = validate(parsed(conf_xml(o)));
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.message) << c.what;
    }
  }

  // A missing WKID reads as WKID 0; a missing origin as a non-standard one.
  ConfOptions o;
  std::string no_wkid = conf_xml(o);
  no_wkid.replace(no_wkid.find("<WKID>"), std::string("<WKID>102100</WKID>").size(), "");
  EXPECT_EQ(validate(parsed(no_wkid)).error(), wkid("0"));
  std::string no_origin = conf_xml(o);
  const auto at = no_origin.find("<TileOrigin");
  no_origin.erase(at, no_origin.find("</TileOrigin>") + 13 - at);
  EXPECT_EQ(validate(parsed(no_origin)).error(), origin);

  // Resolutions: within 1 % passes, beyond fails naming the first such level in list order.
  const auto with_res = [](std::vector<std::pair<int, std::string>> lods) {
    Scheme s = parsed(conf_xml());
    s.lods.clear();
    for (auto& [l, r] : lods) s.lods.push_back(Lod{static_cast<std::uint32_t>(l), std::stod(r)});
    return validate(s);
  };
  EXPECT_TRUE(with_res({{3, "19567.87924100512"}}));
  EXPECT_TRUE(with_res({{3, "19700"}}));
  EXPECT_EQ(with_res({{3, "19800"}}).error(), resolution(3));
  EXPECT_EQ(with_res({{0, "156543.0339"}, {5, "1"}, {2, "1"}}).error(), resolution(5));
  EXPECT_EQ(with_res({{64, "0.0000000000000084"}}).error(), resolution(64));
  EXPECT_EQ(with_res({{1, "nan"}}).error(), resolution(1));
}

TEST(Validate, GivesTheLevelRangeWithGapsAndDuplicates) {
  ConfOptions o;
  o.levels = {3, 0, 5};
  auto r = validate(parsed(conf_xml(o)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->min, 0u);
  EXPECT_EQ(r->max, 5u);
  o.levels = {7, 7, 4};
  r = validate(parsed(conf_xml(o)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->min, 4u);
  EXPECT_EQ(r->max, 7u);
}

// ---- bounds ----

TEST(BoundsWgs84, TurnsTheTileExtentIntoDegrees) {
  EXPECT_EQ(bounds_wgs84(TileExtent{true, 0, 0, 1, 1}, 1), "-180.000000,-85.051129,180.000000,85.051129");
  EXPECT_EQ(bounds_wgs84(TileExtent{true, 2, 1, 5, 3}, 3), "-90.000000,0.000000,90.000000,79.171335");
  EXPECT_EQ(bounds_wgs84(TileExtent{true, 0, 0, 0, 0}, 0), "-180.000000,-85.051129,180.000000,85.051129");
  EXPECT_EQ(bounds_wgs84(TileExtent{}, 5), "-180,-85.05112878,180,85.05112878");
}

TEST(TileExtent, FirstTileSetsAllBoundsThenWidens) {
  TileExtent e;
  e.include(5, 9);
  EXPECT_TRUE(e.present);
  EXPECT_EQ(e.min_col, 5u);
  EXPECT_EQ(e.max_col, 5u);
  EXPECT_EQ(e.min_row, 9u);
  EXPECT_EQ(e.max_row, 9u);
  e.include(2, 12);
  e.include(7, 1);
  EXPECT_EQ(e.min_col, 2u);
  EXPECT_EQ(e.max_col, 7u);
  EXPECT_EQ(e.min_row, 1u);
  EXPECT_EQ(e.max_row, 12u);
}

// ---- the sample corpus ----

/// The calling order of every user: open, find, read, parse, validate.
std::expected<LevelRange, std::string> check_package(const fs::path& p) {
  auto archive = open_archive(p);
  if (!archive) return std::unexpected(archive.error());
  auto conf = find_conf(*archive);
  if (!conf) return std::unexpected(std::string(kNoConfMessage));
  auto bytes = read_entry(*archive, *conf);
  if (!bytes) return std::unexpected(bytes.error());
  auto scheme = parse_conf(platform::lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
  if (!scheme) return std::unexpected(scheme.error());
  return validate(*scheme);
}

TEST(Corpus, PackagesAreAcceptedOrRefusedWithTheRightMessage) {
  OV_REQUIRE_CORPUS(corpus);
  struct Case {
    const char* file;
    std::uint32_t min, max;
  } good[] = {{"alt_root_name.tpk", 0, 1}, {"ecoregions.tpk", 0, 3}, {"states_filled.tpk", 0, 4}};
  for (const auto& c : good) {
    auto r = check_package(corpus / "tpk" / c.file);
    ASSERT_TRUE(r) << c.file << ": " << r.error();
    EXPECT_EQ(r->min, c.min) << c.file;
    EXPECT_EQ(r->max, c.max) << c.file;
  }
  // Its level 0 has the resolution of web zoom 2.
  EXPECT_EQ(check_package(corpus / "tpk" / "nonstandard_zoom_levels.tpk").error(),
            "this .tpk uses a non-standard tiling scheme (level 0 resolution doesn't match the standard web map "
            "scale). Re-export as .tpkx from ArcGIS Pro.");
  // A second-version package keeps its scheme in root.json, not in a conf.xml.
  EXPECT_EQ(check_package(corpus / "tpkx" / "Usa.tpkx").error(), kNoConfMessage);
}

TEST(Corpus, ExplodedCacheConfigurations) {
  OV_REQUIRE_CORPUS(corpus);
  const auto scheme_of = [](const fs::path& p) { return parsed(platform::lossy_utf8(ov::testing::read_file(p))); };
  auto v1 = validate(scheme_of(corpus / "tpk/exploded/gwc-compactcache-v1-jpeg/Conf.xml"));
  ASSERT_TRUE(v1) << v1.error();
  EXPECT_EQ(v1->min, 0u);
  EXPECT_EQ(v1->max, 19u);
  EXPECT_EQ(validate(scheme_of(corpus / "tpk/exploded/fuzhenn-sample-v1-epsg4326/Conf.xml")).error(),
            "this .tpk isn't in Web Mercator (spatial reference WKID 4326). Orvane tiles are Web Mercator; re-project "
            "the cache in ArcGIS Pro first.");
  for (const char* v2 : {"tpkx/exploded/gwc-compactcache-v2-jpeg/Conf.xml", "tpkx/exploded/esri-sample_cache-v2/conf.xml",
                         "tpkx/exploded/fuzhenn-newbundle-v2-mixed/Conf.xml"}) {
    const Scheme s = scheme_of(corpus / v2);
    EXPECT_FALSE(s.compact) << v2;
    EXPECT_NE(validate(s).error().find("\u201cesriMapCacheStorageModeCompactV2\u201d"), std::string::npos) << v2;
  }
}

}  // namespace
}  // namespace ov::tpk
