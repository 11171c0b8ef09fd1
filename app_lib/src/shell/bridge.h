#pragma once
/// The page's side of the bridge as the shell reads it: messages, event scripts, addresses.
/// Nothing here needs a display.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "convert/records.h"
#include "platform/failure.h"

namespace ov::shell {

using convert::Json;

/// A command call: `{ "kind": "invoke", "cmd": NAME, "args": OBJECT }`, answered with
/// `command_answer`.
struct InvokeMessage {
  std::string cmd;
  /// The argument object as JSON text, handed to the dispatcher unchanged.
  std::string args;
};

/// One filter of the file dialog: a name and the extensions it accepts (without dots).
struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

/// What the file dialog is asked for.
struct DialogOptions {
  bool multiple = false;
  bool directory = false;
  std::optional<std::string> title;
  std::vector<DialogFilter> filters;
};

/// A dialog request: `{ "kind": "dialog", "options": {...} }`.
struct DialogMessage {
  DialogOptions options;
};

/// A request to open an address: `{ "kind": "open", "url": TEXT }`.
struct OpenMessage {
  std::string url;
};

/// The files named on the command line, to queue at start: `{ "kind": "launch_paths" }`.
/// Answered once; later requests answer an empty list.
struct LaunchPathsMessage {};

/// What to do with an output of this session.
enum class OutputAction {
  /// `{ "kind": "open_output", "path": TEXT }`: open it with the default application.
  open,
  /// `{ "kind": "show_output", "path": TEXT }`: show it selected in the file manager.
  show,
};

/// A request about an output this session wrote.
struct OutputMessage {
  OutputAction action;
  std::string path;
};

using Message = std::variant<InvokeMessage, DialogMessage, OpenMessage, LaunchPathsMessage, OutputMessage>;

/// Reads one message the page posted (as JSON text); fails with "invalid bridge message: ..."
/// when it is not one of the forms above.
std::expected<Message, std::string> decode_message(std::string_view json_text);

/// The failure for an address that is not http: or https:.
inline constexpr std::string_view only_web_addresses = "only http and https addresses can be opened";

/// The failure for a path that is not an output this session wrote.
inline constexpr std::string_view not_a_session_output = "only files converted in this session can be opened";

/// Whether the text is an absolute http: or https: address with a host.
bool is_web_address(std::string_view url);

/// Whether the address belongs to the built-in interface (ov://app/...).
bool is_app_address(std::string_view url);

/// The script that hands one event to the page's listeners.
std::string event_script(std::string_view name, const Json& payload);

/// The local paths of a text/uri-list (file: URIs only; comments and other schemes skipped).
std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris);

/// A case-insensitive glob for one extension ("tif" -> "*.[tT][iI][fF]"); a leading dot or
/// "*." is ignored.
std::string extension_pattern(std::string_view extension);

/// The page's answer to a command call, the one form every command is answered in:
/// `{"ok": ANSWER}` on success, `{"error": TEXT, "cancelled": BOOL}` on failure. `cancelled`
/// says whether the job was cancelled (its text is then "cancelled"), so the page never reads
/// the text to tell a cancellation from a failure.
Json command_answer(const std::expected<Json, platform::Failure>& answer);

/// JSON text that always encodes: invalid UTF-8 in texts becomes U+FFFD.
std::string dump_json(const Json& value);

}  // namespace ov::shell
