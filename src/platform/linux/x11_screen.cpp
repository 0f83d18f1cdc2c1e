#include "platform/linux/x11_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "util/log.h"

namespace korvane::platform::linux_layer {
namespace {

constexpr util::Logger log("x11");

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

bool standard_masks(const XImage& image) {
  return image.bits_per_pixel == 32 && (image.depth == 24 || image.depth == 32) &&
         image.red_mask == 0xff0000 && image.green_mask == 0xff00 && image.blue_mask == 0xff;
}

// Rows of 32-bit pixels with the standard masks to blue, green, red, 0. The unused byte is zeroed
// so that padding or alpha noise never counts as a changed tile.
void copy_pixels(const XImage& image, Picture& out) {
  const bool server_lsb = image.byte_order == LSBFirst;
  for (int32_t y = 0; y < out.height; ++y) {
    const auto* from =
        reinterpret_cast<const uint8_t*>(image.data) + static_cast<size_t>(y) * image.bytes_per_line;
    uint8_t* to = out.pixels.data() + static_cast<size_t>(y) * out.stride;
    if (server_lsb) {
      // Copy and mask in one pass: the picture is several MiB, each pass over it counts.
      constexpr uint32_t keep = std::endian::native == std::endian::little ? 0x00ffffffu : 0xffffff00u;
      for (int32_t x = 0; x < out.width; ++x) {
        uint32_t pixel;
        std::memcpy(&pixel, from + 4 * x, 4);
        pixel &= keep;
        std::memcpy(to + 4 * x, &pixel, 4);
      }
    } else {  // X, R, G, B in memory
      for (int32_t x = 0; x < out.width; ++x) {
        const uint8_t* p = from + 4 * x;
        uint8_t* q = to + 4 * x;
        q[0] = p[3];
        q[1] = p[2];
        q[2] = p[1];
        q[3] = 0;
      }
    }
  }
}

GrabResult grab_failure(GrabFailure kind, std::string message) {
  return std::unexpected(GrabError{kind, {std::move(message), 0}});
}

constexpr int bus_timeout_ms = 100;

}  // namespace

// --- The connection.

struct X11Connection::State {
  Display* display = nullptr;
  std::string name;
  bool local = false;
  Extensions extensions;
  CaughtError error;
  std::mutex mutex;
  GDBusConnection* bus = nullptr;

  ~State() {
    if (bus) g_object_unref(bus);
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
  e.xtest = XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
  e.screensaver = XScreenSaverQueryExtension(display, &event_base, &error_base);
  XSync(display, False);
  state->error.caught = false;

  GError* bus_error = nullptr;
  state->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
  if (bus_error) {
    log.debug(std::string("no session bus for the lock state: ") + bus_error->message);
    g_error_free(bus_error);
  }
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

// --- Runs of calls.

XCalls::XCalls(X11Connection& connection) : connection_(connection), lock_(connection.state_->mutex) {
  // The errors of the run before arrive now, and are forgotten with it. A run that ended on an
  // answer has none on its way, which spares the round trip (a session asks for the idle time
  // at every turn).
  Display* d = display();
  if (LastKnownRequestProcessed(d) != NextRequest(d) - 1) XSync(d, False);
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
  }
  connection_.state_->error.caught = false;
}

XCalls::~XCalls() = default;

_XDisplay* XCalls::display() const {
  return connection_.state_->display;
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

InputState XCalls::lock_state() {
  auto& state = *connection_.state_;
  if (state.extensions.screensaver) {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) return InputState::unknown;
    const Status ok = XScreenSaverQueryInfo(display(), DefaultRootWindow(display()), info);
    const int saver = info->state;
    XFree(info);
    if (!ok) {
      log.debug("the screen saver state cannot be read: " + sync().value_or("no answer"));
      return InputState::unknown;
    }
    if (saver == ScreenSaverOn) return InputState::screen_saver;
  }
  if (!state.bus) return InputState::reaches_user;
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(state.bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                  "org.freedesktop.ScreenSaver", "GetActive", nullptr, G_VARIANT_TYPE("(b)"),
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, bus_timeout_ms, nullptr, &error);
  if (!reply) {
    // No locker on the bus is no lock; a locker that does not answer, or answers with an error,
    // may be showing its lock screen.
    const bool no_locker = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    if (!no_locker) log.debug(std::string("the session's screen locker gave no answer: ") + error->message);
    g_error_free(error);
    return no_locker ? InputState::reaches_user : InputState::unknown;
  }
  gboolean active = FALSE;
  g_variant_get(reply, "(b)", &active);
  g_variant_unref(reply);
  return active ? InputState::locked : InputState::reaches_user;
}

// --- The screen.

struct X11Screen::ShmImage {
  Display* display = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo info{};
  bool attached = false;

  explicit ShmImage(Display* d) : display(d) { info.shmaddr = reinterpret_cast<char*>(-1); }
  ~ShmImage() {
    if (attached) XShmDetach(display, &info);
    if (image) {
      image->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(image);
    }
    if (info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
  }
};

X11Screen::X11Screen(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {}
X11Screen::~X11Screen() = default;

Result<std::vector<Monitor>> X11Screen::monitors() {
  XCalls calls(*connection_);
  return calls.monitors();
}

InputState X11Screen::input_state() {
  if (!connection_->local()) return InputState::unknown;
  XCalls calls(*connection_);
  return calls.lock_state();
}

GrabResult X11Screen::grab(Rect area, std::vector<uint8_t> storage) {
  if (!connection_->extensions().shm)
    return grab_failure(
        GrabFailure::copy_failed,
        "the X server offers no MIT-SHM (shared memory), as a remote display does: no pictures");
  if (shm_broken_) return grab_failure(GrabFailure::copy_failed, *shm_broken_);
  XCalls calls(*connection_);
  auto root = calls.root_rect();
  if (!root) return grab_failure(GrabFailure::no_screen, root.error().message);
  if (area.width <= 0 || area.height <= 0 || area.x < 0 || area.y < 0 ||
      int64_t{area.x} + area.width > root->width || int64_t{area.y} + area.height > root->height)
    return grab_failure(GrabFailure::copy_failed, "the area is not within the screen");
  return copy_area(calls, area, std::move(storage));
}

GrabResult X11Screen::copy_area(XCalls& calls, Rect area, std::vector<uint8_t> storage) {
  Display* d = calls.display();
  if (!image_ || image_->image->width != area.width || image_->image->height != area.height) {
    image_.reset();
    auto made = std::make_unique<ShmImage>(d);
    const int screen = DefaultScreen(d);
    made->image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr,
                                  &made->info, area.width, area.height);
    if (!made->image) return grab_failure(GrabFailure::copy_failed, "no X image for the picture");
    if (!standard_masks(*made->image))
      return grab_failure(
          GrabFailure::copy_failed,
          "the screen's pixel format is not 24 or 32 bits of red, green and blue: not supported");
    const size_t size = static_cast<size_t>(made->image->bytes_per_line) * static_cast<size_t>(area.height);
    made->info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (made->info.shmid < 0)
      return grab_failure(GrabFailure::copy_failed, std::string("no shared memory: ") + std::strerror(errno));
    made->info.shmaddr = made->image->data = static_cast<char*>(shmat(made->info.shmid, nullptr, 0));
    made->info.readOnly = False;
    const bool mapped = made->info.shmaddr != reinterpret_cast<char*>(-1);
    const int map_errno = errno;
    if (mapped) XShmAttach(d, &made->info);
    auto attach_error = mapped ? calls.sync() : std::nullopt;
    // Marked for removal at once: the segment goes when both sides let go, even after a crash.
    shmctl(made->info.shmid, IPC_RMID, nullptr);
    if (!mapped) {
      made->image->data = nullptr;
      return grab_failure(GrabFailure::copy_failed,
                          std::string("no shared memory: ") + std::strerror(map_errno));
    }
    if (attach_error) {
      shm_broken_ = "the X server cannot use this process's shared memory (" + *attach_error +
                    "), as a remote display cannot: no pictures";
      return grab_failure(GrabFailure::copy_failed, *shm_broken_);
    }
    made->attached = true;
    image_ = std::move(made);
  }
  if (!XShmGetImage(d, DefaultRootWindow(d), image_->image, area.x, area.y, AllPlanes)) {
    auto error = calls.sync();
    return grab_failure(GrabFailure::copy_failed,
                        "the screen could not be copied: " + error.value_or("no answer"));
  }
  // Every byte is written below: a reused buffer of the same size is neither cleared nor moved.
  Picture out{area.width, area.height, area.width * 4, std::move(storage)};
  out.pixels.resize(static_cast<size_t>(out.stride) * static_cast<size_t>(out.height));
  copy_pixels(*image_->image, out);
  return out;
}

Result<std::optional<CursorImage>> X11Screen::cursor() {
  if (!connection_->extensions().xfixes) return fail("the X server offers no XFixes: no cursor image");
  XCalls calls(*connection_);
  XFixesCursorImage* image = XFixesGetCursorImage(calls.display());
  if (!image) return fail("the cursor image cannot be read: " + calls.sync().value_or("no answer"));
  // X cannot tell a hidden cursor in general (an invisible cursor is an ordinary image), so the
  // image is what shows.
  std::optional<CursorImage> out;
  if (image->width > 0 && image->height > 0) {
    CursorImage c{{image->x, image->y}, image->xhot, image->yhot, image->width, image->height, {}};
    const size_t count = static_cast<size_t>(image->width) * image->height;
    c.pixels.resize(count * 4);
    for (size_t i = 0; i < count; ++i) {
      // ARGB, premultiplied, in the low 32 bits of each unsigned long.
      const auto argb = static_cast<uint32_t>(image->pixels[i]);
      c.pixels[4 * i + 0] = static_cast<uint8_t>(argb);
      c.pixels[4 * i + 1] = static_cast<uint8_t>(argb >> 8);
      c.pixels[4 * i + 2] = static_cast<uint8_t>(argb >> 16);
      c.pixels[4 * i + 3] = static_cast<uint8_t>(argb >> 24);
    }
    out = std::move(c);
  }
  XFree(image);
  return out;
}

std::vector<FacilityNote> X11Screen::describe() const {
  const auto& e = connection_->extensions();
  const bool local = connection_->local();
  return {
      {!local,
       "screen: X display " + connection_->name() +
           (local ? " on this machine" : ", not this machine's own: live view treats its screen as locked")},
      {!e.shm, e.shm ? "screen: pictures through MIT-SHM shared memory"
                     : "screen: the X server has no MIT-SHM (a remote display?): live view gets no pictures"},
      {!e.randr_monitors, e.randr_monitors ? "screen: monitors from XRandR 1.5"
                                           : "screen: no XRandR 1.5: the whole screen counts as one monitor"},
      {!e.xfixes, e.xfixes ? "screen: cursor image from XFixes" : "screen: no XFixes: viewers see no cursor"},
      {!e.screensaver,
       e.screensaver ? "screen: lock state from the screen saver extension and org.freedesktop.ScreenSaver"
                     : "screen: no screen saver extension: only a locker on the session bus shows as locked"},
  };
}

}  // namespace korvane::platform::linux_layer
