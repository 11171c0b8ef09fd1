#pragma once
/// The command dispatcher: a table from command name to operation.

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "convert/app_handle.h"
#include "convert/convert_state.h"
#include "convert/records.h"
#include "convert/window.h"
#include "platform/failure.h"

namespace ov::convert {

/// What a command call is given besides its arguments.
struct CallContext {
  const AppHandle& app;
  Window& window;
  ConvertState& state;
};

/// A command's answer: a JSON value, or the failure (a cancellation when the job was cancelled).
using Answer = std::expected<Json, platform::Failure>;

/// One command: decodes the arguments it needs from the argument object and runs.
using Operation = std::function<Answer(CallContext&, const Json& args)>;

/// Routes command names to operations. Calls may run concurrently on different threads.
class Dispatcher {
 public:
  /// Adds (or replaces) the operation for a name.
  void add(std::string name, Operation op);
  /// Whether a name is in the table.
  bool handles(std::string_view name) const;
  /// Runs the named command on the argument text. Answers nothing when the name is not in the
  /// table (the bridge then answers its own not-found failure); a failure text when the
  /// arguments cannot be decoded, without running the command.
  std::optional<Answer> call(CallContext& ctx, std::string_view name, std::string_view args_text) const;

 private:
  std::map<std::string, Operation, std::less<>> ops_;
};

/// The dispatcher with every command of the system.
Dispatcher make_dispatcher();

/// How many `inspect_path` calls of one dispatcher run at the same time (one per processor,
/// at least 2); further calls wait for a place.
std::ptrdiff_t inspection_limit();

/// The bridge's failure for a command name that no one handles.
std::string unknown_command(std::string_view name);

}  // namespace ov::convert
