#pragma once
/// Helpers of the point-cloud engine's tests: running programs, the installed script.

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>

#include "support/support.h"

namespace ovpc::testing {

struct RunResult {
  int status = -1;
  std::string out;
};

/// Runs a shell command line built only from test-controlled parts; answers stdout and status.
inline RunResult run(const std::string& cmd) {
  RunResult r;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

/// The engine as the application calls it: the bundled interpreter with "-I -u" and the script.
inline std::string engine_command() {
  auto res = ::ov::testing::resource_dir();
  std::string env;
#ifdef OV_SANITIZER_PRELOAD
  // Python itself is not instrumented and leaks by design: only the library is checked.
  env = "LD_PRELOAD=" + quote(OV_SANITIZER_PRELOAD) + " ASAN_OPTIONS=detect_leaks=0 ";
#endif
  return env + quote((res / "binaries/py3d/bin/python3").string()) + " -I -u " + quote((res / "py/ov_pointcloud.py").string());
}

}  // namespace ovpc::testing
