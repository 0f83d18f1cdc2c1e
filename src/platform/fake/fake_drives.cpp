/*
 * Answers with a copy of the list set last, empty until one is set, or with the failure that
 * `record` returns.
 */
#include "platform/fake/fake_drives.h"

#include <utility>

namespace korvane::platform::fake {

Result<std::vector<LogicalDrive>> FakeDrives::logical_drives() {
  auto held = lock();
  if (auto e = record(held, "logical_drives")) return std::unexpected(*e);
  return drives_;
}

void FakeDrives::set_drives(std::vector<LogicalDrive> drives) {
  auto held = lock();
  drives_ = std::move(drives);
}

}  // namespace korvane::platform::fake
