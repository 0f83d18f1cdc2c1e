#include "platform/linux/linux_shell.h"

#include "platform/linux/gtk_shell.h"

namespace korvane::platform::linux_shell {

Result<std::unique_ptr<LinuxShell>> LinuxShell::create() {
  if (!gtk_init_check(nullptr, nullptr)) return fail("GTK could not be initialised: no display");
  return std::unique_ptr<LinuxShell>(new GtkShell());
}

}  // namespace korvane::platform::linux_shell
