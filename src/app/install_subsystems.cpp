// Wires every subsystem's start-up steps and command bodies into the application.
#include "app/app.h"
#include "app/run.h"
#include "client/install.h"
#include "desktop/install.h"

namespace korvane::app {

void install_subsystems(App& app) {
  desktop::install_desktop(app);
  client::install_client(app);
}

}  // namespace korvane::app
