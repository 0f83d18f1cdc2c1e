// The drive letters the client's environment is built from, on Linux: mounted disks as letters.
#include <gtest/gtest.h>

#include "client/client_process.h"
#include "platform/linux/linux_drives.h"

namespace korvane::platform::linux_layer {
namespace {

// Flattens a drive list into two characters per drive, the letter and then its kind, so a fixed C
// followed by a removable D reads "CfDr" and one string comparison checks letters, kinds and order
// together. An empty list gives an empty string.
std::string describe(const std::vector<LogicalDrive>& drives) {
  std::string out;
  for (const auto& d : drives) {
    out += d.letter;
    out += d.type == DriveType::fixed       ? 'f'
           : d.type == DriveType::removable ? 'r'
           : d.type == DriveType::optical   ? 'o'
           : d.type == DriveType::remote    ? 'n'
                                            : '?';
  }
  return out;
}

// The number of optional fields before the lone "-" varies (shared:1, master:4, none), so type and
// source have to be found from that dash. Of the five lines, the one without the layout and the
// one with nothing after its dash are skipped without failing the rest, and \040 is the octal
// escape of a space.
TEST(LinuxDrives, ParsesTheMountTableWithItsEscapes) {
  const std::string table =
      "29 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
      "35 29 8:17 / /media/my\\040stick rw master:4 - vfat /dev/sdb1 rw,fmask=0022\n"
      "40 29 0:44 / /proc rw - proc proc rw\n"
      "garbage line\n"
      "41 29 0:45 / /mnt/x rw -\n";
  auto mounts = parse_mountinfo(table);
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[0].fs_type, "ext4");
  EXPECT_EQ(mounts[0].source, "/dev/sda2");
  EXPECT_EQ(mounts[1].mount_point, "/media/my stick");
  EXPECT_EQ(mounts[1].source, "/dev/sdb1");
  EXPECT_EQ(mounts[2].fs_type, "proc");
}

TEST(LinuxDrives, LettersFollowTheRootThenFixedRemovableOpticalAndNetworkDrives) {
  // Stands in for asking the system about a device, so the result doesn't depend on the machine's
  // disks.
  auto removable = [](const std::string& source) { return source.starts_with("/dev/sdb"); };
  struct Case {
    const char* what;
    std::vector<MountEntry> mounts;
    const char* drives;
  } cases[] = {
      {"a container root",
       {{"/", "overlay", "overlay"}, {"/proc", "proc", "proc"}, {"/tmp", "tmpfs", "tmpfs"}},
       "Cf"},
      {"ordered by kind, then mount point, whatever the table's order",
       {{"/srv", "nfs4", "host:/export"},
        {"/media/stick", "vfat", "/dev/sdb1"},
        {"/home", "ext4", "/dev/sda3"},
        {"/", "ext4", "/dev/sda2"},
        {"/data", "xfs", "/dev/nvme0n1p1"},
        {"/media/cd", "iso9660", "/dev/sr0"}},
       "CfDfEfFrGoHn"},
      {"a disk mounted twice is one drive",
       {{"/", "btrfs", "/dev/sda2"},
        {"/home", "btrfs", "/dev/sda2"},
        {"/b", "ext4", "/dev/sda4"},
        {"/a", "ext4", "/dev/sda4"}},
       "CfDf"},
      {"a file mounted from a disk is no drive",
       {{"/", "overlay", "overlay"},
        {"/etc/hosts", "ext4", "/dev/vda1", false},
        {"/data", "ext4", "/dev/vda1"}},
       "CfDf"},
      {"loop files and pseudo file systems are no drives",
       {{"/", "ext4", "/dev/sda1"}, {"/snap/x", "squashfs", "/dev/loop3"}, {"/run", "tmpfs", "tmpfs"}},
       "Cf"},
  };
  // In the second case the root takes C although /srv comes first; /data and /home follow as D and
  // E by mount point, then the stick F, the disc G and the network share H.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(letter_drives(c.mounts, removable)), c.drives);
  }
}

TEST(LinuxDrives, NoLetterPastZ) {
  std::vector<MountEntry> mounts{{"/", "ext4", "/dev/sda1"}};
  for (int i = 0; i < 40; ++i) {
    // The running number keeps mount points distinct once the letters repeat after 26, and each
    // source is distinct too, so no entry merges with another: 41 disks compete for 24 letters.
    mounts.push_back({"/m/" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i), "ext4",
                      "/dev/vd" + std::to_string(i)});
  }
  auto drives = letter_drives(mounts, nullptr);
  ASSERT_EQ(drives.size(), 24u);  // C to Z
  EXPECT_EQ(drives.back().letter, 'Z');
}

// Checks only what should hold on whatever machine runs it, since the real mount table is read.
TEST(LinuxDrives, ThisMachineHasASystemDriveAndTheSameLettersEachTime) {
  LinuxDrives drives;
  auto first = drives.logical_drives();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_FALSE(first->empty());
  EXPECT_EQ((*first)[0], (LogicalDrive{'C', DriveType::fixed}));
  std::string letters;
  for (const auto& d : *first) letters += d.letter;
  EXPECT_EQ(letters.find_first_not_of("CDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  auto second = drives.logical_drives();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  const std::string fixed = client::fixed_drive_letters(drives);
  EXPECT_TRUE(fixed.starts_with("C"));
  EXPECT_EQ(fixed, client::fixed_drive_letters(drives));
}

}  // namespace
}  // namespace korvane::platform::linux_layer
