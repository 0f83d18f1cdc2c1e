// The doubles of the environment, toast, screen, input and drive facilities.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_drives.h"
#include "platform/fake/fake_environment.h"
#include "platform/fake/fake_input.h"
#include "platform/fake/fake_screen.h"
#include "platform/fake/fake_toasts.h"

namespace {

using namespace korvane::platform;
using namespace korvane::platform::fake;

// Failures are queued by operation name. Two are asked for logical_drives, so the third call
// succeeds, and the five queued under another name never touch it.
TEST(FakeFacility, ScriptedFailuresHitOnlyTheirOperationAndOnlyAsOftenAsAsked) {
  FakeDrives drives;
  drives.set_drives({{'C', DriveType::fixed}, {'D', DriveType::removable}});
  drives.fail_next("logical_drives", 2, "no mask");
  drives.fail_next("something_else", 5);
  auto first = drives.logical_drives();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "no mask");
  EXPECT_FALSE(drives.logical_drives());
  auto third = drives.logical_drives();
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, (std::vector<LogicalDrive>{{'C', DriveType::fixed}, {'D', DriveType::removable}}));
  // Failed calls are counted like successful ones: 2 + 1.
  EXPECT_EQ(drives.count("logical_drives"), 3u);
  drives.fail_next("logical_drives", 0);  // nothing to fail
  EXPECT_TRUE(drives.logical_drives());
}

TEST(FakeEnvironment, LogsItsQueries) {
  FakeEnvironment env;
  env.set("LOCALAPPDATA", "/data");
  EXPECT_EQ(env.get("LOCALAPPDATA"), "/data");
  EXPECT_EQ(env.local_app_data(), std::filesystem::path("/data"));
  EXPECT_TRUE(env.local_app_data_from_variable());
  env.set_local_app_data(std::nullopt);  // scripting is not logged
  EXPECT_EQ(env.local_app_data(), std::nullopt);
  // Exactly the four queries, in order. The second local_app_data is logged although it found no
  // folder, and neither set nor set_local_app_data appears.
  EXPECT_EQ(env.calls(), (std::vector<FakeCall>{{"get", "LOCALAPPDATA"},
                                                {"local_app_data", ""},
                                                {"local_app_data_from_variable", ""},
                                                {"local_app_data", ""}}));
}

// Builds toast > visual > binding > text, each element given as name, attributes, text and
// children. Only the innermost text varies, so two documents are equal exactly when their texts
// are.
ToastElement toast_document(const std::string& text) {
  return {"toast",
          {},
          "",
          {{"visual",
            {},
            "",
            {{"binding", {{"template", "ToastGeneric"}}, "", {{"text", {{"id", "1"}}, text, {}}}}}}}};
}

// The outcome each show reported, in order ("ok" or the failure's message).
struct Outcomes {
  std::mutex mutex;
  std::vector<std::string> seen;
  ToastDone done() {
    return [this](Result<void> r) {
      std::lock_guard held(mutex);
      seen.push_back(r ? "ok" : r.error().message);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard held(mutex);
    return seen;
  }
};

TEST(FakeToasts, KeepsEachDocumentAndActivatesEachToastOnce) {
  FakeToasts toasts;
  Outcomes outcomes;
  std::vector<int> activated;
  toasts.show({"com.korvane.desktop", toast_document("first"), [&] { activated.push_back(0); }},
              outcomes.done());
  toasts.fail_next("show");
  toasts.show({"com.korvane.desktop", toast_document("lost"), [&] { activated.push_back(9); }},
              outcomes.done());
  toasts.show({"", toast_document("no app"), [&] { activated.push_back(9); }}, outcomes.done());
  toasts.show({"com.korvane.desktop", toast_document("second"), [&] { activated.push_back(1); }},
              outcomes.done());
  EXPECT_EQ(outcomes.get(), (std::vector<std::string>{"ok", "scripted failure", "no application id", "ok"}));

  auto shown = toasts.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].app_id, "com.korvane.desktop");
  EXPECT_EQ(shown[1].document, toast_document("second"));
  EXPECT_TRUE(toasts.activate(1));
  EXPECT_FALSE(toasts.activate(1));  // clicked already
  EXPECT_FALSE(toasts.activate(2));  // never shown
  EXPECT_TRUE(toasts.activate(0));
  EXPECT_EQ(activated, (std::vector<int>{1, 0}));
  toasts.set_generic_layout(false);
  EXPECT_FALSE(toasts.generic_layout());
}

TEST(FakeToasts, HeldAnswersComeWhenTheTestGivesThemInOrder) {
  FakeToasts toasts;
  Outcomes outcomes;
  toasts.hold_answers(true);
  toasts.show({"app", toast_document("one"), nullptr}, outcomes.done());
  toasts.show({"app", toast_document("two"), nullptr}, outcomes.done());
  toasts.fail_next("show");
  toasts.show({"app", toast_document("refused"), nullptr}, outcomes.done());
  // A refusal is answered at once; the shown ones wait.
  EXPECT_EQ(outcomes.get(), std::vector<std::string>{"scripted failure"});
  EXPECT_EQ(toasts.answers_held(), 2u);
  EXPECT_EQ(toasts.shown().size(), 2u);
  EXPECT_TRUE(toasts.answer_oldest(fail("late")));
  EXPECT_TRUE(toasts.answer_oldest());
  EXPECT_FALSE(toasts.answer_oldest());
  EXPECT_EQ(outcomes.get(), (std::vector<std::string>{"scripted failure", "late", "ok"}));
  toasts.hold_answers(false);
  toasts.show({"app", toast_document("three"), nullptr}, outcomes.done());
  EXPECT_EQ(outcomes.get().back(), "ok");
}

// Toasts are shown from blocking-pool threads and clicked on the notification service's threads.
TEST(FakeToasts, ShowsAndClicksFromSeveralThreads) {
  FakeToasts toasts;
  std::atomic<int> activated{0};
  std::atomic<int> answered{0};
  constexpr int per_thread = 100;
  auto shower = [&] {
    for (int i = 0; i < per_thread; ++i)
      toasts.show({"app", toast_document("x"), [&] { ++activated; }}, [&](Result<void> r) {
        if (r) ++answered;
      });
  };
  std::thread a(shower), b(shower);
  std::thread clicker([&] {
    for (size_t i = 0; i < 2 * per_thread; ++i)
      while (!toasts.activate(i)) std::this_thread::yield();
  });
  a.join();
  b.join();
  clicker.join();
  EXPECT_EQ(activated.load(), 2 * per_thread);
  EXPECT_EQ(answered.load(), 2 * per_thread);
  EXPECT_EQ(toasts.shown().size(), static_cast<size_t>(2 * per_thread));
}

// Two monitors side by side, the left one at a negative origin.
struct ScreenFixture : ::testing::Test {
  FakeScreen screen;
  Picture desktop = filled_picture(40, 10, {1, 2, 3, 0});
  void SetUp() override {
    // Rows are found through the stride and pixels are four bytes wide, so pixel (x, y) starts at
    // y * stride + x * 4. Columns 0 to 19 keep the fill colour.
    for (int32_t y = 0; y < 10; ++y)  // the right monitor is white
      for (int32_t x = 20; x < 40; ++x)
        std::fill_n(&desktop.pixels[static_cast<size_t>(y * desktop.stride + x * 4)], 4, 255);
    // Picture column 0 lies at screen x = -20, which puts the first white column, 20, at screen x
    // = 0.
    screen.set_desktop_image({-20, 0}, desktop);
  }
};

TEST_F(ScreenFixture, GrabCutsTheAreaOutOfTheVirtualScreen) {
  auto right = screen.grab({0, 0, 20, 10});
  ASSERT_TRUE(right);
  EXPECT_EQ(*right, filled_picture(20, 10, {255, 255, 255, 255}));
  auto left = screen.grab({-20, 0, 20, 10});
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, filled_picture(20, 10, {1, 2, 3, 0}));
  // Two pixels across the border on the last row: screen x -1 and 0 are picture columns 19 and 20.
  // Byte 0 therefore belongs to the left monitor and byte 4, the start of the second pixel, to the
  // white one.
  auto straddling = screen.grab({-1, 9, 2, 1});
  ASSERT_TRUE(straddling);
  EXPECT_EQ(straddling->row(0)[0], 1);
  EXPECT_EQ(straddling->row(0)[4], 255);
  EXPECT_EQ(screen.grabbed_areas().size(), 3u);
  // The log writes an area as "x,y WIDTHxHEIGHT".
  EXPECT_EQ(screen.calls().back(), (FakeCall{"grab", "-1,9 2x1"}));
}

TEST_F(ScreenFixture, GrabFailuresCarryTheirKind) {
  struct Case {
    Rect area;
    GrabFailure kind;
  };
  // One column too far left, one row too far down (rows 1 to 10, where the last valid row is 9),
  // and an area of zero width. An area partly outside fails as a whole and is not clipped.
  const Case outside[] = {
      {{-21, 0, 20, 10}, GrabFailure::copy_failed},
      {{0, 1, 20, 10}, GrabFailure::copy_failed},
      {{0, 0, 0, 10}, GrabFailure::copy_failed},
  };
  for (const auto& c : outside) {
    auto r = screen.grab(c.area);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
  }
  // Applies to the next two grabs, whose area is otherwise valid; the third succeeds again.
  screen.fail_grab(GrabFailure::no_screen, 2);
  EXPECT_EQ(screen.grab({0, 0, 20, 10}).error().kind, GrabFailure::no_screen);
  EXPECT_EQ(screen.grab({0, 0, 20, 10}).error().kind, GrabFailure::no_screen);
  EXPECT_TRUE(screen.grab({0, 0, 20, 10}));
  // A screen that was never given an image reports no_screen, unlike an area outside an existing
  // image.
  FakeScreen empty;
  EXPECT_EQ(empty.grab({0, 0, 1, 1}).error().kind, GrabFailure::no_screen);
}

TEST_F(ScreenFixture, QueuedContentsAreUsedInOrderAndTheLastStays) {
  // Queued behind the fixture's picture, not replacing it. The first grab still sees white; the
  // second moves on to the 7s, which stay because nothing follows them.
  screen.push_desktop_image({0, 0}, filled_picture(4, 4, {7, 7, 7, 0}));
  EXPECT_EQ(screen.grab({0, 0, 2, 2})->row(0)[0], 255);  // the content set first
  EXPECT_EQ(screen.grab({0, 0, 2, 2})->row(0)[0], 7);
  EXPECT_EQ(screen.grab({0, 0, 2, 2})->row(0)[0], 7);
}

TEST(FakeScreen, InputStateMonitorsAndCursorAreScripted) {
  FakeScreen screen;
  EXPECT_EQ(screen.input_state(), InputState::reaches_user);
  screen.set_secure_desktop(true);
  EXPECT_EQ(screen.input_state(), InputState::locked);
  screen.set_input_state(InputState::unknown);
  EXPECT_EQ(screen.input_state(), InputState::unknown);
  screen.set_secure_desktop(false);
  EXPECT_EQ(screen.input_state(), InputState::reaches_user);

  const std::vector<Monitor> monitors{{"B", {0, 0, 1920, 1080}, {}, 1.0, true},
                                      {"A", {-1920, 0, 1920, 1080}, {}, 1.0, false}};
  screen.set_monitors(monitors);
  EXPECT_EQ(screen.monitors(), monitors);
  screen.fail_next("monitors");
  EXPECT_FALSE(screen.monitors());

  EXPECT_EQ(*screen.cursor(), std::optional<CursorImage>());
  CursorImage arrow{{5, 6}, 1, 2, 1, 1, {0, 0, 0, 255}};
  screen.set_cursor(arrow);
  EXPECT_EQ(*screen.cursor(), std::optional<CursorImage>(arrow));
}

InputEvent down(uint16_t code) {
  return KeyInput{code, true};
}
InputEvent up(uint16_t code) {
  return KeyInput{code, false};
}

TEST(FakeInput, PartialAndFailedSendsSendOnlyWhatTheyReport) {
  FakeInput input;
  const std::vector<InputEvent> shortcut{down(17), down(67), up(67), up(17)};
  input.accept_at_most(3);
  EXPECT_EQ(input.send(shortcut), size_t{3});
  EXPECT_EQ(input.injected_keys_down(), std::set<uint16_t>{17});  // the last key-up did not go out

  input.fail_next("send");
  EXPECT_FALSE(input.send(shortcut));
  EXPECT_EQ(input.accepted_events().size(), 3u);
  EXPECT_EQ(input.batches().size(), 2u);
  EXPECT_EQ(input.send(shortcut), size_t{4});  // the limit was for one send only
  EXPECT_TRUE(input.injected_keys_down().empty());
}

TEST(FakeInput, TypingIsLimitedAsScriptedAndRecorded) {
  FakeInput input;
  input.type_at_most(2);
  EXPECT_EQ(input.type(U"abc"), size_t{2});
  EXPECT_EQ(input.type(U"c\u00E9"), size_t{2});
  EXPECT_EQ(input.typed(), U"abc\u00E9");
  input.fail_next("type");
  EXPECT_FALSE(input.type(U"x"));
  EXPECT_EQ(input.typed(), U"abc\u00E9");
}

TEST(FakeInput, LocalKeysActivityAndIdleTimeAreScripted) {
  using namespace std::chrono_literals;
  FakeInput input;
  EXPECT_FALSE(input.idle_for());  // nothing is followed outside a watch
  input.watch_local_input(true);
  input.local_activity();
  input.advance(250ms);
  EXPECT_EQ(input.idle_for(), 250ms);
  EXPECT_EQ(input.send(std::vector<InputEvent>{down(65), up(65)}), size_t{2});
  EXPECT_EQ(input.idle_for(), 250ms);  // injected input is not the user's
  input.set_local_key(18, true);
  EXPECT_EQ(input.key_down(18), true);
  EXPECT_EQ(input.idle_for(), 0ms);
  input.set_local_key(18, false);
  EXPECT_EQ(input.key_down(18), false);
  input.set_idle_unknown(true);
  EXPECT_FALSE(input.idle_for());
  input.watch_local_input(false);
  input.set_idle_unknown(false);
  EXPECT_FALSE(input.idle_for());
  input.fail_next("key_down");
  EXPECT_FALSE(input.key_down(18));
}

// The session thread injects while the test plays the local user on another thread.
TEST(FakeInput, InjectionAndLocalScriptingFromTwoThreads) {
  using namespace std::chrono_literals;
  FakeInput input;
  constexpr int rounds = 500;
  std::thread user([&] {
    for (int i = 0; i < rounds; ++i) {
      input.set_local_key(16, i % 2 == 0);
      input.advance(1ms);
    }
  });
  const std::vector<InputEvent> press{down(65), up(65)};
  for (int i = 0; i < rounds; ++i) {
    ASSERT_EQ(input.send(press), size_t{2});
    ASSERT_TRUE(input.key_down(16));
  }
  user.join();
  EXPECT_EQ(input.accepted_events().size(), static_cast<size_t>(2 * rounds));
  EXPECT_TRUE(input.injected_keys_down().empty());
}

}  // namespace
