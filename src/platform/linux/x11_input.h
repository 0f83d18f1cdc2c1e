#pragma once
// Synthetic input on an X server through XTest, the keyboard's state from the server's key map,
// and the local devices' use (x11_local_use.h).
//
// Protocol key codes become the keysyms of a US layout and then the key codes of the server's
// current map. A keysym that no key carries (F13 and up, most media keys on many maps) and every
// typed character go through a spare key code (one that the map leaves empty), mapped for the
// purpose and set back to empty once it has stayed unused for a while, or when the object goes.
//
// What the server gets, whatever asks for it:
// - presses only while the shared input state says input reaches the user; releases always;
// - no key press that completes a refused combination with what the server holds at that moment
//   (x11_keyboard.h);
// - no repeats of a key this object holds: the server's autorepeat is off for that key while it
//   is held, and back on at its release if it was on before;
// - nothing held after the object goes, after release_all, and after the process ends by exit()
//   or by a broken X connection (x11_exit_release.h).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "platform/input.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_exit_release.h"
#include "platform/linux/x11_input_state_watch.h"
#include "platform/linux/x11_key_mapping.h"
#include "platform/linux/x11_keyboard.h"
#include "platform/linux/x11_local_use.h"

namespace korvane::platform::linux_layer {

class X11Input final : public Input, XEventSink, ExitRelease {
 public:
  // `connection` injects; `local_connection` follows the local devices; `state` is the screen's.
  X11Input(std::unique_ptr<X11Connection> connection, std::unique_ptr<X11Connection> local_connection,
           std::shared_ptr<InputStateWatch> state);
  ~X11Input() override;

  Result<size_t> send(std::span<const InputEvent> events) override;
  Result<size_t> type(std::u32string_view text) override;
  Result<bool> key_down(uint16_t code) override;
  void release_all() override;
  void watch_local_input(bool on) override;
  Result<std::chrono::milliseconds> idle_for() override;

  // What the server lets this input do and what it lacks, for the start-up log.
  std::vector<FacilityNote> describe() const;

  void release_for_exit(const _XDisplay* broken) override;

  struct Keys;

 private:
  enum class Typed { done, later };
  void on_event(XCalls& calls, _XEvent& event) override;
  bool presses_allowed() const;
  KeyMap& key_map(XCalls& calls);
  void tidy_spares(XCalls& calls);
  bool send_pointer(XCalls& calls, const PointerInput& pointer, bool presses);
  bool send_wheel(XCalls& calls, const WheelInput& wheel);
  bool send_key(XCalls& calls, const KeyInput& key, bool presses);
  Typed type_one(XCalls& calls, char32_t cp);
  void press_key(XCalls& calls, int code);
  void release_key(XCalls& calls, int code);
  void release_everything(XCalls& calls);
  void empty_spares(XCalls& calls);

  std::unique_ptr<X11Connection> connection_;
  std::shared_ptr<InputStateWatch> state_;
  LocalUse local_;
  // The rest under the connection's mutex.
  ServerKeyboard keyboard_;
  uint64_t map_seen_ = 0;  // the keyboard's map generation the spares were checked against
  std::unique_ptr<Keys> keys_;
  // Key codes held down, each with whether the server repeated it before we switched that off.
  std::map<int, bool> held_keys_;
  // The key code each protocol key pressed: its key-up lets go of that code even when the
  // keyboard's map changed in between.
  std::map<uint16_t, int> pressed_as_;
  WheelNotches vertical_;
  WheelNotches horizontal_;
  uint8_t held_buttons_ = 0;  // X buttons 1 to 3, as bits 1 << button
  std::optional<std::chrono::steady_clock::time_point> last_injected_;
  bool shut_ = false;  // after release_for_exit: nothing is pressed any more
};

}  // namespace korvane::platform::linux_layer
