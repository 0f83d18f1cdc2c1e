#pragma once
// Test builds only: the test CA for page loads. The engine verifies certificates in its own
// network process against the system's roots alone, so a page of the loopback service first
// fails with TLS errors. Such a load is taken again when, and only when, the server's
// certificate verifies against KORVANE_TEST_CA_FILE for the host that was asked for; the
// certificate is then allowed for that host in the whole web context. Anything that does not
// verify stays refused, with the engine's error page.
//
// As seen with WebKitGTK 2.50: the engine reports flags 1 (unknown CA) for a good test
// certificate and 3 (with a bad identity) for one of another host. The allowance covers one
// certificate for one host; the check runs again for any other.
#if KORVANE_TEST_HOOKS
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

namespace korvane::platform::linux_layer {

// Connects the check to the view's "load-failed-with-tls-errors".
void accept_test_certificates(WebKitWebView* view);

// True when `certificate` (with its chain) verifies for `host` and `port` against the roots
// of the PEM file `ca_file`, with no flag raised.
bool verifies_with_test_ca(GTlsCertificate* certificate, const std::string& host, uint16_t port,
                           const std::filesystem::path& ca_file);

}  // namespace korvane::platform::linux_layer
#endif
