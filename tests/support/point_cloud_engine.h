#pragma once
/// The bundled point-cloud engine as tests and benchmarks start it: the resource folder's
/// interpreter running the engine script, as the application starts it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/support.h"

namespace ov::testing {

/// The sanitizer runtimes an uninstrumented interpreter must preload to load our instrumented
/// point-cloud library, in a sanitizer build; nothing in other builds.
std::optional<std::string> sanitizer_preload();

/// The argument vector that starts the engine: the interpreter, its flags ("-I -u" as the
/// application gives them), the script, then `args`.
std::vector<std::string> point_cloud_engine_argv(const std::vector<std::string>& args,
                                                 const std::vector<std::string>& interpreter_flags = {"-I", "-u"});

/// Runs the engine with `args` (see point_cloud_engine_argv). In a sanitizer build the interpreter
/// preloads the sanitizer runtimes and leaves leak checking to the library's own tests.
RunResult run_point_cloud_engine(const std::vector<std::string>& args, RunOptions options = {},
                                 const std::vector<std::string>& interpreter_flags = {"-I", "-u"});

/// The resource folder to start the engine from through the application's code: the build
/// tree's, or in a sanitizer build a copy of its engine in `scratch` whose interpreter preloads
/// the sanitizer runtimes.
std::filesystem::path point_cloud_engine_resources(const ScratchDir& scratch);

}  // namespace ov::testing
