#pragma once
// Owning handles for GLib, GObject, GTK and WebKit references: one unique_ptr alias per kind,
// each with the free function of its kind as a typed deleter.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

namespace korvane::platform::linux_layer {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, FreeWith<g_object_unref>>;
using GErrorPtr = std::unique_ptr<GError, FreeWith<g_error_free>>;
using GCharPtr = std::unique_ptr<gchar, FreeWith<g_free>>;
using GBytesPtr = std::unique_ptr<GBytes, FreeWith<g_bytes_unref>>;
using GUriPtr = std::unique_ptr<GUri, FreeWith<g_uri_unref>>;
using SoupHeadersPtr = std::unique_ptr<SoupMessageHeaders, FreeWith<soup_message_headers_unref>>;
using UserScriptPtr = std::unique_ptr<WebKitUserScript, FreeWith<webkit_user_script_unref>>;
using CairoRegionPtr = std::unique_ptr<cairo_region_t, FreeWith<cairo_region_destroy>>;

// Takes a reference that the caller already owns (a "transfer full" return value).
template <class T>
GObjectPtr<T> adopt(T* p) {
  return GObjectPtr<T>(p);
}
// Adds a reference of our own (and sinks a floating one).
template <class T>
GObjectPtr<T> retain(T* p) {
  if (p) g_object_ref_sink(p);
  return GObjectPtr<T>(p);
}

// The message of a GError, which may be null.
inline std::string error_text(const GError* error, const char* fallback = "unknown error") {
  return error && error->message ? std::string(error->message) : std::string(fallback);
}

}  // namespace korvane::platform::linux_layer
