#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace ov::platform {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r answers a pointer that may or may not be buf.
  const char* s = ::strerror_r(err, buf, sizeof buf);
  return s ? std::string(s) : std::string("error ") + std::to_string(err);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Fd::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<std::size_t, int> Fd::read_some(std::span<char> buf) const {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::vector<std::string> child_environment(const EnvPairs& env) {
  std::vector<std::string> out;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : env) {
      if (name_of(entry) == name) {
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(entry);
  }
  for (std::size_t i = 0; i < env.size(); ++i) {
    bool overridden = false;  // a later pair with the same name wins
    for (std::size_t j = i + 1; j < env.size(); ++j) overridden = overridden || env[j].first == env[i].first;
    if (!overridden) out.push_back(env[i].first + "=" + env[i].second);
  }
  return out;
}

namespace {

std::expected<std::pair<Fd, Fd>, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  // A roomier pipe lets a chatty engine write ahead instead of waiting for every read; the
  // default size stays when the system refuses.
  (void)::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

/// Puts `fd` at `target` in the child, open across exec.
bool place(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

/// The child's side between fork and exec: only async-signal-safe calls. Reports the errno of
/// the step that failed through `status_fd` and ends; on success exec closes `status_fd`.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, bool null_stdin, int out,
                             int err, int status_fd, pid_t parent) {
  int failed = 0;
  // Default dispositions and an empty mask: the engine starts as if from a shell.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Its own process group, so a cancellation reaches everything the engine starts.
  if (::setpgid(0, 0) != 0) failed = errno;
  // The engine dies with this process, however this process ends (a crash, a kill).
  if (!failed && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failed = errno;
  if (!failed && ::getppid() != parent) ::_exit(127);  // the parent is already gone
  if (!failed && null_stdin) {
    const int dev_null = ::open("/dev/null", O_RDONLY);
    if (dev_null < 0 || !place(dev_null, 0)) failed = errno ? errno : EBADF;
  }
  if (!failed && (!place(out, 1) || !place(err, 2))) failed = errno;
  // Nothing else of this process reaches the engine (other engines' pipes above all).
  if (!failed && status_fd > 3) (void)::close_range(3, static_cast<unsigned>(status_fd) - 1, 0);
  if (!failed) (void)::close_range(static_cast<unsigned>(status_fd) + 1, ~0U, 0);
  if (!failed) {
    ::execve(program, argv, envp);
    failed = errno;
  }
  while (::write(status_fd, &failed, sizeof failed) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace

std::expected<Child, std::string> Child::spawn(const SpawnSpec& spec) {
  auto out = make_pipe();
  if (!out) return std::unexpected(errno_text(out.error()));
  auto err = make_pipe();
  if (!err) return std::unexpected(errno_text(err.error()));
  int status_fds[2];
  if (::pipe2(status_fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  Fd status_read(status_fds[0]), status_write(status_fds[1]);

  const std::string program = spec.program.native();
  std::vector<std::string> argv_store;
  argv_store.reserve(spec.args.size() + 1);
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store = child_environment(spec.env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno_text(errno));
  if (pid == 0)
    exec_child(program.c_str(), argv.data(), envp.data(), spec.stdin_mode == StdinMode::null_device,
               out->second.get(), err->second.get(), status_write.get(), parent);

  status_write.close();
  int exec_error = 0;
  ssize_t n;
  while ((n = ::read(status_read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_text(exec_error));
  }

  Child c;
  c.pid_ = pid;
  c.out_ = std::move(out->first);
  c.err_ = std::move(err->first);
  // The write ends close here (out->second, err->second): only the child holds them now.
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(std::exchange(o.reaped_, false)),
      status_(o.status_),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    reap_now();
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = std::exchange(o.reaped_, false);
    status_ = o.status_;
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Child::~Child() { reap_now(); }

void Child::reap_now() {
  if (pid_ > 0 && !reaped_) {
    kill();
    (void)wait();
  }
}

void Child::kill() const {
  // While the child is unreaped its pid (and so its group id) cannot be reused.
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

std::expected<ExitStatus, std::string> Child::wait() {
  if (pid_ <= 0) return std::unexpected(std::string("no child"));
  if (reaped_) return status_;
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    const int e = r < 0 ? errno : ECHILD;
    if (e == ECHILD) reaped_ = true;  // nothing left to reap (someone else did)
    return std::unexpected(errno_text(e));
  }
  reaped_ = true;
  status_ = {};
  if (WIFEXITED(st)) {
    status_.exited = true;
    status_.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    status_.signal = WTERMSIG(st);
  }
  return status_;
}

std::expected<Captured, std::string> capture(Child& child) {
  Fd out = child.take_stdout();
  Fd err = child.take_stderr();
  Captured cap;
  char buf[65536];
  while (out.valid() || err.valid()) {
    pollfd p[2];
    nfds_t n = 0;
    if (out.valid()) p[n++] = {out.get(), POLLIN, 0};
    if (err.valid()) p[n++] = {err.get(), POLLIN, 0};
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // cannot watch the pipes any more; the exit status still decides
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      Fd& fd = p[i].fd == out.get() ? out : err;
      std::string& sink = &fd == &out ? cap.out : cap.err;
      auto r = fd.read_some(buf);
      if (!r || *r == 0) {
        fd.close();
      } else {
        sink.append(buf, *r);
      }
    }
  }
  out.close();
  err.close();
  auto st = child.wait();
  if (!st) return std::unexpected(st.error());
  cap.status = *st;
  return cap;
}

}  // namespace ov::platform
