#pragma once
// An application with the client module installed, a client laid out in a temporary resource
// folder and the process double playing the client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "client/client_commands.h"
#include "client/client_process.h"
#include "test_app.h"

namespace korvane::test {

using namespace std::chrono_literals;

// Polls `condition` every millisecond for up to two seconds of real time.
template <class F>
bool eventually(F condition) {
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct ClientFixture {
  TestApp t;
  std::filesystem::path resources = t.temp.path() / "res";

  ClientFixture() {
    client::add_client_commands(t.app.commands);
    auto s = t.shared.lock();
    auto& record = s->client_record;
    record.node_path = resources / "node" / "node";
    record.client_folder = resources / "client";
    record.entry_script = record.client_folder / "scripts" / "desktop-presence.mjs";
    write_file(record.entry_script, "// the client\n");
  }
  // Ends every child that still runs, so that no output reader outlives the test.
  ~ClientFixture() {
    for (const auto& child : t.processes.children()) child->exit(0);
  }

  void start() {
    auto s = t.shared.lock();
    client::start_client(t.app, *s);
  }
  std::shared_ptr<platform::fake::FakeChild> child() const { return t.processes.last_child(); }
  // Every child answers requests with "<id> <answer>" and exits after an acknowledged "stop".
  void answer_with(std::string answer) {
    t.processes.on_spawn([answer](platform::fake::FakeChild& c) {
      c.set_stdin_rule(platform::fake::FakeChild::answering(answer));
    });
  }
  std::string log() const { return read_file(t.data() / "desktop-client.log"); }

  // Runs `body` on a thread while the manual clock moves `step` every millisecond of real time,
  // so that its waits and deadlines pass quickly.
  template <class F>
  void run_advancing(F body, std::chrono::milliseconds step = 50ms) {
    std::atomic<bool> done = false;
    std::thread worker([&] {
      body();
      done = true;
    });
    while (!done) {
      t.clock.advance(step);
      std::this_thread::sleep_for(1ms);
    }
    worker.join();
  }
};

}  // namespace korvane::test
