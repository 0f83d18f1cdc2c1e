#pragma once
// The engine's own window for a new-window request that the application allowed: an unlabelled
// toplevel, destroyed when its page closes it or the user does. It carries the guard of every
// view, and a popup of a popup is refused.
//
// A related popup (the engine's own window.open, with window.opener) shares the opener's web
// process and, whatever content manager it is given, the opener's page configuration: its user
// scripts and message handlers. So only a window without a bridge may have one; a bridged
// window's popup is an unrelated view of its own that loads the URL, with no bridge script, no
// message handler and none of the opener's init scripts.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/linux/view_guard.h"

namespace korvane::platform::linux_layer {

struct PopupPage {
  bool related = false;  // the engine's own popup, shown when the engine says it is ready
  std::string url;       // for an unrelated popup, which loads it and shows at once
};
struct EnginePopup {
  GtkWidget* view;    // for the "create" signal to return when related
  GtkWidget* window;  // its toplevel
};
EnginePopup open_engine_popup(WebKitWebView* opener, const PopupPage& page, ViewGuardOptions guard);

}  // namespace korvane::platform::linux_layer
