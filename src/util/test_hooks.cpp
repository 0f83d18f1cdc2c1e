/*
 * Reads test settings from environment variables, and is compiled only when KORVANE_TEST_HOOKS is
 * nonzero. Each getter looks at the environment again on every call, so nothing is cached.
 * mapping_for searches the list that connect_to gets from parse_connect_to.
 */
#include "util/test_hooks.h"

#if KORVANE_TEST_HOOKS
#include <charconv>
#include <cstdlib>

namespace korvane::util::test_hooks {

namespace {

// The whole text must be a decimal number from 1 to 65535: "", "0", "80x" and "65536" all give
// nullopt.
std::optional<uint16_t> read_port(std::string_view text) {
  uint16_t port = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (err != std::errc() || end != text.data() + text.size() || port == 0) return std::nullopt;
  return port;
}

}  // namespace

std::vector<ConnectTo> parse_connect_to(std::string_view text) {
  std::vector<ConnectTo> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    std::string_view parts[4];
    size_t n = 0;
    for (; n < 4 && !entry.empty(); ++n) {
      const auto colon = entry.find(':');
      parts[n] = entry.substr(0, colon);
      entry = colon == std::string_view::npos ? std::string_view() : entry.substr(colon + 1);
      if (colon == std::string_view::npos) {
        // The break skips the loop's own increment, so the last field is counted here.
        ++n;
        break;
      }
    }
    // "a:1:b" stops at three fields, and "a:1:b:2:c" leaves "c" over; both are dropped.
    if (n != 4 || !entry.empty() || parts[0].empty() || parts[2].empty()) continue;
    auto port = read_port(parts[1]);
    auto to_port = read_port(parts[3]);
    if (!port || !to_port) continue;
    out.push_back({std::string(parts[0]), *port, std::string(parts[2]), *to_port});
  }
  return out;
}

std::vector<ConnectTo> connect_to() {
  const char* value = std::getenv("KORVANE_TEST_CONNECT_TO");
  return value ? parse_connect_to(value) : std::vector<ConnectTo>{};
}

std::optional<std::filesystem::path> ca_file() {
  const char* value = std::getenv("KORVANE_TEST_CA_FILE");
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> event_log() {
  const char* value = std::getenv("KORVANE_TEST_EVENT_LOG");
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::chrono::milliseconds> update_wait_cap() {
  const char* value = std::getenv("KORVANE_TEST_UPDATE_WAIT_MS");
  if (!value || !*value) return std::nullopt;
  const std::string_view text(value);
  int64_t ms = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // "250" gives 250 ms; zero, negative values and text such as "10s" count as no cap.
  if (err != std::errc() || end != text.data() + text.size() || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// The first entry whose host matches byte for byte, including case, and whose port is equal wins.
std::optional<ConnectTo> mapping_for(std::string_view host, uint16_t port) {
  for (auto& entry : connect_to())
    if (entry.host == host && entry.port == port) return entry;
  return std::nullopt;
}

}  // namespace korvane::util::test_hooks
#endif
