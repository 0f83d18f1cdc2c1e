// The relay URL built from an offer, how it reads back, and the subprotocols of the upgrade.
#include <gtest/gtest.h>

#include <string>

#include "live/relay_url.h"

namespace korvane::live {
namespace {

constexpr std::string_view host = "korvane.test";

TEST(RelayUrl, PercentEncodingKeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"a b&c", "a%20b%26c"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"?#/=+%:@!*'()", "%3F%23%2F%3D%2B%25%3A%40%21%2A%27%28%29"},
      {std::string("\x00\x1F\x7F\xFF", 4), "%00%1F%7F%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(RelayUrl, BuiltFromHubAndSessionId) {
  EXPECT_EQ(relay_url(host, "a b&c", "Ab-9_z"),
            "wss://korvane.test/mcp-api/machines/live/pc?h=a%20b%26c&s=Ab-9_z");
  EXPECT_EQ(relay_url(host, "eu~1", "s"), "wss://korvane.test/mcp-api/machines/live/pc?h=eu~1&s=s");
}

TEST(RelayUrl, ReadsBackAsTheRequestTarget) {
  const auto target = relay_target(relay_url(host, "h&s=x#y", "s1"), host);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (RelayTarget{"korvane.test", "/mcp-api/machines/live/pc?h=h%26s%3Dx%23y&s=s1"}));
}

TEST(RelayUrl, AUrlOffTheRelayIsABadOffer) {
  const char* cases[] = {
      "ws://korvane.test/mcp-api/machines/live/pc?h=a&s=b",
      "wss://other.test/mcp-api/machines/live/pc?h=a&s=b",
      "wss://korvane.test:443/mcp-api/machines/live/pc?h=a&s=b",
      "wss://korvane.test:8443/mcp-api/machines/live/pc?h=a&s=b",
      "wss://u@korvane.test/mcp-api/machines/live/pc?h=a&s=b",
      "wss://u:p@korvane.test/mcp-api/machines/live/pc?h=a&s=b",
      "wss://korvane.test/mcp-api/machines/live/pc/x?h=a&s=b",
      "wss://korvane.test.evil.test/mcp-api/machines/live/pc",
      "wss://[::1/mcp-api/machines/live/pc",
      "not a url",
  };
  for (const char* url : cases)
    EXPECT_EQ(relay_target(url, host), std::unexpected(EndReason::bad_offer)) << url;
  // A service host that does not survive the parser unchanged cannot be reached either.
  EXPECT_FALSE(relay_target(relay_url("Korvane.TEST", "a", "b"), "Korvane.TEST"));
}

TEST(RelayUrl, TokenAndControlTests) {
  EXPECT_TRUE(is_token_text("a", 1, ""));
  EXPECT_FALSE(is_token_text("ab", 1, ""));
  EXPECT_FALSE(is_token_text("", 5, "-"));
  EXPECT_TRUE(is_token_text("a-b_c", 5, "-_"));
  EXPECT_FALSE(is_token_text("a-b_c", 5, "-"));
  EXPECT_FALSE(is_token_text("a b", 5, "-_.~"));
  EXPECT_FALSE(is_token_text("\xC3\xA9", 5, "-_.~"));

  struct Case {
    std::string text;
    bool control;
  } cases[] = {
      {"plain text", false},   {std::string("a\0b", 3), true},
      {"\x1F", true},          {"\x7F", true},
      {"\xC2\x80", true},      {"\xC2\x9F", true},
      {"\xC2\xA0", false},     {"\xC3\x80", false},
      {"\xE2\x80\x8B", false}, {"\xF0\x9F\x98\x80", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(has_control_char(c.text), c.control) << testing::PrintToString(c.text);
}

TEST(RelayUrl, SubprotocolsInTheirOrder) {
  EXPECT_EQ(relay_subprotocols("tk.1"), (std::array<std::string, 2>{"korvane-live", "tk.1"}));
}

}  // namespace
}  // namespace korvane::live
