#pragma once
// The logical drives of the machine, by letter, with the kind of each.
//
// Threads: any thread.
#include <vector>

#include "platform/error.h"

namespace korvane::platform {

enum class DriveType { unknown, no_root, removable, fixed, remote, optical, ram_disk };

struct LogicalDrive {
  char letter = 'C';  // 'A' to 'Z'
  DriveType type = DriveType::unknown;
  bool operator==(const LogicalDrive&) const = default;
};

class Drives {
 public:
  virtual ~Drives() = default;
  // Every drive letter in use, each once, with its type.
  virtual Result<std::vector<LogicalDrive>> logical_drives() = 0;
};

}  // namespace korvane::platform
