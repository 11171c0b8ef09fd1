#include "convert/overview_image.h"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "convert/dispatcher.h"
#include "convert/convert_state.h"
#include "support/run_program.h"
#include "support/support.h"

namespace ov::convert {
namespace {

TEST(Base64, EncodesEveryTailLength) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& c : cases) EXPECT_EQ(base64(c.in), c.out) << c.in;
  EXPECT_EQ(base64(std::string_view("\xff\x00\x80", 3)), "/wCA");
}

struct NullWindow : Window {
  void send_event(std::string_view, const Json&) override {}
};

TEST(OverviewImage, AUtmRasterIsPicturedInWebMercatorWhereItLies) {
  ov::testing::ScratchDir dir;
  const auto tif = dir.path() / "utm.tif";
  // 1200 m × 1200 m in UTM zone 11N (southern California), the corner at 440720 E, 3751320 N.
  const auto made = ov::testing::run_program(
      "gdal_create", {"-q", "-of", "GTiff", "-outsize", "300", "200", "-bands", "3", "-ot", "Byte", "-burn", "90",
                      "-a_srs", "EPSG:26711", "-a_ullr", "440720", "3751320", "441920", "3750120", tif.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  AppHandle app(ov::testing::resource_dir());
  ConvertState state;
  const std::string handle = state.outputs.add(tif);
  ASSERT_FALSE(handle.empty());

  NullWindow w;
  CallContext ctx{app, w, state};
  const Dispatcher d = make_dispatcher();
  auto answer = d.call(ctx, "overview_image", Json{{"handle", handle}}.dump());
  ASSERT_TRUE(answer && *answer) << (answer && !*answer ? answer->error() : "no command");
  const Json& j = **answer;
  const std::string png = j["png"].get<std::string>();
  EXPECT_EQ(png.substr(0, 8), "iVBORw0K");  // the PNG signature, in base64
  // Where PROJ puts the raster: about 117.63° W, 33.90–33.91° N.
  const auto b = j["bounds"];
  EXPECT_NEAR(b[0].get<double>(), -117.637, 0.01);
  EXPECT_NEAR(b[2].get<double>(), -117.624, 0.01);
  EXPECT_NEAR(b[1].get<double>(), 33.897, 0.01);
  EXPECT_NEAR(b[3].get<double>(), 33.908, 0.01);
  EXPECT_LT(b[0].get<double>(), b[2].get<double>());
  EXPECT_LT(b[1].get<double>(), b[3].get<double>());

  // Only an output of this session, by its handle: anything else is no output at all.
  for (const std::string bad : {std::string(32, '0'), tif.string(), std::string("../x")}) {
    auto refused = d.call(ctx, "overview_image", Json{{"handle", bad}}.dump());
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused) << bad;
    EXPECT_EQ(refused->error(), "no such output");
  }
}

}  // namespace
}  // namespace ov::convert
