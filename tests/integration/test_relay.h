#pragma once
// The test relay (tools/test-relay) for integration tests: starts it in a folder of its own,
// waits for its port, gives the test-hook values that point the relay connection at it, sends it
// commands and reads what it logged.
//
//   korvane::testing::TestRelay relay;
//   ASSERT_TRUE(relay.running());
//   relay.set_hook_environment();          // KORVANE_TEST_CONNECT_TO and KORVANE_TEST_CA_FILE
//   relay.answer_protocol("korvane-live");  // or nullptr, a list, another text
//   ... connect, then relay.send_text("..."), relay.close(1000) ...
//   auto upgrade = relay.wait_event("upgrade");
//
// The folder goes with the object, unless KORVANE_KEEP_SERVICE_DIR is set.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context/app_context.h"
#include "test-relay/relay_process.h"  // tools/

namespace korvane::testing {

class TestRelay {
 public:
  // `hosts`: names with a certificate of the test CA; the first is also served to a handshake
  // that names another.
  explicit TestRelay(
      std::vector<std::string> hosts = {std::string(context::deployment_values().service_host)})
      : hosts_(std::move(hosts)), process_(hosts_) {
    if (!process_.running()) ADD_FAILURE() << process_.error();
  }

  bool running() const { return process_.running(); }
  uint16_t port() const { return process_.port(); }
  const std::string& service_host() const { return hosts_.front(); }
  const std::filesystem::path& ca_file() const { return process_.ca_file(); }

  // KORVANE_TEST_CONNECT_TO's value mapping port 443 of each host to the relay.
  std::string connect_to(const std::vector<std::string>& hosts = {}) const {
    std::string out;
    for (const auto& host : hosts.empty() ? hosts_ : hosts) {
      if (!out.empty()) out += ",";
      out += host + ":443:127.0.0.1:" + std::to_string(port());
    }
    return out;
  }
  // Sets both hook variables for this process. Call it before threads that read them start.
  void set_hook_environment(const std::vector<std::string>& hosts = {}) const {
    ::setenv("KORVANE_TEST_CONNECT_TO", connect_to(hosts).c_str(), 1);
    ::setenv("KORVANE_TEST_CA_FILE", ca_file().c_str(), 1);
  }

  // One command (tools/test-relay/README.md); its answer, or null when none came.
  nlohmann::json command(const nlohmann::json& command) { return process_.command(command); }
  // A command that must succeed.
  void run(const nlohmann::json& what) {
    const auto answer = command(what);
    EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << what.dump() << " -> " << answer.dump();
  }

  // The next upgrades' Sec-WebSocket-Protocol answer: null for none, a text, or a list of texts
  // (one header each).
  void answer_protocol(const nlohmann::json& answer) { run({{"cmd", "answer"}, {"protocol", answer}}); }
  void serve_untrusted_certificate() { run({{"cmd", "certificate"}, {"which", "untrusted"}}); }
  void send_text(const std::string& text) { run({{"cmd", "send"}, {"text", text}}); }
  void send_json(const nlohmann::json& value) { run({{"cmd", "send"}, {"json", value}}); }
  void send_viewers(const nlohmann::json& list) { send_json({{"t", "viewers"}, {"list", list}}); }
  void send_refresh() { send_json({{"t", "refresh"}}); }
  void send_bye() { send_json({{"t", "bye"}}); }
  // A message of `size` bytes of "x".
  void send_sized(size_t size, bool binary) { run({{"cmd", "send"}, {"size", size}, {"binary", binary}}); }
  void close(std::optional<int> code = std::nullopt) {
    nlohmann::json what = {{"cmd", "close"}};
    if (code) what["code"] = *code;
    run(what);
  }

  // Everything logged so far, oldest first: objects with "event" ("upgrade", "text", "binary",
  // "ping", "pong", "close", "error").
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(process_.dir() / "relay-log.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object()) out.push_back(std::move(entry));
    }
    return out;
  }
  std::vector<nlohmann::json> events(const std::string& event) const {
    std::vector<nlohmann::json> out;
    for (auto& entry : log())
      if (entry.value("event", "") == event) out.push_back(entry);
    return out;
  }
  // The first entry of `event` for which `match` holds, waiting for it up to `limit`.
  std::optional<nlohmann::json> wait_event(const std::string& event,
                                           const std::function<bool(const nlohmann::json&)>& match = {},
                                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto& entry : events(event))
        if (!match || match(entry)) return entry;
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void stop() { process_.stop(); }

 private:
  std::vector<std::string> hosts_;
  RelayProcess process_;
};

}  // namespace korvane::testing
