#include "platform/linux/test_trust.h"

#if KORVANE_TEST_HOOKS
#include "platform/linux/gobject_ptr.h"
#include "util/log.h"
#include "util/test_hooks.h"

namespace korvane::platform::linux_layer {

namespace {

constexpr util::Logger log("test-trust");

// The certificate last allowed through a view: when the load fails with it again, allowing it
// once more would only repeat the failure.
constexpr const char* allowed_key = "korvane-test-allowed-certificate";

gboolean on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate,
                       GTlsCertificateFlags errors, gpointer) {
  const auto ca_file = util::test_hooks::ca_file();
  if (!ca_file || !failing_uri || !certificate) return FALSE;
  GUriPtr uri(g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr));
  const char* host = uri ? g_uri_get_host(uri.get()) : nullptr;
  if (!host || !*host) return FALSE;
  const int port = g_uri_get_port(uri.get());
  const std::string name = host;
  if (!verifies_with_test_ca(certificate, name, port > 0 ? static_cast<uint16_t>(port) : 443, *ca_file)) {
    log.warning("refused the certificate of " + name + " (engine flags " + std::to_string(int(errors)) + ")");
    return FALSE;
  }
  auto* allowed = static_cast<GTlsCertificate*>(g_object_get_data(G_OBJECT(view), allowed_key));
  if (allowed && g_tls_certificate_is_same(allowed, certificate)) return FALSE;
  g_object_set_data_full(G_OBJECT(view), allowed_key, g_object_ref(certificate), g_object_unref);
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate, host);
  webkit_web_view_load_uri(view, failing_uri);
  return TRUE;
}

}  // namespace

bool verifies_with_test_ca(GTlsCertificate* certificate, const std::string& host, uint16_t port,
                           const std::filesystem::path& ca_file) {
  GError* raw = nullptr;
  auto database = adopt(g_tls_file_database_new(ca_file.c_str(), &raw));
  GErrorPtr error(raw);
  if (!database) {
    log.warning("no test CA from " + ca_file.string() + ": " + error_text(error.get()));
    return false;
  }
  auto identity = adopt(g_network_address_new(host.c_str(), port));
  const GTlsCertificateFlags flags = g_tls_database_verify_chain(
      G_TLS_DATABASE(database.get()), certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
      G_SOCKET_CONNECTABLE(identity.get()), nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &raw);
  error.reset(raw);
  return !error && flags == 0;
}

void accept_test_certificates(WebKitWebView* view) {
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), nullptr);
}

}  // namespace korvane::platform::linux_layer
#endif
