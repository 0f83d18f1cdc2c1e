// Clients that misbehave: killed, hung, flooding their output, never reading their input. The
// program stays responsive: the Shared lock comes free within the deadlines, no reader is left
// waiting on a client that is gone, and memory stays bounded.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include "client/supervisor.h"
#include "client_harness.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
long status_kib(const std::string& key) {
  std::istringstream in(read_text("/proc/self/status").value_or(""));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// True when another thread gets the Shared lock within `within`.
bool lock_is_free(ClientHarness& h, std::chrono::milliseconds within = 500ms) {
  std::atomic<bool> got = false;
  std::thread t([&] {
    auto s = h.shared.lock();
    got = true;
  });
  const bool in_time = eventually([&] { return got.load(); }, within);
  t.join();
  return in_time;
}

std::shared_ptr<client::AgentsCell> agents_cell(ClientHarness& h) {
  return h.shared.lock()->client_record.agents_cell;
}

bool holds_agents(const std::shared_ptr<client::AgentsCell>& cell) {
  std::lock_guard lock(cell->mutex);
  return !cell->value.is_null();
}

TEST(ClientRobustness, AKilledClientIsNoticedAndItsReaderEnds) {
  ClientHarness h(ClockKind::manual);
  h.scenario(json::object());
  client::Supervisor supervisor(h.app, h.clock.now() + 1h);
  ASSERT_TRUE(supervisor.pass());
  auto cell = agents_cell(h);
  ASSERT_TRUE(eventually([&] { return holds_agents(cell); }, 20s));  // its reader is at work
  const uint32_t pid = h.pid();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(supervisor.pass());
    return !h.shared.lock()->client_record.process;
  }));
  EXPECT_EQ(h.log(), "Bundled client exited unexpectedly.\n");
  EXPECT_TRUE(eventually([&] { return !holds_agents(cell); }));  // the reader ended and cleared it
  EXPECT_FALSE(process_state(static_cast<pid_t>(pid)));          // reaped
  EXPECT_TRUE(lock_is_free(h));
  h.manual_clock.advance(5s);
  ASSERT_TRUE(supervisor.pass());
  EXPECT_NE(h.pid(), pid);
}

TEST(ClientRobustness, AHungClientCostsARequestItsDeadlineAndNoMore) {
  ClientHarness h;
  h.scenario({{"reply", {{"*", {{"answer", nullptr}}}}}});
  h.start();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(h.request("park", 300ms));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_TRUE(lock_is_free(h));
}

TEST(ClientRobustness, StopClientWithAHungClientHoldsTheLockForTwoDeadlinesAtMost) {
  ClientHarness h(ClockKind::manual);
  h.scenario({{"reply", {{"*", {{"answer", nullptr}}}}}});
  h.start();
  ASSERT_TRUE(h.client_ready());
  const auto start = h.clock.now();
  std::atomic<bool> done = false;
  bool stopped = true;
  std::thread stopper([&] {
    auto s = h.shared.lock();
    stopped = client::stop_client(h.app, *s, "park");
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return h.received().size() == 1; }));
  h.manual_clock.advance(8s);
  ASSERT_TRUE(eventually([&] { return h.received().size() == 2; }));
  EXPECT_FALSE(done);
  h.manual_clock.advance(8s);
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  stopper.join();
  EXPECT_FALSE(stopped);
  EXPECT_EQ(h.clock.now() - start, 16s);
  EXPECT_EQ(h.received(), (std::vector<std::string>{"1 park", "2 resume"}));
  EXPECT_TRUE(lock_is_free(h));
  EXPECT_TRUE(h.shared.lock()->client_record.process);  // never killed by a stop
}

TEST(ClientRobustness, HundredMegabytesWithoutALineFeedAreDroppedInBoundedMemory) {
  constexpr long flood = 100L << 20;
  ClientHarness h;
  h.scenario({{"start", json::array({{{"flood", flood}}})}});
  const long peak_before = status_kib("VmHWM");
  h.start();
  // Replies that come out glued to the flood are lost with it; the client answers again once
  // its flood has drained.
  bool answered = false;
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (!answered && std::chrono::steady_clock::now() < give_up) answered = h.request("resume", 2s);
  EXPECT_TRUE(answered);
  EXPECT_LT(status_kib("VmHWM") - peak_before, 48L << 10) << "peak resident KiB grew too much";
  EXPECT_TRUE(holds_agents(agents_cell(h)));  // the agents line before the flood was kept
  EXPECT_TRUE(lock_is_free(h));
}

TEST(ClientRobustness, AClientThatNeverReadsItsInputCannotStallTheProgram) {
  ClientHarness h;
  h.scenario({{"read_stdin", false}});
  h.start();
  ASSERT_TRUE(h.client_ready());
  const std::string big = "agents " + std::string(256 << 10, 'x');  // more than a pipe holds
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(h.request(big, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  // The pipe may hold half a line now: it is closed, and later requests give up at once.
  before = std::chrono::steady_clock::now();
  EXPECT_FALSE(h.request("park"));
  {
    auto s = h.shared.lock();
    s->settings.channel = "release";
    client::report_update_health(h.app, *s);
    EXPECT_TRUE(s->client_record.stdin_closed);
    EXPECT_EQ(s->client_record.request_counter, 1u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms);
  EXPECT_TRUE(lock_is_free(h));
  EXPECT_TRUE(process_state(static_cast<pid_t>(h.pid())));  // still running, left to the supervisor
}

TEST(ClientRobustness, AKillEndsTheReaderOfAClientThatHeldItsOutputOpen) {
  ClientHarness h;
  h.scenario({{"reply", {{"*", {{"answer", nullptr}}}}}});
  h.start();
  auto cell = agents_cell(h);
  ASSERT_TRUE(eventually([&] { return holds_agents(cell); }, 20s));
  {
    auto s = h.shared.lock();
    ASSERT_TRUE(s->client_record.process->kill());
  }
  EXPECT_TRUE(eventually([&] { return !holds_agents(cell); }));
}

}  // namespace
}  // namespace korvane::testing
