/*
 * Exercises the in-memory process facility from both ends. The code under test would hold the
 * spawned process and its stdout pipe, while the test holds the matching FakeChild and uses it to
 * print, exit, stall or fail. Bytes written to stdin are gathered into lines and passed to an
 * optional rule, which can answer on stdout or end the child. The facility also keeps the spawn
 * specs and a scripted process table, in which spawned children appear and from which processes
 * can be terminated.
 */
#include "platform/fake/fake_processes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace korvane::platform::fake {
namespace {

using namespace std::chrono_literals;

SpawnSpec client_spec() {
  return SpawnSpec{
      "/res/node/node", {"/res/client/scripts/desktop-presence.mjs"}, {{"A", "1"}, {"B", ""}}, "/res/client"};
}

// Collects output until the pipe ends or fails; the caller can't tell which of the two happened.
// It blocks while stdout is open and empty, so the child has to exit or close its stdout at some
// point.
std::string read_all(ReadPipe& pipe, size_t chunk = 8192) {
  std::string out;
  std::vector<char> buffer(chunk);
  for (;;) {
    auto n = pipe.read(buffer);
    if (!n || *n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

TEST(FakeProcesses, RecordsEachSpawnAndHandsOutCountingPids) {
  FakeProcesses processes;
  // Pids count up from here, one per spawn: 500, then 501.
  processes.set_next_pid(500);
  auto first = processes.spawn(client_spec());
  SpawnSpec other = client_spec();
  // Makes the two specs differ, so the checks below can tell which spawn was recorded where.
  other.args.push_back("--x");
  auto second = processes.spawn(other);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->process->pid(), 500u);
  EXPECT_EQ(second->process->pid(), 501u);

  auto specs = processes.spawn_specs();
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].program, "/res/node/node");
  EXPECT_EQ(specs[0].environment, client_spec().environment);
  EXPECT_EQ(specs[0].working_dir, "/res/client");
  EXPECT_EQ(specs[1].args, other.args);
  EXPECT_EQ(processes.last_child()->spec().args, other.args);
}

// The spec is kept even when the spawn is refused, so a test can see what was attempted, but no
// child exists for it.
TEST(FakeProcesses, RefusedSpawnIsRecordedButStartsNothing) {
  FakeProcesses processes;
  processes.set_spawn_error(PlatformError{"no such file", ENOENT});
  auto refused = processes.spawn(client_spec());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ENOENT);
  EXPECT_EQ(processes.spawn_specs().size(), 1u);
  EXPECT_EQ(processes.last_child(), nullptr);

  // Clears the scripted error; the one child counted below comes from this later spawn.
  processes.set_spawn_error(std::nullopt);
  EXPECT_TRUE(processes.spawn(client_spec()).has_value());
  EXPECT_EQ(processes.children().size(), 1u);
}

TEST(FakeProcesses, ReadBlocksUntilOutputOrEndAndKeepsByteOrder) {
  FakeProcesses processes;
  auto spawned = processes.spawn(client_spec());
  ASSERT_TRUE(spawned);
  auto child = processes.last_child();

  std::string got;
  // Three-byte reads don't line up with the printed pieces, so both splitting and joining of the
  // stream are covered.
  std::thread reader([&] { got = read_all(*spawned->stdout_pipe, 3); });
  std::this_thread::sleep_for(50ms);  // the reader is blocked on an empty pipe
  child->print("ag");
  child->print_line("ents {}");
  child->print("1 o");
  child->print("k\npartial");
  // Ends read_all's loop; without it the join below would wait forever.
  child->close_stdout();
  reader.join();
  EXPECT_EQ(got, "agents {}\n1 ok\npartial");
  child->print("after the end");
  std::vector<char> buffer(16);
  auto n = spawned->stdout_pipe->read(buffer);
  // The end of the stream is a successful read of zero bytes, not an error, and what was printed
  // after closing is gone.
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

TEST(FakeProcesses, StdoutFailureComesAfterTheBufferedBytes) {
  FakeProcesses processes;
  auto spawned = processes.spawn(client_spec());
  auto child = processes.last_child();
  child->print("1 ok\n");
  child->fail_stdout(PlatformError{"broken", EIO});
  // Large enough to take all buffered bytes in one read, so the second read meets the failure.
  std::vector<char> buffer(64);
  auto first = spawned->stdout_pipe->read(buffer);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::string(buffer.data(), *first), "1 ok\n");
  auto second = spawned->stdout_pipe->read(buffer);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, EIO);
}

TEST(FakeProcesses, StdinLinesReachTheRuleWhichCanAnswerAndExit) {
  FakeProcesses processes;
  // The hook installs the rule during the spawn, before the test can write its first line.
  processes.on_spawn([](FakeChild& child) {
    child.set_stdin_rule([](FakeChild& c, const std::string& line) {
      auto blank = line.find(' ');
      // For "1 park" the blank is at 1, giving the id "1" and the command "park".
      const std::string id = line.substr(0, blank), command = line.substr(blank + 1);
      c.print_line(id + (command == "park" ? " busy" : " ok"));
      // The answer is printed before the exit, so it can still be read from the pipe afterwards.
      if (command == "stop") c.exit(0);
    });
  });
  auto spawned = processes.spawn(client_spec());
  ASSERT_TRUE(spawned);
  auto& p = *spawned->process;
  // A line split over two writes reaches the rule once, when it is complete.
  ASSERT_TRUE(p.write_stdin("1 pa", 1s));
  ASSERT_TRUE(p.write_stdin("rk\n2 resume\n", 1s));
  ASSERT_TRUE(p.write_stdin("3 stop\n", 1s));
  // A successful try_wait holds an optional exit code, empty while the child runs. value_or turns
  // a failed call into that empty value too, so only a real exit with 0 passes.
  EXPECT_EQ(p.try_wait().value_or(std::nullopt), 0);
  // Needs no close_stdout, because the child's exit has already ended the stream.
  EXPECT_EQ(read_all(*spawned->stdout_pipe), "1 busy\n2 ok\n3 ok\n");

  auto child = processes.last_child();
  EXPECT_EQ(child->stdin_lines(), (std::vector<std::string>{"1 park", "2 resume", "3 stop"}));
  // Writing to a child that has exited fails with EPIPE, and no fourth line is recorded.
  auto late = p.write_stdin("4 resume\n", 1s);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code, EPIPE);
}

// A request is a number at the start of the line, one blank and a command; lines of other shapes
// get no reply. The child exits after a stop or stop-update answered with "ok", while a stop
// answered "busy" leaves it running.
TEST(FakeProcesses, AnsweringRuleRepliesToRequestsOnly) {
  struct Case {
    std::string answer;
    std::string sent;
    std::string printed;
    bool exits;
  } cases[] = {
      {"ok", "7 park\n", "7 ok\n", false},
      {"ok", "12 stop\n", "12 ok\n", true},
      {"ok", "3 stop-update\n", "3 ok\n", true},
      {"busy", "4 stop\n", "4 busy\n", false},
      {"ok", "desktop {\"a\":1}\n", "", false},
      {"ok", " 5 park\n", "", false},
      {"ok", "5x park\n", "", false},
      {"ok", "6\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    FakeProcesses processes;
    processes.on_spawn([&](FakeChild& child) { child.set_stdin_rule(FakeChild::answering(c.answer)); });
    auto spawned = processes.spawn(client_spec());
    ASSERT_TRUE(spawned->process->write_stdin(c.sent, 1s));
    // Most of the children are still running here, and read_all would block on their open stdout.
    processes.last_child()->close_stdout();
    EXPECT_EQ(read_all(*spawned->stdout_pipe), c.printed);
    EXPECT_EQ(processes.last_child()->running(), !c.exits);
  }
}

TEST(FakeProcesses, StalledStdinTimesOutAndTakesNothing) {
  FakeProcesses processes;
  auto spawned = processes.spawn(client_spec());
  auto child = processes.last_child();
  child->set_stdin_stalled(true);
  auto r = spawned->process->write_stdin("1 park\n", 8s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ETIMEDOUT);
  // The write is all or nothing: no part of the timed-out line stays behind to be joined to the
  // next one, so "2 park" arrives alone.
  EXPECT_EQ(child->stdin_bytes(), "");
  child->set_stdin_stalled(false);
  EXPECT_TRUE(spawned->process->write_stdin("2 park\n", 1s));
  EXPECT_EQ(child->stdin_lines(), std::vector<std::string>{"2 park"});
}

TEST(FakeProcesses, ExitKillAndWaitReportStatus) {
  FakeProcesses processes;
  auto a = processes.spawn(client_spec());
  auto b = processes.spawn(client_spec());
  auto child_a = processes.children()[0];
  auto child_b = processes.children()[1];

  // Falls back to 0 and not to nullopt, so that a failed call can't pass for a child that is still
  // running.
  EXPECT_EQ(a->process->try_wait().value_or(0), std::nullopt);
  std::thread later([&] {
    // Gives wait_for time to start waiting before the child ends.
    std::this_thread::sleep_for(50ms);
    child_a->exit(3);
    child_a->exit(4);  // the first end stands
  });
  EXPECT_EQ(a->process->wait_for(5s).value_or(std::nullopt), 3);
  later.join();
  EXPECT_EQ(read_all(*a->stdout_pipe), "");

  ASSERT_TRUE(b->process->kill());
  // The kill is logged on the child it was aimed at.
  EXPECT_EQ(child_b->count("kill"), 1u);
  EXPECT_EQ(b->process->try_wait().value_or(std::nullopt), FakeChild::kKilledExitCode);

  // The scripted error hides the exit code already known, for both ways of asking.
  child_b->set_wait_error(PlatformError{"gone", ECHILD});
  EXPECT_FALSE(b->process->try_wait().has_value());
  EXPECT_FALSE(b->process->wait_for(1s).has_value());
}

TEST(FakeProcesses, DroppingTheHandlesIsVisible) {
  FakeProcesses processes;
  auto spawned = processes.spawn(client_spec());
  auto child = processes.last_child();
  spawned->process->close_stdin();
  EXPECT_TRUE(child->stdin_closed());
  EXPECT_FALSE(child->handle_dropped());
  // Only the caller's handle goes away; the test's own pointer keeps the FakeChild reachable for
  // the checks below.
  spawned->process.reset();
  spawned->stdout_pipe.reset();
  EXPECT_TRUE(child->handle_dropped());
  EXPECT_TRUE(child->stdout_dropped());
  EXPECT_TRUE(child->running()) << "dropping the handle does not end the child";
}

TEST(FakeProcesses, SnapshotAndTerminate) {
  FakeProcesses processes;
  processes.set_current_pid(77);
  EXPECT_EQ(processes.current_pid(), 77u);
  // Stands for processes not started through this object. The spawned child is listed after these
  // two, with the current pid 77 as its parent.
  processes.set_snapshot({{10, 1, "/usr/bin/node"}, {11, 1, ""}});
  auto spawned = processes.spawn(client_spec());
  const uint32_t pid = spawned->process->pid();

  auto snap = processes.snapshot();
  ASSERT_TRUE(snap.has_value());
  ASSERT_EQ(snap->size(), 3u);
  EXPECT_EQ((*snap)[2].pid, pid);
  EXPECT_EQ((*snap)[2].parent_pid, 77u);
  EXPECT_EQ((*snap)[2].image_path, "/res/node/node");

  // Each pid can be terminated once: the repeated attempts fail because the process has left the
  // table, and 99 was never in it.
  struct Case {
    uint32_t pid;
    bool ok;
  } cases[] = {{10, true}, {10, false}, {pid, true}, {pid, false}, {99, false}};
  for (const auto& c : cases) EXPECT_EQ(processes.terminate(c.pid).has_value(), c.ok) << c.pid;
  // Terminating a child by pid ends it with the same exit code as kill on its handle.
  EXPECT_EQ(spawned->process->try_wait().value_or(std::nullopt), FakeChild::kKilledExitCode);
  ASSERT_EQ(processes.snapshot()->size(), 1u);
  EXPECT_EQ(processes.snapshot()->front().pid, 11u);
  std::vector<std::string> terminated;
  for (const FakeCall& c : processes.calls())
    if (c.op == "terminate") terminated.push_back(c.detail);
  const std::string child = std::to_string(pid);
  // Attempts are logged whether or not they succeeded, so the repeated pids and 99 appear as well.
  EXPECT_EQ(terminated, (std::vector<std::string>{"10", "10", child, child, "99"}));

  processes.set_terminate_error(PlatformError{"denied", EPERM});
  EXPECT_FALSE(processes.terminate(11).has_value());
  // A denied termination leaves process 11 in the table.
  EXPECT_EQ(processes.snapshot()->size(), 1u);
  processes.set_snapshot_error(PlatformError{"no /proc", ENOENT});
  EXPECT_FALSE(processes.snapshot().has_value());
}

}  // namespace
}  // namespace korvane::platform::fake
