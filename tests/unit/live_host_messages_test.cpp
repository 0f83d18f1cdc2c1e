// What the host sends: hello, frame, state and bye, compact and with their keys in order.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "live/host_messages.h"

namespace korvane::live {
namespace {

TEST(HostMessages, EachKindWithItsKeysInOrder) {
  struct Case {
    ToViewer message;
    const char* text;
  } cases[] = {
      {Hello{1920, 1080, 1, {{1, 1920, 1080, true}}},
       R"({"t":"hello","w":1920,"h":1080,"privacy_mode":false,"screen":1,"screens":[{"id":1,"w":1920,"h":1080,"main":true}],"shortcuts":true})"},
      {Hello{1280, 1024, 2, {{1, 1920, 1080, true}, {2, 1280, 1024, false}}},
       R"({"t":"hello","w":1280,"h":1024,"privacy_mode":false,"screen":2,"screens":[{"id":1,"w":1920,"h":1080,"main":true},{"id":2,"w":1280,"h":1024,"main":false}],"shortcuts":true})"},
      {Hello{0, 0, 0, {}},
       R"({"t":"hello","w":0,"h":0,"privacy_mode":false,"screen":0,"screens":[],"shortcuts":true})"},
      {Frame{18446744073709551615u, 2, true, {{0, 0, 1920, 1080}}, {4294967295u}},
       R"({"t":"frame","seq":18446744073709551615,"scale":2,"full":true,"rects":[{"x":0,"y":0,"w":1920,"h":1080}],"bytes":[4294967295]})"},
      {Frame{7, 1, false, {{0, 64, 64, 64}, {128, 0, 64, 32}, {4294967295u, 1, 2, 3}}, {10, 20, 30}},
       R"({"t":"frame","seq":7,"scale":1,"full":false,"rects":[{"x":0,"y":64,"w":64,"h":64},{"x":128,"y":0,"w":64,"h":32},{"x":4294967295,"y":1,"w":2,"h":3}],"bytes":[10,20,30]})"},
      {State{ScreenWord::ok, "Ana"}, R"({"t":"state","screen":"ok","holder":"Ana"})"},
      {State{ScreenWord::blank, std::nullopt}, R"({"t":"state","screen":"blank","holder":null})"},
      {State{ScreenWord::locked, "A \"b\"\\\n\x01\xC3\xA9"},
       R"({"t":"state","screen":"locked","holder":"A \"b\"\\\n\u0001é"})"},
      {Bye{EndReason::stopped_at_pc}, R"({"t":"bye","reason":"stopped_at_pc"})"},
      {Bye{EndReason::capture_failed}, R"({"t":"bye","reason":"capture_failed"})"},
  };
  for (const auto& c : cases) {
    const std::string text = host_message_text(c.message);
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(nlohmann::json::accept(text)) << text;
  }
}

TEST(HostMessages, AFramesDataIsTheSumOfItsLengths) {
  EXPECT_EQ(frame_data_length(Frame{1, 1, false, {{}, {}, {}}, {100, 2000, 30000}}), 32100u);
  EXPECT_EQ(frame_data_length(Frame{1, 1, false, {{}, {}}, {4294967295u, 4294967295u}}), 8589934590u);
  EXPECT_EQ(frame_data_length(Frame{}), 0u);
}

}  // namespace
}  // namespace korvane::live
