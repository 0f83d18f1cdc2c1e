#pragma once
// The test web service (tools/test-service) for integration tests: starts it in a folder of its
// own, waits for its port, gives the test-hook values that point the program at it, writes its
// configuration, reads its request log and the runs of its test installer, and stops it.
//
//   korvane::testing::TestService service({.secret_key = key_path});
//   ASSERT_TRUE(service.running());
//   service.set_channel("beta", {{"version", "0.2.0-beta.4"}, {"switch", "url-port"}});
//   service.set_hook_environment();  // KORVANE_TEST_CONNECT_TO and KORVANE_TEST_CA_FILE
//   ... run the program or the facility ...
//   EXPECT_TRUE(service.has_request("/download/desktop/beta/latest.json"));
//
// The service's folder goes with the object, unless KORVANE_KEEP_SERVICE_DIR is set (to look at
// a failed run's log and files).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "context/app_context.h"

extern char** environ;

namespace korvane::testing {

struct ServiceRequest {
  std::string method;
  std::string path;  // as sent, query included
  std::string host;  // the Host header
  std::string sni;   // the name the TLS handshake asked for
};

// One run of the test installer, as it recorded itself.
struct InstallerRun {
  std::string version;
  std::string channel;
  std::string self;  // $0: the path it was run as
  std::string cwd;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int64_t started_ns = 0;  // wall clock, when it began and when it ended
  int64_t ended_ns = 0;
};

struct TestServiceOptions {
  // A minisign secret key without a password; empty: the service makes its own.
  std::filesystem::path secret_key = {};
  // Names with a certificate of the test CA; the first is the service host, by default the
  // deployment's.
  std::vector<std::string> hosts = {std::string(context::deployment_values().service_host)};
  nlohmann::json config = nlohmann::json::object();
};

class TestService {
 public:
  explicit TestService(TestServiceOptions options = {}) : hosts_(options.hosts), config_(options.config) {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-service-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      ADD_FAILURE() << "no folder for the test service";
      return;
    }
    dir_ = pattern;
    write_config();
    start(options);
  }
  ~TestService() {
    stop();
    std::error_code ec;
    if (!dir_.empty() && !std::getenv("KORVANE_KEEP_SERVICE_DIR")) std::filesystem::remove_all(dir_, ec);
  }
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  bool running() const { return pid_ > 0 && port_ != 0; }
  uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& secret_key() const { return secret_key_; }
  // The public half of a key the service made; empty when the key was given.
  const std::filesystem::path& public_key() const { return public_key_; }
  const std::string& service_host() const { return hosts_.front(); }
  std::string origin() const { return "https://" + service_host(); }

  // KORVANE_TEST_CONNECT_TO's value mapping port 443 of each host to the service (by default
  // the hosts with certificates; a host without one gets the service host's certificate).
  std::string connect_to(const std::vector<std::string>& hosts = {}) const {
    std::string out;
    for (const auto& host : hosts.empty() ? hosts_ : hosts) {
      if (!out.empty()) out += ",";
      out += host + ":443:127.0.0.1:" + std::to_string(port_);
    }
    return out;
  }
  // Sets both hook variables for this process and its children. Call it before any thread that
  // reads the environment starts.
  void set_hook_environment(const std::vector<std::string>& hosts = {}) const {
    ::setenv("KORVANE_TEST_CONNECT_TO", connect_to(hosts).c_str(), 1);
    ::setenv("KORVANE_TEST_CA_FILE", ca_file_.c_str(), 1);
  }

  // The whole configuration (see tools/test-service/README.md); the next request sees it.
  void configure(nlohmann::json config) {
    config_ = config.is_null() ? nlohmann::json::object() : std::move(config);
    write_config();
  }
  // One channel's offer; null takes the channel's manifest away.
  void set_channel(const std::string& channel, nlohmann::json offer) {
    config_["channels"][channel] = std::move(offer);
    write_config();
  }
  const nlohmann::json& config() const { return config_; }

  std::vector<ServiceRequest> requests() const {
    std::vector<ServiceRequest> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (!entry.is_object()) continue;
      auto text = [&](const char* key) {
        auto it = entry.find(key);
        return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      out.push_back({text("method"), text("path"), text("host"), text("sni")});
    }
    return out;
  }
  size_t request_count(const std::string& path) const {
    auto all = requests();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](auto& r) { return r.path == path; }));
  }
  bool has_request(const std::string& path) const { return request_count(path) > 0; }
  bool wait_request(const std::string& path,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!has_request(path)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The complete runs of the test installer, oldest first.
  std::vector<InstallerRun> installer_runs() const {
    std::vector<std::pair<std::filesystem::file_time_type, InstallerRun>> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "installer-runs", ec)) {
      if (entry.path().extension() == ".part") continue;
      InstallerRun run;
      std::istringstream info(read(entry.path() / "info"));
      for (std::string line; std::getline(info, line);) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string name = line.substr(0, tab), value = line.substr(tab + 1);
        if (name == "version") run.version = value;
        if (name == "channel") run.channel = value;
        if (name == "self") run.self = value;
        if (name == "cwd") run.cwd = value;
        if (name == "started") run.started_ns = std::stoll(value);
        if (name == "ended") run.ended_ns = std::stoll(value);
      }
      run.args = split_nul(read(entry.path() / "args"));
      for (const auto& item : split_nul(read(entry.path() / "env")))
        if (auto eq = item.find('='); eq != std::string::npos)
          run.env[item.substr(0, eq)] = item.substr(eq + 1);
      found.emplace_back(std::filesystem::last_write_time(entry.path() / "info", ec), std::move(run));
    }
    std::stable_sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<InstallerRun> out;
    for (auto& [time, run] : found) out.push_back(std::move(run));
    return out;
  }

  // Runs of the test installer that began and have not ended yet.
  size_t installers_working() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "installer-runs", ec))
      n += entry.path().extension() == ".part";
    return n;
  }

  // Ends the runs of the test installer that still work (an installer left to run by a test).
  void end_working_installers() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "installer-runs", ec)) {
      if (entry.path().extension() != ".part") continue;
      std::istringstream info(read(entry.path() / "info"));
      for (std::string line; std::getline(info, line);)
        if (line.starts_with("pid\t")) ::kill(static_cast<pid_t>(std::stol(line.substr(4))), SIGKILL);
    }
  }

  void stop() {
    end_working_installers();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(5));
    }
    pid_ = -1;
  }

 private:
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
      out.push_back(text.substr(start, nul - start));
    return out;
  }
  // The system's node, not the copy beside the program: a program that installs an update ends
  // every process of its own runtime, and the service must outlive that.
  static std::string node_program() { return "node"; }

  void write_config() const {
    const auto target = dir_ / "config.json";
    const auto temporary = dir_ / "config.json.tmp";
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << config_.dump();
    std::filesystem::rename(temporary, target);
  }

  void start(const TestServiceOptions& options) {
    std::vector<std::string> args = {node_program(),
                                     std::string(KORVANE_SOURCE_DIR) + "/tools/test-service/service.mjs",
                                     "--dir", dir_.string()};
    if (!options.secret_key.empty()) args.insert(args.end(), {"--key", options.secret_key.string()});
    for (const auto& host : hosts_) args.insert(args.end(), {"--host", host});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe for the test service";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << argv[0];
      return;
    }
    const std::string line = first_line(out[0], std::chrono::seconds(30));
    ::close(out[0]);
    auto ready = nlohmann::json::parse(line, nullptr, false);
    if (!ready.is_object() || !ready.contains("port")) {
      ADD_FAILURE() << "the test service did not start: '" << line << "'";
      stop();
      return;
    }
    port_ = ready["port"].get<uint16_t>();
    ca_file_ = ready["ca_file"].get<std::string>();
    secret_key_ = ready["secret_key"].get<std::string>();
    if (ready["public_key"].is_string()) public_key_ = ready["public_key"].get<std::string>();
  }

  static std::string first_line(int fd, std::chrono::milliseconds limit) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (text.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[1024];
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text.substr(0, text.find('\n'));
  }

  bool wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::vector<std::string> hosts_;
  nlohmann::json config_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::filesystem::path ca_file_;
  std::filesystem::path secret_key_;
  std::filesystem::path public_key_;
};

}  // namespace korvane::testing
