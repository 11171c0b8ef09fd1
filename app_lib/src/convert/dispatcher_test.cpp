#include "convert/dispatcher.h"

#include <gtest/gtest.h>

namespace ov::convert {
namespace {

struct NullWindow : Window {
  void send_event(std::string_view, const Json&) override {}
};

TEST(Dispatcher, RoutesByNameDecodesAndDeclinesUnknownNames) {
  Dispatcher d;
  int runs = 0;
  d.add("echo", [&](CallContext&, const Json& args) -> Answer {
    auto p = text_arg(args, "path");
    if (!p) return std::unexpected(p.error());
    ++runs;
    return Json(*p);
  });
  AppHandle app("/nonexistent");
  NullWindow w;
  ConvertState s;
  CallContext ctx{app, w, s};

  auto ok = d.call(ctx, "echo", R"({"path":"x"})");
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, "x");

  EXPECT_FALSE(d.call(ctx, "nope", "{}").has_value());

  const char* bad[] = {R"({})", R"({"path":3})", R"({"path":"a","path":"b"})", "[]", "garbage"};
  for (const char* b : bad) {
    auto r = d.call(ctx, "echo", b);
    ASSERT_TRUE(r) << b;
    EXPECT_FALSE(*r) << b;
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace ov::convert
