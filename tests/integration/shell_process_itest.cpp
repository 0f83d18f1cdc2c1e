// ctest-label: gui
// The shell as a process: its loop, exit requests, the single-instance guard between real
// processes, restart, the browser opener and its own paths. The test program doubles as the
// second process: started with --helper it plays one role and exits.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "platform/linux/single_instance.h"
#include "shell_test_support.h"

namespace {

using namespace shell_test;
using korvane::platform::linux_layer::SingleInstance;

// --- the helper roles

int helper_second_start(const std::string& app_id) {
  auto shell = LinuxShell::create();
  if (!shell) return 4;
  auto r = (*shell)->register_single_instance(app_id, [] {});
  // Reaching this line means this start became the first instance.
  std::fprintf(stderr, "helper: not handed over: %s\n", r ? "became first" : r.error().message.c_str());
  return 3;
}

// A built shell without windows that holds the guard of `app_id`; none when a step fails.
std::unique_ptr<LinuxShell> guarded_shell(const std::string& app_id) {
  auto shell = LinuxShell::create();
  if (!shell || !(*shell)->register_single_instance(app_id, [] {}) || !(*shell)->build(kp::ShellConfig{}))
    return nullptr;
  return std::move(*shell);
}

// First run: restarts. The run that restart starts: records its arguments and ends.
int helper_restart(const std::string& app_id, const std::filesystem::path& marker, int argc, char** argv) {
  auto shell = guarded_shell(app_id);
  if (!shell) return 4;
  LinuxShell& s = *shell;
  s.register_setup([&]() -> kp::Result<void> {
    if (!std::filesystem::exists(marker)) {
      write_text(marker, "first\n");
      s.restart();
    } else {
      std::string args;
      for (int i = 1; i < argc; ++i) args += std::string(" ") + argv[i];
      write_text(marker, "second" + args + "\n", true);
      s.request_exit(0);
    }
    return {};
  });
  return s.run_loop([](const kp::RunEvent&) { return false; });
}

// Runs until asked to end from outside. With a handler, each request is written down and the
// handler asks for exit 0, as the program's does; "early" sends itself SIGTERM before the loop.
int helper_signals(const std::string& how, const std::filesystem::path& marker) {
  auto shell = LinuxShell::create();
  if (!shell) return 4;
  LinuxShell& s = **shell;
  if (auto r = s.build(kp::ShellConfig{}); !r) return 6;
  if (how.find("handler") != std::string::npos)
    s.register_termination_handler([&] {
      write_text(marker, "terminate\n", true);
      s.request_exit(0);
    });
  s.register_setup([&]() -> kp::Result<void> {
    write_text(marker, "ready\n", true);
    return {};
  });
  if (how.find("early") != std::string::npos) raise(SIGTERM);
  // A request without a code is refused, as the program refuses it while not quitting.
  return s.run_loop([](const kp::RunEvent& e) { return !e.exit_code.has_value(); });
}

// Holds the guard through a loop that ends at once, then lingers as the program does while it
// finishes its threads.
int helper_tail(const std::string& app_id, const std::filesystem::path& marker) {
  auto shell = guarded_shell(app_id);
  if (!shell) return 4;
  LinuxShell& s = *shell;
  s.register_setup([&]() -> kp::Result<void> {
    s.request_exit(0);
    return {};
  });
  const int code = s.run_loop([](const kp::RunEvent&) { return false; });
  write_text(marker, "tail\n", true);
  std::this_thread::sleep_for(1500ms);
  write_text(marker, "gone\n", true);
  return code;
}

int run_helper(int argc, char** argv) {
  const std::string role = argc > 2 ? argv[2] : "";
  if (role == "second" && argc > 3) return helper_second_start(argv[3]);
  if (role == "restart" && argc > 4) return helper_restart(argv[3], argv[4], argc, argv);
  if (role == "signals" && argc > 4) return helper_signals(argv[3], argv[4]);
  if (role == "tail" && argc > 4) return helper_tail(argv[3], argv[4]);
  return 2;
}

// --- starting helpers

pid_t start_helper(std::vector<std::string> args) {
  args.insert(args.begin(), "--helper");
  return spawn_self(std::move(args));
}

// The helper's exit code, or none when it did not end in time (it is then killed).
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    shell = make_shell();
    ASSERT_TRUE(shell);
  }
  void build() {
    auto built = shell->build(kp::ShellConfig{});
    ASSERT_TRUE(built.has_value()) << built.error().message;
  }
  void register_guard(const std::string& app_id) {
    auto r = shell->register_single_instance(app_id, [this] {
      const bool main = shell->on_main_thread();
      rec.update([&](Seen& s) {
        ++s.second_instances;
        if (!main) s.second_instance_off_main = true;
      });
    });
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  void expect_handover(const std::string& app_id, int expected_count) {
    pid_t pid = start_helper({"second", app_id});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_TRUE(rec.wait([&](const Seen& s) { return s.second_instances == expected_count; }));
  }

  Recorder rec;
  std::unique_ptr<LinuxShell> shell;
};

TEST_F(Process, SecondStartHandsOverAndExitsWithZero) {
  register_guard("com.korvane.test.second");
  build();
  run_with_driver(*shell, rec, [&] {
    expect_handover("com.korvane.test.second", 1);
    expect_handover("com.korvane.test.second", 2);
  });
  EXPECT_FALSE(rec.snapshot().second_instance_off_main);
  // The guard is gone with the loop: its socket is removed.
  EXPECT_FALSE(std::filesystem::exists(*SingleInstance::socket_path("com.korvane.test.second")));
}

TEST_F(Process, SocketLeftByACrashedInstanceIsTakenOver) {
  const std::string app_id = "com.korvane.test.stale";
  auto path = SingleInstance::socket_path(app_id);
  ASSERT_TRUE(path.has_value());
  // A socket file with nobody listening, as a killed instance leaves it.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path->c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(*path));
  register_guard(app_id);  // returns: this start is the first
  build();
  run_with_driver(*shell, rec, [&] { expect_handover(app_id, 1); });
}

TEST_F(Process, AStartWhileTheFirstIsEndingBecomesFirstOnceItIsGone) {
  const std::string app_id = "com.korvane.test.tail";
  const std::filesystem::path marker = std::filesystem::path(getenv("XDG_RUNTIME_DIR")) / "tail-marker";
  std::filesystem::remove(marker);
  pid_t pid = start_helper({"tail", app_id, marker.string()});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_for([&] { return read_text(marker) == "tail\n"; }, 30s));
  // Nobody listens any more, but the guard is not free until that process is done.
  EXPECT_FALSE(std::filesystem::exists(*SingleInstance::socket_path(app_id)));
  auto outcome = SingleInstance::acquire(app_id);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*outcome));
  EXPECT_EQ(read_text(marker), "tail\ngone\n");
  EXPECT_EQ(wait_exit(pid), 0);
}

TEST_F(Process, RestartRunsTheSameProgramAndArgumentsAfterReleasingTheGuard) {
  const std::filesystem::path marker = std::filesystem::path(getenv("XDG_RUNTIME_DIR")) / "restart-marker";
  std::filesystem::remove(marker);
  pid_t pid = start_helper({"restart", "com.korvane.test.restart", marker.string(), "--hidden"});
  ASSERT_GT(pid, 0);
  // The restart code is the largest 32-bit integer; a process exit status keeps its low byte.
  EXPECT_EQ(wait_exit(pid), kp::restart_exit_code & 0xff);
  // The new run got the guard (it would have handed over and exited otherwise) and the same
  // arguments.
  EXPECT_TRUE(wait_for([&] { return read_text(marker).find("second") != std::string::npos; }, 30s));
  EXPECT_EQ(read_text(marker),
            "first\nsecond --helper restart com.korvane.test.restart " + marker.string() + " --hidden\n");
}

TEST_F(Process, RequestsToEndFromOutsideReachTheHandlerOrEndWithZero) {
  struct Case {
    std::string how;  // "handler" and/or "early"
    int signal;       // sent once the loop runs; 0 for none
    std::string marker;
  };
  const std::vector<Case> cases = {
      {"handler", SIGTERM, "ready\nterminate\n"},
      {"handler", SIGINT, "ready\nterminate\n"},
      {"handler", SIGHUP, "ready\nterminate\n"},
      {"none", SIGTERM, "ready\n"},
      {"none", SIGHUP, "ready\n"},
      {"handler early", 0, "terminate\n"},
      {"early", 0, ""},
  };
  const std::filesystem::path marker = std::filesystem::path(getenv("XDG_RUNTIME_DIR")) / "signal-marker";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how + " " + std::to_string(c.signal));
    std::filesystem::remove(marker);
    pid_t pid = start_helper({"signals", c.how, marker.string()});
    ASSERT_GT(pid, 0);
    if (c.signal != 0) {
      ASSERT_TRUE(wait_for([&] { return read_text(marker).starts_with("ready"); }, 30s));
      kill(pid, c.signal);
    }
    // Ended by itself with code 0, not by the signal.
    EXPECT_EQ(wait_exit(pid), 0);
    const std::string seen = read_text(marker);
    // The early signal may be handled before or after setup, but exactly once.
    if (c.signal == 0 && !c.marker.empty()) {
      EXPECT_NE(seen.find(c.marker), std::string::npos) << seen;
      EXPECT_EQ(seen.find(c.marker), seen.rfind(c.marker)) << seen;
    } else if (c.signal != 0) {
      EXPECT_EQ(seen, c.marker);
    }
  }
}

TEST_F(Process, LoopRunsSetupOnTheMainThreadAndKeepsEachThreadsOrder) {
  build();
  std::atomic<int> setups{0};
  std::atomic<bool> setup_on_main{false};
  shell->register_setup([&]() -> kp::Result<void> {
    ++setups;
    setup_on_main = shell->on_main_thread();
    return {};
  });
  std::vector<std::pair<int, int>> order;  // (thread, step), appended on the main thread only
  std::atomic<int> last_done[2] = {-1, -1};
  std::atomic<bool> off_main_job{false};
  bool nested_ran_at_once = false;

  const int code = run_with_driver(*shell, rec, [&] {
    ASSERT_TRUE(wait_for([&] { return setups.load() == 1; }));
    EXPECT_FALSE(shell->on_main_thread());
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          auto job = [&, t, i] {
            if (!shell->on_main_thread()) off_main_job = true;
            order.emplace_back(t, i);
            last_done[t] = i;
          };
          if (i % 2 == 0) {
            shell->post(job);
          } else {
            shell->call(job);
            // call returns only after its job, and so every earlier job of this thread, ran.
            EXPECT_EQ(last_done[t].load(), i);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    shell->call([&] {
      bool ran = false;
      shell->call([&] { ran = true; });  // on the main thread: runs at once
      nested_ran_at_once = ran;
    });
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(setups.load(), 1);
  EXPECT_TRUE(setup_on_main.load());
  EXPECT_FALSE(off_main_job.load());
  EXPECT_TRUE(nested_ran_at_once);
  ASSERT_EQ(order.size(), 400u);
  int next[2] = {0, 0};
  for (const auto& [t, i] : order) {
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
}

TEST_F(Process, OnlyExitsWithoutACodeCanBeRefused) {
  build();
  std::vector<std::optional<int>> asked;  // touched on the main thread only
  auto refuse_all = [&](const kp::RunEvent& e) {
    if (e.kind == kp::RunEvent::Kind::exit_requested) asked.push_back(e.exit_code);
    return true;
  };
  const int code = run_with_driver(
      *shell, rec,
      [&] {
        shell->request_exit(std::nullopt);
        bool alive = false;
        shell->call([&] { alive = true; });
        EXPECT_TRUE(alive) << "a refused exit ended the loop";
        shell->request_exit(3);
      },
      90s, refuse_all);
  EXPECT_EQ(code, 3);
  // The driver's own closing request came after the exit was decided and changed nothing.
  EXPECT_EQ(asked, (std::vector<std::optional<int>>{std::nullopt, 3}));
}

TEST_F(Process, FailingSetupEndsTheLoopWithAnError) {
  build();
  std::atomic<bool> ran{false};
  shell->register_setup([&]() -> kp::Result<void> {
    ran = true;
    return kp::fail("tray unavailable");
  });
  const int code = run_with_driver(*shell, rec, [&] { wait_for([&] { return ran.load(); }); });
  EXPECT_TRUE(ran.load());
  EXPECT_NE(code, 0);
}

TEST_F(Process, BrowserOpenerTakesOnlyWebUrlsAndUsesTheDefaultHandler) {
  const std::filesystem::path opened = install_test_browser();
  build();

  run_with_driver(*shell, rec, [&] {
    for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://korvane.test/x",
                                  "korvane://localhost/index.html", "https://", "not a url", ""}) {
      auto r = shell->open_in_browser(url);
      EXPECT_FALSE(r.has_value()) << url;
      if (!r) {
        EXPECT_FALSE(r.error().empty());
      }
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(std::filesystem::exists(opened)) << "a refused URL was launched";

    const std::string url = "https://korvane.test/portal/machines?x=1&y=%20";
    auto r = shell->open_in_browser(url);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    EXPECT_TRUE(wait_for([&] { return read_text(opened) == url; })) << read_text(opened);
  });
}

TEST_F(Process, ExecutableAndResourceFolder) {
  auto exe = shell->executable_path();
  auto dir = shell->resource_dir();
  ASSERT_TRUE(exe.has_value());
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*exe, std::filesystem::canonical("/proc/self/exe"));
  EXPECT_EQ(exe->filename(), "shell_process_itest");
  EXPECT_EQ(*dir, exe->parent_path());
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--helper") return run_helper(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
