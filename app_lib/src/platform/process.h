#pragma once
/// Child processes: started from an argument vector with posix_spawn (never through a shell),
/// with added environment pairs and piped standard output and standard error.
///
/// Lifetime rules, so that no child outlives what started it:
/// - Every child gets its own process group; `Child::kill` sends SIGKILL to the whole group, so
///   helpers an engine started die with it. A terminal's Ctrl-C therefore reaches only this
///   process, which cancels its steps itself.
/// - A `Child` that is destroyed before it was waited for is killed and reaped on the spot:
///   there are no zombies and no forgotten children.
/// - The child starts with every signal at its default disposition and an empty signal mask, so
///   SIGPIPE is fatal to it: when this process dies without cleaning up, the read ends of the
///   child's pipes close and the child ends on its next write of output. (A parent-death signal
///   cannot be requested through posix_spawn; an engine that stays silent keeps running until
///   it next writes.)
/// - Pipe ends are close-on-exec and the child closes every descriptor above 2, so one child
///   never holds another child's pipe open.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ov::platform {

/// Ordered (name, value) pairs added to the inherited environment, replacing same-named variables.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

/// An owned file descriptor (closed on destruction).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void close();

  /// One read(2), retried on EINTR: the number of bytes read (0 at the end), or the errno.
  std::expected<std::size_t, int> read_some(std::span<char> buf) const;

 private:
  int fd_ = -1;
};

/// What a child should get on its standard input.
enum class StdinMode { inherit, null_device };

/// Everything needed to start one child.
struct SpawnSpec {
  std::filesystem::path program;   ///< started as given (no PATH search); also argv[0]
  std::vector<std::string> args;   ///< argv[1..], passed unchanged
  EnvPairs env;                    ///< added to (replacing in) the inherited environment
  StdinMode stdin_mode = StdinMode::inherit;
};

/// How a child ended.
struct ExitStatus {
  bool exited = false;  ///< ended through exit(); `code` is valid
  int code = 0;
  int signal = 0;       ///< the signal that ended it, when not `exited`
  bool success() const { return exited && code == 0; }
};

/// A started child with its pipe ends. Movable, not copyable.
class Child {
 public:
  /// Starts the child with standard output and standard error each on a new pipe. Fails with the
  /// system's error text (for example "Permission denied").
  static std::expected<Child, std::string> spawn(const SpawnSpec& spec);

  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  /// Kills and reaps the child when it was not waited for.
  ~Child();

  pid_t pid() const { return pid_; }
  /// Takes the read end of the child's standard output (once).
  Fd take_stdout() { return std::move(out_); }
  /// Takes the read end of the child's standard error (once).
  Fd take_stderr() { return std::move(err_); }

  /// Sends SIGKILL to the child's process group (and to the child itself); failures, such as a
  /// child that has already ended, are ignored. Does nothing once the child was reaped.
  void kill() const;

  /// Waits for the child to end (retrying on EINTR) and reaps it; fails with the system's error
  /// text. After the first successful call the same status is answered again.
  std::expected<ExitStatus, std::string> wait();

 private:
  Child() = default;
  void reap_now();

  pid_t pid_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
  Fd out_;
  Fd err_;
};

/// The whole output of a finished child.
struct Captured {
  std::string out;  ///< raw bytes of standard output
  std::string err;  ///< raw bytes of standard error
  ExitStatus status;
};

/// Reads both pipes of a started child to their end (in this thread, without deadlock) and waits
/// for it. Fails with the system's error text when it cannot be waited for.
std::expected<Captured, std::string> capture(Child& child);

/// The environment block a child gets: this process's environment with `env` applied (a pair
/// replaces the inherited variable of the same name; later pairs win over earlier ones).
std::vector<std::string> child_environment(const EnvPairs& env);

/// Text of an errno value.
std::string errno_text(int err);

}  // namespace ov::platform
