#pragma once
// Hooks that let tests point the program's HTTPS and WSS connections at a loopback service. They
// exist only in builds configured with KORVANE_TEST_HOOKS (the test presets); a shipped build has
// neither the hooks nor this code.
//
// KORVANE_TEST_CONNECT_TO: comma-separated entries HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT (the
// form of libcurl's CURLOPT_CONNECT_TO): a connection to HOST:PORT is made to the other pair
// instead, while TLS still checks the certificate for HOST.
// KORVANE_TEST_CA_FILE: a PEM file of extra roots, trusted besides the system's.
// KORVANE_TEST_EVENT_LOG: a file to which the shell appends one JSON line for every event it
// delivers to a page, so that a test of the whole program sees what its pages were told.
// KORVANE_TEST_UPDATE_WAIT_MS: a bound, in milliseconds, on each of the update facility's waits
// (connect, manifest request, pause in a download, the whole download, the installer's run), so
// that a test of a silent server or a hung installer takes seconds instead of minutes.
#if KORVANE_TEST_HOOKS
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::util::test_hooks {

struct ConnectTo {
  std::string host;
  uint16_t port = 0;
  std::string to_host;
  uint16_t to_port = 0;
  bool operator==(const ConnectTo&) const = default;
};

// The entries of a KORVANE_TEST_CONNECT_TO text; malformed ones are left out.
std::vector<ConnectTo> parse_connect_to(std::string_view text);
// From the environment, read at each call.
std::vector<ConnectTo> connect_to();
std::optional<std::filesystem::path> ca_file();
std::optional<std::filesystem::path> event_log();
// A positive whole number of milliseconds, when set.
std::optional<std::chrono::milliseconds> update_wait_cap();
// The entry for `host` and `port`, when there is one.
std::optional<ConnectTo> mapping_for(std::string_view host, uint16_t port);

}  // namespace korvane::util::test_hooks
#endif
