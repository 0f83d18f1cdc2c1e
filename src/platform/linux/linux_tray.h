#pragma once
// The tray on a Linux desktop. Each icon is published two ways and shows through whichever the
// session has:
// - as a StatusNotifierItem with a D-Bus menu, held by the session's org.kde.StatusNotifierWatcher
//   (the panels of KDE Plasma, LXQt, Xfce and others, and GNOME with its AppIndicator extension);
// - where no watcher holds it, as an XEmbed icon (GtkStatusIcon) in a system tray on the X
//   display (trayer, stalonetray, older panels).
// With neither, the icon is still made and create succeeds; it appears as soon as a watcher
// registers it or a system tray starts, and leaves the system tray when a watcher takes over.
//
// Make, use and destroy on the main thread, the one that runs the GTK loop; the other threads'
// calls are carried there (see platform/tray.h) and wait while that loop is not running.
#include <memory>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace korvane::platform::linux_layer {

class LinuxTray final : public Tray {
 public:
  struct Options {
    std::string app_id;  // the name hosts remember the icon by, such as the program's file name
    std::string title;   // the program's name as users see it
  };

  explicit LinuxTray(Options options);
  ~LinuxTray() override;
  LinuxTray(const LinuxTray&) = delete;
  LinuxTray& operator=(const LinuxTray&) = delete;

  Result<void> create(TrayIconSpec spec, TrayMenuHandler on_menu, TrayIconHandler on_icon) override;
  bool has_icon(const std::string& tray_id) override;
  Result<void> set_icon(const std::string& tray_id, const RgbaImage& image) override;
  Result<void> set_tooltip(const std::string& tray_id, const std::string& text) override;
  Result<void> set_label(const std::string& item_id, const std::string& label) override;
  Result<void> set_enabled(const std::string& item_id, bool enabled) override;
  Result<void> set_checked(const std::string& item_id, bool checked) override;
  Result<std::vector<MenuItem>> menu_items(const std::string& tray_id) override;
  Result<void> insert_item(const std::string& tray_id, size_t position, MenuItem item) override;
  Result<void> remove_item(const std::string& tray_id, const std::string& item_id) override;

  // The icons and the main-thread carrier; named here only for the source file's helpers.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvane::platform::linux_layer
