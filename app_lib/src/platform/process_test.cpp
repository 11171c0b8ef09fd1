#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/support.h"

namespace ov::platform {
namespace {

std::filesystem::path fake() { return ov::testing::bin_dir() / "ov_fake_engine"; }

Captured run(std::vector<std::string> args, EnvPairs env = {}, StdinMode in = StdinMode::inherit) {
  auto c = Child::spawn({fake(), std::move(args), std::move(env), in});
  EXPECT_TRUE(c) << (c ? "" : c.error());
  if (!c) return {};
  auto cap = capture(*c);
  EXPECT_TRUE(cap) << (cap ? "" : cap.error());
  return cap ? *cap : Captured{};
}

/// Whether a process id is gone or a zombie (no longer running).
bool not_running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string line;
  std::getline(f, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

pid_t read_pid(const std::filesystem::path& p) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream f(p);
    pid_t v = 0;
    if (f >> v && v > 0) return v;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

TEST(Process, ArgumentsPassUnchangedWithoutAShell) {
  const auto cap = run({"out=$(echo hi) `x` ; | * 'q' \"d\"", "out=", "err=to\\nerr"});
  EXPECT_EQ(cap.out, "$(echo hi) `x` ; | * 'q' \"d\"");
  EXPECT_EQ(cap.err, "to\nerr");
  EXPECT_TRUE(cap.status.success());
}

TEST(Process, ExitStatusAndSignalAreReported) {
  auto a = run({"out=x", "exit=3"});
  EXPECT_TRUE(a.status.exited);
  EXPECT_EQ(a.status.code, 3);
  EXPECT_FALSE(a.status.success());
  auto b = run({"signal=TERM"});
  EXPECT_FALSE(b.status.exited);
  EXPECT_EQ(b.status.signal, SIGTERM);
  EXPECT_FALSE(b.status.success());
}

TEST(Process, AddedPairsReplaceInheritedVariablesAndKeepTheRest) {
  ::setenv("OV_PROC_KEPT", "kept", 1);
  ::setenv("OV_PROC_REPLACED", "old", 1);
  ::unsetenv("OV_PROC_NEW");
  const auto cap = run({"env=OV_PROC_KEPT", "env=OV_PROC_REPLACED", "env=OV_PROC_NEW"},
                       {{"OV_PROC_REPLACED", "new"}, {"OV_PROC_NEW", "a=b"}});
  EXPECT_EQ(cap.out, "OV_PROC_KEPT=kept\nOV_PROC_REPLACED=new\nOV_PROC_NEW=a=b\n");

  // Each name appears once in the block; the last pair given for it wins.
  const auto block = child_environment({{"OV_PROC_KEPT", "1"}, {"OV_PROC_KEPT", "2"}});
  int seen = 0;
  for (const auto& e : block) {
    if (e.starts_with("OV_PROC_KEPT=")) {
      ++seen;
      EXPECT_EQ(e, "OV_PROC_KEPT=2");
    }
  }
  EXPECT_EQ(seen, 1);
  ::unsetenv("OV_PROC_KEPT");
  ::unsetenv("OV_PROC_REPLACED");
}

TEST(Process, NullStdinGivesAnImmediateEnd) {
  const auto cap = run({"stdin", "out=end"}, {}, StdinMode::null_device);
  EXPECT_EQ(cap.out, "end");
}

TEST(Process, StartFailuresGiveTheSystemText) {
  ov::testing::ScratchDir dir;
  auto missing = Child::spawn({dir / "absent", {}, {}, StdinMode::inherit});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  ov::testing::write_file(dir / "plain", "#!/bin/sh\necho hi\n");
  ::chmod((dir / "plain").c_str(), 0644);
  auto not_exec = Child::spawn({dir / "plain", {}, {}, StdinMode::inherit});
  ASSERT_FALSE(not_exec);
  EXPECT_EQ(not_exec.error(), "Permission denied");

  // An executable file that is no program is not handed to a shell.
  ov::testing::write_file(dir / "script", "echo hi\n");
  ::chmod((dir / "script").c_str(), 0755);
  auto no_format = Child::spawn({dir / "script", {}, {}, StdinMode::inherit});
  ASSERT_FALSE(no_format);
  EXPECT_EQ(no_format.error(), "Exec format error");
}

TEST(Process, KillEndsTheChildAndItsHelpers) {
  ov::testing::ScratchDir dir;
  const auto pid_file = dir / "pid";
  auto c = Child::spawn({fake(), {"pid-file=" + pid_file.string(), "spawn=20000", "sleep=20000"}, {}, StdinMode::inherit});
  ASSERT_TRUE(c) << c.error();
  const pid_t helper = read_pid(dir / "pid.helper");
  ASSERT_GT(helper, 0);
  Fd out = c->take_stdout();
  c->kill();
  // The helper held the same pipe: the end of output shows that it is gone too.
  char buf[64];
  auto n = out.read_some(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  auto st = c->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  for (int i = 0; i < 200 && !not_running(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(not_running(helper));
  c->kill();  // after the wait: does nothing
  EXPECT_TRUE(c->wait());
}

TEST(Process, ADroppedChildIsKilledAndReaped) {
  ov::testing::ScratchDir dir;
  pid_t pid = 0;
  {
    auto c = Child::spawn({fake(), {"pid-file=" + (dir / "pid").string(), "sleep=20000"}, {}, StdinMode::inherit});
    ASSERT_TRUE(c) << c.error();
    pid = c->pid();
    ASSERT_EQ(read_pid(dir / "pid"), pid);
  }
  // Reaped already: no zombie is left for anyone to wait for.
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(not_running(pid));
}

// An engine that prints nothing would otherwise run on after the application is killed.
TEST(Process, AnEngineDiesWithTheProcessThatStartedIt) {
  ov::testing::ScratchDir dir;
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    auto c = Child::spawn({fake(), {"pid-file=" + (dir / "pid").string(), "sleep=30000"}, {}, StdinMode::inherit});
    if (!c) ::_exit(3);
    ::pause();  // killed below, never reaching the child's destructor
    ::_exit(4);
  }
  const pid_t engine = read_pid(dir / "pid");
  ASSERT_GT(engine, 0);
  EXPECT_FALSE(not_running(engine));
  ASSERT_EQ(::kill(app, SIGKILL), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(app, &st, 0), app);
  EXPECT_TRUE(WIFSIGNALED(st));
  for (int i = 0; i < 500 && !not_running(engine); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(not_running(engine));
  if (!not_running(engine)) ::kill(engine, SIGKILL);
}

TEST(Process, ChildrenDoNotHoldOtherDescriptorsOpen) {
  // A pipe of this process without close-on-exec must not reach the child.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto c = Child::spawn({fake(), {"sleep=20000"}, {}, StdinMode::inherit});
  ASSERT_TRUE(c) << c.error();
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  char b;
  EXPECT_EQ(::read(fds[0], &b, 1), 0);  // end of file at once: nobody else holds the write end
  ::close(fds[0]);
  c->kill();
  EXPECT_TRUE(c->wait());
}

TEST(Process, BigOutputOnBothPipesDoesNotDeadlock) {
  const auto cap = run({"repeat-out=200000,o", "repeat-err=300000,e", "out=!"});
  EXPECT_EQ(cap.out.size(), 200001u);
  EXPECT_EQ(cap.err.size(), 300000u);
  EXPECT_TRUE(cap.status.success());
}

}  // namespace
}  // namespace ov::platform
