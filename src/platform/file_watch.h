#pragma once
// Whether a file may read differently than before, told by the system's change notices instead of
// by looking at the file again: for a small file that is asked about far more often than it
// changes (a live session's gate asks about the client's presence file at every turn).
//
// Threads: a watch belongs to the thread that asks it; the facility may be asked from any thread.
#include <filesystem>
#include <memory>

#include "platform/error.h"

namespace korvane::platform {

class FileWatch {
 public:
  virtual ~FileWatch() = default;
  // True when what the watched path names may have changed since the watch began or since the
  // last call: the file's content or attributes, or which file the path leads to (the file
  // replaced by a rename, removed or made, a folder on the way moved, replaced or changed in its
  // access rights), or when the watch lost track of changes. Never waits. A change that ended
  // before the call is always reported, so a caller that reads the file after a false answer
  // reads it as it is.
  virtual bool changed() = 0;
};

class FileWatches {
 public:
  virtual ~FileWatches() = default;
  // A watch of the file at `path`, which need not exist yet; an error when the system cannot
  // watch it (the caller then looks at the file itself every time).
  virtual Result<std::unique_ptr<FileWatch>> watch(const std::filesystem::path& path) = 0;
};

}  // namespace korvane::platform
