#pragma once
// The shell's one web context: page data kept per application, web processes in the sandbox,
// the embedded pages' scheme, and no downloads: the engine may begin one (a link with a
// download attribute, a page made of a blob), but it is cancelled before it picks a file and the
// view's guard decides whether the browser gets it instead. A test build with
// KORVANE_TEST_CONNECT_TO set sends the context's connections through a loopback proxy of its own.
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "platform/linux/gobject_ptr.h"
#include "platform/shell.h"

namespace korvane::platform::linux_layer {

#if KORVANE_TEST_HOOKS
class LoopbackProxy;
#endif

class WebEngine {
 public:
  WebEngine(const std::string& app_id, PageServer page_server);
  ~WebEngine();
  WebEngine(const WebEngine&) = delete;
  WebEngine& operator=(const WebEngine&) = delete;

  WebKitWebContext* context() const { return context_.get(); }

 private:
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);

  GObjectPtr<WebKitWebContext> context_;
#if KORVANE_TEST_HOOKS
  std::unique_ptr<LoopbackProxy> proxy_;
#endif
};

}  // namespace korvane::platform::linux_layer
