// ctest-label: platform
// The local devices' use on X: where a watch starts from, that the server is asked for raw events
// only during a watch (as XRecord sees the selections reach it), and what a server without
// XInput 2 leaves.
#include "x11_test_support.h"

#include "x11_recorder.h"

namespace {

using namespace x11_test;
namespace kc = kp::key_code;

// Whether an XISelectEvents request asks for raw events on `window` for the master devices.
std::optional<bool> selects_raw_events(const std::vector<uint8_t>& request, Window window) {
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(request[at] | request[at + 1] << 8); };
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(request[at] | request[at + 1] << 8 | request[at + 2] << 16 |
                                 request[at + 3] << 24);
  };
  if (request.size() < 12 || u32(4) != window) return std::nullopt;
  size_t at = 12;
  for (uint16_t i = 0; i < u16(8) && at + 4 <= request.size(); ++i) {
    const uint16_t device = u16(at);
    const size_t bytes = size_t{u16(at + 2)} * 4;
    if (device == XIAllMasterDevices) {
      bool any = false;
      for (int type : {XI_RawKeyPress, XI_RawButtonPress, XI_RawMotion})
        any |= type / 8 < static_cast<int>(bytes) && at + 4 + type / 8 < request.size() &&
               (request[at + 4 + type / 8] & (1 << (type % 8)));
      return any;
    }
    at += 4 + bytes;
  }
  return std::nullopt;
}

TEST(X11LocalUse, RawEventsAreAskedForOnlyDuringAWatch) {
  TestDisplay display;
  ServerRecorder recorder;
  ASSERT_TRUE(recorder.ready());
  auto input = open_input();
  ASSERT_TRUE(input);
  const Window root = DefaultRootWindow(display.get());
  auto last_selection = [&]() -> std::optional<bool> {
    std::optional<bool> last;
    for (const auto& request : recorder.xi_selections())
      if (auto raw = selects_raw_events(request, root)) last = raw;
    return last;
  };
  EXPECT_EQ(last_selection(), std::nullopt) << "nothing is asked before a watch";
  for (int round = 0; round < 2; ++round) {
    input->watch_local_input(true);
    EXPECT_EQ(last_selection(), std::optional(true));
    input->watch_local_input(false);
    EXPECT_EQ(last_selection(), std::optional(false)) << "between sessions the server queues nothing for us";
  }
}

TEST(X11LocalUse, AWatchStartsFromTheLastInputTheServerSaw) {
  TestDisplay display;
  auto input = open_input();
  ASSERT_TRUE(input);
  // Any input before the watch counts, injected or not: nothing tells them apart afterwards.
  XTestFakeRelativeMotionEvent(display.get(), 1, 1, CurrentTime);
  XSync(display.get(), False);
  std::this_thread::sleep_for(600ms);
  input->watch_local_input(true);
  auto idle = input->idle_for();
  ASSERT_TRUE(idle) << idle.error().message;
  EXPECT_GE(*idle, 550ms);
  EXPECT_LT(*idle, 1500ms);
  input->watch_local_input(false);
}

TEST(X11LocalUse, ADeviceAddedDuringAWatchIsLocalAndInjectedInputStillIsNot) {
  TestDisplay display;
  auto input = open_input();
  ASSERT_TRUE(input);
  input->watch_local_input(true);
  std::this_thread::sleep_for(300ms);
  LocalDevices devices;  // plugged in now
  ASSERT_TRUE(devices.ready());
  XTestFakeRelativeMotionEvent(display.get(), 1, 1, CurrentTime);
  XSync(display.get(), False);
  std::this_thread::sleep_for(100ms);
  auto idle = input->idle_for();
  ASSERT_TRUE(idle);
  EXPECT_GE(*idle, 350ms) << "another program's XTest input is not the user's";
  devices.key(38, true);
  devices.key(38, false);
  idle = input->idle_for();
  ASSERT_TRUE(idle);
  EXPECT_LT(*idle, 100ms);
  input->watch_local_input(false);
}

TEST(X11LocalUse, WithoutRawEventsTheScreenSaversIdleTimeStandsInAndOurOwnInputDoesNotCount) {
  // XInput itself cannot be left out of Xvfb; without generic events none of its events can come.
  BareServer bare({"Generic Event Extension"});
  ASSERT_TRUE(bare.ready());
  TestDisplay display;
  auto input = open_input();
  ASSERT_TRUE(input);
  const auto notes = input->describe();
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const kl::FacilityNote& n) {
    return n.lost && n.text.find("XInput 2.1") != std::string::npos;
  }));
  input->watch_local_input(true);
  std::vector<kp::InputEvent> ours = {kp::PointerInput{kp::PhysicalPosition{5, 5}, 0, 0},
                                      kp::KeyInput{kc::shift, true}, kp::KeyInput{kc::shift, false}};
  ASSERT_EQ(input->send(ours).value_or(0), ours.size());
  auto idle = input->idle_for();
  ASSERT_TRUE(idle);
  EXPECT_GE(*idle, 3000ms) << "our own input is not the user's";
  // What the user loses: another program's input looks like the user's.
  std::this_thread::sleep_for(20ms);
  XTestFakeRelativeMotionEvent(display.get(), 1, 1, CurrentTime);
  XSync(display.get(), False);
  idle = input->idle_for();
  ASSERT_TRUE(idle);
  EXPECT_LT(*idle, 100ms);
  input->watch_local_input(false);
  EXPECT_FALSE(input->idle_for());
}

}  // namespace
