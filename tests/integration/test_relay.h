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
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context/app_context.h"

extern char** environ;

namespace korvane::testing {

class TestRelay {
 public:
  // `hosts`: names with a certificate of the test CA; the first is also served to a handshake
  // that names another.
  explicit TestRelay(
      std::vector<std::string> hosts = {std::string(context::deployment_values().service_host)})
      : hosts_(std::move(hosts)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-relay-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      ADD_FAILURE() << "no folder for the test relay";
      return;
    }
    dir_ = pattern;
    start();
  }
  ~TestRelay() {
    stop();
    std::error_code ec;
    if (!dir_.empty() && !std::getenv("KORVANE_KEEP_SERVICE_DIR")) std::filesystem::remove_all(dir_, ec);
  }
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  bool running() const { return pid_ > 0 && port_ != 0; }
  uint16_t port() const { return port_; }
  const std::string& service_host() const { return hosts_.front(); }
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // KORVANE_TEST_CONNECT_TO's value mapping port 443 of each host to the relay.
  std::string connect_to(const std::vector<std::string>& hosts = {}) const {
    std::string out;
    for (const auto& host : hosts.empty() ? hosts_ : hosts) {
      if (!out.empty()) out += ",";
      out += host + ":443:127.0.0.1:" + std::to_string(port_);
    }
    return out;
  }
  // Sets both hook variables for this process. Call it before threads that read them start.
  void set_hook_environment(const std::vector<std::string>& hosts = {}) const {
    ::setenv("KORVANE_TEST_CONNECT_TO", connect_to(hosts).c_str(), 1);
    ::setenv("KORVANE_TEST_CA_FILE", ca_file_.c_str(), 1);
  }

  // One command (tools/test-relay/README.md); its answer, or null when none came.
  nlohmann::json command(const nlohmann::json& command) {
    if (!running()) return nullptr;
    const std::string line = command.dump() + "\n";
    if (::write(to_relay_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
    auto answer = nlohmann::json::parse(read_line(std::chrono::seconds(20)), nullptr, false);
    return answer.is_object() ? answer : nlohmann::json(nullptr);
  }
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
    std::ifstream in(dir_ / "relay-log.jsonl");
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

  void stop() {
    if (to_relay_ >= 0) ::close(std::exchange(to_relay_, -1));
    if (from_relay_ >= 0) ::close(std::exchange(from_relay_, -1));
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  static std::string node_program() {
    const std::filesystem::path built = std::filesystem::path(KORVANE_BUILD_DIR) / "node" / "node";
    return std::filesystem::exists(built) ? built.string() : std::string("node");
  }

  void start() {
    // A relay that died must fail the command, not end the test by SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args = {node_program(),
                                     std::string(KORVANE_SOURCE_DIR) + "/tools/test-relay/relay.mjs", "--dir",
                                     dir_.string()};
    for (const auto& host : hosts_) args.insert(args.end(), {"--host", host});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipes for the test relay";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_relay_ = in[1];
    from_relay_ = out[0];
    if (spawned != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << argv[0];
      return;
    }
    const std::string line = read_line(std::chrono::seconds(30));
    auto ready = nlohmann::json::parse(line, nullptr, false);
    if (!ready.is_object() || !ready.contains("port")) {
      ADD_FAILURE() << "the test relay did not start: '" << line << "'";
      stop();
      return;
    }
    port_ = ready["port"].get<uint16_t>();
    ca_file_ = ready["ca_file"].get<std::string>();
  }

  // The next line the relay writes; what comes after it stays for the next call.
  std::string read_line(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{from_relay_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buffer[4096];
      const ssize_t n = ::read(from_relay_, buffer, sizeof(buffer));
      if (n <= 0) return {};
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  std::vector<std::string> hosts_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int to_relay_ = -1;
  int from_relay_ = -1;
  std::string pending_;
  uint16_t port_ = 0;
  std::filesystem::path ca_file_;
};

}  // namespace korvane::testing
