#include <gtest/gtest.h>

#include "app/caller_guards.h"
#include "app/commands.h"
#include "app/state_snapshot.h"
#include "test_app.h"

using namespace korvane;
using korvane::test::TestApp;
using nlohmann::json;

namespace {
const std::string settings_url = "korvane://localhost/index.html";
}

TEST(CommandTable, HasTheTwentyTwoCommandsWithTheirGuards) {
  EXPECT_EQ(app::command_specs().size(), 22u);
  int async = 0;
  for (const auto& c : app::command_specs()) async += c.runs == app::Runs::async_task;
  EXPECT_EQ(async, 6);
  EXPECT_EQ(app::find_command("get_state")->guard, app::GuardKind::settings);
  EXPECT_EQ(app::find_command("Get_state"), nullptr);
  EXPECT_EQ(app::find_command("stop_live_view")->guard, app::GuardKind::live_or_settings);
  EXPECT_EQ(app::find_command("resume_live_view")->guard, app::GuardKind::settings_window);
}

// One caller, given by its window label and current URL, and the error its guard should answer
// with. A URL of nullopt means that the shell could not tell it.
struct GuardCase {
  const char* name;
  app::GuardKind guard;
  const char* label;
  std::optional<std::string> url;
  std::optional<std::string> error;  // nullopt: accepted
};

TEST(CallerGuards, LabelsOriginsAndPaths) {
  using G = app::GuardKind;
  const GuardCase cases[] = {
      {"settings page", G::settings, "settings", settings_url, std::nullopt},
      {"settings page with query", G::settings, "settings", "korvane://localhost/index.html?x#y",
       std::nullopt},
      {"agent bar asks settings", G::settings, "agent", "korvane://localhost/agent.html", "settings_only"},
      {"settings navigated away", G::settings, "settings", "https://korvane.test/portal", "settings_only"},
      {"other host on own scheme", G::settings, "settings", "korvane://evil/index.html", "settings_only"},
      {"http localhost is not ours", G::settings, "settings", "http://localhost/index.html", "settings_only"},
      {"url unknown", G::settings, "settings", std::nullopt, "settings_only"},
      {"label case matters", G::settings, "Settings", settings_url, "settings_only"},
      {"agent bar", G::agent, "agent", "korvane://localhost/agent.html", std::nullopt},
      {"agent label on other page", G::agent, "agent", "korvane://localhost/index.html", "app_only"},
      {"agent page in settings", G::agent, "settings", "korvane://localhost/agent.html", "app_only"},
      {"stop live from settings", G::live_or_settings, "settings", settings_url, std::nullopt},
      {"stop live from live", G::live_or_settings, "live", "korvane://localhost/live.html", std::nullopt},
      {"stop live from agent", G::live_or_settings, "agent", "korvane://localhost/agent.html", "app_only"},
      {"stop live from remote settings", G::live_or_settings, "settings", "https://korvane.test/",
       "app_only"},
      {"resume from agent", G::settings_window, "agent", "korvane://localhost/agent.html", "app_only"},
      {"get_live from settings", G::live_window, "settings", settings_url, "app_only"},
      {"get_live from chat", G::live_window, "chat", "https://korvane.test/portal/messages", "app_only"},
      {"get_live from the bar", G::live_window, "live", "korvane://localhost/live.html?x#y", std::nullopt},
      {"get_live from live on another page", G::live_window, "live", settings_url, "app_only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app::check_caller(c.guard, app::Caller{c.label, c.url});
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

TEST(Commands, ArgumentErrorsComeBeforeTheGuard) {
  TestApp t;
  // Stands in for the real body and fails the test if it is reached. None of the four calls may
  // get this far, as each has a bad argument or the wrong caller.
  t.app.commands.add("set_auto_update", [](app::App&, const json&, const app::Caller&) -> app::CommandAnswer {
    ADD_FAILURE() << "body ran";
    return json(nullptr);
  });
  auto from_settings = t.call("set_auto_update", json::object());
  auto from_agent = t.call("set_auto_update", json::object(), "agent", "korvane://localhost/agent.html");
  // Both the argument and the caller are wrong here, and the argument error wins. With a proper
  // argument the same caller gets the guard's refusal.
  auto wrong_type = t.call("set_auto_update", {{"on", "true"}}, "agent", "korvane://localhost/agent.html");
  auto right_type = t.call("set_auto_update", {{"on", true}}, "agent", "korvane://localhost/agent.html");
  for (auto* r : {&from_settings, &from_agent, &wrong_type}) {
    ASSERT_FALSE(*r);
    EXPECT_NE(r->error(), "settings_only");
    EXPECT_NE(r->error().find("on"), std::string::npos);
  }
  ASSERT_FALSE(right_type);
  EXPECT_EQ(right_type.error(), "settings_only");
}

// Such a call still gets its answer at once, an error, so the page is not left waiting. Names are
// compared with case.
TEST(Commands, UnknownOrUnwiredNamesAreNotHandled) {
  TestApp t;
  for (const char* name : {"Get_state", "get_State", "nope", "set_channel"}) {
    auto outcome = t.shell.invoke("settings", name, json::object(), settings_url);
    EXPECT_FALSE(outcome->handled) << name;
    ASSERT_TRUE(outcome->answer.has_value());
    EXPECT_FALSE(*outcome->answer);
  }
}

// A mode is either a plain name or an object with that name as its single key and null as the
// value. A value other than null, a second key or a different case is an argument error.
TEST(Commands, NotificationModeArgumentForms) {
  TestApp t;
  struct Case {
    json mode;
    std::optional<std::string> stored;  // nullopt: argument error
  } cases[] = {
      {"windows", "windows"},
      {json{{"off", nullptr}}, "off"},
      {"brief", "brief"},
      {"Windows", std::nullopt},
      {json{{"off", 1}}, std::nullopt},
      {json{{"off", nullptr}, {"brief", nullptr}}, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode.dump());
    auto r = t.call("set_notification_mode", {{"mode", c.mode}});
    if (c.stored) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ((*r)["settings"]["notification_mode"], *c.stored);
    } else {
      EXPECT_FALSE(r);
    }
  }
}

// Switching off raises the generation even if the view was off already: two calls give 2.
// Switching on leaves it alone but is saved to the settings file.
TEST(Commands, LiveViewOffNarrowsEveryTime) {
  TestApp t;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(t.call("set_live_view", {{"on", false}}));
  EXPECT_EQ(t.shared.lock()->live_generation, 2u);
  ASSERT_TRUE(t.call("set_live_view", {{"on", true}}));
  EXPECT_EQ(t.shared.lock()->live_generation, 2u);
  EXPECT_NE(korvane::test::read_file(t.data() / "desktop-app.json").find("\"live_view\":true"),
            std::string::npos);
}

// The command must not leave a state that differs from the file. When the save fails, the setting
// stays on and the generation is not raised.
TEST(Commands, FailedSaveChangesNothing) {
  TestApp t;
  // The data folder is a file: nothing can be written under it.
  korvane::test::write_file(t.data(), "not a folder");
  auto r = t.call("set_live_view", {{"on", false}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "settings_unavailable");
  auto s = t.shared.lock();
  EXPECT_TRUE(s->settings.live_view);
  EXPECT_EQ(s->live_generation, 0u);
}

TEST(Commands, NewProjectDirRules) {
  TestApp t;
  auto folder = t.temp.path() / "projects";
  std::filesystem::create_directories(folder);
  korvane::test::write_file(t.temp.path() / "a-file", "x");
  // 241 bytes with the slash, and no such folder exists. The folders made below test the length by
  // itself.
  std::string long_path = "/" + std::string(240, 'a');
  // Existing folders whose paths are exactly at the limit and one byte past it.
  const auto folder_of_length = [&](std::size_t bytes) {
    auto base = t.temp.path().string() + "/";
    auto path = base + std::string(bytes - base.size(), 'p');
    std::filesystem::create_directory(path);
    return path;
  };
  const std::string at_limit = folder_of_length(240);
  const std::string past_limit = folder_of_length(241);
  // The text is trimmed first, including Unicode spaces such as U+3000 and U+00A0, and a blank one
  // is accepted as "no folder". Anything else must be an absolute path of at most 240 bytes to an
  // existing folder.
  struct Case {
    std::string dir;
    std::optional<std::string> stored;  // nullopt: folder_not_found
  } cases[] = {
      {"   ", ""},
      {"  " + folder.string() + "\t ", folder.string()},
      {"\u3000" + folder.string() + "\u00a0", folder.string()},
      {"projects", std::nullopt},
      {"C:projects", std::nullopt},
      {(t.temp.path() / "a-file").string(), std::nullopt},
      {(t.temp.path() / "missing").string(), std::nullopt},
      {long_path, std::nullopt},
      {at_limit, at_limit},
      {past_limit, std::nullopt},
      // The file system would see only the existing folder before the NUL.
      {folder.string() + std::string(1, '\0') + "/elsewhere", std::nullopt},
      {folder.string() + std::string(1, '\0'), std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // Set anew for each case, so a refused call can be seen to leave the stored folder alone.
    t.shared.lock()->settings.new_project_dir = "before";
    auto r = t.call("set_new_project_dir", {{"dir", c.dir}});
    if (c.stored) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(t.shared.lock()->settings.new_project_dir, *c.stored);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "folder_not_found");
      EXPECT_EQ(t.shared.lock()->settings.new_project_dir, "before");
    }
  }
}

// The answer already shows the cleared stop, so the page needs no second call. The agent window is
// refused even though its own page is loaded.
TEST(Commands, ResumeLiveViewClearsTheStop) {
  TestApp t;
  t.shared.lock()->stopped_until = 123;
  auto r = t.call("resume_live_view");
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)["live"]["stopped_until"].is_null());
  auto refused = t.call("resume_live_view", json::object(), "agent", "korvane://localhost/agent.html");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "app_only");
}

// The second call has the right label, but the window has navigated to a remote page. The label
// does not carry over to what is loaded there.
TEST(Commands, GetStateRefusedToAForeignWindow) {
  TestApp t;
  auto r = t.call("get_state", json::object(), "agent", "korvane://localhost/agent.html");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "settings_only");
  t.shell.set_url("settings", "https://korvane.test/portal");
  auto navigated = t.call("get_state", json::object(), "settings", std::nullopt);
  ASSERT_FALSE(navigated);
  EXPECT_EQ(navigated.error(), "settings_only");
}

// A command that needs the Shared lock must not hold the calling (main) thread while a client
// request holds the lock; it answers once the lock is free, and the commands keep their order.
TEST(InvokeHandler, CommandsThatWaitForTheLockLeaveTheCallingThread) {
  TestApp t;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::atomic<bool> released{false};
  std::thread holder([&] {
    auto s = t.shared.lock();
    holding = true;
    // Gives up after about 2 s. If invoke() did wait for the lock on this thread, release would
    // never be set in time, and the test would fail at the check of released instead of hanging.
    for (int i = 0; i < 200 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Set while the lock is still held, so false below proves that the lock had not been freed
    // when both calls returned.
    released = true;
  });
  while (!holding) std::this_thread::yield();
  auto first = t.shell.invoke("settings", "set_live_view", {{"on", false}}, settings_url);
  auto second = t.shell.invoke("settings", "get_state", json::object(), settings_url);
  EXPECT_FALSE(released.load());  // both invokes returned while the lock was still held
  // No answer may exist yet, as the command cannot have changed the setting without the lock.
  EXPECT_FALSE(platform::fake::FakeShell::wait_answer(*first, std::chrono::milliseconds(20)));
  release = true;
  holder.join();
  platform::fake::FakeShell::wait_answer(*first, std::chrono::seconds(5));
  platform::fake::FakeShell::wait_answer(*second, std::chrono::seconds(5));
  ASSERT_TRUE(first->answer && *first->answer);
  ASSERT_TRUE(second->answer && *second->answer);
  // Had the second command overtaken the first, it would still report the live view as on.
  EXPECT_EQ((**second->answer)["settings"]["live_view"], false);  // ran after the change
}
