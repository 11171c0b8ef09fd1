/*
 * Starts a program with posix_spawn, feeds its input and drains its outputs in one poll loop, then
 * waits for it and fills a RunResult. Failures before the start return early with `started` false
 * and the reason in `err`. One deadline, counted from just before the spawn, covers both the poll
 * loop and the wait after it; when it passes, the child's process group is killed.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace ov::testing {
namespace {

using Clock = std::chrono::steady_clock;

/// Both ends of a pipe, closed on destruction.
struct Pipe {
  // -1 marks a closed end; run_program's loop tests it to decide what is left to watch.
  int fd[2] = {-1, -1};
  Pipe() {
    // Close-on-exec keeps these descriptors out of the child, which gets only the dup2 copies.
    // Otherwise it would hold the write end of its own input and never see end of file.
    if (::pipe2(fd, O_CLOEXEC) != 0) fd[0] = fd[1] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

/// The environment of the child: ours, with the added pairs replacing same names.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : added) replaced = replaced || n == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [n, v] : added) env.push_back(n + "=" + v);
  return env;
}

// Builds the null-terminated array that exec needs. The pointers borrow the strings' storage, so
// `strings` must outlive the result and stay unmodified.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

/// write(2) that answers EPIPE instead of raising SIGPIPE when the reader has gone.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t n) {
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  const ssize_t w = ::write(fd, data, n);
  if (w < 0 && errno == EPIPE) {
    // The blocked signal is still pending for this thread. A zero timeout takes it without
    // waiting, before the old mask returns and would deliver it; errno is set again because this
    // call may change it.
    const timespec now{};
    ::sigtimedwait(&pipe_signal, nullptr, &now);
    errno = EPIPE;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return w;
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream s(path);
  std::string dir;
  while (std::getline(s, dir, ':')) {
    if (dir.empty()) continue;
    auto p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
  RunResult r;
  std::filesystem::path exe = program;
  // Only a bare name is looked up; anything with a slash goes to the spawn as it is. The child's
  // argv[0] stays the name as given, not the path found.
  if (!program.native().contains('/')) {
    auto found = find_on_path(program.native());
    if (!found) {
      r.err = "cannot start " + program.string() + ": not found on PATH";
      return r;
    }
    exe = *found;
  }
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = child_environment(options.env);
  auto argv = pointers(argv_s);
  auto envp = pointers(env_s);

  const bool capture = options.output == Output::capture || options.output == Output::merge;
  Pipe in, out, err;
  int log_fd = -1;
  if (options.output == Output::log) {
    log_fd = ::open(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
      r.err = "cannot open " + options.log.string() + ": " + std::strerror(errno);
      return r;
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.input) posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (capture) posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  else if (log_fd >= 0) posix_spawn_file_actions_adddup2(&fa, log_fd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // File actions run in the order added, so descriptor 1 must be set up before 2 is copied from
  // it. Sharing one open file is what keeps merged output in the order written.
  if (options.output == Output::capture) posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  else posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  // Its own process group (so that the time limit ends its helpers too), signals as a shell
  // would leave them.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe_signal;
  sigemptyset(&none);
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_signal);
  // Group 0 makes the child's pid its group id, which kill(-pid) below relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    r.err = "cannot start " + program.string() + ": " + std::strerror(spawned);
    if (log_fd >= 0) ::close(log_fd);
    return r;
  }
  r.started = true;
  if (log_fd >= 0) ::close(log_fd);
  // The parent must drop its copies of the child's ends: a read reports end of file only when the
  // last write end is closed.
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);
  if (!options.input) in.close_end(1);
  if (!capture) out.close_end(0);
  if (options.output != Output::capture) err.close_end(0);

  // Feed standard input and drain both outputs until they close or the time runs out.
  std::size_t fed = 0;
  // A blocking write of a large input could stall here while the child stalls on a full output
  // pipe that nobody drains.
  if (in.fd[1] >= 0) ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  const auto deadline = start + options.timeout;
  char buf[65536];
  while (out.fd[0] >= 0 || err.fd[0] >= 0 || in.fd[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out.fd[0] >= 0) fds[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[n++] = {err.fd[0], POLLIN, 0};
    if (in.fd[1] >= 0) fds[n++] = {in.fd[1], POLLOUT, 0};
    int wait_ms = -1;
    if (options.timeout.count() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Less than a whole millisecond left truncates to 0 and counts as expired.
      if (left <= 0) {
        r.timed_out = true;
        break;
      }
      // The cap keeps a long limit within int; after an hour poll returns and the remaining time
      // is worked out afresh.
      wait_ms = static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < n && ready > 0; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in.fd[1]) {
        const std::string& data = *options.input;
        // Empty input writes nothing and closes the pipe at once, so the child reads end of file.
        // A reader that has gone gives EPIPE, which also closes it without failing the run.
        const ssize_t w = fed < data.size() ? write_without_sigpipe(in.fd[1], data.data() + fed, data.size() - fed) : 0;
        if (w > 0) fed += static_cast<std::size_t>(w);
        if (fed >= data.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) in.close_end(1);
        continue;
      }
      Pipe& p = fds[i].fd == out.fd[0] ? out : err;
      // Zero bytes means that every writer has closed the pipe, including helpers the child left
      // behind.
      const ssize_t got = ::read(p.fd[0], buf, sizeof buf);
      if (got > 0) (&p == &out ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) p.close_end(0);
    }
  }
  // Outputs closed (or never piped): the time limit still holds until it ends.
  int status = 0;
  rusage use{};
  bool reaped = false;
  // With a limit, the child is polled every 5 ms so that the deadline can be checked; without one,
  // the blocking wait below does the work.
  while (!r.timed_out && options.timeout.count() > 0) {
    const pid_t w = ::wait4(pid, &status, WNOHANG, &use);
    if (w == pid || (w < 0 && errno != EINTR)) {
      reaped = w == pid;
      break;
    }
    if (Clock::now() >= deadline) r.timed_out = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child has not been reaped at this point, so its pid cannot have been reused for another
  // process.
  if (r.timed_out) ::kill(-pid, SIGKILL);
  while (!reaped && ::wait4(pid, &status, 0, &use) < 0 && errno == EINTR) {
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.peak_rss_kb = use.ru_maxrss;
  // For example, 1 s 250000 µs of user time and 0 s 500000 µs of system time give 1 + 0.75 = 1.75.
  r.cpu_seconds = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                  static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  // After a timeout the status stays -1 even if the program itself had exited while a helper kept
  // its pipes open.
  if (WIFEXITED(status) && !r.timed_out) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

std::string run_tool(const std::filesystem::path& name, const std::vector<std::string>& args) {
  // Joining an absolute `name` replaces /usr/bin, so such a path is used unchanged.
  const auto program = std::filesystem::path("/usr/bin") / name;
  auto r = run_program(program, args);
  if (r.ok()) return r.out;
  ADD_FAILURE() << program.string() << " ended with status " << r.status << ": " << r.err;
  return {};
}

}  // namespace ov::testing
