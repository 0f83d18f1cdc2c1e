// The pure parts of the relay connection: the check of the upgrade's subprotocol answer, the
// request target, and the deadline arithmetic of the socket's waits.
#include <gtest/gtest.h>

#include <climits>
#include <string_view>
#include <vector>

#include "live/deadline.h"
#include "live/relay_connection.h"

namespace korvane::live {
namespace {

using namespace std::chrono_literals;

TEST(ConfirmsSubprotocol, OnlyOneFieldHoldingExactlyTheProtocol) {
  struct Case {
    std::vector<std::string_view> fields;
    bool confirmed;
  };
  const Case cases[] = {
      {{"korvane-live"}, true},
      {{}, false},                // no header
      {{""}, false},              // an empty header
      {{"KORVANE-LIVE"}, false},  // letter case counts
      {{"Korvane-live"}, false},
      {{"korvane-live, t1cket"}, false},  // with another value
      {{"t1cket"}, false},                // the ticket only
      {{"korvane-live2"}, false},
      {{"korvane-liv"}, false},
      {{"korvane-live", "korvane-live"}, false},  // the header twice
      {{"korvane-live\t"}, false},                // allowed characters, but more than the protocol
      {{"korvane-live\x01"}, false},
      {{"korvane-live\xc3\xa9"}, false},  // not ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.empty() ? std::string("(none)") : std::string(c.fields.front()));
    EXPECT_EQ(confirms_subprotocol(c.fields, "korvane-live"), c.confirmed);
  }
}

TEST(IsRequestTarget, SlashThenVisibleAscii) {
  EXPECT_TRUE(is_request_target("/mcp-api/machines/live/pc?h=a%20b%26c&s=x"));
  EXPECT_TRUE(is_request_target("/"));
  for (std::string_view bad : {"", "mcp-api", "/a b", "/a\r\nX-Injected: 1", "/a\x7f", "/caf\xc3\xa9"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_request_target(bad));
  }
}

TEST(RelayConnectionConnect, TargetThatCannotBeARequestIsABadOffer) {
  auto connection = RelayConnection::connect({.host = "korvane.test",
                                              .target = "/mcp-api/machines/live/pc?h=a b",
                                              .subprotocols = {"korvane-live", "t"},
                                              .confirmed_protocol = "korvane-live"},
                                             {});
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().failure, RelayFailure::bad_request);
  EXPECT_EQ(connection.error().failure, RelayFailure::bad_request);
}

TEST(TimeLeft, RoundsUpAndEndsAtTheDeadline) {
  const MonoTime now{std::chrono::seconds(1000)};
  struct Case {
    std::optional<MonoTime> deadline;
    std::optional<std::chrono::milliseconds> left;
  };
  const Case cases[] = {
      {std::nullopt, 15ms},                            // no deadline: the fallback
      {now + 5s, 5000ms},        {now + 1ns, 1ms},     // rounded up, never to zero
      {now + 1500us, 2ms},       {now, std::nullopt},  // nothing left
      {now - 1ms, std::nullopt},                       // passed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deadline ? (*c.deadline - now).count() : -1);
    EXPECT_EQ(time_left(c.deadline, 15ms, now), c.left);
  }
  EXPECT_EQ(poll_timeout(std::chrono::milliseconds(int64_t{1} << 40)), INT_MAX);
  EXPECT_EQ(poll_timeout(-5ms), 0);
}

}  // namespace
}  // namespace korvane::live
