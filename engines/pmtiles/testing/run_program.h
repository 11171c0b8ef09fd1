#pragma once
/// Test helper: runs a program with arguments (no shell) and collects its exit status and outputs.

#include <filesystem>
#include <string>
#include <vector>

namespace ov::pmtiles::testing {

struct ProgramResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

/// Runs `program` (a path, or a name looked up on PATH) with `args`; outputs go through
/// files in `scratch`.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& scratch);

/// Whether a program name is found on PATH.
bool on_path(const std::string& name);

}  // namespace ov::pmtiles::testing
