#pragma once
/// Running a program from a test or a benchmark: an argument vector (never a shell), added
/// environment pairs, given standard input, captured or discarded outputs, a time limit, and the
/// exit status, wall time and peak memory it ended with.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ov::testing {

/// Where a program's standard output and standard error go.
enum class Output {
  capture,  ///< each into its own string
  merge,    ///< both into `out`, in the order written (as `2>&1` would)
  discard,  ///< the null device
  log,      ///< both appended to the file `RunOptions::log`
};

/// How to run a program; the defaults run it as a shell would run `program args... </dev/null`.
struct RunOptions {
  std::vector<std::pair<std::string, std::string>> env{};  ///< added to the inherited environment, replacing same names
  std::optional<std::string> input{};                     ///< standard input; the null device when absent
  std::filesystem::path cwd{};                            ///< working folder; this process's when empty
  std::chrono::milliseconds timeout{0};                   ///< then killed with its process group; 0: no limit
  Output output = Output::capture;
  std::filesystem::path log{};  ///< with Output::log
};

/// How a program ended.
struct RunResult {
  int status = -1;         ///< exit status; -1 when it did not exit (a signal, the time limit) or never started
  bool started = false;    ///< it was started (else `err` says why)
  int signal = 0;          ///< the signal that ended it
  bool timed_out = false;  ///< killed at the time limit
  std::string out, err;    ///< captured outputs; `err` says why when it could not be started
  double seconds = 0;      ///< wall time from start to end
  double cpu_seconds = 0;  ///< user and system time of it and of the children it waited for
  long peak_rss_kb = 0;    ///< its peak resident memory (or its largest waited-for child's)
  bool ok() const { return status == 0; }
};

/// Runs `program` (a path, or a name looked up on PATH) with `args` and waits for it.
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

/// Runs a tool of this machine (`name` in /usr/bin, or an absolute path) for a test's set-up,
/// recording a test failure with its standard error when it does not exit with status 0.
/// Answers its standard output, empty when it failed.
std::string run_tool(const std::filesystem::path& name, const std::vector<std::string>& args);

/// Where a program name is found on PATH.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

}  // namespace ov::testing
