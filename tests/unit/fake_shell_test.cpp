// What the shell double adds to the shell's contract (shell_contract_test.cpp): its call log,
// scripted failures, and the other side that tests play through it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake/fake_shell.h"

namespace korvane::platform::fake {
namespace {

// Each test makes a FakeShell of its own, so no log, window or scripted failure passes from one
// test to another. A test builds the shell from a configuration made by the two helpers, drives it
// by direct calls or by the deliver_* and invoke calls, then checks return values and recorded
// state. Order matters: a window has to exist before a call can target it, and a failure is
// scripted before the call that it should hit.
ShellConfig config_with(std::vector<WindowSpec> windows) {
  ShellConfig config;
  config.windows = std::move(windows);
  config.bridge_labels = {"settings"};
  return config;
}

// The window starts hidden, so a later visible flag can only come from a show that succeeded.
WindowSpec window(const std::string& label, WindowContent content) {
  WindowSpec spec;
  spec.label = label;
  spec.content = std::move(content);
  spec.visible = false;
  return spec;
}

TEST(FakeShell, LogsEachCallWithWhatItTargets) {
  FakeShell shell;
  ASSERT_TRUE(shell.register_single_instance("com.korvane.test", nullptr));
  ASSERT_TRUE(shell.build(config_with({window("settings", LocalPage{"/index.html"})})));
  ASSERT_TRUE(shell.show("settings"));
  ASSERT_TRUE(shell.emit("settings", "state", {{"n", 1}}));
  EXPECT_FALSE(shell.hide("missing"));  // failed calls are logged too
  shell.request_exit(3);
  shell.request_exit(std::nullopt);
  ASSERT_TRUE(shell.open_in_browser("https://korvane.test/a"));
  // The comparison is exact, so order counts too. One build leaves two entries, its own with an
  // empty target and then create_window for its window. An emit is logged as label/event without
  // its payload, and an exit without a code as an empty target.
  EXPECT_EQ(shell.calls(), (std::vector<FakeCall>{{"register_single_instance", "com.korvane.test"},
                                                  {"build", ""},
                                                  {"create_window", "settings"},
                                                  {"show", "settings"},
                                                  {"emit", "settings/state"},
                                                  {"hide", "missing"},
                                                  {"request_exit", "3"},
                                                  {"request_exit", ""},
                                                  {"open_in_browser", "https://korvane.test/a"}}));
  EXPECT_EQ(shell.count("show", "settings"), 1u);
  EXPECT_EQ(shell.count("show", "other"), 0u);
}

TEST(FakeShell, AScriptedFailureFailsOneCallAndChangesNothing) {
  FakeShell shell;
  ASSERT_TRUE(shell.build(config_with({window("settings", LocalPage{"/index.html"})})));
  // With no count given, the failure is used up by one call: the first show fails, the second
  // succeeds.
  shell.fail_next("show");
  EXPECT_FALSE(shell.show("settings"));
  EXPECT_FALSE(shell.window("settings")->visible);
  EXPECT_TRUE(shell.show("settings"));

  shell.fail_next("emit");
  EXPECT_FALSE(shell.emit("settings", "state", 1));
  EXPECT_TRUE(shell.emit("settings", "state", 2));
  // Only payload 2 is recorded; the failed emit of 1 left no trace.
  EXPECT_EQ(shell.window("settings")->emitted,
            (std::vector<std::pair<std::string, nlohmann::json>>{{"state", 2}}));

  shell.fail_next("create_window");
  EXPECT_FALSE(shell.create_window(window("chat", RemoteUrl{"https://korvane.test/portal"})));
  EXPECT_FALSE(shell.has_window("chat"));

  shell.fail_next("open_in_browser", 1, "no browser");
  EXPECT_EQ(shell.open_in_browser("https://korvane.test/a"), std::unexpected(std::string("no browser")));
  // The failure scripted above was spent on the first address, so the second error can only come
  // from this setter.
  shell.set_open_in_browser_error("still none");
  EXPECT_EQ(shell.open_in_browser("https://korvane.test/b"), std::unexpected(std::string("still none")));
  EXPECT_TRUE(shell.opened_urls().empty());

  // A window of the configuration that cannot be made fails the build.
  FakeShell other;
  // The failure is set on create_window, not on build, because build makes its windows through
  // that call.
  other.fail_next("create_window");
  EXPECT_FALSE(other.build(config_with({window("settings", LocalPage{"/index.html"})})));
}

TEST(FakeShell, TheOtherSideAnswersAsTheRealShellWouldWithoutHandlers) {
  FakeShell shell;
  ASSERT_TRUE(shell.build(config_with({window("chat", RemoteUrl{"https://korvane.test/portal"})})));
  // Without its handlers a window opens nothing and goes where it is sent.
  EXPECT_EQ(shell.deliver_new_window("chat", "https://korvane.test/x"), NewWindowAnswer::deny);
  EXPECT_TRUE(shell.deliver_navigation("chat", "https://korvane.test/portal/./b", false));
  // The "./" segment is gone: the shell reports the normalized address, not the text it was sent.
  EXPECT_EQ(shell.current_url("chat").value_or(""), "https://korvane.test/portal/b");
  // Without a window-event handler a close goes through.
  EXPECT_FALSE(shell.deliver_close_request("chat"));
  EXPECT_FALSE(shell.has_window("chat"));

  // Only an exit without a code may be refused.
  EXPECT_FALSE(shell.deliver_exit_request(std::nullopt));  // no run-event handler yet
  // The handler refuses every event, so a false result below is decided by the exit code and not
  // by the handler.
  shell.run_loop([](const RunEvent&) { return true; });
  EXPECT_TRUE(shell.deliver_exit_request(std::nullopt));
  // Zero is still a code: an optional holding 0 differs from an empty one.
  EXPECT_FALSE(shell.deliver_exit_request(0));
  EXPECT_FALSE(shell.deliver_exit_request(restart_exit_code));
}

TEST(FakeShell, AnUnavailableUrlFailsTheQueryAndLeavesInvokesWithoutOne) {
  FakeShell shell;
  ASSERT_TRUE(shell.build(config_with({window("settings", LocalPage{"/index.html"})})));
  // The starting text differs from both expected results, so an empty value later proves that the
  // handler ran and wrote it.
  std::optional<std::string> seen_url = "unset";
  shell.register_invoke_handler([&](InvokeCall& call) {
    seen_url = call.url;
    call.responder.resolve(true);
    return true;
  });
  shell.set_url_unavailable("settings", true);
  EXPECT_FALSE(shell.current_url("settings"));
  auto outcome = shell.invoke("settings", "get_state", nlohmann::json::object());
  EXPECT_EQ(seen_url, std::nullopt);
  // The handler resolves before it returns, so the answer is already there when invoke comes back.
  ASSERT_TRUE(outcome->answer);
  EXPECT_EQ(*outcome->answer, Responder::Answer(true));
  shell.set_url_unavailable("settings", false);
  shell.invoke("settings", "get_state", nlohmann::json::object());
  EXPECT_EQ(seen_url, "korvane://localhost/index.html");
}

}  // namespace
}  // namespace korvane::platform::fake
