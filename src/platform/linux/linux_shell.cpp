#include "platform/linux/linux_shell.h"

#include "platform/linux/gtk_shell.h"
#include "platform/linux/render_workaround.h"

namespace korvane::platform::linux_layer {

Result<std::unique_ptr<LinuxShell>> LinuxShell::create() {
  // The engine reads the switch when its first view is made, and its processes inherit it.
  apply_render_workaround();
  if (!gtk_init_check(nullptr, nullptr)) return fail("GTK could not be initialised: no display");
  return std::unique_ptr<LinuxShell>(new GtkShell());
}

}  // namespace korvane::platform::linux_layer
