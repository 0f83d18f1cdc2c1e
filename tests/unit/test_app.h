#pragma once
// An application assembled from the in-memory doubles, with a temporary data folder.
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/commands.h"
#include "app/task_runtime.h"
#include "context/app_context.h"
#include "fake_facilities.h"
#include "platform/fake/fake_processes.h"
#include "service_doubles.h"
#include "temp_folder.h"
#include "util/clock.h"

namespace korvane::test {

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& path) {
  return test::read_text(path);
}

// A client process that is "running" with a given id; it does nothing else.
class StubChild final : public platform::ChildProcess {
 public:
  explicit StubChild(uint32_t pid) : pid_(pid) {}
  uint32_t pid() const override { return pid_; }
  platform::Result<void> write_stdin(std::string_view, std::chrono::milliseconds) override { return {}; }
  void close_stdin() override {}
  platform::Result<std::optional<int>> try_wait() override { return std::optional<int>(); }
  platform::Result<std::optional<int>> wait_for(std::chrono::milliseconds) override {
    return std::optional<int>();
  }
  platform::Result<void> kill() override { return {}; }

 private:
  uint32_t pid_;
};

// Which client services the application gets: the real routines (on the process double) or a
// double that records the calls.
enum class ClientServices { real, doubled };

struct TestApp : FakeFacilities {
  test::TempFolder temp;
  platform::fake::FakeProcesses processes;
  platform::Platform platform;
  util::ManualClock clock;
  context::AppContext context = *context::build_app_context();
  app::TaskRuntime tasks{2, 4};
  app::Shared shared{app::default_settings(), std::make_shared<client::UpdateRequestCell>()};
  ServiceDoubles doubles;
  app::App app;

  // The shell is built as the program builds it (the settings window, the bridge labels), unless
  // the test runs the program's own start-up, which builds it.
  enum class Shell { built, unbuilt };

  // `watches`, when given, stands in for the file watch double.
  explicit TestApp(ClientServices client = ClientServices::real, Shell built = Shell::built,
                   platform::FileWatches* watches = nullptr)
      : platform(platform_with(processes, watches)),
        app(platform, context, shared, clock, tasks, doubles.services(client == ClientServices::real)) {
    environment.set("LOCALAPPDATA", temp.path().string());
    app::register_core_commands(app.commands);
    shell.register_invoke_handler([this](platform::InvokeCall& c) { return app::invoke_handler(app, c); });
    if (built == Shell::built) (void)shell.build(context::shell_config(context));
  }
  ~TestApp() { tasks.join(); }

  // Waits until the command lane has done everything handed to it so far (tray actions, the
  // commands that keep their order).
  void settle_commands() {
    std::promise<void> done;
    auto future = done.get_future();
    tasks.spawn_ordered([&done] { done.set_value(); });
    future.wait();
  }

  std::filesystem::path data() const { return temp.path() / "korvane"; }
  std::filesystem::path presence_path(uint32_t pid) const {
    return data() / "machine-privacy-tray" / ("tray-" + std::to_string(pid) + ".json");
  }
  // Makes a client process with `pid` "run" and gives it a presence file.
  void run_client(uint32_t pid, const std::optional<std::string>& presence) {
    shared.lock()->client_record.process = std::make_unique<StubChild>(pid);
    if (presence) write_file(presence_path(pid), *presence);
  }

  // Invokes a command as the settings page does and waits for its answer.
  platform::Responder::Answer call(
      const std::string& name, nlohmann::json args = nlohmann::json::object(),
      const std::string& label = "settings",
      std::optional<std::string> url = std::string("korvane://localhost/index.html")) {
    auto outcome = shell.invoke(label, name, std::move(args), std::move(url));
    platform::fake::FakeShell::wait_answer(*outcome, std::chrono::seconds(5));
    return outcome->answer.value_or(std::unexpected(std::string("no answer")));
  }
};

}  // namespace korvane::test
