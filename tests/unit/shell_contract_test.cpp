// The shell's contract on the in-memory double. The test's thread plays the main thread and
// runs what is posted there while the scenario runs on another.
#include <algorithm>
#include <atomic>
#include <thread>

#include "contracts/shell_contract.h"
#include "platform/fake/fake_shell.h"

namespace korvane::contract {
namespace {

// Adapts the in-memory shell to the calls that the typed ShellContract suite makes on an
// implementation. The ShellSeen arguments go unused because the double itself records what each
// window was sent.
class FakeShellImpl {
 public:
  platform::Shell& shell() { return shell_; }
  std::string remote_url(const std::string& path) { return "https://remote.test" + path; }

  // The calling thread keeps running posted work while the scenario runs on the driver thread, so
  // a scenario that waits for such work can go on.
  void run(const std::function<void()>& scenario) {
    std::atomic<bool> done = false;
    std::thread driver([&] {
      scenario();
      done = true;
    });
    while (!done) {
      shell_.run_posted();
      std::this_thread::sleep_for(1ms);
    }
    driver.join();
    // Work posted after the loop's last pass, just before done was set, would otherwise stay
    // queued.
    shell_.run_posted();
  }

  bool loaded(ShellSeen&, const std::string& label) { return shell_.has_window(label); }
  // Looks once and ignores the timeout. Event and payload must both equal one emitted pair, and a
  // label without a window counts as not heard.
  bool heard(ShellSeen&, const std::string& label, const std::string& event, const nlohmann::json& payload,
             std::chrono::milliseconds) {
    auto w = shell_.window(label);
    return w &&
           std::find(w->emitted.begin(), w->emitted.end(), std::pair{event, payload}) != w->emitted.end();
  }
  bool ran(ShellSeen&, const std::string& label, const std::string& script, const std::string&) {
    auto w = shell_.window(label);
    return w && std::find(w->evaluated.begin(), w->evaluated.end(), script) != w->evaluated.end();
  }
  void request_close(const std::string& label, const std::string&) { shell_.deliver_close_request(label); }
  bool shows_title(const std::string& label, const std::string& title) {
    auto w = shell_.window(label);
    return w && w->spec.title == title;
  }

 private:
  platform::fake::FakeShell shell_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Double, ShellContract, FakeShellImpl);

}  // namespace
}  // namespace korvane::contract
