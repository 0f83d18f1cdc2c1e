#pragma once
// The screen for live view on an X server: monitors from XRandR, pictures through shared memory
// (MIT-SHM), the cursor from XFixes and the lock state from the screen saver extension and the
// session bus.
//
// Input reaches the user while the X server runs on this machine (a local socket, not a forwarded
// or remote display), the screen saver is off and the session's locker says the screen is not
// locked; whatever cannot be told counts as not reaching the user.
//
// Each object talks to the server over a connection of its own, not the toolkit's, so capture and
// input never wait for the main loop. Xlib errors on these connections are caught per call and
// answered as failures, never left to Xlib's default handler, which ends the process.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen.h"

struct _XDisplay;  // Xlib's Display, kept out of this header

namespace korvane::platform::linux_layer {

// A connection of our own to the X server named by DISPLAY, and what that server offers.
// Calls go through `XCalls`, which holds the connection's mutex.
class X11Connection {
 public:
  struct Extensions {
    bool shm = false;             // MIT-SHM (images in shared memory)
    bool randr_monitors = false;  // XRandR 1.5 (XRRGetMonitors)
    bool xfixes = false;          // XFixes (cursor images)
    bool xtest = false;
    bool screensaver = false;  // MIT-SCREEN-SAVER (idle time, saver state)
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

  struct State;

 private:
  friend class XCalls;
  explicit X11Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One run of calls on a connection: holds its mutex, drops the events the server queued for it
// (only keyboard mapping changes, which every client gets, and which refresh Xlib's copy) and
// catches the errors of its calls for `sync` to report. What an earlier run left unreported is
// dropped at the start.
class XCalls {
 public:
  explicit XCalls(X11Connection& connection);
  ~XCalls();
  XCalls(const XCalls&) = delete;
  XCalls& operator=(const XCalls&) = delete;

  _XDisplay* display() const;
  X11Connection& connection() const { return connection_; }
  // Waits until the server has handled every call so far; the first error they caused since the
  // last sync (or the start), as a text, or nullopt. Catching starts again afterwards.
  std::optional<std::string> sync();

  // The root window's rectangle: (0, 0, width, height), read from the server.
  Result<Rect> root_rect();
  // The monitors as XRandR lists its active ones; the whole root window as one primary monitor
  // when it lists none. When the server marks none primary, the first listed is (as the toolkit
  // does, so both agree on the primary monitor).
  Result<std::vector<Monitor>> monitors();
  // The screen saver's state, then the session's locker on the bus (org.freedesktop.ScreenSaver,
  // bounded by a short timeout). A locker that does not answer, or answers with an error, and a
  // saver state that cannot be read give `unknown`; no locker on the bus is no lock.
  InputState lock_state();

 private:
  X11Connection& connection_;
  std::unique_lock<std::mutex> lock_;
};

// A line of the start-up log: what a facility works with, or what the user loses without it.
struct FacilityNote {
  bool lost = false;
  std::string text;
};

class X11Screen final : public Screen {
 public:
  explicit X11Screen(std::unique_ptr<X11Connection> connection);
  ~X11Screen() override;

  Result<std::vector<Monitor>> monitors() override;
  InputState input_state() override;
  using Screen::grab;
  GrabResult grab(Rect area, std::vector<uint8_t> storage) override;
  Result<std::optional<CursorImage>> cursor() override;

  // What the server lets this screen do and what it lacks, for the start-up log.
  std::vector<FacilityNote> describe() const;

  struct ShmImage;

 private:
  GrabResult copy_area(XCalls& calls, Rect area, std::vector<uint8_t> storage);

  std::unique_ptr<X11Connection> connection_;
  std::unique_ptr<ShmImage> image_;        // reused while grabs keep their size; under the connection's mutex
  std::optional<std::string> shm_broken_;  // why shared memory cannot work with this server
};

}  // namespace korvane::platform::linux_layer
