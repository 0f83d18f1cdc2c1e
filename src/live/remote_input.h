#pragma once
// Remote input: which viewer messages may become synthetic input on this PC, how each becomes
// input events, and the release of whatever remote input holds down. The checks are logic over
// what the session read of the PC (the input state and how long the local devices have been left
// alone, `InputSituation`); only the sending and the key state reach the input system.
// Everything runs on the session's thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "live/host_state.h"
#include "live/input_desktop.h"
#include "live/live_messages.h"
#include "platform/input.h"

namespace korvane::live {

// Why an input message is dropped. The word goes nowhere: no viewer is told.
enum class InputRejection { not_holder, stale_picture, out_of_range };

// Input may refer to the last numbered picture and the 15 before it: after picture 20, input of
// picture 5 still passes and of picture 4 is stale.
inline constexpr uint64_t input_picture_window = 16;
inline constexpr int32_t max_wheel_magnitude = 4800;
inline constexpr size_t max_text_code_points = 512;
// Local mouse or keyboard use this recent makes remote input stand back.
inline constexpr std::chrono::milliseconds local_input_quiet{3000};
// What may wait behind a text that is still being typed: this many messages, and this many
// characters of text in all, the rest of the text being typed included (16 of the longest texts).
inline constexpr size_t max_waiting_messages = 256;
inline constexpr size_t max_waiting_text = 16 * max_text_code_points;

namespace vk = platform::key_code;

// What the session knows of the PC for its input checks: read at the start of every turn and
// again before every input message.
struct InputSituation {
  DesktopWord desktop = DesktopWord::secure_screen;
  // How long the local devices have been left alone; none when it cannot be told.
  std::optional<std::chrono::milliseconds> idle_for;
};

// The `seq` of an input message; none for "ack" and "screen", which are not input.
std::optional<uint64_t> input_seq(const FromViewer& message);

// Whether a shortcut may be sent at all. Never lets a combination through that ends, leaves or
// locks the user's session (platform::completes_refused), and no modifier as the shortcut's own
// key but the left Windows key alone.
bool shortcut_allowed(const Shortcut& shortcut);

// The checks of one message against the session: a holder, a picture the viewers have seen
// (`last_seq` is the last numbered picture, 0 before the first) and the kind's own ranges, with
// positions bound by the last hello's size. "ack" and "screen" always pass.
std::optional<InputRejection> check_input(const FromViewer& message, uint64_t last_seq, bool has_holder,
                                          uint32_t bound_w, uint32_t bound_h);

// What the session does with an input message once the gate has let it through.
enum class InputVerdict { inject, drop, release_and_drop };

struct InputConditions {
  bool remote_allowed = false;
  bool screen_word_ok = false;  // the last screen word sent is "ok"
  DesktopWord desktop = DesktopWord::secure_screen;
  bool local_input_recent = true;
  uint64_t seq = 0;                         // the message's
  uint64_t ignore_point = 1;                // input below it refers to an earlier screen or layout
  std::optional<InputRejection> rejection;  // check_input's answer for the message
};

// Whether input may reach this PC at all now: remote commands allowed, an "ok" screen word seen
// by the viewers, the normal desktop and a quiet local user. The seq and the rejection play no
// part.
bool input_conditions_hold(const InputConditions& conditions);

// Without the conditions, held input is released and the message dropped; otherwise input of an
// earlier screen and rejected input are dropped silently.
InputVerdict input_verdict(const InputConditions& conditions);

// Whether the user at this PC used mouse or keyboard in the last 3000 ms. Injected input is not
// theirs and never counts; a use that cannot be told counts as recent.
bool local_input_recent(const std::optional<std::chrono::milliseconds>& idle_for);

// True when remote input holds the key or the system reports it down now. A key state that
// cannot be read counts as down, so a refusal that depends on it errs on the safe side.
bool key_is_down(const HostState& state, platform::Input& input, uint16_t code);

// Sends the events in one call when the input desktop is normal and answers how many went out
// (0 otherwise, and when the call fails).
size_t send_input(platform::Input& input, DesktopWord desktop, std::span<const platform::InputEvent> events);

// The pixel of the virtual screen that (x, y) of the monitor `rect` names, clamped into it.
platform::PhysicalPosition pointer_position(const ScreenRect& rect, int32_t x, int32_t y);

// Sends the key-ups of shortcuts that could not go out yet; those still unsent stay. Releases go
// out whatever the input state: a release cannot act on a lock screen.
void flush_inputs(HostState& state, platform::Input& input);

// Releases every button and key remote input holds, after the pending key-ups, whatever the
// input state; what waits to be injected is dropped.
void release_held_input(HostState& state, platform::Input& input);

// Turns a checked message into input events. Does nothing before the first capture, off the
// normal desktop, while the local user is active, or while shortcut key-ups are still pending.
// A text's characters that cannot be typed at once wait in `pending_text`.
void inject_input(HostState& state, platform::Input& input, const InputSituation& situation,
                  const FromViewer& message);

// Whether input waits: the rest of a text, or messages that arrived behind it.
bool input_waiting(const HostState& state);

enum class TakeInput { taken, overflow };

// A checked message that may be injected. Injected at once when nothing waits; otherwise it waits
// behind what does, so that nothing overtakes a text being typed. `overflow` when it would not
// fit within the bounds: it is not taken, and the caller lets go of the viewer's input whole
// (releasing it drops what waits), since dropping one message could leave a key down.
TakeInput take_input(HostState& state, platform::Input& input, const InputSituation& situation,
                     const FromViewer& message);

// Goes on with what waits, as far as it goes without waiting: the rest of the text being typed,
// then the waiting messages in order, up to a text that cannot be typed whole now. Each text gets
// one `type` call here. Does nothing before the first capture, off the normal desktop and while
// the local user is active.
void inject_waiting(HostState& state, platform::Input& input, const InputSituation& situation);

}  // namespace korvane::live
