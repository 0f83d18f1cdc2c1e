// One idle turn of a live session against one bare 15 ms poll that times out, as CPU time of the
// session's thread. The turn is the real session's loop (run_live_session) on a real relay
// connection to the test relay that sends nothing, with the X11 screen and input on an X server,
// the Linux environment, a real client presence file read through the real file watch, and the
// Shared lock; only the bar and the services around the session are left out. Each turn begins
// with the connection's read, so the time from one read to the next is one turn; the reference
// poll, on a loopback socket nobody writes to, runs on the same thread before every timed turn.
// Both figures include their wake-up after 15 ms, which the turn cannot do without: what the turn
// adds is its gate, the input state and idle time, its checks and the read around the wait.
// Two figures: without viewers, and with a viewer in control (the local-input test every turn;
// the capture turns, one in twenty at the starting level, fall outside the median).
//
// Needs the test hooks, node and an X display: built in the normal build, run by scripts/bench.sh
// under a virtual X server and a session bus of its own.
#include <poll.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/data_folder.h"
#include "app/state_snapshot.h"
#include "app/task_runtime.h"
#include "context/app_context.h"
#include "figures.h"
#include "live/live_session.h"
#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_drives.h"
#include "platform/fake/fake_processes.h"
#include "platform/fake/fake_shell.h"
#include "platform/fake/fake_toasts.h"
#include "platform/fake/fake_tray.h"
#include "platform/linux/inotify_file_watch.h"
#include "platform/linux/linux_environment.h"
#include "platform/linux/x11_input.h"
#include "platform/linux/x11_screen.h"
#include "quiet_socket.h"
#include "test-relay/relay_process.h"  // tools/
#include "unit/service_doubles.h"      // tests/
#include "util/clock.h"

namespace {

namespace kl = korvane::platform::linux_layer;
namespace kp = korvane::platform;
namespace live = korvane::live;
using korvane::bench::Timing;

constexpr int turns_per_figure = 600;
constexpr uint32_t client_pid = 4242;
constexpr const char* presence = R"({"status":"ok","privacy":{"stills":true,"remote_commands":true}})";

double cpu_us() {
  return korvane::bench::now_us(Timing::thread_cpu);
}

using korvane::bench::QuietSocket;

// The session's turns, timed on its own thread while a figure is taken.
class TurnClock {
 public:
  // Called at every read of the connection, on the session's thread.
  void at_read() {
    const double now = cpu_us();
    std::unique_lock lock(mutex_);
    ++reads_;
    if (wanted_ == 0) {
      last_ = -1;
      changed_.notify_all();
      return;
    }
    if (last_ >= 0) turns_.push_back(now - last_);
    if (turns_.size() >= wanted_) {
      wanted_ = 0;
      last_ = -1;
      changed_.notify_all();
      return;
    }
    lock.unlock();
    pollfd p{quiet_.client.get(), POLLIN, 0};
    const double before = cpu_us();
    const int ready = ::poll(&p, 1, 15);
    const double after = cpu_us();
    lock.lock();
    if (ready != 0) quiet_broken_ = true;
    polls_.push_back(after - before);
    last_ = cpu_us();
  }

  // The session has ended: nothing more comes.
  void over() {
    std::lock_guard lock(mutex_);
    over_ = true;
    changed_.notify_all();
  }
  // Waits until the session has read `reads` times in all.
  void wait_for_reads(uint64_t reads) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reads_ >= reads || over_; });
    if (over_) throw std::runtime_error("the session ended early");
  }
  uint64_t reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // Times the next `count` turns and answers the medians of the turns and of the polls.
  std::pair<double, double> take(size_t count) {
    std::unique_lock lock(mutex_);
    turns_.clear();
    polls_.clear();
    wanted_ = count;
    changed_.wait(lock, [&] { return wanted_ == 0 || over_; });
    if (over_) throw std::runtime_error("the session ended early");
    if (quiet_broken_) throw std::runtime_error("the quiet socket was not quiet");
    return {korvane::bench::median(turns_), korvane::bench::median(polls_)};
  }

 private:
  QuietSocket quiet_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t reads_ = 0;
  bool quiet_broken_ = false;
  bool over_ = false;
  size_t wanted_ = 0;
  double last_ = -1;
  std::vector<double> turns_;
  std::vector<double> polls_;
};

class TimedLink final : public live::RelayLink {
 public:
  TimedLink(std::unique_ptr<live::RelayLink> inner, TurnClock& clock)
      : inner_(std::move(inner)), clock_(clock) {}
  std::expected<live::RelayMessage, live::RelayError> receive() override {
    clock_.at_read();
    return inner_->receive();
  }
  std::expected<void, live::SendError> send_text(std::string_view text) override {
    return inner_->send_text(text);
  }
  std::expected<void, live::SendError> send_binary(std::span<const uint8_t> bytes) override {
    return inner_->send_binary(bytes);
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<live::RelayLink> inner_;
  TurnClock& clock_;
};

class TimedDialer final : public live::RelayDialer {
 public:
  explicit TimedDialer(TurnClock& clock) : clock_(clock) {}
  std::expected<std::unique_ptr<live::RelayLink>, live::RelayError> connect(
      const live::RelayRequest& request, live::RelayConnection::WriteCheck check) override {
    auto link = real_.connect(request, std::move(check));
    if (!link) return std::unexpected(link.error());
    return std::make_unique<TimedLink>(std::move(*link), clock_);
  }

 private:
  live::WebSocketDialer real_;
  TurnClock& clock_;
};

class NoBar final : public live::LiveBar {
 public:
  void open(korvane::app::App&) override {}
  void hide(korvane::app::App&) override {}
  void destroy(korvane::app::App&) override {}
  void publish(korvane::app::App&, const live::Viewers&) override {}
};

class IdleClient final : public kp::ChildProcess {
 public:
  uint32_t pid() const override { return client_pid; }
  kp::Result<void> write_stdin(std::string_view, std::chrono::milliseconds) override { return {}; }
  void close_stdin() override {}
  kp::Result<std::optional<int>> try_wait() override { return std::optional<int>(); }
  kp::Result<std::optional<int>> wait_for(std::chrono::milliseconds) override { return std::optional<int>(); }
  kp::Result<void> kill() override { return {}; }
};

struct Live {
  std::unique_ptr<kl::X11Screen> screen;
  std::unique_ptr<kl::X11Input> input;
};

Live x11_live() {
  auto watched = kl::X11Connection::open();
  auto captured = kl::X11Connection::open();
  auto injecting = kl::X11Connection::open();
  auto local = kl::X11Connection::open();
  if (!watched || !captured || !injecting || !local) throw std::runtime_error("no X display");
  auto state = kl::InputStateWatch::start(std::move(*watched));
  for (int i = 0; i < 200 && state->state() == kp::InputState::unknown; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return {std::make_unique<kl::X11Screen>(std::move(*captured), state),
          std::make_unique<kl::X11Input>(std::move(*injecting), std::move(*local), state)};
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: live_idle_turn_bench\n");
    return 2;
  }
  const std::string host(korvane::context::deployment_values().service_host);
  korvane::testing::RelayProcess relay({host});
  if (!relay.running()) {
    std::fprintf(stderr, "live_idle_turn_bench: %s\n", relay.error().c_str());
    return 1;
  }
  ::setenv("KORVANE_TEST_CONNECT_TO", (host + ":443:127.0.0.1:" + std::to_string(relay.port())).c_str(), 1);
  ::setenv("KORVANE_TEST_CA_FILE", relay.ca_file().c_str(), 1);
  const std::filesystem::path data = relay.dir() / "local";
  ::setenv("LOCALAPPDATA", data.c_str(), 1);

  Live x11;
  try {
    x11 = x11_live();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "live_idle_turn_bench: %s\n", e.what());
    return 1;
  }
  kp::fake::FakeShell shell;
  kp::linux_layer::LinuxEnvironment environment;
  kp::fake::FakeTray tray;
  kp::fake::FakeToasts toasts;
  kp::fake::FakeAudio audio;
  kp::fake::FakeProcesses processes;
  kp::fake::FakeDrives drives;
  kp::linux_layer::InotifyFileWatches files;
  kp::Platform platform{shell,      environment, tray,      toasts, *x11.screen,
                        *x11.input, audio,       processes, drives, files};
  korvane::util::RealClock clock;
  const korvane::context::AppContext context = *korvane::context::build_app_context();
  korvane::app::TaskRuntime tasks{1, 2};
  korvane::app::Shared shared{korvane::app::default_settings(),
                              std::make_shared<korvane::client::UpdateRequestCell>()};
  korvane::test::ServiceDoubles doubles;
  korvane::app::App app(platform, context, shared, clock, tasks, doubles.services(false));

  const std::filesystem::path presence_file = korvane::app::presence_file(environment, client_pid);
  std::filesystem::create_directories(presence_file.parent_path());
  std::ofstream(presence_file) << presence;
  shared.lock()->client_record.process = std::make_unique<IdleClient>();

  TurnClock turns;
  TimedDialer dialer(turns);
  NoBar bar;
  live::LiveParts parts{dialer, bar};
  const live::Offer offer{"bench",        "bench",           "bench-ticket", "/mcp-api/machines/live/pc",
                          "korvane-live", "https://" + host, clock.now_ms()};
  live::EndReason word = live::EndReason::connection_failed;
  std::thread session([&] {
    word = live::run_live_session(app, parts, offer);
    turns.over();
  });

  // The loop runs once the first reads came; a few turns more settle it.
  std::pair<double, double> alone, held;
  std::string failed;
  try {
    turns.wait_for_reads(20);
    alone = turns.take(turns_per_figure);
    relay.command(
        {{"cmd", "send"}, {"json", {{"t", "viewers"}, {"list", {{{"name", "Ana"}, {"control", true}}}}}}});
    turns.wait_for_reads(turns.reads() + 20);
    held = turns.take(turns_per_figure);
  } catch (const std::exception& e) {
    failed = e.what();
  }
  live::stop_live_view(app, bar);
  session.join();
  tasks.join();
  if (!failed.empty()) {
    std::fprintf(stderr, "live_idle_turn_bench: %s (the session's word: %s)\n", failed.c_str(),
                 std::string(live::end_reason_word(word)).c_str());
    return 1;
  }

  // An idle turn is one wake-up and what is asked around it: answered from memory (the input
  // state, the idle time, the presence through its watch), it should cost little more than the
  // poll itself. Measured here 1.5-1.75x without a viewer and 1.85-1.95x with one in control
  // (about 10 and 20 us over the poll); the X round trips each turn made before cost more than the
  // poll on their own.
  constexpr double goal = 2.5;
  korvane::bench::print_heading();
  bool met = korvane::bench::print_figure("idle turn, no viewer vs bare 15 ms poll, CPU", alone.first,
                                          alone.second, "us", goal);
  met &= korvane::bench::print_figure("idle turn, viewer in control vs bare 15 ms poll, CPU", held.first,
                                      held.second, "us", goal);
  std::printf(met ? "every goal met\n" : "a goal missed\n");
  if (word != live::EndReason::stopped_at_pc) {
    std::fprintf(stderr, "live_idle_turn_bench: the session ended with %s, not stopped_at_pc\n",
                 std::string(live::end_reason_word(word)).c_str());
    return 1;
  }
  return 0;
}
