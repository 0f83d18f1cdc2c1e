// ctest-label: gui
// ctest-needs: test-hooks
// Self-updates of the real program from the test service: the client asks for an update, the
// program checks, downloads, hands off with the substitute client, runs the signed installer
// with "--passive" to its end and restarts; every bad answer of the service leaves the program,
// its version and its client as they were.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "context/identity.h"
#include "program_harness.h"
#include "test_service.h"
#include "util/uuid.h"

namespace korvane::testing {
namespace {

using nlohmann::json;

// The processes whose environment holds `marker` (name=value): the program and its restarts.
std::vector<pid_t> processes_marked(const std::string& marker) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto env = read_text(entry.path() / "environ");
    if (!env) continue;
    const std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
    if (exe != fs::canonical(program()).string()) continue;
    size_t at = 0;
    for (size_t end; (end = env->find('\0', at)) != std::string::npos; at = end + 1)
      if (env->compare(at, end - at, marker) == 0) found.push_back(std::stoi(name));
  }
  return found;
}

// The update-health words of the reports the client received, in order.
std::vector<std::string> health_words(const std::string& received) {
  std::vector<std::string> words;
  std::istringstream in(received);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("desktop ")) continue;
    auto report = json::parse(line.substr(8), nullptr, false);
    if (report.is_object()) words.push_back(report.value("update_health", ""));
  }
  return words;
}

// The requests the client received, without their ids and arguments.
std::vector<std::string> request_words(const std::string& received) {
  std::vector<std::string> words;
  std::istringstream in(received);
  for (std::string line; std::getline(in, line);) {
    auto blank = line.find(' ');
    if (blank == std::string::npos || line.find_first_not_of("0123456789") != blank) continue;
    auto rest = line.substr(blank + 1);
    words.push_back(rest.substr(0, rest.find(' ')));
  }
  return words;
}

// A second name with a certificate of the test CA, mapped to the service like its own host: an
// installer request that reaches it shows in the request log with its name.
const std::string other_host = "elsewhere.test";

class ProgramUpdate : public ::testing::Test {
 protected:
  TempDir data;
  TestService service{{.secret_key = KORVANE_TEST_UPDATE_SECRET_KEY,
                       .hosts = {std::string(context::deployment_values().service_host), other_host}}};
  platform::linux_layer::LinuxProcesses processes;
  const std::string marker = "KORVANE_ITEST_RUN=" + util::uuid_v4();
  std::unique_ptr<platform::ChildProcess> program_;

  fs::path received() const { return data.path() / "received.txt"; }
  std::string received_text() const { return read_text(received()).value_or(""); }

  // The program, with a client that asks for an update 1 s after it started and declines to
  // keep it waiting in the yield phase. `wait_ms`, when set, bounds each of the update's waits
  // (a test build's setting), so that a silent server or a hung installer takes seconds.
  void start(std::optional<int> wait_ms = std::nullopt) {
    ASSERT_TRUE(service.running());
    const json scenario = {
        {"record", received().string()},
        {"reply", {{"yielding", {{"answer", "no"}}}}},
        {"start", {{{"after_ms", 1000}, {"print", "desktop-install " + util::uuid_v4()}}}},
    };
    const auto eq = marker.find('=');
    std::vector<std::pair<std::string, std::string>> env = {
        {"KORVANE_TEST_CONNECT_TO", service.connect_to()},
        {"KORVANE_TEST_CA_FILE", service.ca_file().string()},
        {marker.substr(0, eq), marker.substr(eq + 1)}};
    if (wait_ms) env.emplace_back("KORVANE_TEST_UPDATE_WAIT_MS", std::to_string(*wait_ms));
    program_ = start_program(processes, data.path(), {"--hidden"}, scenario.dump(), env);
    ASSERT_TRUE(program_);
  }
  // Every request reached the service host by its own name, in the Host header and the handshake.
  void expect_only_the_service_host_asked() const {
    for (const auto& r : service.requests()) {
      EXPECT_EQ(r.host, service.service_host()) << r.path;
      EXPECT_EQ(r.sni, service.service_host()) << r.path;
    }
  }
  // The requests of an installer, by the path the service's request log shows.
  std::vector<ServiceRequest> installer_requests() const {
    std::vector<ServiceRequest> found;
    for (const auto& r : service.requests())
      if (r.path.ends_with("-setup.exe")) found.push_back(r);
    return found;
  }
  // Waits until the client heard that the attempt ended with `word`.
  bool attempt_ends_with(const std::string& word, std::chrono::milliseconds limit = 60s) {
    return eventually(
        [&] {
          auto words = health_words(received_text());
          return std::find(words.begin(), words.end(), "checking") != words.end() && !words.empty() &&
                 words.back() == word;
        },
        limit);
  }
  void TearDown() override {
    for (pid_t pid : processes_marked(marker)) ::kill(pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return processes_marked(marker).empty(); }, 30s));
    EXPECT_FALSE(read_text(data.path() / "korvane" / "substitute-violations.txt"))
        << "the client saw what the program must not send";
  }
};

TEST_F(ProgramUpdate, AnUpdateRequestEndsWithThePassiveInstallerAndARestartOnceItHasRun) {
  // An installer that works for two seconds: the restart waits for it.
  service.set_channel("release", {{"version", "0.2.0"}, {"installer_seconds", 2}});
  start();
  ASSERT_TRUE(eventually([&] { return service.installers_working() == 1; }, 60s)) << received_text();
  // The program ends for the restart only once the installer has ended, and ended well.
  auto code = program_->wait_for(30s);
  ASSERT_TRUE(code && code->has_value()) << "the program did not end for its restart";
  const std::string heard = received_text();
  const auto runs = service.installer_runs();
  ASSERT_EQ(runs.size(), 1u) << "the program restarted while its installer still worked";
  EXPECT_EQ(service.installers_working(), 0u);
  EXPECT_EQ(runs[0].version, "0.2.0");
  EXPECT_EQ(runs[0].args, std::vector<std::string>{"--passive"});
  // Started from the program's private update folder.
  const fs::path updates = data.path() / "korvane" / "updates";
  EXPECT_TRUE(runs[0].self.starts_with(updates.string())) << runs[0].self;
  EXPECT_EQ(fs::status(updates).permissions() & fs::perms::all, fs::perms::owner_all);
  // The installer was fetched once, from the service host by name, at the checked path (read
  // before the restarted program, whose client asks for an update again, adds to the log).
  const auto fetched = installer_requests();
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].path, "/download/desktop/KORVANE_0.2.0_x64-setup.exe");
  EXPECT_EQ(fetched[0].host, service.service_host());
  EXPECT_EQ(fetched[0].sni, service.service_host());
  expect_only_the_service_host_asked();
  EXPECT_TRUE(service.has_request("/download/desktop/latest.json"));
  EXPECT_TRUE(eventually([&] { return !processes_marked(marker).empty(); }, 10s)) << "no restarted program";

  // The client heard the hand-off in order and was stopped.
  auto words = request_words(heard);
  std::vector<std::string> handoff;
  for (const auto& w : words)
    if (w != "invalidate" && w != "unyield" && w != "unhold") handoff.push_back(w);
  EXPECT_EQ(handoff, (std::vector<std::string>{"checkin", "yield", "yielding", "park-update", "stop"}))
      << heard;
  const auto health = health_words(heard);
  EXPECT_NE(std::find(health.begin(), health.end(), "updating"), health.end());
  // The sweep left a node of another installation alone: the service still answers.
  const size_t before = service.requests().size();
  EXPECT_EQ(std::system(("curl -sk --connect-to " + service.connect_to({service.service_host()}) +
                         " -o /dev/null " + service.origin() + "/download/desktop/latest.json")
                            .c_str()),
            0);
  EXPECT_GT(service.requests().size(), before) << "the service was ended";
}

TEST_F(ProgramUpdate, SigtermDuringTheInstallEndsTheProgramAtOnceAndLeavesTheInstallerToFinish) {
  service.set_channel("release", {{"version", "0.2.0"}, {"installer_seconds", 8}});
  start();
  ASSERT_TRUE(eventually([&] { return service.installers_working() == 1; }, 60s)) << received_text();
  ::kill(static_cast<pid_t>(program_->pid()), SIGTERM);
  auto code = program_->wait_for(5s);
  ASSERT_TRUE(code && code->has_value()) << "the program waited for its installer after SIGTERM";
  EXPECT_EQ(**code, 0);
  EXPECT_EQ(service.installers_working(), 1u) << "the installer was ended with the program";
  // It ends by itself, and nothing restarts.
  EXPECT_TRUE(eventually([&] { return service.installer_runs().size() == 1; }, 20s));
  EXPECT_TRUE(processes_marked(marker).empty()) << "the program restarted";
}

TEST_F(ProgramUpdate, SigtermDuringATricklingDownloadEndsTheProgramAtOnce) {
  // A byte every 20 s: never a pause long enough for the download's own limit.
  service.set_channel("release", {{"version", "0.2.0"}, {"switch", "download-trickle"}});
  start();
  ASSERT_TRUE(eventually([&] { return !installer_requests().empty(); }, 60s)) << received_text();
  std::this_thread::sleep_for(1s);
  ::kill(static_cast<pid_t>(program_->pid()), SIGTERM);
  auto code = program_->wait_for(5s);
  ASSERT_TRUE(code && code->has_value()) << "the program waited for its download after SIGTERM";
  EXPECT_EQ(**code, 0);
  EXPECT_TRUE(service.installer_runs().empty());
  EXPECT_EQ(service.installers_working(), 0u);
}

// Whether a client of this program runs: its presence file names a live process.
bool client_running(const fs::path& data) {
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(data / "korvane" / "machine-privacy-tray", ec)) {
    const std::string name = f.path().filename().string();
    if (!name.starts_with("tray-") || !name.ends_with(".json") || name.find("request") != std::string::npos)
      continue;
    auto state = process_state(std::stoi(name.substr(5)));
    if (state && *state != 'Z') return true;
  }
  return false;
}

// Keys typed into the focused window through the X server's test extension, as a user types.
bool type_keys(const std::string& window_name, const std::vector<std::string>& keys) {
  std::string command =
      "timeout 20 xdotool search --sync --onlyvisible --name '^" + window_name + "$' windowfocus --sync %1";
  for (const auto& key : keys) command += " sleep 0.2 key " + key;
  return std::system(command.c_str()) == 0;
}

TEST_F(ProgramUpdate, TheSettingsPagesChannelPickerAndCheckButtonInstallThatChannelsVersion) {
  // A greater alpha than beta: only a run on beta installs the beta.
  service.set_channel("alpha", {{"version", "0.3.0-alpha.1"}});
  service.set_channel("beta", {{"version", "0.2.0-beta.1"}});
  program_ = start_program(processes, data.path(), {}, json{{"record", received().string()}}.dump(),
                           {{"KORVANE_TEST_CONNECT_TO", service.connect_to()},
                            {"KORVANE_TEST_CA_FILE", service.ca_file().string()},
                            {marker.substr(0, marker.find('=')), marker.substr(marker.find('=') + 1)}});
  ASSERT_TRUE(program_);
  // The page has drawn the client's state once its button names the running client.
  ASSERT_TRUE(eventually(
      [&] {
        return !read_text(data.path() / "korvane" / "desktop-app.json").has_value() ||
               received_text().find("desktop ") != std::string::npos;
      },
      20s));
  std::this_thread::sleep_for(2s);
  // From the page's end: "Restart the client", "Check for updates", the folder, the channel.
  // Up moves the channel from Alpha to Beta.
  ASSERT_TRUE(type_keys("Korvane", {"shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "Up"}));
  ASSERT_TRUE(eventually(
      [&] {
        auto settings = json::parse(read_text(data.path() / "korvane" / "desktop-app.json").value_or("{}"),
                                    nullptr, false);
        return settings.is_object() && settings.value("channel", "") == "beta";
      },
      10s))
      << "the picker did not reach the program";
  fs::create_directories(build_dir() / "test-artifacts");
  (void)std::system(
      ("import -window root " + (build_dir() / "test-artifacts" / "update-channel.png").string()).c_str());
  ASSERT_TRUE(type_keys("Korvane", {"Tab", "Tab", "space"}));
  ASSERT_TRUE(eventually([&] { return !service.installer_runs().empty(); }, 60s)) << received_text();
  const auto runs = service.installer_runs();
  EXPECT_EQ(runs[0].version, "0.2.0-beta.1");
  EXPECT_EQ(runs[0].args, std::vector<std::string>{"--passive"});
  EXPECT_FALSE(service.has_request("/download/desktop/alpha/latest.json")) << "a run on beta asked alpha";
  auto code = program_->wait_for(30s);
  ASSERT_TRUE(code && code->has_value()) << "the program did not end for its restart";
}

struct Bad {
  const char* what;
  json offer;                    // the release channel's
  json config = json::object();  // besides the channels
  const char* end = "failed";    // the health word the client hears at the end
  bool hands_off = false;        // the download and its check pass: the client is stopped before the install
  size_t installer_runs = 0;     // complete runs of the installer
  std::optional<int> wait_ms = std::nullopt;  // the update's waits bounded in this run
};

void PrintTo(const Bad& bad, std::ostream* out) {
  *out << bad.what;
}

class BadAnswers : public ProgramUpdate, public ::testing::WithParamInterface<Bad> {};

TEST_P(BadAnswers, LeaveTheProgramItsVersionAndItsClientAsTheyWere) {
  json config = GetParam().config;
  config["channels"]["release"] = GetParam().offer;  // alpha and beta have no manifest unless given
  service.configure(config);
  start(GetParam().wait_ms);
  ASSERT_TRUE(attempt_ends_with(GetParam().end, 90s)) << received_text();
  EXPECT_EQ(service.installer_runs().size(), GetParam().installer_runs);
  auto status = program_->try_wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_value()) << "the program ended";
  EXPECT_EQ(processes_marked(marker).size(), 1u) << "the program restarted";
  EXPECT_TRUE(eventually([&] { return client_running(data.path()); }, 10s)) << "no client runs";
  const auto words = request_words(received_text());
  const bool stopped = std::find(words.begin(), words.end(), "stop") != words.end();
  EXPECT_EQ(stopped, GetParam().hands_off) << received_text();
  // No request went anywhere but to the service host, whatever the manifest named, and an
  // installer only ever at the path that was checked.
  expect_only_the_service_host_asked();
  for (const auto& r : installer_requests())
    EXPECT_EQ(r.path, "/download/desktop/KORVANE_0.2.0_x64-setup.exe");
  // What the client was told is this build's version, on the release channel.
  std::istringstream in(received_text());
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("desktop ")) continue;
    auto report = json::parse(line.substr(8));
    EXPECT_EQ(report["version"], std::string(context::app_version));
  }
}

json offer(const char* switch_name, json more = json::object()) {
  more["version"] = "0.2.0";
  more["switch"] = switch_name;
  return more;
}

json offer_at(const std::string& url) {
  return {{"version", "0.2.0"}, {"url", url}};
}

const std::string host = std::string(context::deployment_values().service_host);

INSTANTIATE_TEST_SUITE_P(
    Service, BadAnswers,
    // This build runs an alpha: it asks alpha, beta and release, and only alpha can make it current.
    ::testing::Values(
        Bad{"current",
            nullptr,
            {{"channels", {{"alpha", {{"version", std::string(context::app_version)}}}}}},
            "ok"},
        // The version decides before the platforms: this build's version is current without an
        // entry for Linux.
        Bad{"current_without_an_entry_for_this_platform",
            nullptr,
            {{"channels",
              {{"alpha", {{"version", std::string(context::app_version)}, {"platform", "windows-x86_64"}}}}}},
            "ok"},
        Bad{"no_manifest", nullptr},
        Bad{"untrusted_certificate", {{"version", "0.2.0"}}, {{"certificate", "untrusted"}}},
        Bad{"url_other_host", offer("url-other-host")}, Bad{"url_port", offer("url-port")},
        Bad{"url_http", offer("url-http")}, Bad{"url_credentials", offer("url-credentials")},
        Bad{"url_query", offer("url-query")}, Bad{"url_fragment", offer("url-fragment")},
        // Texts that the URL standard reads as the service host and the installer's path, and an
        // HTTP client reads otherwise: the first as user info before the host elsewhere.test.
        Bad{"url_backslash_user_info", offer_at("https://" + host + "\\@" + other_host +
                                                "/..\\..\\download/desktop/KORVANE_0.2.0_x64-setup.exe")},
        Bad{"url_backslashes",
            offer_at("https://" + host + "\\download\\desktop\\KORVANE_0.2.0_x64-setup.exe")},
        Bad{"url_encoded_dot_segments",
            offer_at("https://" + host + "/download/desktop/%2e%2e/desktop/KORVANE_0.2.0_x64-setup.exe")},
        Bad{"url_half_encoded_dot_segment",
            offer_at("https://" + host + "/download/x/%2E./desktop/KORVANE_0.2.0_x64-setup.exe")},
        Bad{"manifest_redirect", offer("manifest-redirect")},
        Bad{"manifest_not_json", offer("manifest-not-json")},
        Bad{"manifest_huge", offer("manifest-huge", {{"size", 1 << 20}})},
        Bad{"manifest_error", offer("manifest-error")},
        Bad{"manifest_slow", offer("manifest-slow"), json::object(), "failed", false, 0, 3000},
        // A broken signature is found right after the download: the client is not stopped.
        Bad{"signature_other_bytes", offer("signature-other-bytes")},
        Bad{"signature_other_version", offer("signature-other-version")},
        Bad{"download_redirect", offer("download-redirect")},
        Bad{"download_truncated", offer("download-truncated")},
        Bad{"download_oversized", offer("download-oversized", {{"size", 600 << 20}})},
        Bad{"download_slow", offer("download-slow"), json::object(), "failed", false, 0, 3000},
        Bad{"download_error", offer("download-error")},
        // The installer ran and failed: the client is started again, nothing restarts.
        Bad{"installer_fails",
            {{"version", "0.2.0"}, {"installer_exit", 3}},
            json::object(),
            "failed",
            true,
            1},
        // The installer outlasts its deadline: a failed install as well; it is left to run.
        Bad{"installer_hangs",
            {{"version", "0.2.0"}, {"installer_seconds", 30}},
            json::object(),
            "failed",
            true,
            0,
            3000}),
    [](const ::testing::TestParamInfo<Bad>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace korvane::testing
