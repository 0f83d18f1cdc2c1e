#pragma once
// The test relay (relay.mjs beside this file) as a child process of a test or a benchmark: started
// in a folder of its own with pipes to its stdin and stdout, its ready line read, then commands
// written one a line and each answer read back. It ends when the object goes (its stdin closes and
// it gets SIGTERM), and the folder with it unless KORVANE_KEEP_SERVICE_DIR is set. Needs
// KORVANE_SOURCE_DIR and KORVANE_BUILD_DIR defined; tests/integration/test_relay.h adds the checks
// a test makes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace korvane::testing {

class RelayProcess {
 public:
  // `hosts`: names with a certificate of the test CA; the first is also served to a handshake
  // that names another.
  explicit RelayProcess(const std::vector<std::string>& hosts) {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-relay-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      error_ = "no folder for the test relay";
      return;
    }
    dir_ = pattern;
    start(hosts);
  }
  ~RelayProcess() {
    stop();
    std::error_code ec;
    if (!dir_.empty() && !std::getenv("KORVANE_KEEP_SERVICE_DIR")) std::filesystem::remove_all(dir_, ec);
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  bool running() const { return pid_ > 0 && port_ != 0; }
  // Why it is not running.
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // One command (tools/test-relay/README.md); its answer, or null when none came.
  nlohmann::json command(const nlohmann::json& command) {
    if (!running()) return nullptr;
    const std::string line = command.dump() + "\n";
    if (::write(to_relay_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
    auto answer = nlohmann::json::parse(read_line(std::chrono::seconds(20)), nullptr, false);
    return answer.is_object() ? answer : nlohmann::json(nullptr);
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

  void start(const std::vector<std::string>& hosts) {
    // A relay that died must fail the command, not end the caller by SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args = {node_program(),
                                     std::string(KORVANE_SOURCE_DIR) + "/tools/test-relay/relay.mjs", "--dir",
                                     dir_.string()};
    for (const auto& host : hosts) args.insert(args.end(), {"--host", host});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      error_ = "no pipes for the test relay";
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
      error_ = std::string("cannot start ") + argv[0];
      return;
    }
    const std::string line = read_line(std::chrono::seconds(30));
    auto ready = nlohmann::json::parse(line, nullptr, false);
    if (!ready.is_object() || !ready.contains("port")) {
      error_ = "the test relay did not start: '" + line + "'";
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

  std::filesystem::path dir_;
  std::string error_;
  pid_t pid_ = -1;
  int to_relay_ = -1;
  int from_relay_ = -1;
  std::string pending_;
  uint16_t port_ = 0;
  std::filesystem::path ca_file_;
};

}  // namespace korvane::testing
