#pragma once
// What someone else may put where the program expects one of its small files or its data
// folder, and a way to read such a thing that fails instead of hanging when the read blocks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fake/fake_environment.h"
#include "temp_folder.h"

namespace korvane::test {

// A user id that is not the test's own.
inline constexpr uid_t other_user = 54321;

inline void make_fifo(const std::filesystem::path& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

inline void give_to_other_user(const std::filesystem::path& path) {
  ASSERT_EQ(::lchown(path.c_str(), other_user, other_user), 0) << path << " (the tests run as root)";
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// An environment that knows no app-data folder, so that the data folder stands in a fresh
// temporary folder, where anyone could have made it.
struct StandInDataFolder {
  TempFolder temp;
  platform::fake::FakeEnvironment env;
  StandInDataFolder() { env.set_temp_dir(temp.path()); }
  std::filesystem::path folder() const { return temp.path() / "korvane"; }
};

// Runs `read` on a thread and gives its result, or nullopt when it is still blocked after a
// generous wait. A read stuck on `fifo` is then released by opening the FIFO's other end, so a
// regression fails the test instead of hanging the run.
template <class F>
auto without_blocking(F read, const std::optional<std::filesystem::path>& fifo = std::nullopt)
    -> std::optional<decltype(read())> {
  auto done = std::async(std::launch::async, std::move(read));
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return done.get();
  if (fifo) {
    const int fd = ::open(fifo->c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return std::nullopt;  // the future's destructor waits for the released read
}

}  // namespace korvane::test
