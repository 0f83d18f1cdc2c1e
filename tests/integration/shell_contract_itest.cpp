// ctest-label: gui
// The shell's contract on the Linux shell: GTK and WebKitGTK on a private X server without a
// window manager. Pages of the outside world come from a loopback server; what a page heard or
// ran shows in its title; a close request is the window manager's WM_DELETE_WINDOW.
#include "contracts/shell_contract.h"
#include "shell_test_support.h"

namespace korvane::contract {
namespace {

class LinuxShellImpl {
 public:
  LinuxShellImpl()
      : shell_(shell_test::make_shell()),
        server_(shell_test::Routes{{"/pretend.html", shell_test::HttpReply(pretend_page)}},
                shell_test::HttpReply(plain_page)) {}

  platform::Shell& shell() { return *shell_; }
  std::string remote_url(const std::string& path) { return server_.origin() + path; }
  void run(const std::function<void()>& scenario) { shell_test::run_with_driver(*shell_, rec_, scenario); }

  bool loaded(ShellSeen& seen, const std::string& label) { return seen.has_loaded(label); }
  bool heard(ShellSeen& seen, const std::string& label, const std::string& event,
             const nlohmann::json& payload, std::chrono::milliseconds patience) {
    return seen.has_title(label, "heard:" + event + ":" + payload.dump(), patience);
  }
  bool ran(ShellSeen& seen, const std::string& label, const std::string&, const std::string& marker) {
    return seen.has_title(label, marker, 10s);
  }
  void request_close(const std::string&, const std::string& title) {
    std::vector<unsigned long> ids;
    ASSERT_TRUE(shell_test::wait_for([&] {
      return (ids = shell_test::x_windows_named(title, true)).size() == 1;
    })) << "no window titled "
        << title;
    shell_test::x_request_close(ids[0]);
  }
  bool shows_title(const std::string&, const std::string& title) {
    return shell_test::wait_for([&] { return shell_test::x_windows_named(title, false).size() == 1; });
  }

 private:
  std::unique_ptr<platform::linux_layer::LinuxShell> shell_;
  shell_test::Recorder rec_;
  shell_test::LoopbackServer server_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Linux, ShellContract, LinuxShellImpl);

}  // namespace
}  // namespace korvane::contract
