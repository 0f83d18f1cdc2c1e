#include "platform/linux/x11_connection.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>

#include <algorithm>
#include <thread>

namespace korvane::platform::linux_layer {
namespace {

// --- Errors. Xlib has one error handler per process; ours is installed once, in front of the one
// before it (the toolkit's), takes the errors of our own connections and passes every other on.
struct CaughtError {
  Display* display = nullptr;
  bool caught = false;
  int code = 0;
  int request = 0;
  int minor = 0;
};

std::mutex error_registry_mutex;
std::vector<CaughtError*> error_registry;
XErrorHandler previous_error_handler = nullptr;
bool error_handler_installed = false;

int on_x_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard held(error_registry_mutex);
    for (CaughtError* slot : error_registry) {
      if (slot->display != display) continue;
      if (!slot->caught) *slot = {display, true, event->error_code, event->request_code, event->minor_code};
      return 0;
    }
  }
  return previous_error_handler ? previous_error_handler(display, event) : 0;
}

void register_connection(CaughtError* slot) {
  std::lock_guard held(error_registry_mutex);
  if (!error_handler_installed) {
    previous_error_handler = XSetErrorHandler(on_x_error);
    error_handler_installed = true;
  }
  error_registry.push_back(slot);
}

void unregister_connection(CaughtError* slot) {
  std::lock_guard held(error_registry_mutex);
  std::erase(error_registry, slot);
}

std::string error_text(Display* display, const CaughtError& error) {
  char text[160] = {};
  XGetErrorText(display, error.code, text, sizeof text);
  return std::string(text) + " (request " + std::to_string(error.request) + "." +
         std::to_string(error.minor) + ")";
}

// A host part before the display number means TCP (also "localhost:10", the usual forwarding);
// nothing, "unix" or a socket path means a server on this machine.
bool local_display_name(const std::string& name) {
  auto colon = name.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = name.substr(0, colon);
  return host.empty() || host == "unix" || host.front() == '/';
}

Rect monitor_rect(const XRRMonitorInfo& m) {
  return Rect{m.x, m.y, m.width, m.height};
}

}  // namespace

struct X11Connection::State {
  Display* display = nullptr;
  std::string name;
  bool local = false;
  Extensions extensions;
  CaughtError error;
  std::mutex mutex;

  ~State() {
    if (!display) return;
    XCloseDisplay(display);
    unregister_connection(&error);
  }
};

X11Connection::X11Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11Connection::~X11Connection() = default;

Result<std::unique_ptr<X11Connection>> X11Connection::open() {
  const char* name = XDisplayName(nullptr);
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail(std::string("cannot open the X display \"") + (name ? name : "") + "\"");
  auto state = std::make_unique<State>();
  state->display = display;
  state->name = DisplayString(display);
  state->local = local_display_name(state->name);
  state->error.display = display;
  register_connection(&state->error);

  Extensions& e = state->extensions;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  e.shm = XShmQueryExtension(display);
  // Asked by name first: libXrandr's own query keeps a record it never frees on a server without it.
  int opcode = 0;
  if (XQueryExtension(display, "RANDR", &opcode, &event_base, &error_base) &&
      XRRQueryVersion(display, &major, &minor))
    e.randr_monitors = major > 1 || (major == 1 && minor >= 5);
  major = 5, minor = 0;
  e.xfixes = XFixesQueryExtension(display, &event_base, &error_base) &&
             XFixesQueryVersion(display, &major, &minor) && major >= 1;
  const bool regions = e.xfixes && major >= 2;
  major = 1, minor = 1;
  e.damage = regions && XDamageQueryExtension(display, &event_base, &error_base) &&
             XDamageQueryVersion(display, &major, &minor) && major >= 1;
  e.xtest = XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
  e.screensaver = XScreenSaverQueryExtension(display, &e.screensaver_event_base, &error_base);
  major = XkbMajorVersion, minor = XkbMinorVersion;
  e.xkb = XkbQueryExtension(display, &opcode, &e.xkb_event_base, &error_base, &major, &minor);
  // XInput 2 events travel as generic events: without that extension the server still answers
  // XInput 2 requests, but no event ever comes.
  const bool generic_events =
      XQueryExtension(display, "Generic Event Extension", &opcode, &event_base, &error_base);
  if (generic_events &&
      XQueryExtension(display, "XInputExtension", &e.xinput_opcode, &event_base, &error_base)) {
    // Raw events name their source device from 2.1 on, and reach root-window listeners during
    // grabs (a locker's) only from then.
    major = 2, minor = 2;
    e.raw_input = XIQueryVersion(display, &major, &minor) == Success && (major > 2 || minor >= 1);
  }
  XSync(display, False);
  state->error.caught = false;
  return std::unique_ptr<X11Connection>(new X11Connection(std::move(state)));
}

const X11Connection::Extensions& X11Connection::extensions() const {
  return state_->extensions;
}
bool X11Connection::local() const {
  return state_->local;
}
const std::string& X11Connection::name() const {
  return state_->name;
}
bool X11Connection::is(const _XDisplay* display) const {
  return state_->display == display;
}

// --- Runs of calls.

XCalls::XCalls(X11Connection& connection, XEventSink* sink)
    : connection_(connection), lock_(connection.state_->mutex) {
  start(sink);
}

XCalls::XCalls(X11Connection& connection, std::chrono::milliseconds patience)
    : connection_(connection), lock_(connection.state_->mutex, std::defer_lock) {
  // Tried in short steps: this runs while the process ends, when no wait may last. (A timed
  // mutex would do it, but ThreadSanitizer does not follow its timed lock.)
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!lock_.try_lock() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (held()) start(nullptr);
}

void XCalls::start(XEventSink* sink) {
  // The errors of the run before arrive now, and are forgotten with it. A run that ended on an
  // answer has none on its way, which spares the round trip (a session asks at every turn).
  Display* d = display();
  if (LastKnownRequestProcessed(d) != NextRequest(d) - 1) XSync(d, False);
  drain(sink);
  connection_.state_->error.caught = false;
}

XCalls::~XCalls() = default;

_XDisplay* XCalls::display() const {
  return connection_.state_->display;
}

bool keyboard_map_changed(const X11Connection& connection, const _XEvent& event) {
  if (event.type == MappingNotify) return event.xmapping.request != MappingPointer;
  const auto& e = connection.extensions();
  return e.xkb && event.type == e.xkb_event_base &&
         reinterpret_cast<const XkbAnyEvent&>(event).xkb_type == XkbMapNotify;
}

void XCalls::drain(XEventSink* sink) {
  Display* d = display();
  // XPending reads what the socket holds without asking the server anything.
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    // Xlib's own copy of the key map is left as it is: nothing here looks keys up through it, and
    // bringing it up to date costs a round trip for every change.
    if (sink) sink->on_event(*this, event);
  }
}

void XCalls::follow_keyboard_map() {
  if (connection_.extensions().xkb)
    XkbSelectEvents(display(), XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
}

std::optional<std::string> XCalls::sync() {
  auto& state = *connection_.state_;
  XSync(state.display, False);
  if (!state.error.caught) return std::nullopt;
  state.error.caught = false;
  return error_text(state.display, state.error);
}

Result<Rect> XCalls::root_rect() {
  Display* d = display();
  Window root_return = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, DefaultRootWindow(d), &root_return, &x, &y, &width, &height, &border, &depth)) {
    auto error = sync();
    return fail("the root window's size cannot be read: " + error.value_or("no answer"));
  }
  return Rect{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
}

Result<std::vector<Monitor>> XCalls::monitors() {
  Display* d = display();
  std::vector<Monitor> out;
  if (connection_.extensions().randr_monitors) {
    int count = 0;
    XRRMonitorInfo* listed = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
    for (int i = 0; listed && i < count; ++i) {
      Monitor m;
      if (char* atom_name = listed[i].name ? XGetAtomName(d, listed[i].name) : nullptr) {
        m.name = atom_name;
        XFree(atom_name);
      }
      m.bounds = m.work_area = monitor_rect(listed[i]);
      m.primary = listed[i].primary;
      out.push_back(std::move(m));
    }
    if (listed) XRRFreeMonitors(listed);
    if (auto error = sync()) return fail("XRandR cannot list the monitors: " + *error);
  }
  if (out.empty()) {
    auto root = root_rect();
    if (!root) return std::unexpected(root.error());
    out.push_back(Monitor{"screen", *root, *root, 1.0, true});
  }
  if (std::none_of(out.begin(), out.end(), [](const Monitor& m) { return m.primary; }))
    out.front().primary = true;
  return out;
}

}  // namespace korvane::platform::linux_layer
