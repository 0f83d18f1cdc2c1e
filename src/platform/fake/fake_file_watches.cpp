/*
 * Each watch handed out is only an id into the shared `watches_` map: touch() sets the flag on a
 * path's entries, asking a watch reads and clears its own flag, and destroying the watch erases
 * its entry.
 */
#include "platform/fake/fake_file_watches.h"

#include <utility>

namespace korvane::platform::fake {

class FakeFileWatches::Watch final : public FileWatch {
 public:
  // Holds a plain reference, so the FakeFileWatches must outlive the watches it gave out.
  Watch(FakeFileWatches& owner, uint64_t id) : owner_(owner), id_(id) {}
  ~Watch() override { owner_.drop(id_); }
  bool changed() override { return owner_.take_change(id_); }

 private:
  FakeFileWatches& owner_;
  uint64_t id_;
};

Result<std::unique_ptr<FileWatch>> FakeFileWatches::watch(const std::filesystem::path& path) {
  auto held = lock();
  if (auto e = record(held, "watch", path.string())) return std::unexpected(*e);
  if (!watching_) return fail("no file watches here");
  const uint64_t id = next_id_++;
  watches_[id] = Entry{path, false};
  return std::make_unique<Watch>(*this, id);
}

void FakeFileWatches::set_watching(bool on) {
  auto held = lock();
  watching_ = on;
}

void FakeFileWatches::touch(const std::filesystem::path& path) {
  auto held = lock();
  for (auto& [id, entry] : watches_)
    if (entry.path == path) entry.changed = true;
}

size_t FakeFileWatches::open_watches() const {
  auto held = lock();
  return watches_.size();
}

bool FakeFileWatches::take_change(uint64_t id) {
  auto held = lock();
  auto found = watches_.find(id);
  // Asking clears the flag: two touches before one ask give a single true, then false. An id
  // without an entry answers false.
  return found != watches_.end() && std::exchange(found->second.changed, false);
}

void FakeFileWatches::drop(uint64_t id) {
  auto held = lock();
  watches_.erase(id);
}

}  // namespace korvane::platform::fake
