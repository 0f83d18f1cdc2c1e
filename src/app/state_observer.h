#pragma once
// What the core announces after it changed state; the desktop listens (the tray and the settings
// window redraw, the ship page learns its notification mode).
//
// Called from any thread, never with the Shared lock held; an observer may take it.
#include "app/settings.h"

namespace korvane::app {

struct App;

class StateObserver {
 public:
  virtual ~StateObserver() = default;
  // Something that the tray or the settings page show may have changed. Waits for the main
  // thread (the tray is redrawn there).
  virtual void state_changed(App& app) = 0;
  // The stored notification mode is now `mode`.
  virtual void notification_mode_changed(App& app, NotificationMode mode) = 0;
};

}  // namespace korvane::app
