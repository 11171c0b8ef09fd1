#pragma once
/// Runs the outside readers (unzip -t, Python's zipfile, 3d-tiles-tools) over a .3tz the tests
/// wrote; see check_3tz.py beside this file.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ov::testing {

struct CommandResult {
  int status = -1;
  std::string output;
};

/// Runs a shell command line written by the test itself, capturing standard output and error.
inline CommandResult run_command(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

/// Quotes a path for a shell command line.
inline std::string shell_quote(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.native()) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

/// One archive to check and, when not empty, the folder whose files its entries must equal.
struct ArchiveCheck {
  std::filesystem::path archive;
  std::filesystem::path expect;
};

/// Checks archives with the outside readers (one 3d-tiles-tools process for all of them).
/// Tools that are not installed are skipped, saying so.
inline CommandResult check_3tz_all(const std::vector<ArchiveCheck>& archives, bool with_tools = true) {
  std::string cmd = "/usr/bin/python3 " +
                    shell_quote(std::filesystem::path(OV_SOURCE_DIR) / "tests/tz3_check/check_3tz.py");
  if (!with_tools) cmd += " --no-tools";
  for (const auto& a : archives) {
    std::string arg = a.archive.native();
    if (!a.expect.empty()) arg += "=" + a.expect.native();
    cmd += " " + shell_quote(arg);
  }
  CommandResult r = run_command(cmd);
  if (r.output.find("SKIPPED") != std::string::npos) std::fprintf(stderr, "%s", r.output.c_str());
  return r;
}

/// Checks one archive; see check_3tz_all.
inline CommandResult check_3tz(const std::filesystem::path& archive, const std::filesystem::path& expect = {},
                               bool with_tools = true) {
  return check_3tz_all({{archive, expect}}, with_tools);
}

}  // namespace ov::testing

/// Expects the outside readers to accept the archive.
#define EXPECT_3TZ_OK(...)                                     \
  do {                                                         \
    auto _r = ::ov::testing::check_3tz(__VA_ARGS__);           \
    EXPECT_EQ(_r.status, 0) << _r.output;                      \
  } while (0)
