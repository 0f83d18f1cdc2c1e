#include "platform/linux/linux_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "platform/linux/child_reaper.h"
#include "platform/linux/unique_fd.h"

extern char** environ;

namespace korvane::platform::linux_layer {

namespace {

using Clock = std::chrono::steady_clock;

std::string os_message(std::string_view what, int code) {
  return std::string(what) + ": " + std::strerror(code);
}

int ceil_ms(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, so the calls go through syscall(2).
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int send_pidfd_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// What a child's handle knows of its end: the status once reaped, or that it can never be had.
struct ReapState {
  std::optional<int> status;
  bool lost = false;
};

// Reaps `pid` when it has ended, once; nullopt while it runs.
Result<std::optional<int>> reap_once(pid_t pid, ReapState& state) {
  if (state.status) return state.status;
  if (state.lost) return fail("the child's status is no longer available", ECHILD);
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == 0) return std::optional<int>{};
    if (r == pid) {
      state.status = decode_status(raw);
      return state.status;
    }
    if (errno == EINTR) continue;
    // ECHILD: reaped behind our back (SIGCHLD ignored process-wide); the status is gone.
    state.lost = true;
    const int err = errno;
    return fail(os_message("waitpid", err), err);
  }
}

// Blocks SIGPIPE in this thread while alive, and discards a SIGPIPE raised meanwhile unless one
// was already pending before.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Moves a descriptor above 2, so that the child's dup2 onto 0 or 1 never meets itself (a
// dup2 of a descriptor onto itself would keep its close-on-exec flag).
Result<UniqueFd> above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(os_message("fcntl", errno), errno);
  return UniqueFd(moved);
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_message("pipe2", errno), errno);
  UniqueFd r(fds[0]), w(fds[1]);
  auto rr = above_stdio(std::move(r));
  if (!rr) return std::unexpected(rr.error());
  auto ww = above_stdio(std::move(w));
  if (!ww) return std::unexpected(ww.error());
  return Pipe{std::move(*rr), std::move(*ww)};
}

struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t value;
  SpawnAttr() { posix_spawnattr_init(&value); }
  ~SpawnAttr() { posix_spawnattr_destroy(&value); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Set once by the process handle when it goes; wakes the reader of that child's stdout.
class ReadCancel {
 public:
  ReadCancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  int fd() const { return fd_.get(); }
  void trigger() {
    if (fd_) (void)::eventfd_write(fd_.get(), 1);
  }

 private:
  UniqueFd fd_;
};

class LinuxReadPipe final : public ReadPipe {
 public:
  LinuxReadPipe(UniqueFd fd, std::shared_ptr<ReadCancel> cancel)
      : fd_(std::move(fd)), cancel_(std::move(cancel)) {}

  Result<size_t> read(std::span<char> buffer) override {
    if (buffer.empty()) return fail("read into an empty buffer", EINVAL);
    for (;;) {
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {cancel_->fd(), POLLIN, 0}};
      const int ready = ::poll(p, cancel_->fd() >= 0 ? 2 : 1, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail(os_message("poll on child stdout", errno), errno);
      }
      // The run is over: a grandchild holding the pipe open must not keep this reader alive.
      if (p[1].revents != 0) return size_t{0};
      ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(os_message("read from child stdout", errno), errno);
    }
  }

 private:
  UniqueFd fd_;
  std::shared_ptr<ReadCancel> cancel_;
};

class LinuxChildProcess final : public ChildProcess {
 public:
  LinuxChildProcess(pid_t pid, UniqueFd stdin_fd, UniqueFd pidfd, std::shared_ptr<ChildReaper> reaper,
                    std::shared_ptr<ReadCancel> read_cancel)
      : pid_(pid),
        stdin_(std::move(stdin_fd)),
        pidfd_(std::move(pidfd)),
        reaper_(std::move(reaper)),
        read_cancel_(std::move(read_cancel)) {}

  ~LinuxChildProcess() override {
    read_cancel_->trigger();
    {
      std::lock_guard lock(stdin_mutex_);
      stdin_.reset();
    }
    std::lock_guard lock(wait_mutex_);
    if (!reaped_.status && !reaped_.lost) reaper_->adopt(pid_, std::move(pidfd_));
  }

  uint32_t pid() const override { return static_cast<uint32_t>(pid_); }

  Result<void> write_stdin(std::string_view bytes, std::chrono::milliseconds timeout) override {
    std::lock_guard lock(stdin_mutex_);
    if (!stdin_) return fail("the child's stdin is closed", EPIPE);
    SigpipeBlock no_sigpipe;
    const auto deadline = Clock::now() + timeout;
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(stdin_.get(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return timed_out(done);
        pollfd p{stdin_.get(), POLLOUT, 0};
        int r = ::poll(&p, 1, ceil_ms(left));
        if (r == 0) return timed_out(done);
        if (r < 0 && errno != EINTR) return broken(errno);
        continue;  // writable, or POLLERR: the next write tells which
      }
      return broken(n < 0 ? errno : EIO);
    }
    return {};
  }

  void close_stdin() override {
    std::lock_guard lock(stdin_mutex_);
    stdin_.reset();
  }

  Result<std::optional<int>> try_wait() override {
    std::lock_guard lock(wait_mutex_);
    return try_wait_locked();
  }

  Result<std::optional<int>> wait_for(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    bool pidfd_ready = false;
    for (;;) {
      int pidfd;
      {
        std::lock_guard lock(wait_mutex_);
        auto status = try_wait_locked();
        if (!status || *status) return status;
        pidfd = pidfd_.get();
      }
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return std::optional<int>{};
      // A pidfd that said "ended" while waitpid still saw the child running must not spin.
      if (pidfd >= 0 && !pidfd_ready) {
        pollfd p{pidfd, POLLIN, 0};
        pidfd_ready = ::poll(&p, 1, ceil_ms(left)) > 0;
      } else {
        ::poll(nullptr, 0, std::min(10, ceil_ms(left)));
      }
    }
  }

  Result<void> kill() override {
    {
      std::lock_guard lock(wait_mutex_);
      // Once the leader is reaped its id stays reserved only while other members of its group
      // live; signalling the group then still reaches them, and with none left it fails with
      // ESRCH, which means there is nothing to end.
      if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) {
        return fail(os_message("kill", errno), errno);
      }
    }
    // Reap right away where the kernel lets us, so that a killed child leaves no zombie even
    // when nobody asks for its status.
    auto status = wait_for(std::chrono::seconds(2));
    if (!status) return std::unexpected(status.error());
    return {};
  }

 private:
  Result<std::optional<int>> try_wait_locked() { return reap_once(pid_, reaped_); }

  // A line cut in the middle would run into the next one, so a write that gave up after part
  // of its bytes closes the stdin: later writes fail instead of garbling the stream.
  Result<void> timed_out(size_t written) {
    if (written > 0) stdin_.reset();
    return fail("timed out writing to the child's stdin", ETIMEDOUT);
  }

  Result<void> broken(int code) {
    stdin_.reset();
    return fail(os_message("write to the child's stdin", code), code);
  }

  const pid_t pid_;
  std::mutex stdin_mutex_;
  UniqueFd stdin_;  // non-blocking
  std::mutex wait_mutex_;
  UniqueFd pidfd_;  // readable once the child ends; empty when the kernel gave none. Kept open
                    // after the reap so that a concurrent wait_for never polls a stale number.
  ReapState reaped_;
  std::shared_ptr<ChildReaper> reaper_;
  std::shared_ptr<ReadCancel> read_cancel_;
};

// A detached program: its end is seen through the pidfd, a stop through an eventfd that the stop
// callback writes. A wait holds the handle's lock, so the destructor never races it.
class LinuxDetachedProcess final : public DetachedProcess {
 public:
  LinuxDetachedProcess(pid_t pid, UniqueFd pidfd, std::shared_ptr<ChildReaper> reaper)
      : pid_(pid), pidfd_(std::move(pidfd)), reaper_(std::move(reaper)) {}
  ~LinuxDetachedProcess() override {
    std::lock_guard lock(mutex_);
    if (!reaped_.status && !reaped_.lost) reaper_->adopt(pid_, std::move(pidfd_));
  }

  uint32_t pid() const override { return static_cast<uint32_t>(pid_); }

  Result<std::optional<int>> wait(std::chrono::milliseconds timeout, std::stop_token stop) override {
    std::lock_guard lock(mutex_);
    const auto deadline = Clock::now() + timeout;
    UniqueFd woken(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::stop_callback on_stop(stop, [fd = woken.get()] {
      if (fd >= 0) (void)::eventfd_write(fd, 1);
    });
    bool pidfd_ready = false;
    for (;;) {
      auto status = reap_once(pid_, reaped_);
      if (!status || *status) return status;
      if (stop.stop_requested()) return std::optional<int>{};
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return std::optional<int>{};
      // Without either descriptor an event could go unseen: then look again every 100 ms. A pidfd
      // that said "ended" while waitpid still saw the program running must not spin: then look
      // again every 10 ms.
      const bool watch_end = pidfd_ && !pidfd_ready;
      pollfd p[2] = {{woken.get(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
      const int step = pidfd_ready ? 10 : woken && watch_end ? -1 : 100;
      const int r = ::poll(p, watch_end ? 2 : 1, step < 0 ? ceil_ms(left) : std::min(step, ceil_ms(left)));
      if (r < 0 && errno != EINTR) return fail(os_message("poll on the program's end", errno), errno);
      if (r > 0 && watch_end && (p[1].revents & POLLIN)) pidfd_ready = true;
    }
  }

 private:
  const pid_t pid_;
  std::mutex mutex_;
  UniqueFd pidfd_;
  ReapState reaped_;
  std::shared_ptr<ChildReaper> reaper_;
};

// A std::string per "NAME=value" and the pointer array the exec call takes.
struct CStrings {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  void finish() {
    pointers.clear();
    for (auto& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
};

Result<void> check_spec(const SpawnSpec& spec) {
  if (spec.program.empty() || has_nul(spec.program.native())) return fail("invalid program path", EINVAL);
  if (has_nul(spec.working_dir.native())) return fail("invalid working folder", EINVAL);
  for (const auto& a : spec.args) {
    if (has_nul(a)) return fail("an argument holds a NUL byte", EINVAL);
  }
  for (const auto& [name, value] : spec.environment) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return fail("invalid environment variable name or value", EINVAL);
    }
  }
  return {};
}

}  // namespace

LinuxProcesses::LinuxProcesses() : reaper_(std::make_shared<ChildReaper>()) {}
LinuxProcesses::~LinuxProcesses() = default;

Result<Spawned> LinuxProcesses::spawn(const SpawnSpec& spec) {
  if (auto ok = check_spec(spec); !ok) return std::unexpected(ok.error());

  CStrings argv;
  argv.storage.push_back(spec.program.native());
  argv.storage.insert(argv.storage.end(), spec.args.begin(), spec.args.end());
  argv.finish();
  CStrings envp;
  for (const auto& [name, value] : spec.environment) envp.storage.push_back(name + "=" + value);
  envp.finish();

  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  // Only our end of stdin is non-blocking; the child's end stays blocking.
  int flags = ::fcntl(in->write.get(), F_GETFL);
  if (flags < 0 || ::fcntl(in->write.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(os_message("fcntl", errno), errno);
  }

  FileActions actions;
  int rc = posix_spawn_file_actions_adddup2(&actions.value, in->read.get(), STDIN_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.value, out->write.get(), STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions.value, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc == 0 && !spec.working_dir.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&actions.value, spec.working_dir.c_str());
  }
  // Descriptors that some library opened without close-on-exec must not reach the child either.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1);
  if (rc != 0) return fail(os_message("posix_spawn_file_actions", rc), rc);

  SpawnAttr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  rc = posix_spawnattr_setflags(&attr.value,
                                POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr.value, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr.value, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr.value, &all);
  if (rc != 0) return fail(os_message("posix_spawnattr", rc), rc);

  pid_t pid = 0;
  rc = ::posix_spawn(&pid, spec.program.c_str(), &actions.value, &attr.value, argv.pointers.data(),
                     envp.pointers.data());
  if (rc != 0) return fail(os_message("could not start " + spec.program.string(), rc), rc);

  // The child is ours and unreaped, so the id cannot have been reused yet.
  // pidfds are close-on-exec from birth.
  UniqueFd pidfd(open_pidfd(pid));
  Spawned spawned;
  auto read_cancel = std::make_shared<ReadCancel>();
  spawned.process =
      std::make_unique<LinuxChildProcess>(pid, std::move(in->write), std::move(pidfd), reaper_, read_cancel);
  spawned.stdout_pipe = std::make_unique<LinuxReadPipe>(std::move(out->read), std::move(read_cancel));
  return spawned;
}

Result<std::unique_ptr<DetachedProcess>> LinuxProcesses::launch_detached(
    const std::filesystem::path& program, const std::vector<std::string>& args) {
  CStrings argv;
  argv.storage.push_back(program.native());
  argv.storage.insert(argv.storage.end(), args.begin(), args.end());
  argv.finish();
  if (has_nul(program.native())) return fail("a program path holds a NUL byte", EINVAL);
  for (const auto& a : args)
    if (has_nul(a)) return fail("an argument holds a NUL byte", EINVAL);

  FileActions actions;
  int rc = posix_spawn_file_actions_addopen(&actions.value, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions.value, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions.value, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1);
  if (rc != 0) return fail(os_message("posix_spawn_file_actions", rc), rc);

  SpawnAttr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A session of its own: the end of this program, its group or its terminal does not reach it.
  rc = posix_spawnattr_setflags(&attr.value,
                                POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr.value, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr.value, &all);
  if (rc != 0) return fail(os_message("posix_spawnattr", rc), rc);

  pid_t pid = 0;
  rc = ::posix_spawn(&pid, program.c_str(), &actions.value, &attr.value, argv.pointers.data(), environ);
  if (rc != 0) return fail(os_message("could not start " + program.string(), rc), rc);
  // Ours and unreaped, so the id cannot have been reused yet.
  return std::make_unique<LinuxDetachedProcess>(pid, UniqueFd(open_pidfd(pid)), reaper_);
}

namespace {

struct StatFields {
  char state = '?';
  uint32_t parent_pid = 0;
  std::optional<uint64_t> start_time;
};

// /proc/PID/stat: the command name in field 2 may hold blanks and parentheses, so the fields
// are counted from the last ')': the state (3), the parent (4), ..., the start time (22).
std::optional<StatFields> stat_fields(std::string_view text) {
  auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 4 >= text.size()) return std::nullopt;
  StatFields out;
  out.state = text[close + 2];
  std::from_chars(text.data() + close + 4, text.data() + text.size(), out.parent_pid);
  size_t pos = close + 2;
  for (int field = 3; field < 22 && pos != std::string_view::npos; ++field) pos = text.find(' ', pos + 1);
  if (pos != std::string_view::npos) {
    uint64_t start = 0;
    auto [end, err] = std::from_chars(text.data() + pos + 1, text.data() + text.size(), start);
    if (err == std::errc()) out.start_time = start;
  }
  return out;
}

}  // namespace

Result<uint64_t> LinuxProcesses::start_time(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto fields = stat_fields(text);
  // A zombie has ended; only its entry waits for its parent.
  if (!fields || fields->state == 'Z' || fields->state == 'X')
    return fail("no running process " + std::to_string(pid), ESRCH);
  if (!fields->start_time) return fail("no start time for " + std::to_string(pid));
  return *fields->start_time;
}

Result<std::vector<ProcessInfo>> LinuxProcesses::snapshot() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return fail("cannot list /proc: " + ec.message(), ec.value());
  std::vector<ProcessInfo> out;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    uint32_t pid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || end != name.data() + name.size()) continue;

    // The command name in field 2 may hold blanks and parentheses: the parent id follows the
    // last ')' and the state letter.
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto fields = stat_fields(text);
    if (!fields) continue;  // gone meanwhile

    ProcessInfo info;
    info.pid = pid;
    info.parent_pid = fields->parent_pid;
    std::error_code link_ec;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", link_ec);
    if (!link_ec) info.image_path = std::move(exe);
    out.push_back(std::move(info));
  }
  return out;
}

Result<void> LinuxProcesses::terminate(uint32_t pid) {
  auto ended = terminate_matching(pid, [](const std::filesystem::path&) { return true; });
  if (!ended) return std::unexpected(ended.error());
  return {};
}

Result<bool> LinuxProcesses::terminate_matching(
    uint32_t pid, const std::function<bool(const std::filesystem::path&)>& matches) {
  // 0 and values beyond pid_t would mean a process group or every process to kill(2).
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return fail("invalid process id", EINVAL);
  // A pidfd pins the process: the signal cannot reach another one that reused the id. The image
  // is read after pinning; should the pinned process be gone and the id reused meanwhile, the
  // signal through the pidfd fails rather than reaching the newcomer.
  UniqueFd pidfd(open_pidfd(static_cast<pid_t>(pid)));
  if (!pidfd) return fail(os_message("pidfd_open", errno), errno);
  std::error_code link_ec;
  const auto image = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", link_ec);
  if (link_ec) return fail("cannot read the image of process " + std::to_string(pid), link_ec.value());
  if (!matches(image)) return false;
  if (send_pidfd_signal(pidfd.get(), SIGKILL) != 0) {
    return fail(os_message("pidfd_send_signal", errno), errno);
  }
  pollfd p{pidfd.get(), POLLIN, 0};
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return fail("the process did not end", ETIMEDOUT);
    int r = ::poll(&p, 1, ceil_ms(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return fail(os_message("poll", errno), errno);
  }
}

uint32_t LinuxProcesses::current_pid() const {
  return static_cast<uint32_t>(::getpid());
}

size_t LinuxProcesses::orphans_pending() const {
  return reaper_->pending();
}

}  // namespace korvane::platform::linux_layer
