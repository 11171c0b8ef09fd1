#pragma once
/// The native file dialog ("open") and opening web addresses with the system.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "shell/bridge.h"

namespace ov::shell {

/// Shows the native "open" dialog over a window, for files (with the options' filters) or for
/// folders, one or several. `done` receives the chosen paths, or nothing when the user cancels.
/// Main thread only; returns at once.
void show_open_dialog(GtkWindow* parent, const DialogOptions& options,
                      std::function<void(std::optional<std::vector<std::string>>)> done);

/// Hands an http: or https: address to the system's browser; any other address is refused
/// with `only_web_addresses`. Main thread only.
std::expected<void, std::string> open_address(GtkWindow* parent, const std::string& url);

}  // namespace ov::shell
