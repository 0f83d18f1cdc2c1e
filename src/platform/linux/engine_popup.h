#pragma once
// The engine's own window for a new-window request that the application allowed: an unlabelled
// toplevel with a web view related to the opener, shown when the engine says it is ready and
// destroyed when its page closes it or the user does.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace korvane::platform::linux_shell {

struct EnginePopup {
  GtkWidget* view;    // for the "create" signal to return
  GtkWidget* window;  // its toplevel, still hidden
};
EnginePopup open_engine_popup(WebKitWebView* opener);

}  // namespace korvane::platform::linux_shell
