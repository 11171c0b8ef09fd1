#include "convert/log.h"

#include <spdlog/sinks/stdout_sinks.h>

namespace ov::convert {

spdlog::logger& convert_log() {
  static auto logger = [] {
    auto l = std::make_shared<spdlog::logger>("app_lib::convert");
    l->set_level(spdlog::level::info);
    return l;
  }();
  return *logger;
}

void log_to_stderr() {
  auto& l = convert_log();
  l.sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  l.set_pattern("[%l] %n: %v");
}

}  // namespace ov::convert
