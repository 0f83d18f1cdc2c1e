#pragma once
// File watches through inotify. A watch follows every directory entry that looking the path up
// reads: each folder from the root down to the file's own, for the one name the lookup takes from
// it (symbolic links on the way followed as the lookup follows them), and the file itself for its
// content. So a write, a truncation, a change of mode or owner, a rename over the file, its
// removal or creation, and any move or replacement of a folder on the way are each noticed; after
// a change of what the path leads to, the watch sets itself up again along the new way. Entries
// that the lookup does not read (other files in the same folders) go unnoticed.
//
// Asking costs one read of the inotify descriptor that finds nothing while nothing changed.
// Not seen, because inotify does not report them: writes through a shared memory mapping, and
// file systems mounted or unmounted on the way. A relative path is not watched (the working
// folder's own moves would go unseen). A watch that cannot be set up again answers "changed" at
// every call and tries again a second later.
#include "platform/file_watch.h"

namespace korvane::platform::linux_layer {

class InotifyFileWatches final : public FileWatches {
 public:
  Result<std::unique_ptr<FileWatch>> watch(const std::filesystem::path& path) override;
};

}  // namespace korvane::platform::linux_layer
