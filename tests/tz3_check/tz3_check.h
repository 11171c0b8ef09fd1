#pragma once
/// Runs the outside readers (unzip -t, Python's zipfile, 3d-tiles-tools) over a .3tz the tests
/// wrote; see check_3tz.py beside this file.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_program.h"

namespace ov::testing {

/// One archive to check and, when not empty, the folder whose files its entries must equal.
struct ArchiveCheck {
  std::filesystem::path archive;
  std::filesystem::path expect;
};

/// Checks archives with the outside readers (one 3d-tiles-tools process for all of them).
/// Tools that are not installed are skipped, saying so.
/// The result's `out` holds the readers' standard output and standard error together.
inline RunResult check_3tz_all(const std::vector<ArchiveCheck>& archives, bool with_tools = true) {
  std::vector<std::string> args{(std::filesystem::path(OV_SOURCE_DIR) / "tests/tz3_check/check_3tz.py").string()};
  if (!with_tools) args.push_back("--no-tools");
  for (const auto& a : archives) {
    std::string arg = a.archive.native();
    if (!a.expect.empty()) arg += "=" + a.expect.native();
    args.push_back(arg);
  }
  RunResult r = run_program("/usr/bin/python3", args, {.output = Output::merge});
  if (r.out.find("SKIPPED") != std::string::npos) std::fprintf(stderr, "%s", r.out.c_str());
  return r;
}

/// Checks one archive; see check_3tz_all.
inline RunResult check_3tz(const std::filesystem::path& archive, const std::filesystem::path& expect = {},
                               bool with_tools = true) {
  return check_3tz_all({{archive, expect}}, with_tools);
}

}  // namespace ov::testing

/// Expects the outside readers to accept the archive.
#define EXPECT_3TZ_OK(...)                                     \
  do {                                                         \
    auto _r = ::ov::testing::check_3tz(__VA_ARGS__);           \
    EXPECT_EQ(_r.status, 0) << _r.out;                      \
  } while (0)
