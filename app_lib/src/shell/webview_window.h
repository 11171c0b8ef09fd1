#pragma once
/// The window commands are called from, implemented with the web view: events are evaluated
/// as script in the page on the main loop.

#include <memory>
#include <string_view>

#include <webkit2/webkit2.h>

#include "convert/window.h"

namespace ov::shell {

/// Sends events to the page of one web view. `send_event` may be called from any thread;
/// events reach the page in the order they were sent, on the main loop, interleaved in order
/// with everything else the shell hands to that loop (command answers included).
class WebViewWindow final : public convert::Window {
 public:
  /// Main thread only.
  explicit WebViewWindow(WebKitWebView* view);
  ~WebViewWindow() override;
  WebViewWindow(const WebViewWindow&) = delete;
  WebViewWindow& operator=(const WebViewWindow&) = delete;

  void send_event(std::string_view name, const convert::Json& payload) override;

  /// Stops delivering (the view is going away); events still queued are dropped. Main thread only.
  void detach();

 private:
  struct Target;
  std::shared_ptr<Target> target_;
};

}  // namespace ov::shell
