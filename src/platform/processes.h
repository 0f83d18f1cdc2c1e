#pragma once
// Child processes with pipes, process snapshots and termination.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace korvane::platform {

// The reading end of a child's standard output. Owned by one reader thread.
class ReadPipe {
 public:
  virtual ~ReadPipe() = default;
  // Blocks until some bytes arrive; 0 means end of stream (the writer closed or the child ended).
  virtual Result<size_t> read(std::span<char> buffer) = 0;
};

class ChildProcess {
 public:
  // Closes the stdin pipe and ends any read of the child's stdout, waiting or to come (it returns
  // 0), also when a grandchild still holds the pipe open; does not kill.
  virtual ~ChildProcess() = default;
  virtual uint32_t pid() const = 0;
  // Writes all bytes to the child's standard input, giving up when `timeout` passes first
  // (a child that never reads must not stall the caller) or the pipe is closed.
  virtual Result<void> write_stdin(std::string_view bytes, std::chrono::milliseconds timeout) = 0;
  virtual void close_stdin() = 0;
  // The exit status once the child has ended (reaped), nullopt while it runs.
  virtual Result<std::optional<int>> try_wait() = 0;
  // Waits up to `timeout` for the child to end.
  virtual Result<std::optional<int>> wait_for(std::chrono::milliseconds timeout) = 0;
  // Ends the child and every process of its group at once.
  virtual Result<void> kill() = 0;
};

// A program started to outlive this one (an installer). Dropping the handle leaves the program
// running; should it end while this one still runs, it is reaped all the same.
class DetachedProcess {
 public:
  virtual ~DetachedProcess() = default;
  virtual uint32_t pid() const = 0;
  // Waits until the program ends, `timeout` passes or `stop` is requested, whichever comes first
  // (a stop ends the wait at once): its exit status once it has ended (128 + the signal for one
  // ended by a signal), nullopt while it still runs. Blocks the calling thread meanwhile.
  virtual Result<std::optional<int>> wait(std::chrono::milliseconds timeout, std::stop_token stop) = 0;
};

struct SpawnSpec {
  std::filesystem::path program;
  std::vector<std::string> args;                                 // not including the program itself
  std::vector<std::pair<std::string, std::string>> environment;  // the whole environment
  std::filesystem::path working_dir;
};

struct Spawned {
  std::unique_ptr<ChildProcess> process;
  std::unique_ptr<ReadPipe> stdout_pipe;
};

struct ProcessInfo {
  uint32_t pid = 0;
  uint32_t parent_pid = 0;
  std::filesystem::path image_path;  // empty when it cannot be read
};

class Processes {
 public:
  virtual ~Processes() = default;
  // Starts a child with piped stdin and stdout, stderr to the null device, no console, in a
  // process group of its own, with no other descriptor inherited.
  virtual Result<Spawned> spawn(const SpawnSpec& spec) = 0;
  // Starts a program that is to outlive this one (an installer): a session of its own, the
  // standard streams on the null device, no other descriptor inherited. Its end can be waited for
  // through the handle, but nothing ends it when the handle or this program goes.
  virtual Result<std::unique_ptr<DetachedProcess>> launch_detached(const std::filesystem::path& program,
                                                                   const std::vector<std::string>& args) = 0;
  virtual Result<std::vector<ProcessInfo>> snapshot() = 0;
  // When a process that runs now started, in a system-wide tick that only grows; an error once
  // it has ended (a zombie has).
  virtual Result<uint64_t> start_time(uint32_t pid) = 0;
  virtual Result<void> terminate(uint32_t pid) = 0;
  // Ends the process `pid` only when its image path, read once the process is pinned so that a
  // reused id is never hit, satisfies `matches`; waits up to 5 s for it to end. False, ending
  // nothing, when it did not match.
  virtual Result<bool> terminate_matching(
      uint32_t pid, const std::function<bool(const std::filesystem::path&)>& matches) = 0;
  virtual uint32_t current_pid() const = 0;
};

}  // namespace korvane::platform
