#pragma once
// Owning handles for the GLib and GIO references the tray keeps: one unique_ptr alias per kind,
// each with the free function of its kind as a typed deleter.
#include <gio/gio.h>

#include <memory>
#include <string>

namespace korvane::platform::linux_layer {

template <auto Free>
struct TrayFreeWith {
  template <class T>
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

template <class T>
using TrayObjectPtr = std::unique_ptr<T, TrayFreeWith<g_object_unref>>;
using TrayErrorPtr = std::unique_ptr<GError, TrayFreeWith<g_error_free>>;
using TrayCharPtr = std::unique_ptr<gchar, TrayFreeWith<g_free>>;
using TrayVariantPtr = std::unique_ptr<GVariant, TrayFreeWith<g_variant_unref>>;
using TrayNodeInfoPtr = std::unique_ptr<GDBusNodeInfo, TrayFreeWith<g_dbus_node_info_unref>>;

// Holds a variant, sinking a floating reference or adopting a full one.
inline TrayVariantPtr hold_variant(GVariant* v) {
  return TrayVariantPtr(v ? g_variant_take_ref(v) : nullptr);
}

// Text as D-Bus and GTK take it: valid UTF-8, each bad byte replaced by U+FFFD. The menu holds
// what the caller gave; only what goes out is mended.
inline std::string valid_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  TrayCharPtr mended(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return mended.get();
}

// The message of a GError, which may be null.
inline std::string tray_error_text(const GError* error, const char* fallback = "unknown error") {
  return error && error->message ? std::string(error->message) : std::string(fallback);
}

}  // namespace korvane::platform::linux_layer
