#pragma once
// What the tray needs of GLib beyond the shell's owning handles (gobject_ptr.h): variants and
// D-Bus interface data, and text made fit for D-Bus and GTK.
#include <gio/gio.h>

#include <memory>
#include <string>

#include "platform/linux/gobject_ptr.h"

namespace korvane::platform::linux_layer {

using TrayVariantPtr = std::unique_ptr<GVariant, FreeWith<g_variant_unref>>;
using TrayNodeInfoPtr = std::unique_ptr<GDBusNodeInfo, FreeWith<g_dbus_node_info_unref>>;

// Holds a variant, sinking a floating reference or adopting a full one.
inline TrayVariantPtr hold_variant(GVariant* v) {
  return TrayVariantPtr(v ? g_variant_take_ref(v) : nullptr);
}

// Text as D-Bus and GTK take it: valid UTF-8, each bad byte replaced by U+FFFD. The menu holds
// what the caller gave; only what goes out is mended.
inline std::string valid_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  GCharPtr mended(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return mended.get();
}

}  // namespace korvane::platform::linux_layer
