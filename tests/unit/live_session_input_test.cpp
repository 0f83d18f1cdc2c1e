// Remote input in a running session against a scripted relay: what a change of situation lets
// go of and drops, that every end leaves nothing pressed and follows local input only while the
// loop runs, and what a turn costs in platform calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "live/live_messages.h"
#include "live/remote_input.h"
#include "live_session_fixture.h"
#include "live_viewer_side.h"
#include "platform/screen.h"

namespace korvane::live {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

constexpr const char* presence_remote_off =
    R"({"status":"ok","privacy":{"stills":true,"remote_commands":false}})";
constexpr const char* ana_without_control = R"({"t":"viewers","list":[{"name":"Ana","control":false}]})";
constexpr const char* ana_and_ben_with_ben_in_control =
    R"({"t":"viewers","list":[{"name":"Ana","control":false},{"name":"Ben","control":true}]})";

// --- changes of situation

// Ana holds a key and the left button through earlier messages; then the situation changes.
// Whatever the change, what she held is let go before any other input arrives, and input that
// refers to a picture from before the change is not injected right behind the change, nor while
// it lasts, nor (but after the user's own use here) once the situation is back to normal, when
// input of a new picture is.
TEST(LiveSessionInput, EveryChangeOfSituationReleasesHeldInputAndDropsInputOfBefore) {
  struct Case {
    const char* what;
    // Run at a read, before it looks at the queue: messages it queues arrive in this turn.
    std::function<void(SessionParts&)> change;
    // Whether input of before follows in the same turn, right behind the change.
    bool input_right_behind = false;
    // Brings the situation back to normal; then the local user may have to be quiet this long.
    std::function<void(SessionParts&)> restore = nullptr;
    std::chrono::milliseconds quiet{0};
    // Whether input of before stays dropped once the situation is normal again. The user's own
    // use here only holds input back while it lasts.
    bool drops_input_of_before_after = true;
    bool ends = false;
  } cases[] = {
      {.what = "a screen message",
       .change = [](SessionParts& f) { f.relay.queue_text(R"({"t":"screen","id":1})"); }},
      {.what = "the screen locks",
       .change =
           [](SessionParts& f) {
             f.t.screen.set_input_state(platform::InputState::locked);
             f.t.input.set_secure_desktop(true);
           },
       .restore =
           [](SessionParts& f) {
             f.t.screen.set_input_state(platform::InputState::reaches_user);
             f.t.input.set_secure_desktop(false);
           }},
      {.what = "a layout change that sends hello again",
       .change =
           [](SessionParts& f) {
             f.t.screen.set_monitors({platform::Monitor{"M", {0, 0, 384, 128}, {0, 0, 384, 128}, 1.0, true}});
             f.picture = platform::fake::filled_picture(384, 128, {10, 20, 30, 0});
             f.t.screen.set_desktop_image({0, 0}, f.picture);
           }},
      {.what = "the user here touches the mouse",
       .change = [](SessionParts& f) { f.t.input.local_activity(); },
       .quiet = local_input_quiet + 100ms,
       .drops_input_of_before_after = false},
      {.what = "control moves to another viewer",
       .change = [](SessionParts& f) { f.relay.queue_text(ana_and_ben_with_ben_in_control); }},
      {.what = "nobody holds control any more",
       .change = [](SessionParts& f) { f.relay.queue_text(ana_without_control); },
       .restore = [](SessionParts& f) { f.relay.queue_text(ana_in_control); }},
      {.what = "remote commands go off",
       .change = [](SessionParts& f) { test::write_file(f.t.presence_path(41), presence_remote_off); },
       .input_right_behind = true,
       .restore = [](SessionParts& f) { test::write_file(f.t.presence_path(41), presence); }},
      {.what = "a stop here ends the session",
       .change = [](SessionParts& f) { stop_live_view(f.t.app, f.bar); },
       .input_right_behind = true,
       .ends = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionParts f;
    ViewerSide viewers(f, 50ms);
    f.relay.queue_text(ana_in_control);
    uint64_t before = 0;  // the picture the held input referred to
    int changed_at = 0;
    bool released = false;
    util::MonoTime restored_at{};
    bool armed = false;
    f.relay.on_read = [&] {
      if (!std::exchange(armed, false)) return;
      c.change(f);
      if (c.input_right_behind) f.relay.queue_text(key_message(before, 66, true));
      changed_at = viewers.idle_reads();
    };
    auto nothing_held = [&f] {
      return f.t.input.injected_keys_down().empty() && f.t.input.injected_buttons_down() == 0;
    };

    viewers.then([&] { return viewers.last_frame() >= 1; },
                 [&] {
                   before = viewers.last_frame();
                   f.relay.queue_text(key_message(before, 65, true));
                   f.relay.queue_text(pointer_message(before, 10, 10, 1));
                 });
    viewers.then(
        [&] { return f.t.input.injected_keys_down().contains(65) && f.t.input.injected_buttons_down() == 1; },
        [&] { armed = true; });
    // A capture turn at the latest level's interval comes within 20 reads.
    viewers.then([&] { return changed_at > 0 && (nothing_held() || viewers.idle_reads() > changed_at + 20); },
                 [&] {
                   released = nothing_held();
                   f.relay.queue_text(key_message(before, 67, true));
                 });
    viewers.then([&] {
      if (c.restore) c.restore(f);
      restored_at = f.t.clock.now();
    });
    viewers.then(
        [&] {
          return f.t.clock.now() - restored_at >= c.quiet && !viewers.frames().empty() &&
                 viewers.frames().back().at > restored_at && viewers.last_frame() > before;
        },
        [&] {
          f.relay.queue_text(key_message(before, 68, true));
          f.relay.queue_text(key_message(viewers.last_frame(), 69, true));
        });
    viewers.then([] { return true; }, [] {});
    viewers.then([&] { f.relay.queue_text(R"({"t":"bye"})"); });

    const EndReason word = f.run();
    EXPECT_EQ(word, c.ends ? EndReason::stopped_at_pc : EndReason::closed_by_relay);
    EXPECT_TRUE(nothing_held());
    const auto events = f.t.input.accepted_events();
    ASSERT_TRUE(pressed(events, 65));
    EXPECT_FALSE(pressed(events, 66)) << "input right behind the change was injected";
    if (c.ends) continue;
    EXPECT_TRUE(viewers.finished());
    EXPECT_TRUE(released) << "held input stayed down after the change";
    EXPECT_FALSE(pressed(events, 67)) << "input of before was injected while the change lasted";
    EXPECT_EQ(pressed(events, 68), !c.drops_input_of_before_after) << "input of before, after the change";
    EXPECT_TRUE(pressed(events, 69)) << "input of a new picture was not injected";
  }
}

// --- ends

TEST(LiveSessionInput, EveryEndLeavesNothingPressedAndFollowsLocalInputOnlyInTheLoop) {
  struct Case {
    const char* what;
    std::function<void(SessionParts&, ViewerSide&)> end;
    EndReason word;
    bool can_lock = true;  // whether the end can come while the screen is locked
  } cases[] = {
      {"a stop here", [](SessionParts& f, ViewerSide&) { stop_live_view(f.t.app, f.bar); },
       EndReason::stopped_at_pc},
      {"live view off", [](SessionParts& f, ViewerSide&) { f.t.shared.lock()->settings.live_view = false; },
       EndReason::off_at_pc},
      {"the client pauses",
       [](SessionParts& f, ViewerSide&) {
         test::write_file(f.t.presence_path(41), R"({"status":"limited","privacy":{"stills":true}})");
       },
       EndReason::paused_at_pc},
      {"the relay's bye", [](SessionParts& f, ViewerSide&) { f.relay.queue_text(R"({"t":"bye"})"); },
       EndReason::closed_by_relay},
      {"a close frame", [](SessionParts& f, ViewerSide&) { f.relay.queue_close(); },
       EndReason::closed_by_relay},
      {"a broken read", [](SessionParts& f, ViewerSide&) { f.relay.fail_read = true; },
       EndReason::connection_lost},
      {"a message above the bound",
       [](SessionParts& f, ViewerSide&) { f.relay.queue_text(std::string(max_message_bytes + 1, ' ')); },
       EndReason::connection_lost},
      {"everybody left",
       [](SessionParts& f, ViewerSide& v) {
         f.relay.queue_text(R"({"t":"viewers","list":[]})");
         v.set_step(1s);
       },
       EndReason::no_viewer},
      {"a screen too large to capture",
       [](SessionParts& f, ViewerSide&) {
         f.t.screen.set_monitors({platform::Monitor{"M", {0, 0, 5120, 4000}, {0, 0, 5120, 4000}, 1.0, true}});
       },
       EndReason::capture_failed, false},
  };
  // The end comes as it is, on a locked screen, or with the input system refusing the session's
  // own key-ups, which leaves the input facility's release to let go of what it holds.
  enum class Variant { plain, locked, key_ups_fail };
  for (const auto& c : cases) {
    for (const Variant variant : {Variant::plain, Variant::locked, Variant::key_ups_fail}) {
      if (variant == Variant::locked && !c.can_lock) continue;
      SCOPED_TRACE(std::string(c.what) + (variant == Variant::locked         ? ", screen locked"
                                          : variant == Variant::key_ups_fail ? ", key-ups fail"
                                                                             : ""));
      SessionParts f;
      ViewerSide viewers(f, 50ms);
      f.relay.queue_text(ana_in_control);
      bool watched_at_open = true;
      bool watched_at_destroy = true;
      bool unwatched_read = false;
      f.bar.on_open = [&] { watched_at_open = f.t.input.watching(); };
      f.bar.on_destroy = [&] { watched_at_destroy = f.t.input.watching(); };
      f.relay.on_read = [&] { unwatched_read |= !f.t.input.watching(); };
      viewers.then([&] { return viewers.last_frame() >= 1; },
                   [&] {
                     f.relay.queue_text(key_message(viewers.last_frame(), 16, true));
                     f.relay.queue_text(pointer_message(viewers.last_frame(), 10, 10, 1));
                   });
      viewers.then(
          [&] { return !f.t.input.injected_keys_down().empty() && f.t.input.injected_buttons_down(); },
          [&] {
            if (variant == Variant::locked) {
              f.t.screen.set_input_state(platform::InputState::locked);
              f.t.input.set_secure_desktop(true);
            }
            if (variant == Variant::key_ups_fail) f.t.input.accept_at_most(0, 10);
            c.end(f, viewers);
          });
      EXPECT_EQ(f.run(), c.word);
      EXPECT_TRUE(f.t.input.injected_keys_down().empty());
      EXPECT_EQ(f.t.input.injected_buttons_down(), 0);
      const auto events = f.t.input.accepted_events();
      const bool let_go =
          std::find(events.begin(), events.end(), InputEvent{KeyInput{16, false}}) != events.end();
      EXPECT_EQ(let_go, variant != Variant::key_ups_fail) << "the session's own key-up";
      EXPECT_FALSE(watched_at_open) << "local input followed before the loop";
      EXPECT_FALSE(watched_at_destroy) << "local input still followed at the end";
      EXPECT_FALSE(unwatched_read) << "the loop ran without following local input";
      EXPECT_FALSE(f.t.input.watching());
    }
  }
}

TEST(LiveSessionInput, ASessionRefusedBeforeItsLoopNeverFollowsLocalInput) {
  SessionParts f;
  f.bar.on_open = [&] { stop_live_view(f.t.app, f.bar); };
  EXPECT_EQ(f.run(), EndReason::stopped_at_pc);
  EXPECT_EQ(f.t.input.count("watch_local_input"), 0u);
  EXPECT_EQ(f.t.input.count("idle_for"), 0u);
}

// --- costs

// What the session asks the screen and input facilities, counted between two reads.
struct CallCount {
  size_t screen = 0, input = 0;
  size_t input_state = 0, idle_for = 0, send = 0;
};
CallCount counted(const SessionParts& f) {
  return {f.t.screen.calls().size(), f.t.input.calls().size(), f.t.screen.count("input_state"),
          f.t.input.count("idle_for"), f.t.input.count("send")};
}
CallCount between(const CallCount& a, const CallCount& b) {
  return {b.screen - a.screen, b.input - a.input, b.input_state - a.input_state, b.idle_for - a.idle_for,
          b.send - a.send};
}

// An idle turn reads the input state and the local devices' idle time once each, and asks
// nothing else; a pointer message adds one read of each and the send of its one event.
TEST(LiveSessionInput, AnIdleTurnAndAPointerOrKeyMessageCostOneReadOfEachAndTheSend) {
  {
    SCOPED_TRACE("idle turns without viewers");
    SessionParts f;
    std::vector<CallCount> at_read;
    f.relay.on_read = [&] { at_read.push_back(counted(f)); };
    int reads = 0;
    f.relay.on_idle_read = [&] {
      f.t.clock.advance(15ms);
      if (++reads == 50) f.relay.queue_text(R"({"t":"bye"})");
    };
    EXPECT_EQ(f.run(), EndReason::closed_by_relay);
    ASSERT_GE(at_read.size(), 50u);
    for (size_t i = 1; i < 50; ++i) {
      const CallCount turn = between(at_read[i - 1], at_read[i]);
      EXPECT_EQ(turn.input_state, 1u);
      EXPECT_EQ(turn.idle_for, 1u);
      EXPECT_EQ(turn.screen, 1u) << "other screen calls in an idle turn";
      EXPECT_EQ(turn.input, 1u) << "other input calls in an idle turn";
    }
  }
  // A key that completes no refused combination needs no question about the modifiers.
  const struct {
    const char* what;
    std::function<std::string(uint64_t)> message;
  } messages[] = {
      {"a pointer message", [](uint64_t frame) { return pointer_message(frame, 10, 10, 1); }},
      {"a key message", [](uint64_t frame) { return key_message(frame, 65, true); }},
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m.what);
    SessionParts f;
    ViewerSide viewers(f, 15ms);
    f.relay.queue_text(ana_in_control);
    std::optional<CallCount> before, after;
    viewers.then([&] { return viewers.last_frame() >= 1; }, [] {});
    // The screen does not change: no picture and no acknowledgement comes between.
    viewers.then([&] {
      f.relay.queue_text(m.message(viewers.last_frame()));
      f.relay.on_read = [&] {
        if (!before) {
          before = counted(f);  // the read that brings the message
        } else if (!after) {
          after = counted(f);  // the next read: its handling is all in between
        }
      };
    });
    viewers.then([&] { return after.has_value(); }, [&] { f.relay.queue_text(R"({"t":"bye"})"); });
    EXPECT_EQ(f.run(), EndReason::closed_by_relay);
    ASSERT_TRUE(before && after);
    const CallCount message = between(*before, *after);
    EXPECT_EQ(message.input_state, 1u);
    EXPECT_EQ(message.idle_for, 1u);
    EXPECT_EQ(message.send, 1u);
    EXPECT_EQ(message.screen, 1u) << "other screen calls for the message";
    EXPECT_EQ(message.input, 2u) << "other input calls for the message";
    EXPECT_EQ(f.t.input.injected_buttons_down(), 0);  // and the end let go of what it held
    EXPECT_TRUE(f.t.input.injected_keys_down().empty());
  }
}

}  // namespace
}  // namespace korvane::live
