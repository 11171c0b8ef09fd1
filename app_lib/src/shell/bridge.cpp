/*
 * Turns JSON text posted by the page into typed messages and builds the scripts and answers that
 * go back. `decode_message` picks the form by `kind` and checks the fields that form needs before
 * constructing it; the first wrong field ends the decoding with an error text. The address checks
 * share `parse_uri`, which lowercases scheme and host so that callers can compare plainly. No
 * state is kept between calls.
 */
#include "shell/bridge.h"

#include <cctype>

#include <fmt/format.h>
#include <glib.h>

#include "platform/text.h"

namespace ov::shell {

namespace {

// Returns the bare `unexpected`, which converts to the result type of either decoder, so both can
// return it directly.
std::unexpected<std::string> invalid(std::string_view why) {
  return std::unexpected(fmt::format("invalid bridge message: {}", why));
}

// An absent or null key keeps its default, a key of the wrong type fails the whole message, and
// unknown keys are ignored.
std::expected<DialogOptions, std::string> decode_options(const Json& o) {
  DialogOptions opts;
  if (!o.is_object()) return invalid("`options` must be an object");
  // False means only "present with the wrong type"; an absent or null key returns true and leaves
  // `out` as it was.
  auto flag = [&](const char* key, bool& out) -> bool {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  if (!flag("multiple", opts.multiple)) return invalid("`multiple` must be a boolean");
  if (!flag("directory", opts.directory)) return invalid("`directory` must be a boolean");
  if (auto it = o.find("title"); it != o.end() && !it->is_null()) {
    if (!it->is_string()) return invalid("`title` must be a string");
    opts.title = it->get<std::string>();
  }
  if (auto it = o.find("filters"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return invalid("`filters` must be an array");
    for (const auto& f : *it) {
      // The `contains` checks must come first: `f` is const, and indexing a const object with a
      // missing key is undefined.
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
          !f["extensions"].is_array())
        return invalid("a filter needs a `name` and a list of `extensions`");
      DialogFilter filter{f["name"].get<std::string>(), {}};
      for (const auto& e : f["extensions"]) {
        if (!e.is_string()) return invalid("an extension must be a string");
        filter.extensions.push_back(e.get<std::string>());
      }
      opts.filters.push_back(std::move(filter));
    }
  }
  return opts;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // `tolower` is undefined for negative values other than EOF, so a plain char has to pass through
  // unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct UriParts {
  std::string scheme;
  std::string host;
};

std::optional<UriParts> parse_uri(std::string_view url) {
  // GLib needs a terminated string, which a view does not promise.
  const std::string text(url);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    g_clear_error(&error);
    return std::nullopt;
  }
  UriParts parts{lower(g_uri_get_scheme(uri)), g_uri_get_host(uri) ? lower(g_uri_get_host(uri)) : std::string()};
  g_uri_unref(uri);
  return parts;
}

}  // namespace

std::expected<Message, std::string> decode_message(std::string_view json_text) {
  Json m;
  try {
    m = Json::parse(json_text);
  } catch (const Json::exception& e) {
    // Parse errors end here as an ordinary failure, so malformed text from the page does not throw
    // at the caller.
    return invalid(e.what());
  }
  if (!m.is_object()) return invalid("expected an object");
  auto kind = m.find("kind");
  if (kind == m.end() || !kind->is_string()) return invalid("missing `kind`");
  const auto k = kind->get<std::string>();
  if (k == "invoke") {
    auto cmd = m.find("cmd");
    if (cmd == m.end() || !cmd->is_string()) return invalid("missing `cmd`");
    auto args = m.find("args");
    // A call without arguments is a call with none: the command decides what it needs.
    std::string args_text = (args == m.end() || args->is_null()) ? std::string("{}") : dump_json(*args);
    return InvokeMessage{cmd->get<std::string>(), std::move(args_text)};
  }
  if (k == "dialog") {
    auto o = m.find("options");
    // Without options the defaults apply: one file, no title, no filters. The type is spelled out
    // because both branches need the same one.
    auto opts = (o == m.end() || o->is_null()) ? std::expected<DialogOptions, std::string>(DialogOptions{})
                                                : decode_options(*o);
    if (!opts) return std::unexpected(opts.error());
    return DialogMessage{std::move(*opts)};
  }
  if (k == "open") {
    auto url = m.find("url");
    if (url == m.end() || !url->is_string()) return invalid("missing `url`");
    return OpenMessage{url->get<std::string>()};
  }
  if (k == "launch_paths") return LaunchPathsMessage{};
  if (k == "open_output" || k == "show_output") {
    auto path = m.find("path");
    if (path == m.end() || !path->is_string()) return invalid("missing `path`");
    return OutputMessage{k == "open_output" ? OutputAction::open : OutputAction::show, path->get<std::string>()};
  }
  return invalid(fmt::format("unknown kind `{}`", k));
}

// The host test matters: "http:/x" has the right scheme but names no host.
bool is_web_address(std::string_view url) {
  auto parts = parse_uri(url);
  return parts && (parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty();
}

bool is_app_address(std::string_view url) {
  auto parts = parse_uri(url);
  return parts && parts->scheme == "ov" && parts->host == "app";
}

// The name goes through JSON too, so it arrives as a quoted and escaped string literal. The `&&`
// makes the script do nothing while the page has not defined its handler.
std::string event_script(std::string_view name, const Json& payload) {
  return fmt::format("window.__OV_EVENT__ && window.__OV_EVENT__({}, {})", dump_json(Json(std::string(name))),
                     dump_json(payload));
}

std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    if (uri.empty() || uri[0] == '#') continue;
    GError* error = nullptr;
    // Undoes the percent-encoding ("with%20space" becomes "with space") and fails for anything but
    // a file: URI, which is then skipped without stopping the rest.
    gchar* file = g_filename_from_uri(uri.c_str(), nullptr, &error);
    if (!file) {
      g_clear_error(&error);
      continue;
    }
    paths.push_back(platform::lossy_utf8(file));
    g_free(file);
  }
  return paths;
}

std::string extension_pattern(std::string_view extension) {
  // The star goes before the dot, so "*.laz", ".laz" and "laz" all reach the loop as "laz". Each
  // is removed once at most.
  if (extension.starts_with("*")) extension.remove_prefix(1);
  if (extension.starts_with(".")) extension.remove_prefix(1);
  std::string pattern = "*.";
  // Letters become a two-letter set and other characters stay, so "3tz" gives "*.3[tT][zZ]".
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // Glob characters stand for themselves in an extension.
      pattern += '[';
      pattern += static_cast<char>(c);
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

Json command_answer(const std::expected<Json, platform::Failure>& answer) {
  Json out = Json::object();
  if (answer) {
    // A null answer still sets the key, giving {"ok":null}, so success shows in the key being
    // there and not in its value.
    out["ok"] = *answer;
  } else {
    out["error"] = answer.error().message();
    out["cancelled"] = answer.error().is_cancelled();
  }
  return out;
}

std::string dump_json(const Json& value) { return convert::encode_json(value); }

}  // namespace ov::shell
