#pragma once
// Helpers for tests that run real children: a temporary folder, the node laid out in the build
// folder, and a child whose stdout is read into lines on a thread of its own.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/linux/linux_processes.h"

namespace korvane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path build_dir() {
  return fs::path(KORVANE_BUILD_DIR);
}
inline fs::path node_path() {
  return build_dir() / "node" / "node";
}
inline fs::path client_script() {
  return build_dir() / "client" / "scripts" / "desktop-presence.mjs";
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "korvane-itest-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Polls `condition` every 20 ms until it holds or `timeout` passes.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The state letter of /proc/PID/stat, or nullopt when the process is gone.
inline std::optional<char> process_state(pid_t pid) {
  auto text = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  return (*text)[close + 2];
}

// A spawned child whose stdout a thread splits into lines. Dropping it kills the child's group,
// which ends the stream, and joins the thread.
class RunningChild {
 public:
  explicit RunningChild(platform::Spawned spawned) : process(std::move(spawned.process)) {
    pipe_ = std::move(spawned.stdout_pipe);
    reader_ = std::thread([this] { read_all(); });
  }
  ~RunningChild() {
    if (process) (void)process->kill();
    // A stream that outlives the kill means something of the child survived it; waiting on
    // would only turn that into a silent time-out.
    if (!wait_ended(10s)) {
      ADD_FAILURE() << "the child's stdout did not end after kill";
      std::abort();
    }
    reader_.join();
  }
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  // The next complete line (without "\n"), or nullopt when none came in time or the stream ended.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return !lines_.empty() || ended_; });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  size_t bytes_read() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  bool wait_ended(std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }
  bool write_line(const std::string& line) { return process->write_stdin(line + "\n", 2000ms).has_value(); }
  // Waits for the exit status; nullopt when the child still ran after `timeout`.
  std::optional<int> exit_code(std::chrono::milliseconds timeout = 5000ms) {
    auto r = process->wait_for(timeout);
    return r ? *r : std::nullopt;
  }

  std::unique_ptr<platform::ChildProcess> process;

 private:
  void read_all() {
    char buffer[8192];
    std::string partial;
    for (;;) {
      auto n = pipe_->read(buffer);
      if (!n || *n == 0) break;
      partial.append(buffer, *n);
      std::lock_guard lock(mutex_);
      bytes_ += *n;
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<platform::ReadPipe> pipe_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool ended_ = false;
  size_t bytes_ = 0;
  std::thread reader_;
};

}  // namespace korvane::testing
