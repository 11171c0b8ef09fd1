#include "shell/main_loop.h"

#include <glib.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ov::shell {
namespace {

// Work handed over from several threads runs on the main loop's thread, each thread's work
// in the order it was handed over (so an event sent before an answer arrives before it).
TEST(MainLoop, RunsPostedWorkOnTheLoopInOrder) {
  constexpr int threads = 4, per_thread = 200;
  const auto main_id = std::this_thread::get_id();
  std::vector<std::vector<int>> seen(threads);
  bool off_main = false;
  {
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
      posters.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i)
          post_to_main([&, t, i] {
            off_main |= std::this_thread::get_id() != main_id;
            seen[t].push_back(i);
          });
      });
    for (auto& p : posters) p.join();
  }
  // Nothing ran inline on the posting threads.
  for (const auto& s : seen) EXPECT_TRUE(s.empty());
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(off_main);
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<std::size_t>(per_thread));
    for (int i = 0; i < per_thread; ++i) EXPECT_EQ(s[i], i);
  }
}

TEST(MainLoop, NeverRunsInlineOnTheMainThread) {
  bool ran = false;
  post_to_main([&] { ran = true; });
  EXPECT_FALSE(ran);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace ov::shell
