#pragma once
/// The window a command was called from, as far as the back end needs it: a place to send events.

#include <string_view>

#include "convert/records.h"

namespace ov::convert {

/// Sends events to the interface. The shell implements it with the web view; the headless
/// front end and the tests with their own sinks. Implementations may be called from any thread.
class Window {
 public:
  virtual ~Window() = default;
  /// Sends one event with its JSON payload to every listener of the name; failures are dropped.
  virtual void send_event(std::string_view name, const Json& payload) = 0;
};

}  // namespace ov::convert
