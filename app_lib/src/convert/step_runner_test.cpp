#include "convert/step_runner.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "convert/dispatcher.h"
#include "convert/engine_calls.h"
#include "convert/run_capture.h"
#include "platform/text.h"
#include "support/support.h"

namespace ov::convert {
namespace {

namespace fs = std::filesystem;

/// Collects every event, from any thread.
struct Recorder : Window {
  std::mutex m;
  std::vector<ProgressPayload> events;
  void send_event(std::string_view name, const Json& payload) override {
    EXPECT_EQ(name, "convert:progress");
    std::lock_guard g(m);
    events.push_back({payload.at("id").get<std::string>(), payload.at("fraction").get<double>(),
                      payload.at("stage").get<std::string>()});
  }
  std::vector<double> fractions(std::string_view id = {}) {
    std::lock_guard g(m);
    std::vector<double> out;
    for (const auto& e : events)
      if (id.empty() || e.id == id) out.push_back(e.fraction);
    return out;
  }
  std::size_t size() {
    std::lock_guard g(m);
    return events.size();
  }
};

fs::path fake() { return ov::testing::bin_dir() / "ov_fake_engine"; }

struct StepRunner : ::testing::Test {
  Recorder window;
  ConvertState state;
  ov::testing::ScratchDir dir;

  Step step(std::vector<std::string> args, std::string id = "job", fs::path program = fake()) {
    return Step{window, state, std::move(id), std::move(program), std::move(args), {}, 0.2, 0.5, "Stage"};
  }
  /// Waits until the engine wrote its pid file; answers the pid (0 when it never did).
  pid_t wait_pid(const fs::path& p) {
    for (int i = 0; i < 1000; ++i) {
      std::ifstream f(p);
      pid_t v = 0;
      if (f >> v && v > 0) return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }
};

/// Compares event fractions (computed in floating point) with the expected values.
void expect_fractions(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << "event " << i;
}

bool gone_or_zombie(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string line;
  std::getline(f, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// --- progress parsing of standard error -------------------------------------------------------

TEST(ReadPercentage, TakesTheLargestRunFrom0To100) {
  const struct {
    const char* text;
    std::optional<unsigned> p;
  } cases[] = {
      {"0...10...20...30...40...50...60...70...80...90...100 - done.", 100},
      {"0...10...", 10},
      {"20...30...", 30},
      {"Warning 1: value 250", 1},
      {"12345678901", std::nullopt},   // does not fit 32 bits
      {"4294967295", std::nullopt},    // fits, but above 100
      {"4294967296 7", 7},
      {"no digits here", std::nullopt},
      {"", std::nullopt},
      {"007", 7},
      {"x100y101", 100},
  };
  for (const auto& c : cases) EXPECT_EQ(read_percentage(c.text), c.p) << c.text;
}

TEST_F(StepRunner, StandardErrorReadsBecomeEventsOnePerRead) {
  // Pauses between writes make each piece its own read (generous, for loaded machines); a number
  // split between reads counts twice.
  auto r = run_step(step({"drip-err=150,0...10...|20...30...|Warning 1: value 250\n|4|2"}));
  ASSERT_TRUE(r) << r.error();
  const std::vector<double> want = {0.2, 0.2 + 0.5 * 0.10, 0.2 + 0.5 * 0.30, 0.2 + 0.5 * 0.01,
                                    0.2 + 0.5 * 0.04, 0.2 + 0.5 * 0.02, 0.7};
  expect_fractions(window.fractions(), want);
  for (const auto& e : window.events) {
    EXPECT_EQ(e.id, "job");
    EXPECT_EQ(e.stage, "Stage");
  }
}

// --- the GDAL progress line on standard output -------------------------------------------------

TEST(ProgressLineTracker, FollowsTheLineAcrossReadsAndIgnoresOtherLines) {
  const struct {
    std::vector<const char*> reads;
    std::vector<std::optional<unsigned>> want;
  } cases[] = {
      // What gdal_translate wrote into a pipe, read by read.
      {{"Input file size is 2000, 2000\n0", ".", ".", ".", "10", ".", "..", "20", "...", "30..", ".", "40.", ".",
        ".50", "...", "60...70...80", "...90", "..", ".100 - done.\n"},
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 10, std::nullopt, std::nullopt, 20, std::nullopt, 30,
        std::nullopt, 40, std::nullopt, 50, std::nullopt, 80, 90, std::nullopt, 100}},
      // gdalwarp's lines before its progress: no number of them counts.
      {{"Creating output file that is 521P x 524L.\nProcessing a.tif [1/1] : 0", "...10...", "20"},
       {std::nullopt, 10, 20}},
      // A number split between reads is still one number of the line.
      {{"0...1", "0...2", "0..."}, {std::nullopt, 10, 20}},
      {{"0...10...20...30...40...50...60...70...80...90...10", "0 - done.\n"}, {90, 100}},
      // Numbers outside a progress line: sizes, file names with digits, a lone zero.
      {{"Input file size is 100, 100\n", "Processing a.50.tif [1/2] : 0...", "10"}, {std::nullopt, std::nullopt, 10}},
      {{"Input file size is 0, 0\n", "size 0.5\n10...20\n"}, {std::nullopt, std::nullopt}},
      {{"100 - done.\n", "x0...10...20"}, {std::nullopt, std::nullopt}},
      // A second progress line starts over.
      {{"0...10...20...30...40...50...60...70...80...90...100 - done.\n", "Processing b.tif [2/2] : 0...10"},
       {100, 10}},
      // What gdalwarp writes on a raster with nodata: information lines after the line's "0".
      {{"Creating output file that is 803P x 736L.\nProcessing a.tif [1/1] : 0",
        "Using internal nodata values (e.g. 0) for image a.tif.\nCopying nodata values from source a.tif to "
        "destination b.tif.\n",
        "...10...20", ".", "..30...40...50...60...70...80...90...100 - done.\n"},
       {std::nullopt, std::nullopt, 20, std::nullopt, 100}},
      {{"Processing a.tif [1/1] : 0Using internal nodata values (e.g. 0) for image a.tif.\n...10...20...30"}, {30}},
      // Text between ticks is not progress, its numbers and dotted numbers included.
      {{"0...10", "Warning 1: 50 of 60 rows ...55 skipped\n", "...20"}, {10, std::nullopt, 20}},
      // A "0" in such text does not start the line over; "0..." does.
      {{"0...10...20", " size 0 ok, 0x0\n", "...30", "\n0...10"}, {20, std::nullopt, 30, 10}},
      // A "0" followed by a comma or a bracket starts no line.
      {{"Input file size is 0, 0\n", "...10...20"}, {std::nullopt, std::nullopt}},
      {{"values (e.g. 0) here ...10"}, {std::nullopt}},
  };
  for (const auto& c : cases) {
    ProgressLineTracker t;
    ASSERT_EQ(c.reads.size(), c.want.size());
    for (std::size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(t.feed(c.reads[i]), c.want[i]) << c.reads[i];
  }
}

TEST_F(StepRunner, StandardOutputProgressLineBecomesEvents) {
  auto r = run_step(step({"out=Input file size is 64, 64\\n",
                          "drip-out=100,0|.|.|.|10|.|.|.|20|...|30...40...50|...60...70...80...90...100 - done.\\n"}));
  ASSERT_TRUE(r) << r.error();
  expect_fractions(window.fractions(), {0.2, 0.25, 0.3, 0.45, 0.7, 0.7});
}

// --- failure texts ---------------------------------------------------------------------------

TEST(PickError, ChoosesTheExplainingLine) {
  const struct {
    const char* primary;
    const char* secondary;
    const char* want;
  } cases[] = {
      {"Warning: x\nERROR 1: Cannot open file\nDone\n", "", "ERROR 1: Cannot open file"},
      {"a\nb\n\n", "", "b"},
      {"", "", "see logs"},
      {"  \n\t\r\n", " \n", "see logs"},
      {"", "the run FAILED here\nok", "the run FAILED here"},
      {"plain", "error in secondary", "error in secondary"},
      {"first error\nsecond error\r\nfine", "", "second error"},
      {"  cannot read x  \r\n", "", "cannot read x"},
      {"x\r\ny\r\n", "", "y"},
      {"no keyword", "no keyword either", "no keyword"},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_error(c.primary, c.secondary), c.want) << c.primary;
}

TEST_F(StepRunner, FailureTextsOfEveryEnding) {
  const std::string engine = "ov_fake_engine";
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"err=Warning: x\\nERROR 1: Cannot open file\\nDone\\n", "exit=3"}, engine + " failed: ERROR 1: Cannot open file"},
      {{"err=a\\nb\\n\\n", "exit=1"}, engine + " failed: b"},
      {{"out=  \\n", "err= \\n", "exit=1"}, engine + " failed: see logs"},
      {{"out=ERROR 4: on standard output\\n", "err=nothing useful\\n", "exit=2"}, engine + " failed: ERROR 4: on standard output"},
      // Standard output that is not UTF-8 is dropped whole.
      {{"out=ERROR \\xff\\n", "exit=2"}, engine + " failed: see logs"},
      {{"err=segfault coming\\n", "signal=SEGV"}, engine + " failed: segfault coming"},
      // Exit status 0 is success even with error lines.
      {{"err=ERROR 1: but fine\\n", "exit=0"}, ""},
      // An engine that says "cancelled", or is ended by a signal the job did not send, has
      // failed: only the job's own cancellation is one.
      {{"err=Operation cancelled\\n", "exit=1"}, engine + " failed: Operation cancelled"},
      {{"err=cancelled\\n", "signal=TERM"}, engine + " failed: cancelled"},
  };
  for (const auto& c : cases) {
    auto r = run_step(step(c.args));
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r) << c.want;
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_FALSE(r.error().is_cancelled()) << c.want;
    }
  }
}

TEST_F(StepRunner, ErrorTailKeepsTheEndOfALongErrorText) {
  // The early error line scrolls out of the 4000/2000 tail; the late one stays.
  auto r = run_step(step({"err=ERROR 1: early\\n", "repeat-err=600,noise line\\n", "err=ERROR 2: late\\n", "exit=1"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ov_fake_engine failed: ERROR 2: late");
  auto q = run_step(step({"err=ERROR 1: early\\n", "repeat-err=600,noise line\\n", "exit=1"}));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), "ov_fake_engine failed: noise line");
}

TEST(AppendTail, CutsToTheLast2000BytesOnACharacterBoundary) {
  std::string tail;
  append_tail(tail, std::string(3999, 'a'));
  EXPECT_EQ(tail.size(), 3999u);
  append_tail(tail, "b");
  EXPECT_EQ(tail.size(), 4000u);  // not beyond 4000 yet
  // "€" is three bytes: the plain cut 2000 bytes from the end falls inside one.
  std::string e;
  for (int i = 0; i < 800; ++i) e += "\xe2\x82\xac";
  append_tail(tail, e);
  EXPECT_EQ(tail.size(), 1998u);
  EXPECT_TRUE(e.ends_with(tail));
  EXPECT_TRUE(platform::valid_utf8(tail));
}

TEST_F(StepRunner, MissingProgramAnswersNotFoundWithoutEvents) {
  const fs::path p = dir / "absent\xff";
  auto r = run_step(step({}, "job", p));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "engine not found: " + platform::path_text(p));
  EXPECT_NE(r.error().message().find("\xef\xbf\xbd"), std::string::npos);
  EXPECT_EQ(window.size(), 0u);
}

TEST_F(StepRunner, ProgramThatCannotBeExecutedSendsTheStartEventThenFails) {
  ov::testing::write_file(dir / "engine", "#!/bin/sh\n");
  ::chmod((dir / "engine").c_str(), 0644);
  auto r = run_step(step({}, "job", dir / "engine"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to start " + (dir / "engine").string() + ": Permission denied");
  expect_fractions(window.fractions(), {0.2});
  EXPECT_FALSE(state.any_child());
}

TEST_F(StepRunner, EngineNameThatIsNotUtf8BecomesEngine) {
  const fs::path link = dir / "eng\xff";
  fs::create_symlink(fake(), link);
  auto r = run_step(step({"err=ERROR 1: broken\\n", "exit=1"}, "job", link));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "engine failed: ERROR 1: broken");
}

TEST_F(StepRunner, EntryGoneFromTheRegistryAnswersCancelled) {
  const auto pid_file = dir / "pid";
  auto fut = std::async(std::launch::async, [&] { return run_step(step({"pid-file=" + pid_file.string(), "sleep=20000"})); });
  ASSERT_GT(wait_pid(pid_file), 0);
  // The engine may write its pid before the runner has registered it.
  for (int i = 0; i < 1000 && !state.has_child("job"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(state.has_child("job"));
  state.drop_child("job");  // dropping the child kills it
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ov::platform::Failure::cancellation());
}

TEST_F(StepRunner, WaitFailureIsReported) {
  // With SIGCHLD ignored the system reaps children itself, so waiting for one fails.
  struct sigaction old{};
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ign, &old);
  auto r = run_step(step({"sleep=50"}));
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "wait failed: No child processes");
  EXPECT_FALSE(state.any_child());
}

TEST_F(StepRunner, MarkArrivingWhileTheEngineEndsWinsOverSuccess) {
  const auto pid_file = dir / "pid";
  auto fut = std::async(std::launch::async, [&] { return run_step(step({"pid-file=" + pid_file.string(), "sleep=300"})); });
  ASSERT_GT(wait_pid(pid_file), 0);
  state.mark("job");  // marked, but the engine is not killed
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ov::platform::Failure::cancellation());
  expect_fractions(window.fractions(), {0.2});
}

// --- cancellation ----------------------------------------------------------------------------

TEST_F(StepRunner, CancelDuringAStepKillsTheEngineAndSendsNoEndEvent) {
  const auto pid_file = dir / "pid";
  auto fut = std::async(std::launch::async, [&] {
    return run_step(step({"pid-file=" + pid_file.string(), "spawn=20000", "err=10\\n", "sleep=20000"}));
  });
  const pid_t pid = wait_pid(pid_file);
  ASSERT_GT(pid, 0);
  const pid_t helper = wait_pid(fs::path(pid_file.string() + ".helper"));
  ASSERT_GT(helper, 0);
  cancel_file(state, "job");
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ov::platform::Failure::cancellation());
  EXPECT_TRUE(gone_or_zombie(pid));
  for (int i = 0; i < 200 && !gone_or_zombie(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone_or_zombie(helper));
  for (double f : window.fractions()) EXPECT_LT(f, 0.7);  // no end-of-step event
  EXPECT_FALSE(state.any_child());
}

TEST_F(StepRunner, CancelArrivingWhileTheEngineStartsStillKillsIt) {
  // The start event is sent after the start check and before the child is registered: a cancel
  // sent from it lands exactly in between.
  struct CancellingWindow : Window {
    ConvertState* state = nullptr;
    std::atomic<int> events{0};
    void send_event(std::string_view, const Json&) override {
      if (events++ == 0) cancel_file(*state, "job");
    }
  } w;
  w.state = &state;
  Step s{w, state, "job", fake(), {"sleep=20000"}, {}, 0.0, 1.0, "Stage"};
  auto fut = std::async(std::launch::async, [&] { return run_step(s); });
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the engine was not killed";
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ov::platform::Failure::cancellation());
  EXPECT_EQ(w.events, 1);
}

TEST_F(StepRunner, CancelBetweenStepsStartsNoProcess) {
  cancel_file(state, "job");
  EXPECT_FALSE(state.any_child());
  EXPECT_TRUE(state.is_cancelled("job"));
  const auto pid_file = dir / "pid";
  auto r = run_step(step({"pid-file=" + pid_file.string()}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ov::platform::Failure::cancellation());
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_EQ(window.size(), 0u);
  auto l = run_step_lines(step({"pid-file=" + pid_file.string()}), [](std::string_view) { return std::nullopt; });
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), ov::platform::Failure::cancellation());
  EXPECT_FALSE(fs::exists(pid_file));
}

TEST_F(StepRunner, CancelFileCommandMarksAndAnswersNull) {
  const Dispatcher d = make_dispatcher();
  AppHandle app(dir.path());
  CallContext ctx{app, window, state};
  auto r = d.call(ctx, "cancel_file", R"({"id":"unknown-job"})");
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->is_null());
  EXPECT_TRUE(state.is_cancelled("unknown-job"));
  auto bad = d.call(ctx, "cancel_file", R"({"id":5})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
}

TEST_F(StepRunner, StepsOfTwoJobsRunSideBySide) {
  const auto pa = dir / "a", pb = dir / "b";
  auto a = std::async(std::launch::async, [&] {
    return run_step(step({"pid-file=" + pa.string(), "drip-err=150,10|50|90", "sleep=300", "exit=0"}, "A"));
  });
  auto b = std::async(std::launch::async, [&] {
    return run_step(step({"pid-file=" + pb.string(), "drip-err=150,20|60", "sleep=20000"}, "B"));
  });
  ASSERT_GT(wait_pid(pa), 0);
  ASSERT_GT(wait_pid(pb), 0);
  cancel_file(state, "B");
  auto rb = b.get();
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error(), ov::platform::Failure::cancellation());
  auto ra = a.get();
  EXPECT_TRUE(ra) << ra.error();
  expect_fractions(window.fractions("A"), {0.2, 0.25, 0.45, 0.65, 0.7});
  EXPECT_FALSE(state.is_cancelled("A"));
  for (double f : window.fractions("B")) EXPECT_LT(f, 0.7);
}

// --- the line runner -------------------------------------------------------------------------

TEST_F(StepRunner, LineRunnerHandsOverLinesAndScalesTheHandlersFraction) {
  std::vector<std::string> lines;
  auto handler = [&](std::string_view line) -> std::optional<std::pair<std::string, double>> {
    lines.emplace_back(line);
    if (line == "half") return std::pair{std::string("Tiling points"), 0.5};
    if (line == "over") return std::pair{std::string("Writing 3D Tiles"), 1.5};
    return std::nullopt;
  };
  auto r = run_step_lines(step({"drip-out=20,one\\r\\nha|lf\\nover\\n|last without newline", "err=10 20 30\\n"}), handler);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "half", "over", "last without newline"}));
  std::lock_guard g(window.m);
  ASSERT_EQ(window.events.size(), 4u);  // standard error carries no progress here
  EXPECT_EQ(window.events[0].stage, "Stage");
  EXPECT_DOUBLE_EQ(window.events[1].fraction, 0.45);
  EXPECT_EQ(window.events[1].stage, "Tiling points");
  EXPECT_DOUBLE_EQ(window.events[2].fraction, 0.7);
  EXPECT_EQ(window.events[3].stage, "Stage");
  EXPECT_DOUBLE_EQ(window.events[3].fraction, 0.7);
}

TEST_F(StepRunner, LineRunnerFailureTexts) {
  auto none = [](std::string_view) -> std::optional<std::pair<std::string, double>> { return std::nullopt; };
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"out=Cannot tile this\\nok\\n", "err=Traceback\\nValueError: bad header\\n", "exit=1"},
       "point-cloud tiler failed: ValueError: bad header"},
      {{"out=step 1\\nCannot tile this\\nok\\n", "err=just text\\n", "exit=1"}, "point-cloud tiler failed: Cannot tile this"},
      {{"out=x\\n", "err=last words\\n", "signal=KILL"}, "point-cloud tiler failed: last words"},
      {{"exit=4"}, "point-cloud tiler failed: see logs"},
      // Only the last 4000 bytes of standard error are searched.
      {{"err=error: early\\n", "repeat-err=500,0123456789\\n", "exit=1"}, "point-cloud tiler failed: 0123456789"},
  };
  for (const auto& c : cases) {
    auto r = run_step_lines(step(c.args), none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST_F(StepRunner, StageRunnerEndsOnItsLastStageAndNamesTheEngine) {
  auto handler = [](std::string_view line) -> std::optional<std::pair<std::string, double>> {
    if (line == "a") return std::pair{std::string("First"), 0.2};
    if (line == "b") return std::pair{std::string("Second"), 0.6};
    return std::nullopt;
  };
  auto r = run_step_stages(step({"out=a\nnoise\nb\n", "err=10 20\n"}), handler);
  ASSERT_TRUE(r) << r.error();
  {
    std::lock_guard g(window.m);
    std::vector<std::pair<std::string, double>> got;
    for (const auto& e : window.events) got.emplace_back(e.stage, e.fraction);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], std::make_pair(std::string("Stage"), 0.2));
    EXPECT_EQ(got[1].first, "First");
    EXPECT_DOUBLE_EQ(got[1].second, 0.3);
    EXPECT_EQ(got[2].first, "Second");
    EXPECT_DOUBLE_EQ(got[2].second, 0.5);
    EXPECT_EQ(got[3].first, "Second");  // the end of the step is the end of its last stage
    EXPECT_DOUBLE_EQ(got[3].second, 0.7);
  }
  auto f = run_step_stages(step({"out=a\n", "err=pmtiles: error: cannot open the raster x\n", "exit=1"}), handler);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "ov_fake_engine failed: pmtiles: error: cannot open the raster x");
}

TEST_F(StepRunner, LineRunnerStopsAtANonUtf8LineWithoutBlockingTheEngine) {
  int handled = 0;
  auto r = run_step_lines(step({"out=fine\\n\\xff\\nafter\\n", "repeat-out=100000,more output\\n"}),
                          [&](std::string_view) -> std::optional<std::pair<std::string, double>> {
                            ++handled;
                            return std::nullopt;
                          });
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(handled, 1);
}

TEST_F(StepRunner, LineRunnerCancellationKillsTheEngine) {
  const auto pid_file = dir / "pid";
  auto fut = std::async(std::launch::async, [&] {
    return run_step_lines(step({"pid-file=" + pid_file.string(), "out=line\\n", "sleep=20000"}),
                          [](std::string_view) { return std::nullopt; });
  });
  const pid_t pid = wait_pid(pid_file);
  ASSERT_GT(pid, 0);
  cancel_file(state, "job");
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ov::platform::Failure::cancellation());
  EXPECT_TRUE(gone_or_zombie(pid));
}

// --- emit and run_capture --------------------------------------------------------------------

TEST_F(StepRunner, EmitClampsTheFraction) {
  emit(window, "j", "S", 1.2);
  emit(window, "j", "S", -0.1);
  emit(window, "j", "S", 0.25);
  emit(window, "j", "S", std::nan(""));
  EXPECT_EQ(window.fractions(), (std::vector<double>{1.0, 0.0, 0.25, 0.0}));
}

TEST_F(StepRunner, RunCaptureAnswersOutputOrStandardError) {
  auto ok = run_capture(fake(), {"out={\"a\":1}\\xff", "err=Warning: ignored\\n", "stdin"}, {{"OV_X", "1"}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "{\"a\":1}\xef\xbf\xbd");
  auto env = run_capture(fake(), {"env=OV_CAPTURE_VAR"}, {{"OV_CAPTURE_VAR", "v"}});
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, "OV_CAPTURE_VAR=v\n");

  const struct {
    std::vector<std::string> args;
    std::string want;
  } failures[] = {
      {{"out=dropped", "err=ERROR 4: not recognized\\nsecond line\\n", "exit=1"}, "ERROR 4: not recognized\nsecond line\n"},
      {{"exit=7"}, ""},  // the callers word an empty failure ("unknown error")
      {{"signal=KILL"}, ""},
  };
  for (const auto& f : failures) {
    auto r = run_capture(fake(), f.args, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), f.want);
  }
  auto missing = run_capture(dir / "none", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "engine not found: " + (dir / "none").string());
  ov::testing::write_file(dir / "noexec", "x");
  auto noexec = run_capture(dir / "noexec", {}, {});
  ASSERT_FALSE(noexec);
  // The system's text alone: the callers name the engine.
  EXPECT_EQ(noexec.error(), "Permission denied");
}

// --- the real GDAL tools of the bundle --------------------------------------------------------

/// Writes a small ASCII grid and turns it into a bigger georeferenced GeoTIFF with the bundle's
/// gdal_translate.
fs::path make_raster(const AppHandle& app, const fs::path& dir, int size) {
  std::string grid = "ncols 4\nnrows 4\nxllcorner 10\nyllcorner 40\ncellsize 0.01\n";
  for (int r = 0; r < 4; ++r) grid += fmt::format("{} {} {} {}\n", r * 40, r * 40 + 10, r * 40 + 20, r * 40 + 30);
  ov::testing::write_file(dir / "small.asc", grid);
  const fs::path out = dir / "raster.tif";
  auto r = run_capture(gdal_bin(app, "gdal_translate"),
                       {"-q", "-ot", "Byte", "-a_srs", "EPSG:4326", "-outsize", std::to_string(size), std::to_string(size),
                        (dir / "small.asc").string(), out.string()},
                       gdal_envs(app));
  EXPECT_TRUE(r) << r.error();
  return out;
}

TEST_F(StepRunner, RealGdalinfoThroughRunCapture) {
  AppHandle app(ov::testing::resource_dir());
  const auto raster = make_raster(app, dir.path(), 64);
  auto r = run_capture(gdal_bin(app, "gdalinfo"), gdalinfo_args(raster), gdal_envs(app));
  ASSERT_TRUE(r) << r.error();
  const auto report = Json::parse(*r);
  EXPECT_EQ(report.at("size"), Json::array({64, 64}));
  EXPECT_NE(report.at("coordinateSystem").at("wkt").get<std::string>().find("WGS 84"), std::string::npos);
  ASSERT_EQ(report.at("bands").size(), 1u);
  EXPECT_EQ(report.at("bands")[0].at("type"), "Byte");
  EXPECT_EQ(report.at("geoTransform").size(), 6u);

  auto bad = run_capture(gdal_bin(app, "gdalinfo"), gdalinfo_args(dir / "small.txt"), gdal_envs(app));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("small.txt"), std::string::npos) << bad.error();
}

TEST_F(StepRunner, RealGdalwarpProgressClimbsPastItsInformationLines) {
  OV_REQUIRE_CORPUS(corpus);
  // gdalwarp prints "Using internal nodata values ..." after the "0" of its progress line.
  AppHandle app(ov::testing::resource_dir());
  const fs::path input = corpus / "geotiff/rasterio_RGB.byte.tif";
  // Its exact standard output, fed to the tracker byte by byte: every tick from 10 to 100.
  auto printed = run_capture(gdal_bin(app, "gdalwarp"), warp_vrt_args(input, dir / "captured.vrt"), gdal_envs(app));
  ASSERT_TRUE(printed) << printed.error();
  ASSERT_NE(printed->find(": 0Using internal nodata values"), std::string::npos) << *printed;
  ProgressLineTracker tracker;
  std::vector<unsigned> ticks;
  for (const char c : *printed)
    if (auto p = tracker.feed(std::string_view(&c, 1))) ticks.push_back(*p);
  EXPECT_EQ(ticks, (std::vector<unsigned>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));

  // Through the runner: however the reads fall, the ticks give events before the step's end
  // (the bar no longer waits at 0 for the end).
  Step s{window, state, "warp", gdal_bin(app, "gdalwarp"), warp_vrt_args(input, dir / "warped.vrt"),
         gdal_envs(app), 0, 0.45, "Reprojecting"};
  auto r = run_step(s);
  ASSERT_TRUE(r) << r.error();
  const auto f = window.fractions();
  ASSERT_GE(f.size(), 3u) << "the start, at least one tick, the end";
  EXPECT_DOUBLE_EQ(f.front(), 0);
  EXPECT_DOUBLE_EQ(f.back(), 0.45);
  for (std::size_t i = 1; i + 1 < f.size(); ++i) {
    EXPECT_GE(f[i], f[i - 1]);
    EXPECT_GT(f[i], 0);
  }
}

TEST_F(StepRunner, RealGdalTranslateProgressClimbsThroughTheStep) {
  AppHandle app(ov::testing::resource_dir());
  const auto raster = make_raster(app, dir.path(), 3000);
  const fs::path out = dir / "out_cog.tif";
  Step s{window, state, "cog", gdal_bin(app, "gdal_translate"), translate_cog_args(raster, out), gdal_envs(app),
         0.1, 0.8, "Writing Cloud-Optimized GeoTIFF"};
  auto r = run_step(s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::exists(out));
  const auto f = window.fractions();
  ASSERT_GE(f.size(), 2u);
  EXPECT_DOUBLE_EQ(f.front(), 0.1);
  EXPECT_DOUBLE_EQ(f.back(), 0.9);
  std::set<double> inside;
  for (std::size_t i = 1; i + 1 < f.size(); ++i) {
    EXPECT_GE(f[i], f[i - 1]);
    if (f[i] > 0.1 && f[i] < 0.9) inside.insert(f[i]);
  }
  EXPECT_GE(inside.size(), 3u) << "events between the start and the end of the step";

  // A failing tool: the line of its standard error that explains it.
  Step bad{window, state, "cog", gdal_bin(app, "gdal_translate"), translate_cog_args(dir / "missing.tif", out),
           gdal_envs(app), 0.1, 0.8, "Writing Cloud-Optimized GeoTIFF"};
  auto e = run_step(bad);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message().starts_with("gdal_translate failed: ERROR 4: ")) << e.error().message();
  EXPECT_NE(e.error().message().find("missing.tif"), std::string::npos);
}

}  // namespace
}  // namespace ov::convert
