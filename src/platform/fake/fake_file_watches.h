#pragma once
// In-memory file watches: the test says which files changed. Until `set_watching(true)` every
// watch fails, as on a system that cannot watch files, so the code under test looks at the file
// itself every time.
//
// Call log details: watch "PATH". Asking a watch is not logged (a session asks at every turn).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>

#include "platform/fake/fake_facility.h"
#include "platform/file_watch.h"

namespace korvane::platform::fake {

class FakeFileWatches final : public FileWatches, public FakeFacility {
 public:
  Result<std::unique_ptr<FileWatch>> watch(const std::filesystem::path& path) override;

  // --- for tests (not logged)
  void set_watching(bool on);
  // Every watch of `path` answers "changed" at its next ask.
  void touch(const std::filesystem::path& path);
  // The watches handed out that are still there.
  size_t open_watches() const;

 private:
  class Watch;
  struct Entry {
    std::filesystem::path path;
    bool changed = false;
  };
  bool take_change(uint64_t id);
  void drop(uint64_t id);

  bool watching_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, Entry> watches_;
};

}  // namespace korvane::platform::fake
