#include "platform/linux/linux_drives.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>
#include <tuple>

namespace korvane::platform::linux_layer {

namespace {

// File systems that live on a local block device.
constexpr std::array<std::string_view, 17> disk_types = {
    "ext2",  "ext3",    "ext4", "xfs", "btrfs",    "vfat",    "msdos",    "exfat", "ntfs",
    "ntfs3", "fuseblk", "f2fs", "jfs", "reiserfs", "hfsplus", "bcachefs", "nilfs2"};
// The file system type alone makes a device optical; the removable query isn't asked about it.
constexpr std::array<std::string_view, 2> optical_types = {"iso9660", "udf"};
constexpr std::array<std::string_view, 9> network_types = {"nfs",        "nfs4", "cifs", "smb3",     "smbfs",
                                                           "fuse.sshfs", "9p",   "ceph", "glusterfs"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Mount tables write a blank, tab, line feed and backslash as a backslash and three octal digits.
std::string unescape(std::string_view field) {
  std::string out;
  // "My\040Disk" becomes "My Disk": the digits 0, 4, 0 give 0*64 + 4*8 + 0 = 32, a blank. A first
  // digit above 3 is refused, as 3*64 + 7*8 + 7 = 255 is the most a byte holds. A backslash
  // without three fitting digits after it is kept as it stands.
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        // Together with the loop's own step this passes all four characters of the escape.
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The fields are views into the line, so the text behind it must outlive them. Runs of blanks give
// no empty fields.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    const auto end = line.find(' ', start);
    const auto field =
        line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!field.empty()) fields.push_back(field);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return fields;
}

// The order is a rule: letter_drives sorts by this value first, so moving an enumerator changes
// which drives get the early letters.
enum class Group { fixed, removable, optical, remote, none };

Group group_of(const MountEntry& m, const RemovableQuery& removable) {
  // Network types come first because their sources, such as "host:/export", don't begin with /dev/
  // and would be dropped by the next test.
  if (one_of(network_types, m.fs_type)) return Group::remote;
  if (!m.source.starts_with("/dev/")) return Group::none;
  if (one_of(optical_types, m.fs_type)) return Group::optical;
  if (!one_of(disk_types, m.fs_type)) return Group::none;
  // With an empty query, each disk that gets this far counts as fixed.
  return removable && removable(m.source) ? Group::removable : Group::fixed;
}

DriveType type_of(Group g) {
  switch (g) {
    case Group::fixed:
      return DriveType::fixed;
    case Group::removable:
      return DriveType::removable;
    case Group::optical:
      return DriveType::optical;
    case Group::remote:
      return DriveType::remote;
    case Group::none:
      break;
  }
  return DriveType::unknown;
}

bool read_flag(const std::filesystem::path& file) {
  std::ifstream in(file);
  char c = 0;
  // A file that is missing, unreadable or empty reads as false.
  return in.get(c) && c == '1';
}

// A partition has no flag of its own: its disk, one folder up, has it.
bool sys_block_removable(const std::string& source) {
  std::error_code ec;
  // Follows links such as /dev/mapper/name to the real node, for example /dev/dm-0, whose file
  // name is the one listed in /sys/class/block.
  const auto device = std::filesystem::canonical(source, ec);
  if (ec) return false;
  // The entry in /sys/class/block is a link. Resolved, sdb1 lies inside the folder of sdb, which
  // is what makes the parent_path step below reach the disk. A failure here or above means "not
  // removable", so the drive is listed as fixed.
  const auto node =
      std::filesystem::canonical(std::filesystem::path("/sys/class/block") / device.filename(), ec);
  if (ec) return false;
  if (std::filesystem::exists(node / "removable", ec)) return read_flag(node / "removable");
  return read_flag(node.parent_path() / "removable");
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto line = text.substr(0, nl);
    // A last line without a line feed takes the rest of the text, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const auto fields = split_blanks(line);
    // id, parent, major:minor, root, mount point, options, optional fields, "-", type, source.
    auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // The number of optional fields varies, so type and source are found from the dash. It needs
    // the six fixed fields before it and two after it, or dash[1] and dash[2] would run past the
    // end.
    if (fields.size() < 6 || dash == fields.end() || dash - fields.begin() < 6 || fields.end() - dash < 3)
      continue;
    // For "36 35 98:0 / /mnt/a rw - ext4 /dev/sdb1 rw" the dash is field 6, giving /mnt/a, ext4
    // and /dev/sdb1. Escapes are undone only after the split, or a blank in a path would cut it in
    // two.
    out.push_back({unescape(fields[4]), unescape(dash[1]), unescape(dash[2])});
  }
  return out;
}

std::vector<LogicalDrive> letter_drives(const std::vector<MountEntry>& mounts,
                                        const RemovableQuery& removable) {
  std::vector<LogicalDrive> drives{{'C', DriveType::fixed}};
  std::set<std::string> taken;  // sources already lettered
  // Done in a pass of its own, as "/" may come late in the table. A subvolume at /home with the
  // same source as "/" then gets no letter.
  for (const auto& m : mounts)
    if (m.mount_point == "/") taken.insert(m.source);

  struct Candidate {
    Group group;
    std::string mount_point;
    std::string source;
  };
  std::vector<Candidate> candidates;
  for (const auto& m : mounts) {
    if (m.mount_point == "/" || !m.directory) continue;
    const Group g = group_of(m, removable);
    if (g != Group::none) candidates.push_back({g, m.mount_point, m.source});
  }
  // The source settles ties between mounts stacked on one mount point, so the table's order has no
  // influence.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.group, a.mount_point, a.source) < std::tie(b.group, b.mount_point, b.source);
  });
  char next = 'D';
  for (const auto& c : candidates) {
    if (next > 'Z') break;
    // A source seen before uses up no letter. With "/" on sda2, /data on fixed sdb1, a stick on
    // sdc1 and an NFS share, the result is C, D for /data, E for the stick and F for the share.
    if (!taken.insert(c.source).second) continue;
    drives.push_back({next++, type_of(c.group)});
  }
  return drives;
}

Result<std::vector<LogicalDrive>> LinuxDrives::logical_drives() {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  if (!in) return fail("the mount table cannot be read", errno);
  // Reads to the end instead of asking for a size, because files in /proc report a size of 0.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto mounts = parse_mountinfo(text);
  for (auto& m : mounts) {
    std::error_code ec;
    // If the check fails, the result is false and letter_drives leaves the mount out.
    m.directory = std::filesystem::is_directory(m.mount_point, ec);
  }
  return letter_drives(mounts, sys_block_removable);
}

}  // namespace korvane::platform::linux_layer
