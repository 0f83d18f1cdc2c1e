#pragma once
// A connection of our own to the X server, what the server offers, and runs of calls on it with
// their errors caught.
//
// Each facility of live view talks to the server over a connection of its own, not the toolkit's,
// so capture and input never wait for the main loop. Xlib errors on these connections are caught
// per call and answered as failures, never left to Xlib's default handler, which ends the process.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/geometry.h"

struct _XDisplay;  // Xlib's Display, kept out of this header
union _XEvent;

namespace korvane::platform::linux_layer {

// A line of the start-up log: what a facility works with, or what the user loses without it.
struct FacilityNote {
  bool lost = false;
  std::string text;
};

// A connection of our own to the X server named by DISPLAY, and what that server offers.
// Calls go through `XCalls`, which holds the connection's mutex.
class X11Connection {
 public:
  struct Extensions {
    bool shm = false;             // MIT-SHM (images in shared memory)
    bool randr_monitors = false;  // XRandR 1.5 (XRRGetMonitors)
    bool xfixes = false;          // XFixes (cursor images)
    bool damage = false;          // DAMAGE with XFixes 2 regions (where the screen changed)
    bool xtest = false;
    bool screensaver = false;  // MIT-SCREEN-SAVER (idle time, saver state)
    bool xkb = false;          // the keyboard's modifier state, locked and latched ones included
    int xkb_event_base = 0;
    // XInput 2.1 or later with generic events: raw events with their source device, also while
    // another client grabs.
    bool raw_input = false;
    int xinput_opcode = 0;
    int screensaver_event_base = 0;
  };

  // Open on the main thread, or before any other thread uses Xlib: the first one installs the
  // process's error handler (chained in front of the toolkit's).
  static Result<std::unique_ptr<X11Connection>> open();
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  const Extensions& extensions() const;
  // The server runs on this machine and is reached through a local socket.
  bool local() const;
  // The display's name as given to the connection, for messages.
  const std::string& name() const;
  // Whether `display` is this connection's.
  bool is(const _XDisplay* display) const;

  struct State;

 private:
  friend class XCalls;
  explicit X11Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class XCalls;

// Where the events a connection received go, within a run of calls.
class XEventSink {
 public:
  virtual void on_event(XCalls& calls, _XEvent& event) = 0;

 protected:
  ~XEventSink() = default;
};

// Whether `event` says that the keyboard's map changed: the core MappingNotify, or XKB's map
// notification, which is what a connection that uses XKB gets (see `follow_keyboard_map`).
bool keyboard_map_changed(const X11Connection& connection, const _XEvent& event);

// One run of calls on a connection: holds its mutex, hands the events the server queued for it to
// `sink` or drops them and catches the errors of its calls for `sync` to report. What an earlier run left
// unreported is dropped at the start.
class XCalls {
 public:
  explicit XCalls(X11Connection& connection, XEventSink* sink = nullptr);
  // Waits at most `patience` for the connection; `held()` says whether it got it.
  XCalls(X11Connection& connection, std::chrono::milliseconds patience);
  ~XCalls();
  XCalls(const XCalls&) = delete;
  XCalls& operator=(const XCalls&) = delete;

  bool held() const { return lock_.owns_lock(); }
  _XDisplay* display() const;
  X11Connection& connection() const { return connection_; }
  // Waits until the server has handled every call so far; the first error they caused since the
  // last sync (or the start), as a text, or nullopt. Catching starts again afterwards.
  std::optional<std::string> sync();
  // Hands the events that have arrived to `sink` without waiting for the server (no round trip).
  void drain(XEventSink* sink);
  // From now on this connection hears of every change of the keyboard's map at once. Xlib's own
  // XKB use leaves that to chance: a change can go unannounced until a later one.
  void follow_keyboard_map();

  // The root window's rectangle: (0, 0, width, height), read from the server.
  Result<Rect> root_rect();
  // The monitors as XRandR lists its active ones; the whole root window as one primary monitor
  // when it lists none. When the server marks none primary, the first listed is (as the toolkit
  // does, so both agree on the primary monitor).
  Result<std::vector<Monitor>> monitors();

 private:
  void start(XEventSink* sink);

  X11Connection& connection_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace korvane::platform::linux_layer
