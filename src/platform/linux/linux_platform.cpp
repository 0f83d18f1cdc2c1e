#include "platform/linux/linux_platform.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <array>
#include <cstdlib>
#include <string>

#include "platform/linux/gobject_ptr.h"
#include "platform/linux/inotify_file_watch.h"
#include "platform/linux/linux_drives.h"
#include "platform/linux/linux_environment.h"
#include "platform/linux/linux_processes.h"
#include "platform/linux/linux_shell.h"
#include "platform/linux/linux_toasts.h"
#include "platform/linux/linux_tray.h"
#include "platform/linux/pulse_audio.h"
#include "platform/linux/unavailable.h"
#include "platform/linux/x11_input.h"
#include "platform/linux/x11_input_state_watch.h"
#include "platform/linux/x11_screen.h"
#include "util/log.h"

namespace korvane::platform::linux_layer {

namespace {

constexpr util::Logger log("platform");

// Whether a StatusNotifier host could show the icon now: a watcher owns its name on the bus.
bool status_notifier_watcher_present() {
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (!bus) return false;
  // GLib wants the error pointer to be null on entry, so it is cleared before being used again.
  raw = nullptr;
  // The call waits at most 1000 milliseconds. GLib checks the reply against "(b)" and gives null
  // on a mismatch, so the unpacking below can rely on the type.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      1000, nullptr, &raw);
  GErrorPtr call_error(raw);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Whether an X system tray (XEmbed) runs on the display's default screen.
bool x_system_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  // The X11 calls below are valid only for an X11 display, so a Wayland session must leave here.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  // A tray claims the selection of its screen: for screen 0 the name is _NET_SYSTEM_TRAY_S0. If
  // the selection has an owner, a tray is running.
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  Atom selection = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, selection) != None;
}

void log_choices() {
  GdkDisplay* display = gdk_display_get_default();
  const bool x11 = display && GDK_IS_X11_DISPLAY(display);
  log.debug(std::string("shell: GTK 3 and WebKitGTK on ") + (x11 ? "X11" : "a display that is not X11"));
  if (status_notifier_watcher_present()) {
    log.debug("tray: StatusNotifierItem with a D-Bus menu (a watcher is on the session bus)");
  } else if (x_system_tray_present()) {
    log.debug("tray: XEmbed icon in the X system tray (no StatusNotifier watcher)");
  } else {
    log.warning(
        "tray: neither a StatusNotifier watcher nor an X system tray runs; the icon shows once a panel "
        "starts, and a second start of the program brings the settings window back meanwhile");
  }
  log.debug("processes: posix_spawn with pidfds; drives: mounted disks, / as C");
  log.debug("toasts: desktop notifications on org.freedesktop.Notifications");
  if (PulseAudio::server_reachable()) {
    log.debug("audio: the PulseAudio sound server");
  } else {
    log.warning("audio: no sound server answers; the device lists stay unavailable until one does");
  }
}

// Screen, input, the local devices' use and the input state each get a connection of their own
// to the X server; without one (no X display at all, such as a Wayland session without Xwayland)
// live view has neither screen nor input. The screen and the input share one input state.
struct LiveFacilities {
  std::unique_ptr<Screen> screen;
  std::unique_ptr<Input> input;
};

LiveFacilities make_live_facilities() {
  std::array<std::unique_ptr<X11Connection>, 4> connections;
  for (auto& connection : connections) {
    auto opened = X11Connection::open();
    if (!opened) {
      log.warning("screen capture and input: " + opened.error().message +
                  "; live view can neither show nor control this screen");
      return {std::make_unique<UnavailableScreen>(), std::make_unique<UnavailableInput>()};
    }
    connection = std::move(*opened);
  }
  if (std::getenv("WAYLAND_DISPLAY"))
    log.warning(
        "screen capture and input: through X11 in a Wayland session, they reach only X clients' windows");
  auto state = InputStateWatch::start(std::move(connections[0]));
  auto screen = std::make_unique<X11Screen>(std::move(connections[1]), state);
  // Made after the toolkit opened its display: the input puts its release in front of the
  // toolkit's handler of a broken connection.
  auto input = std::make_unique<X11Input>(std::move(connections[2]), std::move(connections[3]), state);
  for (const auto& notes : {screen->describe(), state->describe(), input->describe()})
    for (const auto& note : notes) note.lost ? log.warning(note.text) : log.debug(note.text);
  return {std::move(screen), std::move(input)};
}

}  // namespace

struct LinuxPlatform::Parts {
  std::unique_ptr<LinuxShell> shell;
  LinuxEnvironment environment;
  LinuxProcesses processes;
  LinuxTray tray{LinuxTray::Options{"korvane-desktop", "Korvane"}};
  LinuxToasts toasts{LinuxToasts::Options{.app_name = "Korvane"}};
  LiveFacilities live = make_live_facilities();
  PulseAudio audio;
  LinuxDrives drives;
  InotifyFileWatches files;
  Platform platform{*shell,      environment, tray,      toasts, *live.screen,
                    *live.input, audio,       processes, drives, files};

  explicit Parts(std::unique_ptr<LinuxShell> s) : shell(std::move(s)) {}
};

LinuxPlatform::LinuxPlatform(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// Defined here because deleting Parts needs its full definition, which the header doesn't have.
LinuxPlatform::~LinuxPlatform() = default;

Platform& LinuxPlatform::platform() {
  return parts_->platform;
}

Result<std::unique_ptr<LinuxPlatform>> make_linux_platform() {
  // Before the shell: the web processes it starts inherit the environment.
  give_child_streams_icon("korvane-desktop");
  auto shell = LinuxShell::create();
  if (!shell) return std::unexpected(shell.error());
  auto parts = std::make_unique<LinuxPlatform::Parts>(std::move(*shell));
  log_choices();
  return std::unique_ptr<LinuxPlatform>(new LinuxPlatform(std::move(parts)));
}

}  // namespace korvane::platform::linux_layer
