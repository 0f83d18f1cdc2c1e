/*
 * Shows a tray icon with a GTK menu and turns GTK's signals into calls of the two handlers. The
 * menu is built in full at creation, while the status icon is made only when first shown, from the
 * look as it stands then. A map from node handle to menu item lets later model changes find their
 * widget; a click travels the other way, through the handle stored on the item. The signals carry
 * a bare pointer to the tray, so the destructor has to take the icon's handlers off.
 */
#include "platform/linux/xembed_tray.h"

#include <gdk/gdkx.h>

#include <utility>

#include "platform/linux/tray_gobject.h"

// GtkStatusIcon is deprecated, and it is still the one GTK 3 way to dock into an XEmbed tray.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace korvane::platform::linux_layer {
namespace {

constexpr const char* handle_key = "korvane-tray-handle";

// The caller owns the returned reference and must drop it. Null means that image_ok turned the
// image down.
GdkPixbuf* make_pixbuf(const RgbaImage& image) {
  if (!image_ok(image)) return nullptr;
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  // GdkPixbuf keeps straight alpha too, so the pixels go in as they are.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                                image.width * 4);
  // The pixbuf holds its own reference to the bytes, which are a copy of the image's pixels, so
  // the image may change afterwards.
  g_bytes_unref(bytes);
  return pixbuf;
}

// Other numbers, 1 included, count as the left button.
MouseButton button_of(guint button) {
  switch (button) {
    case 2:
      return MouseButton::middle;
    case 3:
      return MouseButton::right;
    default:
      return MouseButton::left;
  }
}

}  // namespace

XembedTray::XembedTray(const TrayLook& look, Handlers handlers)
    : look_(look), handlers_(std::move(handlers)) {}

std::unique_ptr<XembedTray> XembedTray::create(const TrayLook& look, const TrayMenuModel& model,
                                               Handlers handlers) {
  GdkDisplay* display = gdk_display_get_default();
  // A Wayland display fails this test just as a missing one does.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  std::unique_ptr<XembedTray> tray(new XembedTray(look, std::move(handlers)));
  // Our own reference keeps the menu object valid until the destructor has destroyed it.
  tray->menu_ = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
  for (const auto& child : model.root().children)
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), tray->build(*child));
  return tray;
}

XembedTray::~XembedTray() {
  if (icon_) {
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
  }
  // The map only borrows its widgets; destroying the menu takes the items and submenus down with
  // it, so the pointers go first.
  widgets_.clear();
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

// Builds the widget for a node, and for a submenu everything below it, and enters each one in
// widgets_. The caller must put the result into a menu, which then owns it.
GtkWidget* XembedTray::build(const MenuNode& node) {
  using Kind = MenuItem::Kind;
  GtkWidget* widget = nullptr;
  switch (node.kind) {
    case Kind::separator:
      widget = gtk_separator_menu_item_new();
      break;
    case Kind::check:
      widget = gtk_check_menu_item_new_with_label(valid_utf8(node.label).c_str());
      // The mark is set before "activate" is connected below, so the initial state is not reported
      // as a click and needs no syncing_ flag.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), node.checked);
      break;
    case Kind::submenu: {
      widget = gtk_menu_item_new_with_label(valid_utf8(node.label).c_str());
      GtkWidget* submenu = gtk_menu_new();
      for (const auto& child : node.children) gtk_menu_shell_append(GTK_MENU_SHELL(submenu), build(*child));
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
      break;
    }
    case Kind::item:
      widget = gtk_menu_item_new_with_label(valid_utf8(node.label).c_str());
      break;
  }
  if (node.kind != Kind::separator) gtk_widget_set_sensitive(widget, node.enabled);
  // A submenu's own item gets no handler, so opening it reports no click.
  if (node.kind == Kind::item || node.kind == Kind::check) {
    g_object_set_data(G_OBJECT(widget), handle_key, GINT_TO_POINTER(node.handle));
    g_signal_connect(widget, "activate", G_CALLBACK(activate_thunk), this);
  }
  // GTK 3 widgets start out hidden, and an item left so would be missing from the menu.
  gtk_widget_show(widget);
  widgets_[node.handle] = widget;
  return widget;
}

void XembedTray::set_shown(bool shown) {
  if (!icon_) {
    // Hiding an icon that was never shown creates nothing.
    if (!shown) return;
    GdkPixbuf* pixbuf = make_pixbuf(look_.icon);
    // A new status icon is visible from the start, so this branch returns without setting that.
    // Without a usable image the icon starts empty, and icon_changed can fill it later.
    icon_ = pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new();
    if (pixbuf) g_object_unref(pixbuf);
    gtk_status_icon_set_title(icon_, valid_utf8(look_.title).c_str());
    gtk_status_icon_set_tooltip_text(icon_, valid_utf8(look_.tooltip).c_str());
    // Press and release share one callback, which tells them apart by the event's type.
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(button_thunk), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(button_thunk), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(popup_thunk), this);
    return;
  }
  if (static_cast<bool>(gtk_status_icon_get_visible(icon_)) == shown) return;
  // An open menu would otherwise stay on the screen after its icon has gone.
  if (!shown) gtk_menu_popdown(GTK_MENU(menu_));
  gtk_status_icon_set_visible(icon_, shown);
}

void XembedTray::icon_changed() {
  // Before the first showing there is nothing to update, since set_shown reads the current look.
  // An unusable new image leaves the old picture in place.
  if (!icon_) return;
  if (GdkPixbuf* pixbuf = make_pixbuf(look_.icon)) {
    gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
    g_object_unref(pixbuf);
  }
}

void XembedTray::tooltip_changed() {
  if (icon_) gtk_status_icon_set_tooltip_text(icon_, valid_utf8(look_.tooltip).c_str());
}

void XembedTray::node_changed(const MenuNode& node, NodeChange change) {
  auto it = widgets_.find(node.handle);
  if (it == widgets_.end()) return;
  GtkWidget* widget = it->second;
  switch (change) {
    case NodeChange::label:
      if (node.kind != MenuItem::Kind::separator)
        gtk_menu_item_set_label(GTK_MENU_ITEM(widget), valid_utf8(node.label).c_str());
      break;
    case NodeChange::enabled:
      gtk_widget_set_sensitive(widget, node.enabled);
      break;
    case NodeChange::checked:
      if (GTK_IS_CHECK_MENU_ITEM(widget)) {
        // Setting the mark emits "activate" like a click would: not one to pass on.
        syncing_ = true;
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), node.checked);
        // GTK emits the signal inside the call above, so the flag can be cleared at once and later
        // clicks get through.
        syncing_ = false;
      }
      break;
  }
}

void XembedTray::node_inserted(const MenuNode& node) {
  // The position is an index among the top-level items, so the menu must hold the same nodes in
  // the same order as the model.
  gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), build(node), static_cast<gint>(node.position()));
}

void XembedTray::forget(const MenuNode& node) {
  for (const auto& child : node.children) forget(*child);
  widgets_.erase(node.handle);
}

// Must run while the node still has its children, because forget walks them to find the handles to
// erase.
void XembedTray::node_removing(const MenuNode& node) {
  auto it = widgets_.find(node.handle);
  if (it == widgets_.end()) return;
  GtkWidget* widget = it->second;
  // The entries go before the widgets do: destroying an item also destroys its submenu, and the
  // children's pointers would be left dangling. The widget was copied out first because this
  // erases its entry too.
  forget(node);
  gtk_widget_destroy(widget);
}

void XembedTray::popup_menu() {
  // With a null event GTK uses the one being handled, so this belongs inside a signal callback.
  gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr);
}

gboolean XembedTray::button_thunk(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
  auto* tray = static_cast<XembedTray*>(self);
  TrayIconEvent icon_event;
  switch (event->type) {
    case GDK_BUTTON_PRESS:
      icon_event.kind = TrayIconEvent::Kind::click;
      icon_event.button_up = false;
      break;
    // GDK sends this in addition to the second ordinary press, so a double click also yields its
    // single click events.
    case GDK_2BUTTON_PRESS:
      icon_event.kind = TrayIconEvent::Kind::double_click;
      break;
    case GDK_BUTTON_RELEASE:
      icon_event.kind = TrayIconEvent::Kind::click;
      icon_event.button_up = true;
      break;
    default:
      return FALSE;
  }
  icon_event.button = button_of(event->button);
  // GDK counts in logical pixels; the icon's events are in physical ones.
  const int scale = event->window ? gdk_window_get_scale_factor(event->window) : 1;
  // Scaling comes before the cut to whole numbers: 100.5 at scale 2 gives 201, not 200.
  icon_event.position = {static_cast<int32_t>(event->x_root * scale),
                         static_cast<int32_t>(event->y_root * scale)};
  if (tray->handlers_.on_icon) tray->handlers_.on_icon(icon_event);
  // The handler has already seen the click when the menu opens. Only the press opens it, so the
  // release does not do so again.
  if (tray->look_.menu_on_left_click && event->type == GDK_BUTTON_PRESS && event->button == 1) {
    tray->popup_menu();
    return TRUE;
  }
  // Unhandled: the status icon goes on to raise "popup-menu" for the context-menu button.
  return FALSE;
}

void XembedTray::popup_thunk(GtkStatusIcon*, guint, guint, gpointer self) {
  static_cast<XembedTray*>(self)->popup_menu();
}

void XembedTray::activate_thunk(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<XembedTray*>(self);
  // Drops the "activate" that node_changed causes while it copies a mark from the model.
  if (tray->syncing_) return;
  const int32_t handle = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), handle_key));
  if (tray->handlers_.on_menu_click) tray->handlers_.on_menu_click(handle);
}

}  // namespace korvane::platform::linux_layer

G_GNUC_END_IGNORE_DEPRECATIONS
