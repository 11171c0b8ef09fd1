#include "tile_kind.h"

#include <gtest/gtest.h>

#include "format.h"
#include "testing/mbtiles_fixture.h"

namespace ov::pmtiles {
namespace {

using testing::mvt_tile;

TEST(TileClassifier, RecognisesSignatures) {
  std::string avif = std::string("\0\0\0\x1c" "ftypavif\0\0\0\0avifmif1miaf", 28);
  std::string avif_compat = std::string("\0\0\0\x18" "ftypmif1\0\0\0\0avifmiaf", 24);
  std::string heic = std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24);
  std::string mvt = mvt_tile("water");
  struct Case {
    std::string name, bytes;
    TileKind kind;
  };
  for (const Case& c : std::vector<Case>{
           {"png", testing::fake_png(1), TileKind::png},
           {"jpeg", testing::fake_jpeg(1), TileKind::jpeg},
           {"webp", std::string("RIFF\x24\0\0\0WEBPVP8 ", 16) + std::string(20, 'x'), TileKind::webp},
           {"riff but not webp", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), TileKind::other},
           {"avif major brand", avif, TileKind::avif},
           {"avif compatible brand", avif_compat, TileKind::avif},
           {"heic is not avif", heic, TileKind::other},
           {"plain vector tile", mvt, TileKind::mvt},
           {"gzip vector tile", gzip_compress(mvt), TileKind::mvt_gzip},
           {"gzip empty vector tile", gzip_compress(""), TileKind::mvt_gzip},
           {"gzip big vector tile", gzip_compress(mvt_tile(std::string(120, 'n')) + mvt_tile(std::string(120, 'm')) +
                                                  mvt_tile(std::string(120, 'o')) + mvt_tile(std::string(120, 'p')) +
                                                  mvt_tile(std::string(120, 'q'))),
            TileKind::mvt_gzip},
           {"gzip text", gzip_compress("hello, this is text and not a tile"), TileKind::gzip_other},
           {"damaged gzip", std::string("\x1f\x8b\x08\x00garbagegarbage", 18), TileKind::gzip_other},
           {"text", "hello", TileKind::other},
           {"protobuf without layers", std::string("\x08\x96\x01", 3), TileKind::other},
           {"truncated layer", mvt.substr(0, mvt.size() - 2), TileKind::other},
       }) {
    TileClassifier classifier;
    EXPECT_EQ(classifier.classify(c.bytes), c.kind) << c.name;
  }
}

TEST(DecideFormat, TilesDecideAndTheFormatRowOnlySettlesTheUnrecognised) {
  struct Case {
    std::string name;
    std::vector<std::pair<TileKind, int>> kinds;
    std::string hint;
    TileType type;
    Compression compression;
    std::string format;
  };
  using K = TileKind;
  for (const Case& c : std::vector<Case>{
           {"png", {{K::png, 3}}, "", TileType::png, Compression::none, "png"},
           {"webp labelled png", {{K::webp, 3}}, "png", TileType::webp, Compression::none, "webp"},
           {"jpeg", {{K::jpeg, 1}}, "jpg", TileType::jpeg, Compression::none, "jpg"},
           {"avif", {{K::avif, 1}}, "", TileType::avif, Compression::none, "avif"},
           {"png and jpeg mixed", {{K::png, 5}, {K::jpeg, 2}}, "png", TileType::unknown, Compression::none, ""},
           {"gzip vector", {{K::mvt_gzip, 9}}, "pbf", TileType::mvt, Compression::gzip, "pbf"},
           {"gzip vector without row", {{K::mvt_gzip, 9}}, "", TileType::mvt, Compression::gzip, "pbf"},
           {"plain vector", {{K::mvt, 9}}, "", TileType::mvt, Compression::none, "pbf"},
           {"unrecognised with pbf row", {{K::other, 4}}, "pbf", TileType::mvt, Compression::none, "pbf"},
           {"gzip unrecognised with pbf row", {{K::gzip_other, 4}, {K::mvt_gzip, 1}}, "PBF", TileType::mvt,
            Compression::gzip, "pbf"},
           {"gzip of something", {{K::gzip_other, 4}}, "", TileType::unknown, Compression::gzip, ""},
           {"gzip and plain vector", {{K::mvt_gzip, 4}, {K::mvt, 1}}, "pbf", TileType::unknown, Compression::unknown, ""},
           {"image with one odd tile", {{K::png, 4}, {K::other, 1}}, "png", TileType::unknown, Compression::none, ""},
       }) {
    KindTally t;
    for (auto [k, n] : c.kinds)
      for (int i = 0; i < n; ++i) t.add(k);
    auto f = decide_format(t, c.hint);
    ASSERT_TRUE(f) << c.name << ": " << f.error();
    EXPECT_EQ(f->type, c.type) << c.name;
    EXPECT_EQ(f->compression, c.compression) << c.name;
    EXPECT_EQ(f->name, c.format) << c.name;
  }
}

TEST(DecideFormat, FailsWhenNoTileIsRecognisable) {
  KindTally t;
  t.add(TileKind::other);
  auto f = decide_format(t, "png");
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().find("unknown tile format"), std::string::npos);
  EXPECT_NE(f.error().find("\"png\""), std::string::npos);
}

}  // namespace
}  // namespace ov::pmtiles
