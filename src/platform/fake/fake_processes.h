#pragma once
// In-memory child processes for tests: records what the code under test spawned and lets the
// test play each child (its output, its exit, what it does with the lines it receives).
//
// Call log details. FakeProcesses: spawn "program"; snapshot ""; terminate "pid". FakeChild, the
// calls made through its ChildProcess handle: write_stdin "byte count"; close_stdin, try_wait and
// kill ""; wait_for "milliseconds". Reads of stdout, pid() and current_pid() are not logged.
// A scripted failure (fail_next) of spawn, snapshot, terminate, write_stdin, try_wait, wait_for
// or kill fails that call and changes nothing.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fake/fake_facility.h"
#include "platform/processes.h"

namespace korvane::platform::fake {

// The child's side of one fake process, shared by the test and the handle and pipe that the
// code under test holds. Every member is safe to call from any thread.
class FakeChild final : public FakeFacility {
 public:
  // Called for each complete line (without its "\n") that reaches the child's stdin, on the
  // writing thread, before write_stdin returns and outside every lock of the fake, so the rule
  // may print, exit or close.
  using StdinRule = std::function<void(FakeChild& child, const std::string& line)>;
  // Called once when the child's stdin ends (close_stdin, or the handle going), outside every
  // lock of the fake, on the thread that ended it.
  using StdinEndRule = std::function<void(FakeChild& child)>;

  // A rule that answers every request line "<id> <command>" with "<id> <answer>", and after
  // "<id> ok" to "stop" or "stop-update" exits with 0, as a well-behaved client does.
  static StdinRule answering(std::string answer = "ok");

  FakeChild(uint32_t pid, SpawnSpec spec);

  uint32_t pid() const { return pid_; }
  const SpawnSpec& spec() const { return spec_; }

  // --- what the child does ---
  // Bytes the child writes on stdout; the reader gets them in order. Ignored once stdout ended.
  void print(std::string_view bytes);
  void print_line(std::string_view line);  // the line and "\n"
  // Ends the stdout stream: reads return what is buffered, then 0.
  void close_stdout();
  // Reads return what is buffered, then fail with `error` (stdout ends after that).
  void fail_stdout(PlatformError error);
  // Ends the child with `code`: try_wait and wait_for report it, stdout ends after its buffered
  // bytes (unless a grandchild holds it), stdin writes fail. A second exit keeps the first code.
  void exit(int code);
  // A grandchild holds the stdout pipe: the child's exit does not end the stream, so a read
  // waits until close_stdout or until the ChildProcess handle goes.
  void hold_stdout(bool held);
  // A child that never reads. Its pipe takes `capacity` more bytes; then writes time out at once
  // (whatever their timeout). A write cut short after part of its bytes closes stdin, as the real
  // facility does, so the next write fails with EPIPE; one that took no byte leaves it open.
  void set_stdin_stalled(bool stalled, size_t capacity = 0);
  void set_stdin_rule(StdinRule rule);
  void set_stdin_end_rule(StdinEndRule rule);
  // try_wait and wait_for fail with `error` while it is set.
  void set_wait_error(std::optional<PlatformError> error);

  // --- what the code under test did ---
  std::string stdin_bytes() const;               // every byte the child read
  std::vector<std::string> stdin_lines() const;  // complete lines, without "\n"
  // Waits for real, up to `timeout`, until at least `count` complete lines arrived.
  bool wait_for_stdin_lines(size_t count, std::chrono::milliseconds timeout) const;
  bool stdin_closed() const;  // by close_stdin, a write cut short or dropping the handle
  bool running() const;
  std::optional<int> exit_code() const;
  bool handle_dropped() const;  // the ChildProcess was destroyed
  bool stdout_dropped() const;  // the ReadPipe was destroyed

  // The exit code a kill gives (128 + SIGKILL, as on Linux).
  static constexpr int kKilledExitCode = 137;

 private:
  friend class FakeChildProcess;
  friend class FakeReadPipe;

  Result<void> write_stdin(std::string_view bytes);
  void close_stdin();
  Result<std::optional<int>> try_wait();
  Result<std::optional<int>> wait_for(std::chrono::milliseconds timeout);
  Result<void> kill();
  Result<size_t> read(std::span<char> buffer);
  void drop_handle();
  void drop_stdout();
  // Closes stdin under the lock; the end rule to run once the lock is released.
  StdinEndRule end_stdin(const Lock& held);
  void end_child(int code);

  const uint32_t pid_;
  const SpawnSpec spec_;
  mutable std::condition_variable cv_;  // waits on the facility's lock
  std::string out_;                     // printed; bytes before out_pos_ have been read
  size_t out_pos_ = 0;
  bool out_ended_ = false;
  bool out_held_ = false;
  std::optional<PlatformError> out_error_;
  std::string in_;    // every byte read
  size_t lines_ = 0;  // complete lines in in_
  bool in_closed_ = false;
  bool stalled_ = false;
  size_t pipe_room_ = 0;  // what a stalled child's pipe still takes
  StdinRule rule_;
  StdinEndRule end_rule_;
  std::optional<int> exit_code_;
  std::optional<PlatformError> wait_error_;
  bool handle_dropped_ = false;
  bool stdout_dropped_ = false;
};

class FakeProcesses final : public Processes, public FakeFacility {
 public:
  friend class FakeDetachedProcess;
  // Spawns record their SpawnSpec (refused ones too). While a spawn error is set spawns fail with it;
  // otherwise a new FakeChild is made, given to the setup hook, and returned through its handle.
  Result<Spawned> spawn(const SpawnSpec& spec) override;
  // The scripted entries, then every running child (its pid, current_pid() as parent and the
  // spawned program as image).
  Result<std::vector<ProcessInfo>> snapshot() override;
  // A start time set for the pid (an error without one); a running child's 0.
  Result<uint64_t> start_time(uint32_t pid) override;
  // A running child is killed and a scripted entry removed; any other pid fails with ESRCH.
  // While a terminate error is set, the call fails with it.
  Result<void> terminate(uint32_t pid) override;
  // As terminate, once `matches` holds for the entry's image path (a child's: its program).
  Result<bool> terminate_matching(uint32_t pid,
                                  const std::function<bool(const std::filesystem::path&)>& matches) override;
  uint32_t current_pid() const override;
  // Logged as "launch_detached" with the program and its arguments; nothing runs. A handle with
  // the next pid, whose waits are logged as "wait_detached" with the timeout in milliseconds and
  // answered by the detached-wait rule.
  Result<std::unique_ptr<DetachedProcess>> launch_detached(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args) override;

  // --- for tests (not logged)
  void set_current_pid(uint32_t pid);
  void set_next_pid(uint32_t pid);  // later children count up from it
  void set_spawn_error(std::optional<PlatformError> error);
  // Runs for each new child before spawn returns: rules and early output go here.
  void on_spawn(std::function<void(FakeChild&)> setup);
  void set_snapshot(std::vector<ProcessInfo> processes);
  void set_snapshot_error(std::optional<PlatformError> error);
  // Gives a pid a start time; nullopt makes it a process that has ended.
  void set_start_time(uint32_t pid, std::optional<uint64_t> start);
  void set_terminate_error(std::optional<PlatformError> error);
  // How a detached program's wait is answered, on the waiting thread and outside the fake's lock.
  // By default the program has ended with 0.
  using DetachedWait = std::function<Result<std::optional<int>>(std::chrono::milliseconds, std::stop_token)>;
  void set_detached_wait(DetachedWait rule);

  std::vector<SpawnSpec> spawn_specs() const;  // every attempt, in order
  // Every detached launch: the program, then its arguments.
  std::vector<std::vector<std::string>> launches() const;
  std::vector<std::shared_ptr<FakeChild>> children() const;  // every child started
  std::shared_ptr<FakeChild> last_child() const;             // null before the first start

 private:
  uint32_t current_pid_ = 1000;
  uint32_t next_pid_ = 4242;
  std::optional<PlatformError> spawn_error_;
  std::function<void(FakeChild&)> setup_;
  std::vector<ProcessInfo> scripted_;
  std::map<uint32_t, std::optional<uint64_t>> start_times_;
  std::optional<PlatformError> snapshot_error_;
  std::optional<PlatformError> terminate_error_;
  std::vector<SpawnSpec> specs_;
  std::vector<std::vector<std::string>> launches_;
  DetachedWait detached_wait_;
  std::vector<std::shared_ptr<FakeChild>> children_;
};

}  // namespace korvane::platform::fake
