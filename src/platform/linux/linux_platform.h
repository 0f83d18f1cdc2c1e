#pragma once
// The Linux platform as one object: every facility the core uses, with each backend picked once
// at start and the choice logged. Make it on the thread that will run the event loop.
#include <memory>

#include "platform/error.h"
#include "platform/platform.h"

namespace korvane::platform::linux_layer {

class LinuxPlatform {
 public:
  ~LinuxPlatform();
  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

  Platform& platform();

  struct Parts;

 private:
  explicit LinuxPlatform(std::unique_ptr<Parts> parts);
  friend Result<std::unique_ptr<LinuxPlatform>> make_linux_platform();
  std::unique_ptr<Parts> parts_;
};

// Fails without a display (the shell cannot start).
Result<std::unique_ptr<LinuxPlatform>> make_linux_platform();

}  // namespace korvane::platform::linux_layer
