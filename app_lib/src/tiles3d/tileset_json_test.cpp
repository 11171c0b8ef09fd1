#include "tiles3d/tileset_json.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/deflate.h"
#include "tiles3d/inspect.h"

namespace ov::tiles3d {
namespace {

using nlohmann::json;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

/// Reads a document handed over in pieces of the given sizes (cycled).
std::expected<TilesetDocument, std::string> read_in_pieces(std::string_view text, const std::vector<std::size_t>& sizes) {
  TilesetJsonReader reader;
  std::size_t at = 0, k = 0;
  while (at < text.size()) {
    const std::size_t n = std::min(sizes[k++ % sizes.size()], text.size() - at);
    if (auto r = reader.feed(bytes_of(text.substr(at, n))); !r) return std::unexpected(r.error());
    at += n;
  }
  return reader.finish();
}

/// What a DOM reading of the document says, the way inspection read it before it streamed.
struct Reference {
  bool valid = false;
  bool has_root = false;
  std::optional<std::string> version;
  std::optional<Location> location;
};

const json* member(const json& o, const char* name) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(name);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::vector<double>> numbers(const json* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<double> out;
  for (const json& x : *v) {
    if (!x.is_number()) return std::nullopt;
    out.push_back(x.get<double>());
  }
  return out;
}

Reference reference(std::string_view text) {
  Reference r;
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return r;
  r.valid = true;
  r.has_root = doc.is_object() && doc.contains("root");
  const json* asset = member(doc, "asset");
  const json* version = asset ? member(*asset, "version") : nullptr;
  if (version && version->is_string()) r.version = version->get<std::string>();
  // The location rule over the DOM, feeding the reader's own geodesy the same numbers.
  const json* root = member(doc, "root");
  const json* volume = root ? member(*root, "boundingVolume") : nullptr;
  TilesetDocument facts;
  auto fill = [](NumberArray& a, const json* v) {
    auto n = numbers(v);
    if (!n) return;
    a.is_array = true;
    a.count = n->size();
    for (std::size_t i = 0; i < n->size() && i < 16; ++i) a.first[i] = (*n)[i];
  };
  if (volume) {
    fill(facts.region, member(*volume, "region"));
    fill(facts.box, member(*volume, "box"));
    fill(facts.sphere, member(*volume, "sphere"));
  }
  if (root) fill(facts.transform, member(*root, "transform"));
  r.location = root_location(facts);
  return r;
}

void expect_same(std::string_view text, const std::vector<std::size_t>& pieces) {
  const Reference want = reference(text);
  auto got = read_in_pieces(text, pieces);
  ASSERT_EQ(got.has_value(), want.valid) << ::testing::PrintToString(std::string(text)) << ": "
                                         << (got ? "" : got.error());
  if (!got) {
    EXPECT_TRUE(got.error().starts_with("tileset.json isn't valid JSON: ")) << got.error();
    return;
  }
  EXPECT_EQ(got->is_object && got->has_root, want.has_root) << text;
  EXPECT_EQ(got->version, want.version) << text;
  const auto where = root_location(*got);
  ASSERT_EQ(where.has_value(), want.location.has_value()) << text;
  if (where) {
    EXPECT_DOUBLE_EQ(where->longitude, want.location->longitude) << text;
    EXPECT_DOUBLE_EQ(where->latitude, want.location->latitude) << text;
  }
}

const char* const kSeeds[] = {
    R"({"asset":{"version":"1.1"},"geometricError":1,"root":{"boundingVolume":{"region":[-2.4,0.65,-2.39,0.66,0,100]},"geometricError":0}})",
    R"({"asset":{"version":"1.0"},"root":{"transform":[1,0,0,0,0,1,0,0,0,0,1,0,-3885174.3,3286250.1,-3832443.7,1],"boundingVolume":{"box":[0,0,0,1,0,0,0,1,0,0,0,1]},"children":[{"content":{"uri":"a.b3dm"}}]}})",
    R"({"root":{"boundingVolume":{"sphere":[1215012.8,-4736313.0,4081605.2,100.5e0]}},"asset":{"version":"0.0","extras":{"x":[null,true,false,-0.0,1E+2]}}})",
    R"( {"asset":{"version":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/"},"root":null} )",
    R"({"root":{"boundingVolume":{"box":[1,2]," sphere":[1,2,3],"sphere":[6378137,0,0]}},"root":{"boundingVolume":{"region":[0,0,1,1]}}})",
    "[1,2,{\"root\":{}}]",
    "\xEF\xBB\xBF{\"root\":{},\"asset\":{\"version\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}}",
};

TEST(TilesetJsonReader, AgreesWithADomReadingOnDocumentsAndTheirDamage) {
  for (const char* seed : kSeeds)
    for (const auto& pieces : std::vector<std::vector<std::size_t>>{{1 << 20}, {1}, {2, 3, 7}}) expect_same(seed, pieces);

  // Every seed damaged at random, many times: valid or not and what is read must agree.
  std::mt19937 rng(13);
  const std::string alphabet = "{}[]:,\"\\ute0123456789.-+Eeaflsnr \n\x80\xC3\xBF\xED\xA0";
  int valid = 0, invalid = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = kSeeds[rng() % std::size(kSeeds)];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1); break;
      }
    }
    expect_same(text, {1 + rng() % 9});
    (reference(text).valid ? valid : invalid)++;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(valid, 1000);
  EXPECT_GT(invalid, 1000);
}

TEST(TilesetJsonReader, NumbersStringsAndLiteralsAtTheirEdges) {
  const char* const docs[] = {
      // Numbers: the forms JSON allows and those it does not.
      "{\"root\":{\"boundingVolume\":{\"sphere\":[6378137.000000000000000000000000000001,0,0]}}}",
      "{\"root\":{\"boundingVolume\":{\"sphere\":[0.0000000000000000000000000000063781370e30,0,0]}}}",
      "{\"root\":{\"boundingVolume\":{\"sphere\":[63781370000000000000000000000000000000000e-34,0,0]}}}",
      "{\"root\":1e308}", "{\"root\":1e309}", "{\"root\":-1e309}", "{\"root\":1e-400}", "{\"root\":123456789012345678901234567890}",
      "{\"root\":01}", "{\"root\":-}", "{\"root\":1.}", "{\"root\":.5}", "{\"root\":1e}", "{\"root\":1e+}", "{\"root\":+1}",
      "{\"root\":-0}", "{\"root\":0e0}", "{\"root\":1E-2}",
      // Strings: escapes, surrogates, UTF-8, control characters.
      "{\"root\":\"\\u0000\"}", "{\"root\":\"\\ud800\"}", "{\"root\":\"\\udc00\"}", "{\"root\":\"\\ud800\\u0041\"}",
      "{\"root\":\"\\ud83d\\ude00\"}", "{\"root\":\"\\x\"}", "{\"root\":\"\\u12G4\"}", "{\"root\":\"a\tb\"}",
      "{\"root\":\"\xC0\x80\"}", "{\"root\":\"\xED\xA0\x80\"}", "{\"root\":\"\xF4\x90\x80\x80\"}", "{\"root\":\"\xE2\x82\"}",
      "{\"\\u0072oot\":{}}", "{\"asset\":{\"\\u0076ersion\":\"\\u00e9\"},\"root\":{}}",
      // Literals and structure.
      "{\"root\":tru}", "{\"root\":nul}", "{\"root\":true,}", "{\"root\":[1,]}", "{,}", "{\"root\" 1}", "{}}", "[]]",
      "", "   ", "\xEF\xBB\xBF", "\xEF\xBB{}", "{\"root\":{}} x", "{\"root\":{}}\n\n", "{\"root\":{}}{}",
  };
  for (const char* d : docs)
    for (const auto& pieces : std::vector<std::vector<std::size_t>>{{1 << 20}, {1}}) expect_same(d, pieces);
}

TEST(TilesetJsonReader, KeepsOnlyTheFirstNumbersOfLongArraysAndCountsThem) {
  std::string doc = R"({"root":{"boundingVolume":{"box":[6378137,0,0)";
  for (int i = 0; i < 100000; ++i) doc += ",1";
  doc += R"(]},"transform":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1,5]}})";
  auto got = read_in_pieces(doc, {4096});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->box.count, 100003u);
  EXPECT_EQ(got->box.numbers()->size(), 16u);
  EXPECT_EQ(got->transform.count, 17u);  // 17 numbers: not a transform, the box stands as it is
  expect_same(doc, {4096});
}

TEST(TilesetJsonReader, GzippedDocumentsAreInflatedOnTheWay) {
  const std::string text = kSeeds[0];
  const std::string gz = ov::testing::gzip(text, 9);
  for (const auto& pieces : std::vector<std::vector<std::size_t>>{{1 << 20}, {1}, {5}}) {
    auto got = read_in_pieces(gz, pieces);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->version, "1.1");
    EXPECT_TRUE(root_location(*got));
  }
  auto cut = read_in_pieces(gz.substr(0, gz.size() / 2), {7});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "tileset.json isn't valid JSON: damaged gzip data (cut short)");
  std::string damaged = gz;
  damaged[12] ^= 0x55;
  EXPECT_FALSE(read_in_pieces(damaged, {1 << 20}));
}

TEST(TilesetJsonReader, DeepNestingAndLongStringsCostNoMemory) {
  // Deep nesting: refused past its limit, read below it.
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  auto ok = read_in_pieces(deep, {65536});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->is_object);
  std::string too_deep(1'000'001, '[');
  auto refused = read_in_pieces(too_deep, {65536});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("nest deeper than 1000000 levels"), std::string::npos) << refused.error();
  // A long version is kept up to its limit, cut on a character boundary.
  std::string version(10000, 'v');
  version[4090] = '\xC3';
  version[4091] = '\xA9';
  auto doc = read_in_pieces(R"({"root":{},"asset":{"version":")" + version + "\"}}", {333});
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_TRUE(doc->version);
  EXPECT_LT(doc->version->size(), 4096u);
  EXPECT_EQ(*doc->version, version.substr(0, doc->version->size()));
}

}  // namespace
}  // namespace ov::tiles3d
