#pragma once
// Child processes on Linux: posix_spawn with pipes in a process group of their own, /proc for
// the process snapshot.
//
// Children get piped stdin and stdout, stderr on /dev/null, only the given environment, and no
// other descriptor of ours (all pipes are close-on-exec and the child closes everything above
// 2 before exec). Each child leads a new process group, so kill() also ends what it started.
//
// SIGPIPE: a write to a child that closed its stdin would raise SIGPIPE, whose default action
// ends the program. write_stdin blocks SIGPIPE in the writing thread for the write and discards
// a SIGPIPE that the write raised, so the process-wide disposition stays as it is for every
// other component and for children.
//
// Reaping: try_wait, wait_for and kill reap the child once and keep its status. A ChildProcess
// dropped while its child still runs hands it to a reaper thread, which reaps it when it ends,
// so no child stays a zombie. A child killed by a signal reports 128 + the signal number. A
// detached program is reaped the same way: by its wait, or by the reaper once its handle went.
#include <memory>

#include "platform/processes.h"

namespace korvane::platform::linux_layer {

class ChildReaper;

class LinuxProcesses final : public Processes {
 public:
  LinuxProcesses();
  ~LinuxProcesses() override;

  // `spec.program` should be absolute: a relative one is looked up from the new working folder.
  Result<Spawned> spawn(const SpawnSpec& spec) override;
  Result<std::unique_ptr<DetachedProcess>> launch_detached(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args) override;
  // Every process in /proc; the image path is empty where /proc/PID/exe cannot be read.
  Result<std::vector<ProcessInfo>> snapshot() override;
  Result<uint64_t> start_time(uint32_t pid) override;
  // Sends SIGKILL and waits up to 5 s for the process to end (an error when it has not).
  Result<void> terminate(uint32_t pid) override;
  Result<bool> terminate_matching(uint32_t pid,
                                  const std::function<bool(const std::filesystem::path&)>& matches) override;
  uint32_t current_pid() const override;

  // Children handed to the reaper and not yet ended (for tests).
  size_t orphans_pending() const;

 private:
  std::shared_ptr<ChildReaper> reaper_;
};

}  // namespace korvane::platform::linux_layer
