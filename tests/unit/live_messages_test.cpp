// Reading what reaches the host: the relay's messages, the viewers' seven kinds with their types
// and ranges, and what is dropped without a word.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "live/live_messages.h"

namespace korvane::live {
namespace {

using nlohmann::json;

std::optional<FromViewer> viewer_message(const char* text) {
  return parse_from_viewer(json::parse(text));
}

TEST(LiveMessages, EveryViewerKindWithItsFields) {
  struct Case {
    const char* text;
    FromViewer message;
  } cases[] = {
      {R"({"t":"ack","seq":18446744073709551615})", Ack{UINT64_MAX}},
      {R"({"t":"pointer","seq":5,"x":-2147483648,"y":2147483647,"buttons":255})",
       Pointer{5, INT32_MIN, INT32_MAX, 255}},
      {R"({"t":"pointer","seq":5,"x":10,"y":10,"buttons":8})", Pointer{5, 10, 10, 8}},
      {R"({"t":"wheel","seq":1,"x":3,"y":4,"dx":-120,"dy":240})", Wheel{1, 3, 4, -120, 240}},
      {R"({"t":"key","seq":3,"code":65535,"down":false})", Key{3, 65535, false}},
      {R"({"t":"key","seq":3,"code":65,"down":true,"repeat":1})", Key{3, 65, true}},
      {R"({"t":"shortcut","seq":3,"code":67})", Shortcut{3, 67, false, false, false, false}},
      {R"({"t":"shortcut","seq":3,"code":67,"ctrl":true,"alt":false,"shift":true,"win":true})",
       Shortcut{3, 67, true, false, true, true}},
      {R"({"win":true,"code":9,"t":"shortcut","seq":0,"alt":true})",
       Shortcut{0, 9, false, true, false, true}},
      {R"({"t":"text","seq":2,"value":"h\u00e9 \"x\"\n"})", Text{2, "h\xC3\xA9 \"x\"\n"}},
      {R"({"t":"text","seq":2,"value":""})", Text{2, ""}},
      {R"({"t":"screen","id":4294967295})", SelectScreen{UINT32_MAX}},
      {R"({"t":"screen","id":2,"seq":"ignored"})", SelectScreen{2}},
  };
  for (const auto& c : cases) {
    const auto message = viewer_message(c.text);
    ASSERT_TRUE(message) << c.text;
    EXPECT_EQ(*message, c.message) << c.text;
  }
}

TEST(LiveMessages, RefusedViewerMessages) {
  const char* cases[] = {
      // not an object, no kind, an unknown kind
      "[]",
      "\"ack\"",
      R"({"seq":1})",
      R"({"t":1,"seq":1})",
      R"({"t":"Ack","seq":1})",
      R"({"t":"ACK","seq":1})",
      R"({"t":"bye "})",
      R"({"t":"pong"})",
      R"({"t":"move","seq":1})",
      // a required key missing
      R"({"t":"ack"})",
      R"({"t":"key","seq":3,"code":67})",
      R"({"t":"pointer","seq":5,"x":1,"y":1})",
      R"({"t":"wheel","seq":1,"x":3,"y":4,"dx":0})",
      R"({"t":"text","seq":2})",
      R"({"t":"screen"})",
      R"({"t":"shortcut","code":67})",
      // another JSON type
      R"({"t":"ack","seq":2.0})",
      R"({"t":"ack","seq":1.5})",
      R"({"t":"ack","seq":"2"})",
      R"({"t":"ack","seq":1e2})",
      R"({"t":"ack","seq":null})",
      R"({"t":"key","seq":3,"code":65,"down":1})",
      R"({"t":"key","seq":3,"code":65,"down":"true"})",
      R"({"t":"text","seq":2,"value":5})",
      R"({"t":"shortcut","seq":3,"code":67,"ctrl":1})",
      R"({"t":"shortcut","seq":3,"code":67,"win":null})",
      // out of range
      R"({"t":"ack","seq":-1})",
      R"({"t":"ack","seq":18446744073709551616})",
      R"({"t":"pointer","seq":5,"x":10,"y":10,"buttons":256})",
      R"({"t":"pointer","seq":5,"x":10,"y":10,"buttons":-1})",
      R"({"t":"pointer","seq":5,"x":2147483648,"y":10,"buttons":0})",
      R"({"t":"wheel","seq":1,"x":3,"y":4,"dx":-2147483649,"dy":0})",
      R"({"t":"key","seq":3,"code":65536,"down":true})",
      R"({"t":"screen","id":4294967296})",
      R"({"t":"screen","id":-1})",
      // a shortcut with a key of its own
      R"({"t":"shortcut","seq":3,"code":67,"repeat":1})",
      R"({"t":"shortcut","seq":3,"code":67,"meta":false})",
  };
  for (const char* text : cases) EXPECT_EQ(viewer_message(text), std::nullopt) << text;
}

TEST(LiveMessages, TextMessagesSortedAsTheSessionHandlesThem) {
  struct Case {
    std::string text;
    Incoming incoming;
  } cases[] = {
      {"pong", Ignored{}},
      {"ping", Ignored{}},
      {"Pong", Ignored{}},
      {" pong", Ignored{}},
      {R"({"t":"pong"})", Ignored{}},
      {"not json {", Ignored{}},
      {R"({"t":"ack","seq":1,"seq":2})", Ignored{}},  // a key twice is no JSON we read
      {R"({"t":"ack","seq":-1})", Ignored{}},
      {"", Ignored{}},
      {R"({"t":"bye"})", RelayBye{}},
      {R"({"t":"bye","reason":"x"})", RelayBye{}},
      {R"({"t":"refresh","full":false})", RelayRefresh{}},
      {R"({"t":"viewers","list":[{"name":"A","control":true},{"name":"B"}]})",
       RelayViewers{{{"A", true}, {"B", false}}}},
      {R"({"t":"viewers"})", RelayViewers{}},
      {R"({"t":"viewers","list":{}})", RelayViewers{}},
      {R"({"t":"Viewers","list":[]})", Ignored{}},
      {R"({"t":"ack","seq":7})", FromViewer{Ack{7}}},
      {" \n{\"t\":\"screen\",\"id\":2}\t", FromViewer{SelectScreen{2}}},
  };
  for (const auto& c : cases) {
    const auto incoming = read_text_message(c.text);
    ASSERT_TRUE(incoming) << c.text;
    EXPECT_EQ(*incoming, c.incoming) << c.text;
  }
}

// A text message of exactly `size` bytes: an ack padded with an ignored key.
std::string ack_of_size(std::size_t size) {
  const std::string head = R"({"t":"ack","seq":9,"pad":")";
  return head + std::string(size - head.size() - 2, 'p') + "\"}";
}

TEST(LiveMessages, TheSizeBound) {
  ASSERT_EQ(ack_of_size(8192).size(), 8192u);
  const auto at_bound = read_text_message(ack_of_size(8192));
  ASSERT_TRUE(at_bound);
  EXPECT_EQ(*at_bound, Incoming{FromViewer{Ack{9}}});
  EXPECT_EQ(read_text_message(ack_of_size(8193)), std::unexpected(EndReason::connection_lost));
  EXPECT_EQ(read_text_message(std::string(8193, ' ')), std::unexpected(EndReason::connection_lost));
}

}  // namespace
}  // namespace korvane::live
