#pragma once
// What really reached the X server: its core device events (keys and buttons, the server's own
// autorepeats included) and every client's XInput 2 event selections, recorded through XRecord on
// two connections of the recorder's own, and the judge of refused combinations that reads them.
//
//   ServerRecorder recorder;
//   ... input ...
//   auto events = recorder.events();  // everything up to now, in the server's order
//
// XRecord hands its data over when the server flushes its clients, not at once: `events` first
// sends a marker request (NoOperation, recorded too) and waits until it has come back.
#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace x11_test {

struct RecordedEvent {
  int type = 0;         // KeyPress, KeyRelease, ButtonPress, ButtonRelease
  unsigned detail = 0;  // the key code or the button
  uint32_t time = 0;    // the server's time of the event, in ms
  unsigned state = 0;   // the modifiers and buttons in effect, as clients get them with the event
  bool operator==(const RecordedEvent&) const = default;
};

class ServerRecorder {
 public:
  ServerRecorder() : control_(XOpenDisplay(nullptr)), data_(XOpenDisplay(nullptr)) {
    if (!control_ || !data_) return;
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(control_, &major, &minor)) return;
    XRecordRange* range = XRecordAllocRange();
    range->device_events.first = KeyPress;
    range->device_events.last = ButtonRelease;
    range->core_requests.first = X_NoOperation;
    range->core_requests.last = X_NoOperation;
    int event_base = 0, error_base = 0;
    if (XQueryExtension(control_, "XInputExtension", &xi_opcode_, &event_base, &error_base)) {
      range->ext_requests.ext_major.first = range->ext_requests.ext_major.last =
          static_cast<unsigned char>(xi_opcode_);
      range->ext_requests.ext_minor.first = range->ext_requests.ext_minor.last = select_events_minor;
    }
    XRecordClientSpec clients = XRecordAllClients;
    context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
    XFree(range);
    XSync(control_, False);
    if (!context_) return;
    thread_ = std::thread([this] {
      XRecordEnableContext(data_, context_, &ServerRecorder::on_data, reinterpret_cast<XPointer>(this));
    });
    std::unique_lock held(mutex_);
    ready_ = cv_.wait_for(held, std::chrono::seconds(3), [&] { return started_; });
    held.unlock();
    ready_ = ready_ && settle();
  }
  ~ServerRecorder() {
    if (context_) {
      XRecordDisableContext(control_, context_);
      XSync(control_, False);
      if (thread_.joinable()) thread_.join();
      XRecordFreeContext(control_, context_);
    }
    if (data_) XCloseDisplay(data_);
    if (control_) XCloseDisplay(control_);
  }
  ServerRecorder(const ServerRecorder&) = delete;
  ServerRecorder& operator=(const ServerRecorder&) = delete;

  bool ready() const { return ready_; }

  // Everything recorded until now.
  std::vector<RecordedEvent> events() {
    settle();
    std::lock_guard held(mutex_);
    return events_;
  }
  // Forgets what was recorded until now.
  void clear() {
    settle();
    std::lock_guard held(mutex_);
    events_.clear();
  }
  // Every XISelectEvents request so far (any client's), as sent: the request's bytes.
  std::vector<std::vector<uint8_t>> xi_selections() {
    settle();
    std::lock_guard held(mutex_);
    return xi_selections_;
  }
  // The key presses among `events` of the code.
  static size_t presses_of(const std::vector<RecordedEvent>& events, unsigned code) {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const RecordedEvent& e) {
      return e.type == KeyPress && e.detail == code;
    }));
  }

 private:
  bool settle() {
    std::unique_lock held(mutex_);
    const uint64_t wanted = ++markers_sent_;
    held.unlock();
    XNoOp(control_);
    XSync(control_, False);
    held.lock();
    return cv_.wait_for(held, std::chrono::seconds(3), [&] { return markers_seen_ >= wanted; });
  }

  static void on_data(XPointer self_pointer, XRecordInterceptData* data) {
    auto* self = reinterpret_cast<ServerRecorder*>(self_pointer);
    if (data->category == XRecordStartOfData) {
      {
        std::lock_guard held(self->mutex_);
        self->started_ = true;
      }
      self->cv_.notify_all();
    } else if (data->category == XRecordFromServer && data->data_len * 4 >= sizeof(xEvent)) {
      const auto* event = reinterpret_cast<const xEvent*>(data->data);
      RecordedEvent e{event->u.u.type & 0x7f, event->u.u.detail, event->u.keyButtonPointer.time,
                      event->u.keyButtonPointer.state};
      std::lock_guard held(self->mutex_);
      self->events_.push_back(e);
    } else if (data->category == XRecordFromClient && data->data_len > 0 && data->data[0] == X_NoOperation) {
      {
        std::lock_guard held(self->mutex_);
        ++self->markers_seen_;
      }
      self->cv_.notify_all();
    } else if (data->category == XRecordFromClient && data->data_len > 0 && self->xi_opcode_ != 0 &&
               data->data[0] == self->xi_opcode_ && data->data[1] == select_events_minor) {
      std::lock_guard held(self->mutex_);
      self->xi_selections_.emplace_back(data->data, data->data + data->data_len * 4);
    }
    XRecordFreeData(data);
  }

  static constexpr unsigned char select_events_minor = 46;  // X_XISelectEvents

  Display* control_;
  Display* data_;
  int xi_opcode_ = 0;
  std::vector<std::vector<uint8_t>> xi_selections_;
  XRecordContext context_ = 0;
  std::thread thread_;
  bool ready_ = false;
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  uint64_t markers_sent_ = 0;
  uint64_t markers_seen_ = 0;
};

// The keysyms whose press with Ctrl and Alt down ends, leaves or locks the session: Delete and End
// (the keypad's too), Backspace and the server's end, F1 to F12 and the terminal switches, L.
inline bool guarded_with_ctrl_alt(KeySym s) {
  return s == XK_Delete || s == XK_KP_Delete || s == XK_End || s == XK_KP_End || s == XK_BackSpace ||
         s == XK_Terminate_Server || (s >= XK_F1 && s <= XK_F12) ||
         (s >= XF86XK_Switch_VT_1 && s <= XF86XK_Switch_VT_12) || s == XK_l || s == XK_L;
}

// Every key press in `events` that completed a refused combination, judged as the server's
// clients see it: the Control, Mod1 (Alt) and Mod4 (Super) modifiers in effect with the event,
// and every keysym the pressed code carries in `display`'s current map.
inline std::vector<RecordedEvent> refused_presses(Display* display,
                                                  const std::vector<RecordedEvent>& events) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(display, &min, &max);
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
  auto carries = [&](unsigned code, auto&& test) {
    if (static_cast<int>(code) < min || static_cast<int>(code) > max) return false;
    for (int c = 0; c < per; ++c)
      if (test(map[(code - min) * per + c])) return true;
    return false;
  };
  std::vector<RecordedEvent> refused;
  for (const auto& e : events) {
    if (e.type != KeyPress) continue;
    const bool ctrl = e.state & ControlMask, alt = e.state & Mod1Mask, win = e.state & Mod4Mask;
    if ((ctrl && alt && carries(e.detail, guarded_with_ctrl_alt)) ||
        (win && carries(e.detail, [](KeySym s) { return s == XK_l || s == XK_L; })))
      refused.push_back(e);
  }
  if (map) XFree(map);
  return refused;
}

// The key codes down on the server now.
inline std::set<unsigned> keys_down(Display* display) {
  char keys[32] = {};
  XQueryKeymap(display, keys);
  std::set<unsigned> down;
  for (unsigned code = 0; code < 256; ++code)
    if (keys[code / 8] & (1 << (code % 8))) down.insert(code);
  return down;
}

// The buttons down on the server now (Button1Mask and so on).
inline unsigned buttons_down(Display* display) {
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
  return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
}

}  // namespace x11_test
