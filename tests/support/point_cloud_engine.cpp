/*
 * Builds the command that starts the bundled interpreter on the engine script, and carries a
 * sanitizer preload into it when the build defines one. A direct run puts the preload in the
 * child's environment. A start through a resource folder gets a wrapper script that sets it
 * instead, since there other code launches the interpreter.
 */
#include "support/point_cloud_engine.h"

namespace ov::testing {

std::optional<std::string> sanitizer_preload() {
#ifdef OV_SANITIZER_PRELOAD
  return std::string(OV_SANITIZER_PRELOAD);
#else
  return std::nullopt;
#endif
}

std::vector<std::string> point_cloud_engine_argv(const std::vector<std::string>& args,
                                                 const std::vector<std::string>& interpreter_flags) {
  const auto res = resource_dir();
  std::vector<std::string> argv{(res / "binaries/py3d/bin/python3").string()};
  // Flags must come before the script, because python hands whatever follows the script's path to
  // the script itself.
  argv.insert(argv.end(), interpreter_flags.begin(), interpreter_flags.end());
  argv.push_back((res / "py/ov_pointcloud.py").string());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

RunResult run_point_cloud_engine(const std::vector<std::string>& args, RunOptions options,
                                 const std::vector<std::string>& interpreter_flags) {
  if (const auto preload = sanitizer_preload()) {
    options.env.emplace_back("LD_PRELOAD", *preload);
    options.env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  }
  const auto argv = point_cloud_engine_argv(args, interpreter_flags);
  return run_program(argv[0], {argv.begin() + 1, argv.end()}, options);
}

std::filesystem::path point_cloud_engine_resources(const ScratchDir& scratch) {
  const auto preload = sanitizer_preload();
  const std::filesystem::path bundle = resource_dir();
  if (!preload) return bundle;
  const auto python = scratch / "binaries/py3d/bin/python3";
  // The variables are set on the exec alone, so the shell runs without the preload; exec keeps the
  // process id, so signals and waits reach the interpreter.
  write_file(python, "#!/bin/sh\nLD_PRELOAD='" + *preload + "' ASAN_OPTIONS=detect_leaks=0 exec " +
                         (bundle / "binaries/py3d/bin/python3").string() + " \"$@\"\n");
  std::filesystem::permissions(python, std::filesystem::perms::owner_all);
  for (const char* f : {"py/ov_pointcloud.py", "py/libov_pointcloud.so"}) {
    std::filesystem::create_directories((scratch / f).parent_path());
    std::filesystem::create_symlink(bundle / f, scratch / f);
  }
  return scratch.path();
}

}  // namespace ov::testing
