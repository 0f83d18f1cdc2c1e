#include "platform/linux/x11_local_use.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/scrnsaver.h>

#include <cstring>

#include "util/log.h"

namespace korvane::platform::linux_layer {
namespace {

constexpr util::Logger log("local-use");

// An idle time this long says: nothing local in living memory.
constexpr auto long_idle = std::chrono::hours(24);

// The screen saver's idle time: the time since the last input of any device, injected included.
std::optional<std::chrono::milliseconds> saver_idle(XCalls& calls) {
  if (!calls.connection().extensions().screensaver) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return std::nullopt;
  const Status ok = XScreenSaverQueryInfo(calls.display(), DefaultRootWindow(calls.display()), info);
  const auto idle = std::chrono::milliseconds(info->idle);
  XFree(info);
  if (!ok) return std::nullopt;
  return idle;
}

bool is_xtest_device(Display* d, int device, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const bool read = XIGetProperty(d, device, property, 0, 1, False, AnyPropertyType, &type, &format, &items,
                                  &after, &data) == Success;
  const bool yes = read && data && items > 0 && format == 8 && data[0] != 0;
  if (data) XFree(data);
  return yes;
}

}  // namespace

LocalUse::LocalUse(std::unique_ptr<X11Connection> connection) : connection_(std::move(connection)) {}

LocalUse::~LocalUse() {
  if (following_) follow(false);
  if (stamp_window_) {
    XCalls calls(*connection_);
    XDestroyWindow(calls.display(), stamp_window_);
    calls.sync();
  }
}

void LocalUse::learn_devices(XCalls& calls) {
  Display* d = calls.display();
  injecting_devices_.clear();
  int core_pointer = 0;
  XIGetClientPointer(d, None, &core_pointer);
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  int core_keyboard = 0;
  for (int i = 0; devices && i < count; ++i)
    if (devices[i].deviceid == core_pointer) core_keyboard = devices[i].attachment;
  const Atom xtest = XInternAtom(d, "XTEST Device", False);
  for (int i = 0; devices && i < count; ++i) {
    const XIDeviceInfo& info = devices[i];
    const bool slave = info.use == XISlavePointer || info.use == XISlaveKeyboard;
    if (slave && (info.attachment == core_pointer || info.attachment == core_keyboard) &&
        is_xtest_device(d, info.deviceid, xtest))
      injecting_devices_.insert(info.deviceid);
  }
  if (devices) XIFreeDeviceInfo(devices);
  if (auto error = calls.sync()) log.debug("the input devices cannot be listed: " + *error);
  devices_changed_ = false;
}

// A property change on a window of our own comes back with the server's time: its arrival puts a
// bound on how the server's clock stands to ours.
void LocalUse::calibrate(XCalls& calls) {
  Display* d = calls.display();
  if (!stamp_window_) {
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    stamp_window_ = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                  CWEventMask, &attributes);
  }
  const Atom stamp = XInternAtom(d, "KORVANE_TIME_STAMP", False);
  XChangeProperty(d, stamp_window_, stamp, XA_STRING, 8, PropModeReplace, nullptr, 0);
  XSync(d, False);
  XEvent event;
  if (XCheckTypedWindowEvent(d, stamp_window_, PropertyNotify, &event)) {
    server_base_ = static_cast<uint32_t>(event.xproperty.time);
    local_base_ = Clock::now();
  }
}

LocalUse::Clock::time_point LocalUse::local_time(unsigned long server_time) {
  // Signed: a time just before the base is a little in the past, not 49 days ahead.
  const auto since_base = static_cast<int32_t>(static_cast<uint32_t>(server_time) - server_base_);
  auto at = local_base_ + std::chrono::milliseconds(since_base);
  const auto now = Clock::now();
  if (at > now) {
    // Nothing arrives before it happened: the base stood too late by that much.
    local_base_ -= at - now;
    at = now;
  }
  return at;
}

void LocalUse::select(bool on) {
  XCalls calls(*connection_);
  Display* d = calls.display();
  unsigned char raw[XIMaskLen(XI_LASTEVENT)] = {};
  unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
  if (on) {
    for (int type : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease, XI_RawMotion,
                     XI_RawTouchBegin, XI_RawTouchUpdate, XI_RawTouchEnd})
      XISetMask(raw, type);
    XISetMask(hierarchy, XI_HierarchyChanged);
  }
  XIEventMask masks[2] = {{XIAllMasterDevices, sizeof raw, raw}, {XIAllDevices, sizeof hierarchy, hierarchy}};
  XISelectEvents(d, DefaultRootWindow(d), masks, 2);
  if (on) {
    learn_devices(calls);
    calibrate(calls);
  }
  if (auto error = calls.sync()) log.warning("the local devices cannot be followed: " + *error);
  // What arrived before the change belongs to the time before it.
  calls.drain(nullptr);
}

void LocalUse::follow(bool on) {
  if (on == following_) return;
  following_ = on;
  last_use_.reset();
  if (connection_->extensions().raw_input) select(on);
  if (!on) return;
  XCalls calls(*connection_);
  // Until the first event, the last use is the last input of any kind the server saw.
  const auto now = Clock::now();
  const auto idle = saver_idle(calls);
  last_use_ = idle ? now - *idle : now;
}

void LocalUse::on_event(XCalls& calls, _XEvent& event) {
  XGenericEventCookie& cookie = event.xcookie;
  if (cookie.type != GenericEvent || cookie.extension != connection_->extensions().xinput_opcode) return;
  if (cookie.evtype == XI_HierarchyChanged) {
    devices_changed_ = true;
    return;
  }
  // The event's data was read with it: this asks the server nothing.
  Display* d = calls.display();
  if (!XGetEventData(d, &cookie)) return;
  const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
  const auto at = local_time(raw->time);
  if (!injecting_devices_.contains(raw->sourceid) && (!last_use_ || at > *last_use_)) last_use_ = at;
  XFreeEventData(d, &cookie);
}

Result<std::chrono::milliseconds> LocalUse::idle_for(std::optional<Clock::time_point> last_injected) {
  if (!following_) return fail("local input is not followed");
  const auto now = Clock::now();
  if (connection_->extensions().raw_input) {
    XCalls calls(*connection_, this);
    // A device added while the events waited counts as local until the list is read again.
    if (devices_changed_) learn_devices(calls);
    if (!last_use_) return fail("the local devices' last use is unknown");
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_use_);
  }
  if (!connection_->extensions().screensaver)
    return fail(
        "the X server offers neither XInput 2.1 raw events nor the screen saver extension: no idle time");
  XCalls calls(*connection_);
  const auto idle = saver_idle(calls);
  if (!idle) return fail("the idle time cannot be read: " + calls.sync().value_or("no answer"));
  // Input at or before our own last injection is our own: the local devices were left alone at
  // least since then.
  if (last_injected && now - *idle <= *last_injected + std::chrono::milliseconds(1))
    return std::chrono::duration_cast<std::chrono::milliseconds>(long_idle);
  return *idle;
}

std::vector<FacilityNote> LocalUse::describe() const {
  const auto& e = connection_->extensions();
  if (e.raw_input)
    return {{false, "input: the local devices' use from XInput 2 raw events, without the XTest devices"}};
  if (e.screensaver)
    return {{true,
             "input: no XInput 2.1 raw events: the local devices' use comes from the screen saver's idle "
             "time, which "
             "other programs' injected input also resets, so remote input stands back for it too"}};
  return {{true,
           "input: neither XInput 2.1 raw events nor the screen saver extension: the local devices' use is "
           "unknown, so "
           "remote input always yields to the local user"}};
}

}  // namespace korvane::platform::linux_layer
