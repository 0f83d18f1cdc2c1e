/*
 * spawn() makes a FakeChild that `children_`, the process handle and the stdout pipe share, so a
 * test can still inspect it after the code under test has dropped both. The test prints, exits or
 * fails the child directly, while the code under test reaches the same object through thin
 * wrappers, and `cv_` wakes its blocked reads and waits. Rules and setup callbacks are copied
 * under the lock and run after its release, because they call back into methods that take it.
 * Detached launches are apart: they get a pid and a log entry but no FakeChild.
 */
#include "platform/fake/fake_processes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace korvane::platform::fake {

class FakeChildProcess final : public ChildProcess {
 public:
  explicit FakeChildProcess(std::shared_ptr<FakeChild> child) : child_(std::move(child)) {}
  // Dropping the handle also ends the child's stdin and wakes a reader blocked on the pipe.
  ~FakeChildProcess() override { child_->drop_handle(); }
  uint32_t pid() const override { return child_->pid(); }
  // The timeout is not used: a stalled write fails at once instead of after real time.
  Result<void> write_stdin(std::string_view bytes, std::chrono::milliseconds) override {
    return child_->write_stdin(bytes);
  }
  void close_stdin() override { child_->close_stdin(); }
  Result<std::optional<int>> try_wait() override { return child_->try_wait(); }
  Result<std::optional<int>> wait_for(std::chrono::milliseconds timeout) override {
    return child_->wait_for(timeout);
  }
  Result<void> kill() override { return child_->kill(); }

 private:
  std::shared_ptr<FakeChild> child_;
};

class FakeReadPipe final : public ReadPipe {
 public:
  explicit FakeReadPipe(std::shared_ptr<FakeChild> child) : child_(std::move(child)) {}
  ~FakeReadPipe() override { child_->drop_stdout(); }
  Result<size_t> read(std::span<char> buffer) override { return child_->read(buffer); }

 private:
  std::shared_ptr<FakeChild> child_;
};

FakeChild::StdinRule FakeChild::answering(std::string answer) {
  // With the answer "ok", the line "12 stop" has its blank at 2 and only digits before it, so the
  // child prints "12 ok" and exits with 0. A line without a blank, or with a blank first, gets no
  // answer.
  return [answer = std::move(answer)](FakeChild& child, const std::string& line) {
    auto blank = line.find(' ');
    if (blank == 0 || blank == std::string::npos || line.find_first_not_of("0123456789") != blank) {
      return;  // not a request: "desktop {...}" and the like get no answer
    }
    // Must come before exit(), which normally ends stdout; anything printed after that is thrown
    // away.
    child.print_line(line.substr(0, blank) + " " + answer);
    const std::string command = line.substr(blank + 1);
    if (answer == "ok" && (command == "stop" || command == "stop-update")) child.exit(0);
  };
}

FakeChild::FakeChild(uint32_t pid, SpawnSpec spec) : pid_(pid), spec_(std::move(spec)) {}

void FakeChild::print(std::string_view bytes) {
  {
    auto held = lock();
    if (out_ended_) return;
    out_.append(bytes);
  }
  cv_.notify_all();
}

void FakeChild::print_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  print(text);
}

void FakeChild::close_stdout() {
  {
    auto held = lock();
    out_ended_ = true;
  }
  cv_.notify_all();
}

void FakeChild::fail_stdout(PlatformError error) {
  {
    auto held = lock();
    if (out_ended_) return;
    // Bytes printed earlier are not lost: read() hands them out first and reports the error only
    // when they are used up.
    out_ended_ = true;
    out_error_ = std::move(error);
  }
  cv_.notify_all();
}

void FakeChild::exit(int code) {
  end_child(code);
}

void FakeChild::end_child(int code) {
  {
    auto held = lock();
    // The first exit code stays, so a kill() after exit(0) succeeds and leaves 0.
    if (exit_code_) return;
    exit_code_ = code;
    // While stdout is held, a reader goes on waiting after the exit until close_stdout() or
    // fail_stdout() ends it.
    if (!out_held_) out_ended_ = true;
  }
  cv_.notify_all();
}

void FakeChild::hold_stdout(bool held_open) {
  auto held = lock();
  // Looked at only at the moment of exit, so set it before the child ends.
  out_held_ = held_open;
}

void FakeChild::set_stdin_stalled(bool stalled, size_t capacity) {
  auto held = lock();
  stalled_ = stalled;
  pipe_room_ = capacity;
}

void FakeChild::set_stdin_rule(StdinRule rule) {
  auto held = lock();
  rule_ = std::move(rule);
}

void FakeChild::set_stdin_end_rule(StdinEndRule rule) {
  auto held = lock();
  end_rule_ = std::move(rule);
}

void FakeChild::set_wait_error(std::optional<PlatformError> error) {
  {
    auto held = lock();
    wait_error_ = std::move(error);
  }
  cv_.notify_all();
}

std::string FakeChild::stdin_bytes() const {
  auto held = lock();
  return in_;
}

std::vector<std::string> FakeChild::stdin_lines() const {
  auto held = lock();
  std::vector<std::string> lines;
  size_t start = 0;
  // Only finished lines are listed: "a\nb" gives "a", and "b" follows once its line end is
  // written.
  for (size_t nl; (nl = in_.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(in_.substr(start, nl - start));
  }
  return lines;
}

bool FakeChild::wait_for_stdin_lines(size_t count, std::chrono::milliseconds timeout) const {
  auto held = lock();
  // `lines_` counts from the start of the child, not from this call, so lines already written
  // satisfy the wait at once.
  return cv_.wait_for(held, timeout, [&] { return lines_ >= count; });
}

bool FakeChild::stdin_closed() const {
  auto held = lock();
  return in_closed_;
}

bool FakeChild::running() const {
  auto held = lock();
  return !exit_code_;
}

std::optional<int> FakeChild::exit_code() const {
  auto held = lock();
  return exit_code_;
}

bool FakeChild::handle_dropped() const {
  auto held = lock();
  return handle_dropped_;
}

bool FakeChild::stdout_dropped() const {
  auto held = lock();
  return stdout_dropped_;
}

// Hands out the end rule only the first time, so close_stdin() followed by dropping the handle
// runs it once. The caller must hold the lock, and must run the returned rule after letting it go.
FakeChild::StdinEndRule FakeChild::end_stdin(const Lock&) {
  if (in_closed_) return nullptr;
  in_closed_ = true;
  return end_rule_;
}

Result<void> FakeChild::write_stdin(std::string_view bytes) {
  std::vector<std::string> complete;
  StdinRule rule;
  StdinEndRule ended;
  bool timed_out = false;
  {
    auto held = lock();
    if (auto e = record(held, "write_stdin", std::to_string(bytes.size()))) return std::unexpected(*e);
    if (in_closed_ || exit_code_) return fail("the child's stdin is closed", EPIPE);
    if (stalled_) {
      // `pipe_room_` is shared by successive writes. With room for 10, a write of 8 succeeds and
      // leaves 2; a following write of 5 takes 2, times out and closes stdin. With no room left
      // nothing is taken, so stdin stays open. Stalled bytes never reach `in_` or the rule.
      const size_t taken = std::min(pipe_room_, bytes.size());
      pipe_room_ -= taken;
      if (taken == bytes.size()) return {};
      timed_out = true;
      // A line cut in the middle would run into the next one.
      if (taken > 0) ended = end_stdin(held);
    } else {
      // Found before the append, since a later search would land behind the new line ends. With
      // "ab\ncd" held and "e\nf\n" written, `start` is 3 and the complete lines are "cde" and "f".
      size_t start = in_.rfind('\n');
      start = start == std::string::npos ? 0 : start + 1;  // the line still open
      in_.append(bytes);
      for (size_t nl; (nl = in_.find('\n', start)) != std::string::npos; start = nl + 1) {
        complete.push_back(in_.substr(start, nl - start));
      }
      lines_ += complete.size();
      rule = rule_;
    }
  }
  // Wakes wait_for_stdin_lines() before the rule runs, so a test may see the line counted before
  // its answer is printed.
  cv_.notify_all();
  if (ended) ended(*this);
  if (timed_out) return fail("timed out writing to the child's stdin", ETIMEDOUT);
  if (rule) {
    // Runs on the writer's thread, once for each line this write completed, in order.
    for (const auto& line : complete) rule(*this, line);
  }
  return {};
}

void FakeChild::close_stdin() {
  StdinEndRule ended;
  {
    auto held = lock();
    record(held, "close_stdin");
    ended = end_stdin(held);
  }
  if (ended) ended(*this);
}

Result<std::optional<int>> FakeChild::try_wait() {
  auto held = lock();
  if (auto e = record(held, "try_wait")) return std::unexpected(*e);
  if (wait_error_) return std::unexpected(*wait_error_);
  return exit_code_;
}

Result<std::optional<int>> FakeChild::wait_for(std::chrono::milliseconds timeout) {
  auto held = lock();
  if (auto e = record(held, "wait_for", std::to_string(timeout.count()))) return std::unexpected(*e);
  // A wait error set meanwhile ends the wait and wins over an exit code. Running out of time is no
  // error: the result is then nullopt.
  cv_.wait_for(held, timeout, [&] { return exit_code_ || wait_error_; });
  if (wait_error_) return std::unexpected(*wait_error_);
  return exit_code_;
}

Result<void> FakeChild::kill() {
  {
    auto held = lock();
    if (auto e = record(held, "kill")) return std::unexpected(*e);
  }
  // Outside the block above because end_child() takes the lock itself.
  end_child(kKilledExitCode);
  return {};
}

Result<size_t> FakeChild::read(std::span<char> buffer) {
  // A result of 0 means the end of the output, so an empty buffer has to fail rather than return
  // 0.
  if (buffer.empty()) return fail("read into an empty buffer", EINVAL);
  auto held = lock();
  // There is no timeout: without output, an end of stdout or a dropped handle, this blocks for
  // good.
  cv_.wait(held, [&] { return out_pos_ < out_.size() || out_ended_ || handle_dropped_; });
  // The handle is gone: whatever the child still writes is nobody's.
  if (handle_dropped_) return size_t{0};
  if (out_pos_ < out_.size()) {
    size_t n = std::min(buffer.size(), out_.size() - out_pos_);
    std::memcpy(buffer.data(), out_.data() + out_pos_, n);
    // Of 100 bytes read 30 at a time, the first read leaves `out_pos_` at 30 and erases nothing;
    // the second brings it to 60, more than half, so 60 bytes go and 40 remain from position 0.
    out_pos_ += n;
    // Drop what was read once it outweighs the rest, so big outputs stay linear.
    if (out_pos_ * 2 >= out_.size()) {
      out_.erase(0, out_pos_);
      out_pos_ = 0;
    }
    return n;
  }
  // The error is given once; reads after it return 0 like a normal end.
  if (out_error_) return std::unexpected(*std::exchange(out_error_, std::nullopt));
  return size_t{0};
}

void FakeChild::drop_handle() {
  StdinEndRule ended;
  {
    auto held = lock();
    // This does not end the child: running() stays true unless something, such as the end rule,
    // calls exit().
    handle_dropped_ = true;
    ended = end_stdin(held);
  }
  cv_.notify_all();
  if (ended) ended(*this);
}

void FakeChild::drop_stdout() {
  auto held = lock();
  stdout_dropped_ = true;
}

Result<Spawned> FakeProcesses::spawn(const SpawnSpec& spec) {
  std::shared_ptr<FakeChild> child;
  std::function<void(FakeChild&)> setup;
  {
    auto held = lock();
    // Noted before the failure checks, so spawn_specs() also shows attempts that failed. Those use
    // up no pid and add no child.
    specs_.push_back(spec);
    if (auto e = record(held, "spawn", spec.program.string())) return std::unexpected(*e);
    if (spawn_error_) return std::unexpected(*spawn_error_);
    child = std::make_shared<FakeChild>(next_pid_++, spec);
    children_.push_back(child);
    setup = setup_;
  }
  // Runs before the caller has its handles, so output printed or an exit made here is already
  // there at the first read or wait.
  if (setup) setup(*child);
  Spawned spawned;
  spawned.process = std::make_unique<FakeChildProcess>(child);
  spawned.stdout_pipe = std::make_unique<FakeReadPipe>(child);
  return spawned;
}

Result<std::vector<ProcessInfo>> FakeProcesses::snapshot() {
  auto held = lock();
  if (auto e = record(held, "snapshot")) return std::unexpected(*e);
  if (snapshot_error_) return std::unexpected(*snapshot_error_);
  std::vector<ProcessInfo> out = scripted_;
  for (const auto& child : children_) {
    // running() takes the child's lock inside this one. Code that needs both must keep that order.
    // Ended children drop out here, though children() still lists them.
    if (child->running()) out.push_back({child->pid(), current_pid_, child->spec().program});
  }
  return out;
}

Result<uint64_t> FakeProcesses::start_time(uint32_t pid) {
  auto held = lock();
  // A scripted time goes before any child with that pid, and a scripted nullopt makes the process
  // count as ended. A running child without a script starts at 0.
  if (auto it = start_times_.find(pid); it != start_times_.end()) {
    if (it->second) return *it->second;
    return fail("the process has ended", ESRCH);
  }
  for (const auto& child : children_)
    if (child->running() && child->pid() == pid) return uint64_t{0};
  return fail("no such process", ESRCH);
}

void FakeProcesses::set_start_time(uint32_t pid, std::optional<uint64_t> start) {
  auto held = lock();
  start_times_[pid] = start;
}

Result<void> FakeProcesses::terminate(uint32_t pid) {
  std::shared_ptr<FakeChild> target;
  {
    auto held = lock();
    if (auto e = record(held, "terminate", std::to_string(pid))) return std::unexpected(*e);
    if (terminate_error_) return std::unexpected(*terminate_error_);
    for (const auto& child : children_) {
      if (child->pid() == pid && child->running()) target = child;
    }
    // A running child is ended in preference to a scripted entry with the same pid. Ending a
    // scripted process just removes it, so a second terminate() of it fails with ESRCH.
    if (!target) {
      auto gone = std::erase_if(scripted_, [&](const ProcessInfo& p) { return p.pid == pid; });
      if (gone == 0) return fail("no such process", ESRCH);
      return {};
    }
  }
  target->exit(FakeChild::kKilledExitCode);
  return {};
}

Result<bool> FakeProcesses::terminate_matching(
    uint32_t pid, const std::function<bool(const std::filesystem::path&)>& matches) {
  std::optional<std::filesystem::path> image;
  {
    auto held = lock();
    for (const auto& child : children_)
      if (child->pid() == pid && child->running()) image = child->spec().program;
    for (const auto& p : scripted_)
      if (p.pid == pid) image = p.image_path;
  }
  if (!image) {
    auto ended = terminate(pid);  // logged and failed as terminate does
    if (!ended) return std::unexpected(ended.error());
    return true;
  }
  // Asked without the lock. A false answer leaves the process alone and logs nothing, since only
  // terminate() makes the log entry.
  if (!matches(*image)) return false;
  auto ended = terminate(pid);
  if (!ended) return std::unexpected(ended.error());
  return true;
}

uint32_t FakeProcesses::current_pid() const {
  auto held = lock();
  return current_pid_;
}

class FakeDetachedProcess final : public DetachedProcess {
 public:
  // The FakeProcesses must outlive this object, which locks it at each wait.
  FakeDetachedProcess(FakeProcesses& processes, uint32_t pid) : processes_(processes), pid_(pid) {}
  uint32_t pid() const override { return pid_; }
  Result<std::optional<int>> wait(std::chrono::milliseconds timeout, std::stop_token stop) override {
    FakeProcesses::DetachedWait rule;
    {
      auto held = processes_.lock();
      if (auto e = processes_.record(held, "wait_detached", std::to_string(timeout.count())))
        return std::unexpected(*e);
      // Copied so that the rule runs without the lock and may block, say until `stop` is
      // requested, while other threads use the FakeProcesses. With no rule the process counts as
      // ended with 0 at once.
      rule = processes_.detached_wait_;
    }
    if (!rule) return std::optional<int>(0);
    return rule(timeout, std::move(stop));
  }

 private:
  FakeProcesses& processes_;
  uint32_t pid_;
};

Result<std::unique_ptr<DetachedProcess>> FakeProcesses::launch_detached(
    const std::filesystem::path& program, const std::vector<std::string>& args) {
  auto held = lock();
  std::string detail = program.string();
  for (const auto& a : args) detail += " " + a;
  if (auto e = record(held, "launch_detached", detail)) return std::unexpected(*e);
  // Kept as separate strings, unlike the log detail, so one argument "a b" can be told from two
  // arguments "a" and "b".
  std::vector<std::string> launch{program.string()};
  launch.insert(launch.end(), args.begin(), args.end());
  launches_.push_back(std::move(launch));
  // Takes its pid from the same counter as spawn(), but adds nothing to `children_`, so snapshot()
  // does not list it.
  return std::make_unique<FakeDetachedProcess>(*this, next_pid_++);
}

void FakeProcesses::set_detached_wait(DetachedWait rule) {
  auto held = lock();
  detached_wait_ = std::move(rule);
}

std::vector<std::vector<std::string>> FakeProcesses::launches() const {
  auto held = lock();
  return launches_;
}

void FakeProcesses::set_current_pid(uint32_t pid) {
  auto held = lock();
  current_pid_ = pid;
}

void FakeProcesses::set_next_pid(uint32_t pid) {
  auto held = lock();
  next_pid_ = pid;
}

void FakeProcesses::set_spawn_error(std::optional<PlatformError> error) {
  auto held = lock();
  spawn_error_ = std::move(error);
}

void FakeProcesses::on_spawn(std::function<void(FakeChild&)> setup) {
  auto held = lock();
  setup_ = std::move(setup);
}

void FakeProcesses::set_snapshot(std::vector<ProcessInfo> processes) {
  auto held = lock();
  // Replaces only the scripted part; snapshot() still adds the running children after it.
  scripted_ = std::move(processes);
}

void FakeProcesses::set_snapshot_error(std::optional<PlatformError> error) {
  auto held = lock();
  snapshot_error_ = std::move(error);
}

void FakeProcesses::set_terminate_error(std::optional<PlatformError> error) {
  auto held = lock();
  terminate_error_ = std::move(error);
}

std::vector<SpawnSpec> FakeProcesses::spawn_specs() const {
  auto held = lock();
  return specs_;
}

std::vector<std::shared_ptr<FakeChild>> FakeProcesses::children() const {
  auto held = lock();
  return children_;
}

std::shared_ptr<FakeChild> FakeProcesses::last_child() const {
  auto held = lock();
  // Null until a spawn succeeds; a failed one leaves the previous child as the last.
  return children_.empty() ? nullptr : children_.back();
}

}  // namespace korvane::platform::fake
