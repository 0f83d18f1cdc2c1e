// Texts in a running session against a scripted relay: typed over turns as far as the input
// system takes them, with the input behind them waiting in order, within a bound, and without
// holding off a stop at this PC, pings or pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "live/quality_ladder.h"
#include "live/remote_input.h"
#include "live_session_fixture.h"
#include "live_viewer_side.h"
#include "platform/screen.h"

namespace korvane::live {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// --- texts

TEST(LiveSessionText, InputBehindATextWaitsForItsLastCharacter) {
  SessionParts f;
  ViewerSide viewers(f, 15ms);
  f.relay.queue_text(ana_in_control);
  f.t.input.type_at_most(3);  // "hel" now, "lo" at the next turn
  viewers.then([&] { return viewers.last_frame() >= 1; },
               [&] {
                 const uint64_t seq = viewers.last_frame();
                 f.relay.queue_text(text_message(seq, "hello"));
                 f.relay.queue_text(key_message(seq, 13, true));
                 f.relay.queue_text(key_message(seq, 13, false));
                 f.relay.queue_text(text_message(seq, "!"));
               });
  viewers.then([&] { return f.t.input.typed().size() == 6; }, [&] { f.relay.queue_text(R"({"t":"bye"})"); });
  EXPECT_EQ(f.run(), EndReason::closed_by_relay);
  EXPECT_EQ(f.t.input.typed(), U"hello!");
  const auto batches = f.t.input.batches();
  auto at = std::find_if(batches.begin(), batches.end(), [](const auto& b) {
    return b.events == std::vector<InputEvent>{KeyInput{13, true}};
  });
  ASSERT_NE(at, batches.end());
  EXPECT_EQ(at->typed_before, 5u) << "Return overtook the text";
  ASSERT_NE(at + 1, batches.end());
  EXPECT_EQ((at + 1)->events, (std::vector<InputEvent>{KeyInput{13, false}}));
  EXPECT_EQ((at + 1)->typed_before, 5u);
}

// UTF-8 of a character of the Basic Multilingual Plane from U+0800 on.
std::string three_bytes(char32_t c) {
  return {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
          static_cast<char>(0x80 | (c & 0x3F))};
}

// A text waits to be typed, and the screen locks and unlocks between two captures: the turn that
// finds it locked lets go of the text, so it does not go on after the unlock.
TEST(LiveSessionText, ALockBetweenCapturesDropsTheTextBeingTyped) {
  SessionParts f;
  ViewerSide viewers(f, 15ms);
  viewers.screen_changes = true;
  viewers.acknowledges = false;
  f.relay.queue_text(ana_in_control);
  f.t.input.type_at_most(1, 1000);
  size_t grabs = 0;
  viewers.then([&] { return viewers.last_frame() >= 2; },
               [&] {
                 grabs = f.t.screen.count("grab");
                 f.relay.queue_text(text_message(viewers.last_frame(), "abcdefghij"));
               });
  viewers.then([&] { return f.t.input.typed().size() >= 3; },
               [&] { f.t.screen.set_input_state(platform::InputState::locked); });
  viewers.then([&] { f.t.screen.set_input_state(platform::InputState::reaches_user); });
  for (int i = 0; i < 10; ++i) viewers.then([] {});
  viewers.then([&] { f.relay.queue_text(R"({"t":"bye"})"); });
  EXPECT_EQ(f.run(), EndReason::closed_by_relay);
  EXPECT_EQ(f.t.screen.count("grab"), grabs) << "a capture came between: the test shows nothing";
  EXPECT_EQ(f.t.input.typed(), U"abc");
}

// 16 texts of 512 distinct CJK characters in one burst, with the input system typing three
// characters a call at a millisecond each, and reads that wait 15 ms when nothing comes.
struct LongTexts {
  static constexpr size_t texts = 16;
  std::u32string all;
  std::vector<std::string> messages;
  LongTexts() {
    for (size_t m = 0; m < texts; ++m) {
      std::string text;
      for (size_t i = 0; i < max_text_code_points; ++i) {
        const char32_t c = U'\u4E00' + static_cast<char32_t>(m * max_text_code_points + i);
        all.push_back(c);
        text += three_bytes(c);
      }
      messages.push_back(std::move(text));
    }
  }
  // `after_each` runs after every call of type, once its time has passed.
  void prepare(SessionParts& f, std::function<void()> after_each = nullptr) {
    f.t.input.type_at_most(3, 1'000'000);
    f.t.input.on_type([&f, after_each](size_t done) {
      f.t.clock.advance(std::chrono::milliseconds(done));
      if (after_each) after_each();
    });
  }
};

// More than may wait: the viewer's input is let go whole, held keys included, and what was sent
// before it never comes.
TEST(LiveSessionText, InputBeyondWhatMayWaitLetsGoOfEverything) {
  SessionParts f;
  LongTexts long_texts;
  ViewerSide viewers(f, 15ms);
  f.relay.queue_text(ana_in_control);
  f.t.input.type_at_most(0, 1000);  // the input system takes no character for now
  viewers.then([&] { return viewers.last_frame() >= 1; },
               [&] { f.relay.queue_text(key_message(viewers.last_frame(), 16, true)); });
  viewers.then([&] { return f.t.input.injected_keys_down().contains(16); },
               [&] {
                 for (const auto& m : long_texts.messages)
                   f.relay.queue_text(text_message(viewers.last_frame(), m));
                 f.relay.queue_text(text_message(viewers.last_frame(), "x"));  // one character too many
                 f.relay.queue_text(key_message(viewers.last_frame(), 65, true));
               });
  bool shift_down = true;
  viewers.then([&] {
    shift_down = f.t.input.injected_keys_down().contains(16);
    f.t.input.type_at_most(100, 1000);
  });
  for (int i = 0; i < 5; ++i) viewers.then([] {});
  viewers.then([&] { f.relay.queue_text(R"({"t":"bye"})"); });
  EXPECT_EQ(f.run(), EndReason::closed_by_relay);
  EXPECT_FALSE(shift_down) << "Shift stayed down after the overflow";
  EXPECT_FALSE(pressed(f.t.input.accepted_events(), 65)) << "input sent before the overflow was injected";
  EXPECT_TRUE(f.t.input.typed().empty());
}

TEST(LiveSessionText, LongTextsAreTypedInOrderWhilePingsAndPicturesKeepTheirRhythm) {
  SessionParts f;
  LongTexts long_texts;
  long_texts.prepare(f);
  ViewerSide viewers(f, 15ms);
  viewers.screen_changes = true;
  f.relay.queue_text(ana_in_control);
  util::MonoTime began{};
  viewers.then([&] { return viewers.last_frame() >= 1; },
               [&] {
                 began = f.t.clock.now();
                 for (const auto& m : long_texts.messages)
                   f.relay.queue_text(text_message(viewers.last_frame(), m));
               });
  viewers.then([&] { return f.t.input.typed().size() == long_texts.all.size(); },
               [&] { f.relay.queue_text(R"({"t":"bye"})"); });
  EXPECT_EQ(f.run(), EndReason::closed_by_relay);
  EXPECT_TRUE(f.t.input.typed() == long_texts.all) << "typed out of order or not all";
  const auto typing = f.t.clock.now() - began;
  EXPECT_GT(typing, 40s) << "the texts were not spread over turns";

  // Pings every 20 s, pictures at least once a second at the cheapest level, whatever was typed.
  const auto& pings = viewers.pings();
  ASSERT_GE(pings.size(), 2u);
  for (size_t i = 1; i < pings.size(); ++i) EXPECT_LE(pings[i] - pings[i - 1], ping_interval + 50ms);
  const auto& frames = viewers.frames();
  ASSERT_GE(frames.size(), 40u);
  std::chrono::nanoseconds longest{0};
  for (size_t i = 1; i < frames.size(); ++i) longest = std::max(longest, frames[i].at - frames[i - 1].at);
  EXPECT_LE(longest, std::chrono::milliseconds(quality_levels.back().interval_ms) + 50ms);
}

// The user at this PC presses Stop while the input system is typing: amid the burst of texts, or
// once so many characters are typed.
TEST(LiveSessionText, AStopHereEndsTheSessionWithin50MillisecondsWhateverIsBeingTyped) {
  struct Case {
    const char* what;
    size_t texts_read;  // stop at the read of this message of the burst, or
    size_t typed;       // as soon as this many characters are typed
  } cases[] = {
      {"amid the burst", 8, 0},
      {"in the first text", 0, 100},
      {"in the middle", 0, 4000},
      {"in the last text", 0, 8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionParts f;
    LongTexts long_texts;
    std::optional<util::MonoTime> stopped;
    auto stop = [&] {
      stop_live_view(f.t.app, f.bar);
      stopped = f.t.clock.now();
    };
    long_texts.prepare(f, [&] {
      if (c.typed && !stopped && f.t.input.typed().size() >= c.typed) stop();
    });
    ViewerSide viewers(f, 15ms);
    f.relay.queue_text(ana_in_control);
    viewers.then([&] { return viewers.last_frame() >= 1; },
                 [&] {
                   for (const auto& m : long_texts.messages)
                     f.relay.queue_text(text_message(viewers.last_frame(), m));
                   if (c.texts_read)
                     f.relay.on_read = [&, reads = size_t{0}]() mutable {
                       if (++reads == c.texts_read && !stopped) stop();
                     };
                 });
    EXPECT_EQ(f.run(), EndReason::stopped_at_pc);
    ASSERT_TRUE(stopped);
    EXPECT_LE(f.t.clock.now() - *stopped, 50ms);
    const auto typed = f.t.input.typed();
    EXPECT_TRUE(typed == long_texts.all.substr(0, typed.size())) << "typed out of order";
    EXPECT_LT(typed.size(), long_texts.all.size()) << "typed to the end after the stop";
  }
}

}  // namespace
}  // namespace korvane::live
