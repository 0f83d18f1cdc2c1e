// Wires every subsystem's start-up steps and command bodies into the application.
#include "app/app.h"
#include "app/run.h"
#include "client/install.h"

namespace korvane::app {

void install_subsystems(App& app) {
  client::install_client(app);
}

}  // namespace korvane::app
