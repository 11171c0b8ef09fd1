#include "lib/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "convert/app_handle.h"
#include "convert/convert_state.h"
#include "convert/dispatcher.h"
#include "shell/shell.h"

namespace ov::lib {

namespace {

[[noreturn]] void fatal(const std::string& message, int status = 101) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(status);
}

/// The built-in configuration: the window, the interface files and the facilities the page
/// may use.
std::expected<shell::Config, std::string> make_config() {
  auto assets = shell::AssetStore::load(shell::embedded_files());
  if (!assets) return std::unexpected(assets.error());
  auto resources = convert::find_resource_dir();
  if (!resources) return std::unexpected(resources.error());
  shell::WindowConfig main_window{
      .label = "main",
      .title = "Orvane Tile Converter",
      .page = "/index.html",
      .width = 900,
      .height = 740,
      .min_width = 720,
      .min_height = 560,
      .fullscreen = false,
  };
  return shell::Config{
      .windows = {std::move(main_window)},
      .assets = std::move(*assets),
      .permissions = {shell::Facility::opener, shell::Facility::dialog},
      .resource_dir = std::move(*resources),
  };
}

struct ConfigJob {
  std::optional<std::expected<shell::Config, std::string>> result;
};

void* make_config_thread(void* data) {
  static_cast<ConfigJob*>(data)->result = make_config();
  return nullptr;
}

/// Builds the configuration on a thread of its own with a deep stack, and waits for it.
shell::Config make_config_on_deep_stack() {
  constexpr std::size_t stack_size = 8u << 20;
  ConfigJob job;
  pthread_attr_t attr;
  pthread_t thread;
  bool created = pthread_attr_init(&attr) == 0;
  if (created) {
    created = pthread_attr_setstacksize(&attr, stack_size) == 0 &&
              pthread_create(&thread, &attr, make_config_thread, &job) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!created) fatal("unable to create thread with 8MiB stack");
  if (pthread_join(thread, nullptr) != 0 || !job.result) fatal("creating the configuration failed: thread failed");
  if (!*job.result) fatal(fmt::format("creating the configuration failed: {}", job.result->error()));
  return std::move(**job.result);
}

}  // namespace

void run() {
  shell::Builder builder;                                                   // 1. default settings
  builder.plugin(shell::Facility::opener).plugin(shell::Facility::dialog);  // 2. facilities
  convert::ConvertState state;                                              // 3. the one registry
  builder.manage(state);
  builder.setup([]() -> std::expected<void, std::string> { return {}; });  // 4. start-up hook
  builder.invoke_handler(convert::make_dispatcher());                       // 5. the commands
  shell::Config config = make_config_on_deep_stack();                      // 6. configuration
  if (auto ran = std::move(builder).run(std::move(config)); !ran)           // 7. build and run
    fatal(fmt::format("error while running the window shell: {}", ran.error()));
}

}  // namespace ov::lib
