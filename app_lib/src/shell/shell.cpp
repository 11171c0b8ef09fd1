#include "shell/shell.h"

#include <atomic>
#include <filesystem>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "convert/output_service.h"
#include "shell/bridge.h"
#include "shell/dialog.h"
#include "shell/drag_drop.h"
#include "shell/file_manager.h"
#include "shell/main_loop.h"
#include "shell/webview_window.h"

namespace ov::shell {

namespace {

constexpr const char* scheme = "ov";
constexpr const char* app_root = "ov://app";
constexpr const char* handler_name = "ov";

/// The answer to one message of the page. Main thread only; answers once (a reply dropped
/// unanswered rejects the page's promise).
class Reply {
 public:
  Reply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~Reply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void ok(const std::string& json) {
    if (answered_) return;
    answered_ = true;
    JSCValue* value = jsc_value_new_from_json(context_, json.c_str());
    if (!value) {
      webkit_script_message_reply_return_error_message(reply_, "answer is not valid JSON");
      return;
    }
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }
  void fail(const std::string& text) {
    if (answered_) return;
    answered_ = true;
    webkit_script_message_reply_return_error_message(reply_, text.c_str());
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool answered_ = false;
};

/// The threads of the command calls: one per call, so that a long call never holds up another.
class Workers {
 public:
  /// Starts a thread for the function (main thread only); fails when none can be created.
  std::expected<void, std::string> start(std::function<void()> fn) {
    reap();
    auto w = std::make_unique<Worker>();
    Worker* raw = w.get();
    try {
      w->thread = std::thread([raw, fn = std::move(fn)] {
        fn();
        raw->done.store(true, std::memory_order_release);
      });
    } catch (const std::system_error& e) {
      return std::unexpected(fmt::format("unable to start a thread for the command: {}", e.what()));
    }
    workers_.push_back(std::move(w));
    return {};
  }
  /// Waits for every call to end.
  void join_all() {
    for (auto& w : workers_)
      if (w->thread.joinable()) w->thread.join();
    workers_.clear();
  }

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void reap() {
    workers_.remove_if([](const std::unique_ptr<Worker>& w) {
      if (!w->done.load(std::memory_order_acquire)) return false;
      w->thread.join();
      return true;
    });
  }
  std::list<std::unique_ptr<Worker>> workers_;
};

struct Shell {
  Shell(Config c, std::set<Facility> f, convert::ConvertState& s, convert::Dispatcher d, convert::AppHandle a)
      : config(std::move(c)), facilities(std::move(f)), state(s), dispatcher(std::move(d)), app(std::move(a)) {}

  Config config;
  std::set<Facility> facilities;
  convert::ConvertState& state;
  convert::Dispatcher dispatcher;
  convert::AppHandle app;
  bool automation = false;
  /// Reads of this session's outputs by the page (the previews).
  convert::OutputService outputs{state.outputs};

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<WebViewWindow> events;
  std::unique_ptr<DragDrop> drag_drop;
  Workers workers;
  bool closing = false;
  bool launch_paths_taken = false;
  // The "Stop the conversion and quit?" question while it is shown.
  GtkWidget* quit_dialog = nullptr;

  // Job ids of the conversions in flight, cancelled when the window closes.
  std::mutex jobs_lock;
  std::multiset<std::string> converting;

  bool allowed(Facility f) const { return facilities.contains(f) && config.permissions.contains(f); }
};

// ---- the built-in files -------------------------------------------------------------------

/// Finishes a request with an answer of the output service (main thread).
void finish_output(WebKitURISchemeRequest* request, convert::OutputResponse& r) {
  GInputStream* stream = nullptr;
  if (r.file) {
    stream = g_unix_input_stream_new(r.file->release(), TRUE);
  } else {
    auto* body = new std::string(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
  }
  const gint64 length = r.file || !r.body.empty() ? static_cast<gint64>(r.length) : 0;
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, r.status >= 400 ? 0 : length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), r.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  if (r.status < 400) soup_message_headers_set_content_length(headers, static_cast<goffset>(r.length));
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

/// Serves a read of an output on a worker, so that a large range never holds up the window.
void serve_output(Shell& shell, WebKitURISchemeRequest* request, const char* path) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
  const char* range = in ? soup_message_headers_get_one(in, "Range") : nullptr;
  auto job = [&shell, request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), path = std::string(path),
              method = std::string(method ? method : "GET"),
              range = range ? std::optional<std::string>(range) : std::nullopt] {
    auto answer = std::make_shared<convert::OutputResponse>(shell.outputs.serve(
        path, method, range ? std::optional<std::string_view>(*range) : std::nullopt));
    post_to_main([request, answer] {
      finish_output(request, *answer);
      g_object_unref(request);
    });
  };
  if (auto started = shell.workers.start(job); !started) {
    convert::OutputResponse busy;
    busy.status = 503;
    busy.reason = "Service Unavailable";
    finish_output(request, busy);
    g_object_unref(request);  // the reference the job took
  }
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path && std::string_view(path).starts_with(convert::output_prefix)) {
    serve_output(shell, request, path);
    return;
  }
  const Asset& asset = shell.config.assets.lookup(path ? path : "/");
  // The store outlives every request: the bytes are served in place.
  GBytes* bytes = g_bytes_new_static(asset.bytes.data(), asset.bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.bytes.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const bool text = asset.mime.starts_with("text/") || asset.mime == "application/json";
  const std::string type = text ? asset.mime + "; charset=utf-8" : asset.mime;
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---- navigation ---------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri ? uri : "";
  // The page never leaves the built-in interface; a link to the web opens in the browser.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_address(url)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (is_web_address(url) && shell.allowed(Facility::opener)) {
    if (auto opened = open_address(GTK_WINDOW(shell.window), url); !opened)
      g_warning("%s", opened.error().c_str());
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Reloading or going back would throw the page's state away: the menu offers neither.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  for (GList* l = webkit_context_menu_get_items(menu); l;) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    l = l->next;
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
        webkit_context_menu_remove(menu, item);
        break;
      default: break;
    }
  }
  return FALSE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  g_warning("the web view's process ended; reloading the interface");
  webkit_web_view_reload(view);
}

// ---- the bridge ---------------------------------------------------------------------------

/// The job id of a `convert_file` call, when its arguments carry one.
std::optional<std::string> job_id(const InvokeMessage& m) {
  if (m.cmd != "convert_file") return std::nullopt;
  auto args = convert::parse_args(m.args);
  if (!args || !args->is_object()) return std::nullopt;
  auto req = args->find("req");
  if (req == args->end() || !req->is_object()) return std::nullopt;
  auto id = req->find("id");
  if (id == req->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

void invoke(Shell& shell, InvokeMessage m, std::shared_ptr<Reply> reply) {
  auto id = job_id(m);
  if (id) {
    std::lock_guard g(shell.jobs_lock);
    shell.converting.insert(*id);
  }
  auto started = shell.workers.start([&shell, m, id, reply]() mutable {
    convert::CallContext ctx{shell.app, *shell.events, shell.state};
    convert::Answer answer;
    try {
      auto called = shell.dispatcher.call(ctx, m.cmd, m.args);
      answer = called ? std::move(*called) : std::unexpected(convert::unknown_command(m.cmd));
    } catch (const std::exception& e) {
      answer = std::unexpected(fmt::format("command {} failed: {}", m.cmd, e.what()));
    }
    std::string out = dump_json(command_answer(answer));
    if (id) {
      std::lock_guard g(shell.jobs_lock);
      if (auto it = shell.converting.find(*id); it != shell.converting.end()) shell.converting.erase(it);
    }
    // The reply is handed over whole: it is released on the main thread only.
    post_to_main([&shell, reply = std::move(reply), out = std::move(out)] {
      if (!shell.closing) reply->ok(out);
    });
  });
  if (!started) {
    if (id) {
      std::lock_guard g(shell.jobs_lock);
      if (auto it = shell.converting.find(*id); it != shell.converting.end()) shell.converting.erase(it);
    }
    reply->ok(dump_json(command_answer(std::unexpected(started.error()))));
  }
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* script_reply,
                    gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  auto reply = std::make_shared<Reply>(script_reply, jsc_value_get_context(value));
  gchar* json = jsc_value_to_json(value, 0);
  std::string text = json ? json : "";
  g_free(json);
  auto message = decode_message(text);
  if (!message) {
    reply->fail(message.error());
    return TRUE;
  }
  if (auto* m = std::get_if<InvokeMessage>(&*message)) {
    invoke(shell, std::move(*m), std::move(reply));
  } else if (auto* d = std::get_if<DialogMessage>(&*message)) {
    if (!shell.allowed(Facility::dialog)) {
      reply->fail("the file dialog is not enabled");
      return TRUE;
    }
    show_open_dialog(GTK_WINDOW(shell.window), d->options,
                     [&shell, reply](std::optional<std::vector<std::string>> chosen) {
                       if (shell.closing) return;
                       reply->ok(chosen ? dump_json(convert::Json(*chosen)) : std::string("null"));
                     });
  } else if (auto* o = std::get_if<OpenMessage>(&*message)) {
    if (!shell.allowed(Facility::opener)) {
      reply->fail("opening addresses is not enabled");
      return TRUE;
    }
    auto opened = open_address(GTK_WINDOW(shell.window), o->url);
    opened ? reply->ok("null") : reply->fail(opened.error());
  } else if (std::holds_alternative<LaunchPathsMessage>(*message)) {
    std::vector<std::string> paths;
    if (!shell.launch_paths_taken) paths = shell.config.launch_paths;
    shell.launch_paths_taken = true;
    reply->ok(dump_json(convert::Json(paths)));
  } else if (auto* out = std::get_if<OutputMessage>(&*message)) {
    if (!shell.allowed(Facility::opener)) {
      reply->fail("opening files is not enabled");
      return TRUE;
    }
    // Only the very files this session's conversions wrote, still in place (not another file
    // put at that path since).
    if (!shell.state.outputs.wrote(out->path)) {
      reply->fail(std::string(not_a_session_output));
      return TRUE;
    }
    if (out->action == OutputAction::open) {
      auto opened = open_file(GTK_WINDOW(shell.window), out->path);
      opened ? reply->ok("null") : reply->fail(opened.error());
    } else {
      show_in_folder(GTK_WINDOW(shell.window), out->path);
      reply->ok("null");
    }
  }
  return TRUE;
}

// ---- automation (end-to-end tests) -----------------------------------------------------------

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "orvane-tile-converter");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

// ---- the window -----------------------------------------------------------------------------

void on_destroy(GtkWidget*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // The view still exists here; its drag handlers go with it.
  shell.drag_drop.reset();
  shell.window = nullptr;
  if (gtk_main_level() > 0) gtk_main_quit();
}

// The page (or the automation) asked to close the view: the window closes with it.
void on_view_close(WebKitWebView*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (shell.window) gtk_widget_destroy(shell.window);
}

bool conversion_running(Shell& shell) {
  std::lock_guard g(shell.jobs_lock);
  return !shell.converting.empty();
}

void on_quit_dialog_destroyed(GtkWidget*, gpointer data) { static_cast<Shell*>(data)->quit_dialog = nullptr; }

void on_quit_response(GtkDialog* dialog, gint response, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (response == GTK_RESPONSE_ACCEPT && shell.window) gtk_widget_destroy(shell.window);
}

/// The user asked to close the window (its close button, Ctrl+Q): it closes at once when no
/// conversion runs, otherwise only after "Quit" in the question.
void request_close(Shell& shell) {
  if (!shell.window) return;
  if (!conversion_running(shell)) {
    gtk_widget_destroy(shell.window);
    return;
  }
  if (shell.quit_dialog) {
    gtk_window_present(GTK_WINDOW(shell.quit_dialog));
    return;
  }
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(shell.window),
                                             GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", quit_question);
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog),
      "The file being converted is not finished: quitting cancels it and removes its partial output.");
  gtk_window_set_title(GTK_WINDOW(dialog), quit_question);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
  GtkWidget* quit = gtk_dialog_add_button(GTK_DIALOG(dialog), "_Quit", GTK_RESPONSE_ACCEPT);
  gtk_style_context_add_class(gtk_widget_get_style_context(quit), "destructive-action");
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  g_signal_connect(dialog, "response", G_CALLBACK(on_quit_response), &shell);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_quit_dialog_destroyed), &shell);
  shell.quit_dialog = dialog;
  gtk_widget_show_all(dialog);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  request_close(*static_cast<Shell*>(data));
  return TRUE;
}

// Ctrl+Q quits as the close button does; the window sees the key before the page.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
  if (mods == GDK_CONTROL_MASK && gdk_keyval_to_lower(event->keyval) == GDK_KEY_q) {
    request_close(*static_cast<Shell*>(data));
    return TRUE;
  }
  return FALSE;
}

void set_icon(Shell& shell, GtkWindow* window) {
  const std::string& name = shell.config.icon_name;
  if (name.empty()) return;
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name.c_str())) {
    gtk_window_set_default_icon_name(name.c_str());
    gtk_window_set_icon_name(window, name.c_str());
    return;
  }
  const auto png = shell.config.resource_dir / "icons" / (name + ".png");
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!icon) return;
  gtk_window_set_default_icon(icon);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
}

gboolean on_quit_signal(gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (shell.window) gtk_widget_destroy(shell.window);
  return G_SOURCE_CONTINUE;
}

std::expected<void, std::string> build_window(Shell& shell, const WindowConfig& wc) {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, scheme, on_scheme_request, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  if (shell.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name, nullptr)) {
    g_object_unref(content);
    return std::unexpected(std::string("the bridge's message handler cannot be registered"));
  }
  g_signal_connect(content, "script-message-with-reply-received::ov", G_CALLBACK(on_message), &shell);

  shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "is-controlled-by-automation", shell.automation ? TRUE : FALSE,
                                            nullptr));
  g_object_unref(content);
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(shell.view, "context-menu", G_CALLBACK(on_context_menu), &shell);
  g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
  g_signal_connect(shell.view, "close", G_CALLBACK(on_view_close), &shell);

  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(shell.window);
  gtk_widget_set_name(shell.window, wc.label.c_str());
  gtk_window_set_role(window, wc.label.c_str());
  gtk_window_set_title(window, wc.title.c_str());
  gtk_window_set_default_size(window, wc.width, wc.height);
  if (wc.min_width || wc.min_height) {
    GdkGeometry hints{};
    hints.min_width = wc.min_width.value_or(0);
    hints.min_height = wc.min_height.value_or(0);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (wc.fullscreen) gtk_window_fullscreen(window);
  set_icon(shell, window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
  g_signal_connect(shell.window, "destroy", G_CALLBACK(on_destroy), &shell);
  g_signal_connect(shell.window, "delete-event", G_CALLBACK(on_delete), &shell);
  g_signal_connect(shell.window, "key-press-event", G_CALLBACK(on_key_press), &shell);

  shell.events = std::make_unique<WebViewWindow>(shell.view);
  shell.drag_drop = std::make_unique<DragDrop>(GTK_WIDGET(shell.view), [&shell](const convert::Json& payload) {
    shell.events->send_event(drag_drop_event, payload);
  });

  const std::string page = std::string(app_root) + (wc.page.starts_with("/") ? wc.page : "/" + wc.page);
  webkit_web_view_load_uri(shell.view, page.c_str());
  gtk_widget_show_all(shell.window);
  gtk_widget_grab_focus(GTK_WIDGET(shell.view));
  return {};
}

/// Ends what is still running once the window has closed: conversions are cancelled (their
/// engines killed, their partial outputs removed by the commands) and every call is awaited.
void shut_down(Shell& shell) {
  shell.closing = true;
  std::multiset<std::string> ids;
  {
    std::lock_guard g(shell.jobs_lock);
    ids = shell.converting;
  }
  if (!ids.empty() && shell.dispatcher.handles("cancel_file")) {
    convert::CallContext ctx{shell.app, *shell.events, shell.state};
    for (const auto& id : ids) {
      convert::Json args = {{"id", id}};
      (void)shell.dispatcher.call(ctx, "cancel_file", dump_json(args));
    }
  }
  shell.workers.join_all();
  // Answers queued meanwhile find the shell closing and are dropped.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  shell.events->detach();
}

}  // namespace

Builder& Builder::plugin(Facility facility) {
  facilities_.insert(facility);
  return *this;
}

Builder& Builder::manage(convert::ConvertState& state) {
  state_ = &state;
  return *this;
}

Builder& Builder::setup(std::function<std::expected<void, std::string>()> hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(convert::Dispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
  return *this;
}

std::expected<void, std::string> Builder::run(Config config) && {
  if (!state_) return std::unexpected(std::string("no shared state registered"));
  if (config.windows.size() != 1)
    return std::unexpected(fmt::format("the shell shows exactly one window, not {}", config.windows.size()));
  // The program's name is the window's class, which the menu entry's StartupWMClass names.
  g_set_prgname("orvane-tile-converter");
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open display"));

  const char* automation = std::getenv(automation_variable);
  const auto window_config = config.windows.front();
  auto resource_dir = config.resource_dir;
  Shell shell(std::move(config), std::move(facilities_), *state_, std::move(dispatcher_),
              convert::AppHandle(std::move(resource_dir)));
  shell.automation = automation && std::string_view(automation) == "1";

  if (auto built = build_window(shell, window_config); !built) return built;
  if (setup_) {
    if (auto ok = setup_(); !ok) {
      gtk_widget_destroy(shell.window);
      shut_down(shell);
      return std::unexpected(fmt::format("start-up hook failed: {}", ok.error()));
    }
  }
  const guint sigint = g_unix_signal_add(SIGINT, on_quit_signal, &shell);
  const guint sigterm = g_unix_signal_add(SIGTERM, on_quit_signal, &shell);
  gtk_main();
  g_source_remove(sigint);
  g_source_remove(sigterm);
  shut_down(shell);
  return {};
}

}  // namespace ov::shell
