#pragma once
// In-memory drives: a scripted list of lettered drives. Call log details: logical_drives "".
#include <vector>

#include "platform/drives.h"
#include "platform/fake/fake_facility.h"

namespace korvane::platform::fake {

class FakeDrives final : public Drives, public FakeFacility {
 public:
  Result<std::vector<LogicalDrive>> logical_drives() override;
  void set_drives(std::vector<LogicalDrive> drives);

 private:
  std::vector<LogicalDrive> drives_;
};

}  // namespace korvane::platform::fake
