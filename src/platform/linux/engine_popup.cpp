/*
 * Puts a new web view in its own toplevel and lets the view's signals drive the window: each
 * handler that acts on the window gets it as user data. A related view waits for "ready-to-show"
 * before it appears, while an unrelated one loads its URL and is shown before the function
 * returns. Both get the guard before any signal is connected or page loaded.
 */
#include "platform/linux/engine_popup.h"

namespace korvane::platform::linux_layer {

namespace {

constexpr int default_width = 800;
constexpr int default_height = 600;

void on_ready_to_show(WebKitWebView* view, gpointer window) {
  GdkRectangle geometry{};
  // A page that asked for no size leaves zeros here. Unless both sides are positive, the default
  // of 800 by 600 stays.
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
  if (geometry.width > 0 && geometry.height > 0)
    gtk_window_resize(GTK_WINDOW(window), geometry.width, geometry.height);
  gtk_widget_show_all(GTK_WIDGET(window));
}

void on_close(WebKitWebView*, gpointer window) {
  gtk_widget_destroy(GTK_WIDGET(window));
}

void on_title(GObject* view, GParamSpec*, gpointer window) {
  const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
  // The view has no title until its page sets one, and GTK needs a string.
  gtk_window_set_title(GTK_WINDOW(window), title ? title : "");
}

// A popup of a popup is not the application's decision any more: refuse it.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // With a null view WebKit opens nothing.
  return nullptr;
}

}  // namespace

EnginePopup open_engine_popup(WebKitWebView* opener, const PopupPage& page, ViewGuardOptions guard) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), default_width, default_height);
  GtkWidget* view = nullptr;
  if (page.related) {
    view = webkit_web_view_new_with_related_view(opener);
  } else {
    // The new view takes its own references, so these may be released at the end of the block.
    auto content = adopt(webkit_user_content_manager_new());
    auto settings = ViewGuard::settings();
    view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(opener),
                                "user-content-manager", content.get(), "settings", settings.get(), nullptr));
  }
  guard.local = false;
  ViewGuard::attach(WEBKIT_WEB_VIEW(view), std::move(guard));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "ready-to-show", G_CALLBACK(on_ready_to_show), window);
  g_signal_connect(view, "close", G_CALLBACK(on_close), window);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), window);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  if (!page.related) {
    // No opener waits for it to be ready: it shows at once.
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page.url.c_str());
    gtk_widget_show_all(window);
  }
  return EnginePopup{view, window};
}

}  // namespace korvane::platform::linux_layer
