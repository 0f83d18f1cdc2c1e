// The Linux process facility against real node children over real pipes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <set>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/linux/linux_processes.h"
#include "process_harness.h"

namespace korvane::testing {
namespace {

using platform::SpawnSpec;
using platform::linux_layer::LinuxProcesses;
using Env = std::vector<std::pair<std::string, std::string>>;

// Runs the script through node's "-e" option, so a test keeps its child's code beside its checks.
// Each call builds a fresh spec that can be changed or passed on freely.
SpawnSpec node_script(const std::string& script, Env env = {}, fs::path cwd = {}) {
  return SpawnSpec{node_path(), {"-e", script}, std::move(env), std::move(cwd)};
}

// Echoes each stdin line back as "echo:<line>" and, at the end of stdin, prints the byte count.
constexpr const char* kEcho = R"(
let buf = '', total = 0;
process.stdin.on('data', d => {
  total += d.length; buf += d.toString('latin1');
  for (let i; (i = buf.indexOf('\n')) >= 0; buf = buf.slice(i + 1))
    if (i < 100) process.stdout.write('echo:' + buf.slice(0, i) + '\n');
  if (buf.length > 100) buf = '';
});
process.stdin.on('end', () => process.stdout.write('total:' + total + '\n'));
)";
// The timer keeps node's event loop busy and nothing reads stdin, so this child does not end by
// itself; a test that starts it must kill it or hold it in a RunningChild.
constexpr const char* kIdle = "setInterval(() => {}, 1000)";

// gtest builds a new fixture for each test, so every test begins with its own process facility.
// Children held in a test's local variables are destroyed before the facility that spawned them.
class ProcessesTest : public ::testing::Test {
 protected:
  // Records a failure and returns null when the spawn is refused, since ASSERT macros cannot leave
  // a function that returns a value. Callers must therefore check the pointer before using it.
  // Tests that need the raw pipe or want to drop the handle themselves call spawn directly.
  std::unique_ptr<RunningChild> start(const SpawnSpec& spec) {
    auto spawned = processes.spawn(spec);
    if (!spawned) {
      ADD_FAILURE() << spawned.error().message;
      return nullptr;
    }
    // The reader thread starts here and keeps draining stdout, so the child cannot block on a full
    // pipe while a test is busy with something else.
    return std::make_unique<RunningChild>(std::move(*spawned));
  }
  LinuxProcesses processes;
};

TEST_F(ProcessesTest, EchoRoundTripAndLargeWritesArriveWhole) {
  auto child = start(node_script(kEcho));
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->write_line("hello"));
  EXPECT_EQ(child->next_line(), "echo:hello");
  // Far more than a pipe holds: the write has to continue after partial writes.
  std::string big(3 << 20, 'a');
  // The data holds no line feed and the script drops a buffer longer than 100 characters, so
  // nothing is echoed for it and the next line can only be the total.
  ASSERT_TRUE(child->process->write_stdin(big, 10s).has_value());
  child->process->close_stdin();
  // "hello" and its line feed are 6 bytes and 3 << 20 is 3145728, so the child must report
  // total:3145734. A smaller number would mean that part of the write was lost.
  EXPECT_EQ(child->next_line(), "total:" + std::to_string(6 + big.size()));
  EXPECT_EQ(child->exit_code(), 0);
  EXPECT_FALSE(child->process->write_stdin("late\n", 100ms).has_value());
}

TEST_F(ProcessesTest, ChildSeesExactlyTheGivenEnvironmentAndFolder) {
  TempDir dir;
  Env env = {{"KORVANE_A", "1"}, {"EMPTY", ""}, {"WITH_EQUALS", "a=b=c"}, {"SPACES", " x y "}};
  // JSON keeps the whole answer on one line, so a single next_line call receives it.
  auto child = start(
      node_script("console.log(JSON.stringify({env: process.env, cwd: process.cwd()}))", env, dir.path()));
  ASSERT_TRUE(child);
  auto line = child->next_line();
  ASSERT_TRUE(line);
  auto got = nlohmann::json::parse(*line);
  nlohmann::json expected = nlohmann::json::object();
  for (const auto& [k, v] : env) expected[k] = v;
  // The objects must be equal, so a variable leaking in from the test's own environment fails here
  // just as a missing one does.
  EXPECT_EQ(got["env"], expected);
  // TempDir stores a canonical path, which is what lets it match process.cwd() even when the
  // temporary folder is reached through a symbolic link.
  EXPECT_EQ(got["cwd"], dir.path().string());
}

TEST_F(ProcessesTest, ExitStatusOfEachKindOfEnd) {
  // An end by signal is reported as 128 plus the signal number, as shells do: SIGTERM is 15, so
  // the last case expects 143.
  struct Case {
    const char* script;
    int status;
  } cases[] = {
      {"process.exit(0)", 0},
      {"process.exit(3)", 3},
      {"process.exit(255)", 255},
      {"process.kill(process.pid, 'SIGTERM')", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto spawned = processes.spawn(node_script(c.script));
    ASSERT_TRUE(spawned);
    auto& p = *spawned->process;
    auto status = p.wait_for(10s);
    // The outer value says that the wait itself worked; the inner optional is empty while the
    // child still runs. Comparing it with a plain int below fails for an empty one.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    // Reaped once; asking again gives the same answer, and the zombie is gone.
    EXPECT_EQ(p.try_wait().value_or(std::nullopt), c.status);
    // A zombie keeps its /proc entry until its parent reaps it, so a missing entry proves the
    // reaping and not merely the end.
    EXPECT_FALSE(process_state(static_cast<pid_t>(p.pid())));
  }
}

TEST_F(ProcessesTest, WritingToAChildThatEndedFailsWithoutSigpipe) {
  auto spawned = processes.spawn(node_script("process.exit(0)"));
  ASSERT_TRUE(spawned);
  // The child must have ended before the write. While its end of the pipe is open, a short write
  // would simply land in the pipe's buffer and succeed.
  ASSERT_EQ(spawned->process->wait_for(10s).value_or(std::nullopt), 0);
  // The reading end is gone: without care this raises SIGPIPE and ends the test program.
  auto r = spawned->process->write_stdin("1 park\n", 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EPIPE);
  // A SIGPIPE that was blocked during the write would stay pending and strike once it is
  // unblocked, so surviving the write is not proof enough.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "no SIGPIPE may be left pending";
}

TEST_F(ProcessesTest, WaitForGivesUpOnARunningChild) {
  auto child = start(node_script(kIdle));
  ASSERT_TRUE(child);
  auto before = std::chrono::steady_clock::now();
  auto status = child->process->wait_for(200ms);
  auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(*status);
  // The lower bound catches a wait that returns early; the upper one is loose so that a busy
  // machine does not fail the test.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  // The fallback is 7 and not nullopt, because a failed call would otherwise look the same as a
  // child that is still running.
  EXPECT_EQ(child->process->try_wait().value_or(7), std::nullopt);
}

TEST_F(ProcessesTest, RefusedStarts) {
  TempDir dir;
  // The last two cases could not be passed on faithfully: environment entries have the form
  // NAME=VALUE, so the name "A=B" with the value "c" would be read back as "A" with the value
  // "B=c".
  struct Case {
    const char* what;
    SpawnSpec spec;
  } cases[] = {
      {"missing program", SpawnSpec{dir.path() / "nothing", {}, {}, {}}},
      {"not executable", SpawnSpec{client_script(), {}, {}, {}}},
      {"missing folder", node_script(kIdle, {}, dir.path() / "nowhere")},
      {"name with =", node_script(kIdle, {{"A=B", "c"}})},
      {"empty name", node_script(kIdle, {{"", "c"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto spawned = processes.spawn(c.spec);
    // A failed exec or change of folder has to come back from spawn itself, not as a child that
    // starts and then ends with some status.
    ASSERT_FALSE(spawned.has_value());
    EXPECT_NE(spawned.error().code, 0);
  }
}

TEST_F(ProcessesTest, KillTakesTheWholeGroupAndEndsTheStream) {
  // The grandchild shares our stdout, so the stream only ends once it is gone too.
  auto child = start(node_script(R"(
const c = require('child_process').spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'],
                                         {stdio: ['ignore', 'inherit', 'ignore']});
console.log(c.pid);
setInterval(() => {}, 1000);
)"));
  ASSERT_TRUE(child);
  auto line = child->next_line();
  ASSERT_TRUE(line);
  // The printed id also shows that the grandchild was started, so the kill below cannot come too
  // early to test the group.
  pid_t grandchild = std::stoi(*line);
  ASSERT_TRUE(process_state(grandchild));
  const pid_t pid = static_cast<pid_t>(child->process->pid());

  ASSERT_TRUE(child->process->kill().has_value());
  // SIGKILL is 9, so the status is 137. It is asked for once without polling: kill must already
  // have waited for the end.
  EXPECT_EQ(child->process->try_wait().value_or(std::nullopt), 128 + SIGKILL);
  EXPECT_FALSE(process_state(pid)) << "kill must reap the child";
  // Dead: gone, or a zombie waiting for init (the grandchild is not ours to reap).
  EXPECT_TRUE(eventually([&] {
    auto s = process_state(grandchild);
    return !s || *s == 'Z' || *s == 'X';
  }));
  EXPECT_TRUE(child->wait_ended());
}

TEST_F(ProcessesTest, NoDescriptorOfOursReachesTheChild) {
  TempDir dir;
  // Descriptors opened without close-on-exec, as a careless library would.
  write_text(dir.path() / "leak-marker", "x");
  int marker = ::open((dir.path() / "leak-marker").c_str(), O_RDONLY);
  int plain_pipe[2];
  int sockets[2];
  ASSERT_GE(marker, 0);
  ASSERT_EQ(::pipe(plain_pipe), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  // Another live child: its pipe ends must not leak into the next one either.
  auto other = start(node_script(kEcho));
  ASSERT_TRUE(other);

  // Link targets such as "pipe:[inode]" identify the object behind a descriptor, so a leak is
  // recognised even if it has another number in the child. Other kinds, such as anon_inode, are
  // left out because unrelated descriptors can share the same text.
  std::set<std::string> ours;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec).string();
    if (target.starts_with("pipe:") || target.starts_with("socket:") || target.starts_with("/")) {
      ours.insert(target);
    }
  }
  // The child holds /dev/null legitimately as its stderr, and the comparison is by name, so
  // keeping it in the set could report a leak that is none.
  ours.erase("/dev/null");
  // The set above is gathered before this spawn, so the new child's own stdin and stdout pipes are
  // not in it. The script's try skips the descriptor that readdirSync used for the listing and has
  // closed since.
  auto child = start(node_script(R"(
const fs = require('fs'), out = {};
for (const f of fs.readdirSync('/proc/self/fd')) { try { out[f] = fs.readlinkSync('/proc/self/fd/' + f) } catch {} }
console.log(JSON.stringify(out));
)"));
  ASSERT_TRUE(child);
  auto line = child->next_line();
  ASSERT_TRUE(line);
  auto fds = nlohmann::json::parse(*line);
  EXPECT_EQ(fds["2"], "/dev/null");
  for (auto& [fd, target] : fds.items()) {
    if (fd == "0" || fd == "1" || fd == "2") continue;
    EXPECT_FALSE(ours.contains(target.get<std::string>())) << "fd " << fd << " -> " << target;
  }
  ::close(marker);
  ::close(plain_pipe[0]);
  ::close(plain_pipe[1]);
  ::close(sockets[0]);
  ::close(sockets[1]);

  // The classic symptom of a leak: a child that never sees the end of its stdin.
  other->process->close_stdin();
  // No input was sent, hence zero. Had a live process inherited the writing end of this stdin, the
  // stream would stay open and next_line would time out with nullopt.
  EXPECT_EQ(other->next_line(), "total:0");
}

TEST_F(ProcessesTest, AFloodWithoutLineFeedCanBeReadAndKilled) {
  constexpr size_t kFlood = size_t{100} << 20;
  // Read from the raw pipe because RunningChild collects text until a line feed and would have to
  // hold the whole flood. The script writes 100 blocks of 1 MiB, pausing for 'drain' when node
  // asks for it, then idles so that the stream stays open.
  auto spawned = processes.spawn(node_script(R"(
const b = Buffer.alloc(1 << 20, 'x'); let n = 0;
(function more() { while (n < 100) { n++; if (!process.stdout.write(b)) return process.stdout.once('drain', more); } })();
setInterval(() => {}, 1000);
)"));
  ASSERT_TRUE(spawned);
  auto& pipe = *spawned->stdout_pipe;
  std::vector<char> buffer(8192);
  size_t total = 0;
  bool only_x = true;
  while (total < kFlood) {
    auto n = pipe.read(buffer);
    ASSERT_TRUE(n.has_value());
    // Zero means the end of the stream, which would keep this loop turning forever if it were
    // accepted.
    ASSERT_GT(*n, 0u);
    for (size_t i = 0; i < *n; ++i) only_x = only_x && buffer[i] == 'x';
    total += *n;
  }
  EXPECT_EQ(total, kFlood);
  EXPECT_TRUE(only_x);
  ASSERT_TRUE(spawned->process->kill().has_value());
  // The child was idling with its stdout open, so this end of stream is the work of the kill.
  auto n = pipe.read(buffer);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

TEST_F(ProcessesTest, NoZombieIsLeftBehind) {
  // Ended by itself, seen by try_wait.
  {
    auto spawned = processes.spawn(node_script("process.exit(4)"));
    ASSERT_TRUE(spawned);
    const pid_t pid = static_cast<pid_t>(spawned->process->pid());
    // An error and a running child both become an empty optional here, so the polling goes on
    // until a real exit status arrives.
    ASSERT_TRUE(eventually([&] { return spawned->process->try_wait().value_or(std::nullopt).has_value(); }));
    EXPECT_FALSE(process_state(pid));
  }
  // Handle dropped while the child runs: it ends when its stdin closes, and the reaper takes it.
  {
    auto spawned = processes.spawn(node_script(kEcho));
    ASSERT_TRUE(spawned);
    const pid_t pid = static_cast<pid_t>(spawned->process->pid());
    // Only the process handle goes; the stdout pipe in spawned stays open, so the script can still
    // print its total before it ends.
    spawned->process.reset();
    EXPECT_TRUE(eventually([&] { return !process_state(pid); }));
    // Polled separately, since the count may reach zero a moment after the process has vanished
    // from /proc.
    EXPECT_TRUE(eventually([&] { return processes.orphans_pending() == 0; }));
  }
}

TEST_F(ProcessesTest, SnapshotShowsChildrenWithParentAndImage) {
  auto child = start(node_script(kIdle));
  ASSERT_TRUE(child);
  auto snap = processes.snapshot();
  ASSERT_TRUE(snap.has_value());
  const uint32_t self = processes.current_pid();
  EXPECT_EQ(self, static_cast<uint32_t>(::getpid()));
  // Without these flags a snapshot that lacks both processes would pass, because the checks in the
  // loop would never run.
  bool saw_child = false, saw_self = false;
  for (const auto& p : *snap) {
    if (p.pid == child->process->pid()) {
      saw_child = true;
      EXPECT_EQ(p.parent_pid, self);
      EXPECT_EQ(p.image_path, fs::canonical(node_path()));
    }
    if (p.pid == self) {
      saw_self = true;
      EXPECT_EQ(p.image_path, fs::read_symlink("/proc/self/exe"));
      EXPECT_EQ(p.parent_pid, static_cast<uint32_t>(::getppid()));
    }
  }
  EXPECT_TRUE(saw_child);
  EXPECT_TRUE(saw_self);
}

// The session id (field 6 of /proc/PID/stat, counted after the command name).
std::optional<long> session_of(pid_t pid) {
  auto text = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The command name may itself contain spaces and parentheses, so the fields are counted from the
  // last one. From "12 (a) b) S 1 12 12" this leaves "S 1 12 12", and the session is 12.
  std::istringstream fields(text->substr(text->rfind(')') + 2));
  std::string state;
  long parent = 0, group = 0, session = 0;
  if (!(fields >> state >> parent >> group >> session)) return std::nullopt;
  return session;
}

TEST_F(ProcessesTest, ADetachedProgramIsWaitedForUntilItEndsTheDeadlineOrAStop) {
  TempDir dir;
  const fs::path ran = dir.path() / "ran";
  // Ends with its first argument as its code after sleeping its second.
  const fs::path program = dir.path() / "program.sh";
  write_text(program, "#!/bin/sh\nsleep \"$2\"\necho \"$@\" > '" + ran.string() + "'\nexit \"$1\"\n");
  // The file is started by its path, so it needs the execute permission that a newly written file
  // does not have.
  fs::permissions(program, fs::perms::owner_all);

  // Its end and its code.
  auto quick = processes.launch_detached(program, {"3", "0.2"});
  ASSERT_TRUE(quick) << quick.error().message;
  const pid_t quick_pid = static_cast<pid_t>((*quick)->pid());
  // A process that leads its own session has a session id equal to its pid.
  EXPECT_EQ(session_of(quick_pid), quick_pid) << "not a session of its own";
  auto ended = (*quick)->wait(std::chrono::seconds(20), {});
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_EQ(*ended, std::optional<int>(3));
  // The script writes this after its sleep, so the text shows both that the arguments arrived in
  // order and that the program ran to its end.
  EXPECT_EQ(read_text(ran), "3 0.2\n");
  EXPECT_FALSE(process_state(quick_pid)) << "left a zombie";

  // The deadline, then a stop from another thread: the wait gives up, the program runs on.
  auto slow = processes.launch_detached(program, {"0", "30"});
  ASSERT_TRUE(slow) << slow.error().message;
  const pid_t slow_pid = static_cast<pid_t>((*slow)->pid());
  auto timed_out = (*slow)->wait(std::chrono::milliseconds(300), {});
  ASSERT_TRUE(timed_out);
  // An empty optional inside a successful result means that the wait gave up; the deadline and the
  // stop are reported alike.
  EXPECT_EQ(*timed_out, std::nullopt);
  std::stop_source stop;
  auto waiting = std::async(std::launch::async,
                            [&] { return (*slow)->wait(std::chrono::seconds(60), stop.get_token()); });
  // Still blocked after 300 ms, so the return checked below is caused by the stop. The wait's own
  // limit of 60 s and the program's sleep of 30 s are both far beyond the 5 s allowed there.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the stop did not end the wait";
  // The other thread uses slow by reference, so its result must be collected before the handle is
  // dropped.
  auto stopped = waiting.get();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, std::nullopt);
  // Dropping the handle ends nothing; once the program ends it is reaped.
  slow->reset();
  EXPECT_TRUE(process_state(slow_pid).has_value()) << "the program was ended with its handle";
  ::kill(slow_pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !process_state(slow_pid); }, std::chrono::seconds(5)))
      << "left a zombie";
  EXPECT_TRUE(eventually([&] { return processes.orphans_pending() == 0; }));

  auto missing = processes.launch_detached(dir.path() / "missing", {});
  EXPECT_FALSE(missing);
}

TEST_F(ProcessesTest, TerminateEndsAProcessAndRefusesGroupIds) {
  auto child = start(node_script(kIdle));
  ASSERT_TRUE(child);
  ASSERT_TRUE(processes.terminate(child->process->pid()).has_value());
  // Checked once without polling, so terminate may return only when the child's end can already be
  // seen.
  EXPECT_EQ(child->process->try_wait().value_or(std::nullopt), 128 + SIGKILL);

  // As a signed pid_t these are zero or negative, which kill() does not take as a single process:
  // 0 is the caller's own group and 0xffffffff becomes -1, every process it may signal. They must
  // be refused before a signal is sent.
  for (uint32_t bad : {0u, 0x80000000u, 0xffffffffu}) {
    auto r = processes.terminate(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code, EINVAL);
  }
}

}  // namespace
}  // namespace korvane::testing
