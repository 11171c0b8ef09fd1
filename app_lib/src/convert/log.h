#pragma once
/// The diagnostic log of the back end: target "app_lib::convert", discarded unless a sink is added.

#include <memory>

#include <spdlog/logger.h>

namespace ov::convert {

/// The logger "app_lib::convert"; it has no sink until one is installed (the CLI's --verbose).
spdlog::logger& convert_log();

/// Installs a sink that writes the log to standard error.
void log_to_stderr();

}  // namespace ov::convert
