// Wires every subsystem's start-up steps and command bodies into the application.
#include "app/app.h"
#include "app/run.h"

namespace korvane::app {

void install_subsystems(App&) {}

}  // namespace korvane::app
