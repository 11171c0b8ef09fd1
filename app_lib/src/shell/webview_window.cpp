#include "shell/webview_window.h"

#include <string>

#include "shell/bridge.h"
#include "shell/main_loop.h"

namespace ov::shell {

/// The view events go to; read and cleared on the main thread only.
struct WebViewWindow::Target {
  WebKitWebView* view = nullptr;
};

WebViewWindow::WebViewWindow(WebKitWebView* view) : target_(std::make_shared<Target>()) {
  target_->view = view;
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&target_->view));
}

WebViewWindow::~WebViewWindow() { detach(); }

void WebViewWindow::detach() {
  if (target_->view) {
    g_object_remove_weak_pointer(G_OBJECT(target_->view), reinterpret_cast<gpointer*>(&target_->view));
    target_->view = nullptr;
  }
}

void WebViewWindow::send_event(std::string_view name, const convert::Json& payload) {
  post_to_main([target = target_, script = event_script(name, payload)] {
    if (!target->view) return;
    webkit_web_view_evaluate_javascript(target->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

}  // namespace ov::shell
