#pragma once
// Drives on Linux, which has no drive letters. The drives are the mounted file systems that
// stand on a disk or a network share, lettered the way the target system letters its drives:
// - the file system holding "/" is C, the system drive, and is always fixed;
// - every other disk gets the next free letter from D on: first the fixed disks, then removable
//   ones, then optical ones, then network shares, each group in the byte order of the mount
//   points, so that plugging in a stick never moves the letter of a fixed disk;
// - a disk mounted at several places (bind mounts, subvolumes) is one drive, at the first of its
//   mount points in that order; a file bind-mounted somewhere (as containers do with /etc/hosts)
//   is no drive; past Z, drives get no letter.
// The same mounts always give the same letters, whatever the order of the mount table.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/drives.h"

namespace korvane::platform::linux_layer {

struct MountEntry {
  std::string mount_point;
  std::string fs_type;
  std::string source;     // the device or share, as the mount table names it
  bool directory = true;  // whether the mount point is a folder
};

// The entries of a /proc/PID/mountinfo text, with its octal escapes undone; malformed lines are
// skipped. `directory` is left true.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Whether the block device named by a mount source is removable.
using RemovableQuery = std::function<bool(const std::string& source)>;

std::vector<LogicalDrive> letter_drives(const std::vector<MountEntry>& mounts,
                                        const RemovableQuery& removable);

class LinuxDrives final : public Drives {
 public:
  // Reads /proc/self/mountinfo and the removable flags in /sys/class/block.
  Result<std::vector<LogicalDrive>> logical_drives() override;
};

}  // namespace korvane::platform::linux_layer
