/*
 * Runs small real programs through run_program and checks the outputs, status, signal and time
 * limit it reports, then uses it to check the deflate helpers against independent decoders. Most
 * scripts go through `sh`, so quoting and redirection in them are the shell's work, while direct
 * calls show that arguments arrive untouched.
 */
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <csignal>

#include "support/deflate.h"
#include "support/support.h"

namespace ov::testing {
namespace {

RunResult sh(const std::string& script, const RunOptions& options = {}) {
  return run_program("/bin/sh", {"-c", script}, options);
}

TEST(RunProgram, ArgumentsPassUnchangedAndOutputsAreCapturedApart) {
  // printf repeats its format for each argument, so the trailing empty one shows up as a lone bar,
  // and $HOME stays literal because no shell expands it.
  const auto r = run_program("printf", {"%s|", "two words", "'quoted'", "$HOME", ""});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "two words|'quoted'|$HOME||");
  const auto both = sh("echo out; echo err >&2; exit 3");
  EXPECT_EQ(both.status, 3);
  EXPECT_EQ(both.out, "out\n");
  EXPECT_EQ(both.err, "err\n");
  EXPECT_FALSE(both.ok());
}

TEST(RunProgram, MergedOutputKeepsTheOrderWritten) {
  const auto r = sh("echo 1; echo 2 >&2; echo 3", {.output = Output::merge});
  EXPECT_EQ(r.out, "1\n2\n3\n");
  EXPECT_EQ(r.err, "");
}

TEST(RunProgram, InputEnvironmentAndFolder) {
  // Large input, so that feeding and draining must go on together.
  std::string big(3 << 20, 'x');
  // 3 << 20 is 3145728 bytes, far more than a pipe holds by default on Linux.
  const auto cat = run_program("cat", {}, {.input = big});
  EXPECT_EQ(cat.status, 0);
  EXPECT_EQ(cat.out.size(), big.size());
  // A program that does not read its input ends as it would.
  EXPECT_EQ(sh("exit 4", {.input = big}).status, 4);
  // Without input, standard input is the null device.
  EXPECT_EQ(run_program("cat", {}).out, "");
  // HOME is normally inherited, so this checks replacement as well as addition.
  const auto env = sh("printf '%s %s' \"$OV_RUN_A\" \"$HOME\"", {.env = {{"OV_RUN_A", "a b"}, {"HOME", "/nowhere"}}});
  EXPECT_EQ(env.out, "a b /nowhere");
  ScratchDir dir;
  EXPECT_EQ(run_program("pwd", {}, {.cwd = dir.path()}).out, dir.path().string() + "\n");
}

TEST(RunProgram, DiscardedAndLoggedOutput) {
  ScratchDir dir;
  const auto gone = sh("echo lost; echo lost >&2", {.output = Output::discard});
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(gone.out + gone.err, "");
  write_file(dir / "log", "before\n");
  const auto logged = sh("echo a; echo b >&2", {.output = Output::log, .log = dir / "log"});
  EXPECT_EQ(logged.status, 0);
  // The earlier line survives because the log is opened for appending.
  EXPECT_EQ(read_file(dir / "log"), "before\na\nb\n");
}

TEST(RunProgram, TimeLimitKillsTheWholeGroup) {
  ScratchDir dir;
  // The shell's own child would keep the pipes open if only the shell were killed.
  const auto r = sh("sleep 30 & echo started; wait", {.timeout = std::chrono::milliseconds(300)});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");
  // Far below the 30 s sleep, yet generous for a slow machine, so it fails only if the kill did
  // not cut the sleep short.
  EXPECT_LT(r.seconds, 10);
  // Also when its outputs are not piped.
  const auto quiet = sh("sleep 30", {.timeout = std::chrono::milliseconds(300), .output = Output::discard});
  EXPECT_TRUE(quiet.timed_out);
  EXPECT_LT(quiet.seconds, 10);
  const auto quick = sh("exit 0", {.timeout = std::chrono::seconds(30)});
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.status, 0);
}

TEST(RunProgram, ProgramsThatCannotStartSaySo) {
  ScratchDir dir;
  write_file(dir / "noexec", "#!/bin/sh\n");
  // The first case fails in the PATH lookup. The others fail in the spawn, whose error number
  // supplies the text; a missing working folder gives the same message as a missing program.
  const struct {
    std::filesystem::path program;
    RunOptions options;
    std::string err;
  } cases[] = {
      {"ov-no-such-program", {}, "cannot start ov-no-such-program: not found on PATH"},
      {dir / "missing", {}, "cannot start " + (dir / "missing").string() + ": No such file or directory"},
      {dir / "noexec", {}, "cannot start " + (dir / "noexec").string() + ": Permission denied"},
      {"/bin/true", {.cwd = dir / "absent"}, "cannot start /bin/true: No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto r = run_program(c.program, {}, c.options);
    EXPECT_FALSE(r.started) << c.program;
    EXPECT_EQ(r.status, -1) << c.program;
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(RunProgram, KilledBySignal) {
  // $$ is the shell's own pid, so the program run_program waits for is the one that dies.
  const auto r = sh("kill -TERM $$");
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(r.timed_out);
}

TEST(Deflate, StreamsThatZlibToolsRead) {
  const std::string text = "tile content repeats itself; tile content repeats itself; 1234567890";
  // The published check value of the common CRC-32, taken over these nine digits.
  EXPECT_EQ(crc32_of("123456789"), 0xCBF43926u);
  // A window size of -15 tells zlib to expect raw deflate data without header or checksum.
  const std::string inflate =
      "import sys,zlib; sys.stdout.write(zlib.decompress(sys.stdin.buffer.read(), -15).decode())";
  const auto unz = run_program("/usr/bin/python3", {"-c", inflate}, {.input = raw_deflate(text, 9)});
  EXPECT_EQ(unz.out, text) << unz.err;
  const auto gunzip = run_program("gzip", {"-dc"}, {.input = gzip(text)});
  EXPECT_EQ(gunzip.out, text) << gunzip.err;
}

}  // namespace
}  // namespace ov::testing
