/*
 * Drives the dispatcher in two ways: with a small command of its own, to see how names and bad
 * arguments are answered, and with the full table under many threads, to see that inspections
 * overlap but stay within the limit. For the second, a Python script that counts its own running
 * copies takes the engine's place.
 */
#include "convert/dispatcher.h"

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/support.h"

namespace ov::convert {
namespace {

struct NullWindow : Window {
  void send_event(std::string_view, const Json&) override {}
};

TEST(Dispatcher, RoutesByNameDecodesAndDeclinesUnknownNames) {
  Dispatcher d;
  int runs = 0;
  // The counter goes up only once the path is decoded, so it tells completed runs from refused
  // calls.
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
  // The outer optional says that the name was found, the inner result that the command succeeded.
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

namespace ov::convert {
namespace {

TEST(Dispatcher, ManyInspectionsAtOnceRunAtMostOnePerProcessorAndAllAnswer) {
  // A stand-in point-cloud engine that notes how many of its kind run at the same time.
  ov::testing::ScratchDir res;
  std::filesystem::create_directories(res / "binaries" / "py3d" / "bin");
  std::filesystem::create_symlink("/usr/bin/python3", res / "binaries" / "py3d" / "bin" / "python3");
  // The count file holds the copies running now and the peak so far, updated under an exclusive
  // file lock because each copy is its own process. A first copy running alone turns the empty
  // file into "1 1" and then "0 1". The pause keeps copies alive long enough to overlap.
  ov::testing::write_file(res / "py" / "ov_pointcloud.py", R"PY(import fcntl, json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
def change(delta):
    with open(os.path.join(here, "count"), "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        now, peak = (list(map(int, f.read().split())) + [0, 0])[:2]
        now += delta
        f.seek(0); f.truncate(); f.write(f"{now} {max(now, peak)}")
change(1)
time.sleep(0.2)
change(-1)
print(json.dumps({"points": 1, "crsName": "X", "lonlat": [0, 0]}))
)PY");
  AppHandle app(res.path());
  NullWindow w;
  ConvertState s;
  const Dispatcher d = make_dispatcher();
  // More than twice the limit, so that some calls have to wait: a limit of 4 gives 11 calls.
  const int calls = static_cast<int>(inspection_limit()) * 2 + 3;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < calls; ++i)
    threads.emplace_back([&, i] {
      CallContext ctx{app, w, s};
      auto r = d.call(ctx, "inspect_path", Json{{"path", fmt::format("/x/{}.las", i)}}.dump());
      if (r && *r && (**r)["kind"] == "las") ++answered;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered, calls);
  const auto counts = ov::testing::read_file(res / "py" / "count");
  const int peak = std::stoi(counts.substr(counts.find(' ') + 1));
  // The lower bound fails if inspections run one after another, the upper one if the limit is not
  // kept.
  EXPECT_GE(peak, 2) << counts;
  EXPECT_LE(peak, inspection_limit()) << counts;
}

}  // namespace
}  // namespace ov::convert
