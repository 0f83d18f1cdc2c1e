#pragma once
// The shell's one web context: page data kept per application, web processes in the sandbox,
// the embedded pages' scheme, and no downloads: the engine may begin one (a link with a
// download attribute, a page made of a blob), but it is cancelled before it picks a file and the
// view's guard decides whether the browser gets it instead.
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "platform/linux/gobject_ptr.h"
#include "platform/shell.h"

namespace korvane::platform::linux_shell {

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
};

}  // namespace korvane::platform::linux_shell
