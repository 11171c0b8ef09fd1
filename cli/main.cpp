// The headless front end: the same dispatcher and ConvertState as the window, driven from a shell.

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "convert/dispatcher.h"
#include "convert/log.h"

namespace {

using ov::convert::Json;

/// Prints every event as one JSON line on standard error.
class StderrWindow : public ov::convert::Window {
 public:
  void send_event(std::string_view name, const Json& payload) override {
    Json line = Json::object();
    line["event"] = name;
    line["payload"] = payload;
    std::lock_guard g(lock_);
    std::cerr << line.dump() << '\n' << std::flush;
  }

 private:
  std::mutex lock_;
};

int usage() {
  std::cerr << "usage: orvane-tile-converter-cli [--verbose] call <command> '<json args>'\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::erase_if(args, [](std::string_view a) {
    if (a == "--verbose") {
      ov::convert::log_to_stderr();
      return true;
    }
    return false;
  });
  if (args.empty()) return usage();

  auto resources = ov::convert::find_resource_dir();
  if (!resources) {
    std::cerr << resources.error() << '\n';
    return 1;
  }
  ov::convert::AppHandle app(*resources);
  ov::convert::ConvertState state;
  StderrWindow window;
  auto dispatcher = ov::convert::make_dispatcher();
  ov::convert::CallContext ctx{app, window, state};

  if (args[0] == "call") {
    if (args.size() != 3) return usage();
    auto answer = dispatcher.call(ctx, args[1], args[2]);
    if (!answer) {
      std::cerr << ov::convert::unknown_command(args[1]) << '\n';
      return 1;
    }
    if (!*answer) {
      std::cerr << answer->error() << '\n';
      return 1;
    }
    std::cout << (*answer)->dump() << '\n';
    return 0;
  }
  return usage();
}
