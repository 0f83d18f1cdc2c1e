// The single-instance guard under pressure, between real processes: idle connections, a process
// out of descriptors, and a first instance that never answers. The test program doubles as the
// holder of the guard: started with --holder it holds it on a plain GLib loop until SIGTERM.
#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/single_instance.h"
#include "platform/linux/unique_fd.h"
#include "shell_test_support.h"

namespace {

using namespace shell_test;
using korvane::platform::linux_layer::GuardPatience;
using korvane::platform::linux_layer::SingleInstance;
using korvane::platform::linux_layer::UniqueFd;
using Clock = std::chrono::steady_clock;

// --- the holder

// Holds the guard and writes a line into the marker for each later start. With "starved" it
// first uses up its descriptors, so that it cannot accept any connection.
int run_holder(const std::string& app_id, const std::filesystem::path& marker, bool starved) {
  auto outcome = SingleInstance::acquire(app_id);
  if (!outcome || !std::holds_alternative<std::unique_ptr<SingleInstance>>(*outcome)) return 3;
  auto& guard = std::get<std::unique_ptr<SingleInstance>>(*outcome);
  guard->watch([&] { std::ofstream(marker, std::ios::app) << "announced\n"; });
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(
      SIGTERM,
      [](gpointer l) -> gboolean { return g_main_loop_quit(static_cast<GMainLoop*>(l)), G_SOURCE_REMOVE; },
      loop);
  // Opened before any descriptors run out.
  UniqueFd out(::open(marker.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  std::vector<UniqueFd> filler;
  if (starved) {
    rlimit limit{64, 64};
    setrlimit(RLIMIT_NOFILE, &limit);
    for (UniqueFd fd; (fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));)
      filler.push_back(std::move(fd));
  }
  [[maybe_unused]] ssize_t n = ::write(out.get(), "holding\n", 8);
  g_main_loop_run(loop);
  filler.clear();
  guard.reset();
  g_main_loop_unref(loop);
  return 0;
}

// User and system CPU time of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

size_t open_descriptors(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

// A connection to the guard's socket that says nothing; invalid when it could not be made.
UniqueFd idle_connection(const std::filesystem::path& socket) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return UniqueFd();
  return fd;
}

class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the socket's path must fit a Unix address.
    static int count = 0;
    app_id = "korvane.guard." + std::to_string(::getpid()) + "." + std::to_string(++count);
    marker = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / (app_id + ".marker");
    std::filesystem::remove(marker);
  }
  void TearDown() override {
    if (holder > 0) {
      kill(holder, SIGTERM);
      int status = 0;
      waitpid(holder, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder ended badly: " << status;
    }
  }
  void hold(bool starved) {
    holder = spawn_self({"--holder", app_id, marker.string(), starved ? "starved" : "fed"});
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(wait_for([&] { return read_text(marker).find("holding") != std::string::npos; }));
  }
  // The holder's CPU time over one second, in clock ticks.
  long ticks_over_a_second() {
    const long before = cpu_ticks(holder);
    std::this_thread::sleep_for(1s);
    return cpu_ticks(holder) - before;
  }

  std::string app_id;
  std::filesystem::path marker;
  pid_t holder = -1;
};

// A loop that spins uses about sysconf(_SC_CLK_TCK) ticks a second; an idle one next to none.
const long spin_bound = sysconf(_SC_CLK_TCK) / 5;

TEST_F(Guard, IdleConnectionsNeitherHoldTheGuardNorKeepItsLoopBusy) {
  hold(false);
  const auto socket = *SingleInstance::socket_path(app_id);
  const size_t before = open_descriptors(holder);
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 300; ++i) {
    UniqueFd fd = idle_connection(socket);
    if (fd) idle.push_back(std::move(fd));
    if (i % 20 == 0) std::this_thread::sleep_for(5ms);  // room for the holder to take them
  }
  EXPECT_GT(idle.size(), SingleInstance::max_connections * 4);
  // At most one more for the connection being taken at this moment.
  EXPECT_LE(open_descriptors(holder), before + SingleInstance::max_connections + 1);
  EXPECT_LT(ticks_over_a_second(), spin_bound);

  // A real start, while those connections are still open on our side, is heard at once.
  const auto start = Clock::now();
  auto second = SingleInstance::acquire(app_id, GuardPatience{2s, 2s});
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*second));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(wait_for([&] { return read_text(marker).find("announced") != std::string::npos; }));

  // The holder dropped the connections that said nothing.
  EXPECT_TRUE(wait_for([&] { return open_descriptors(holder) <= before; }, 3s));
}

TEST_F(Guard, OutOfDescriptorsTheHolderPausesInsteadOfSpinning) {
  hold(true);
  const auto socket = *SingleInstance::socket_path(app_id);
  std::vector<UniqueFd> waiting;
  for (int i = 0; i < 5; ++i) waiting.push_back(idle_connection(socket));
  EXPECT_LT(ticks_over_a_second(), spin_bound);
}

TEST_F(Guard, ALaterStartGivesUpOnAHolderThatDoesNotAnswer) {
  // This test holds the lock and listens, but never takes a connection.
  const auto socket = *SingleInstance::socket_path(app_id);
  UniqueFd lock(::open(SingleInstance::lock_path(app_id)->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  ::unlink(socket.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);

  const GuardPatience patience{1500ms, 500ms};
  struct Case {
    std::string name;
    bool fill_queue;                     // no room left for the start's connection
    std::chrono::milliseconds gives_up;  // the deadline that applies
  };
  const std::vector<Case> cases = {
      {"connected, no answer", false, patience.answer},
      {"never connected", true, patience.lock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UniqueFd> queued;
    if (c.fill_queue)
      for (UniqueFd fd; (fd = idle_connection(socket));) queued.push_back(std::move(fd));
    const auto start = Clock::now();
    auto outcome = SingleInstance::acquire(app_id, patience);
    const auto took = Clock::now() - start;
    EXPECT_FALSE(outcome.has_value());
    EXPECT_GE(took, c.gives_up);
    EXPECT_LT(took, c.gives_up + 500ms);
  }
  ::unlink(socket.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 4 && std::string(argv[1]) == "--holder")
    return run_holder(argv[2], argv[3], std::string(argv[4]) == "starved");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
