// Notifications from the ship page: which titles are requests, the notification each shows, the
// mode read when the job runs, silent failures, the queue that keeps one notification with the
// service and drops what is over its bound or left at the end, and the click that reaches the
// ship page.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/settings_change.h"
#include "desktop/toasts.h"
#include "desktop_test_app.h"

namespace korvane {
namespace {

using desktop::ToastRequest;
using test::DesktopTestApp;
using namespace std::chrono_literals;

template <class F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

constexpr char id_lower[] = "0f8e2a34-5b6c-4d7e-8f90-a1b2c3d4e5f6";
constexpr char id_upper[] = "0F8E2A34-5B6C-4D7E-8F90-A1B2C3D4E5F6";

std::string toast(const std::string& id, const std::string& text) {
  return "Korvane toast|" + id + "|" + text;
}

// The desktop with a ship window on the ship page, in the "windows" mode.
struct ShipToasts {
  DesktopTestApp t;
  desktop::ToastQueue queue;
  std::shared_ptr<desktop::ToastTarget> ship = std::make_shared<desktop::LabelledToastTarget>("ship");

  ShipToasts() {
    platform::WindowSpec spec;
    spec.label = "ship";
    spec.content = platform::RemoteUrl{ship_url()};
    spec.visible = false;
    EXPECT_TRUE(t.shell.create_window(std::move(spec)));
    set_mode(app::NotificationMode::windows);
  }
  std::string ship_url() const { return t.portal("/ship"); }
  void set_mode(app::NotificationMode mode) { t.shared.lock()->settings.notification_mode = mode; }
  void request(const std::string& title) {
    auto url = t.shell.current_url("ship");
    desktop::request_toast(t.app, queue, ship, url ? std::optional(*url) : std::nullopt, title);
  }
  // Returns once every request made so far has had its turn: a probe queued behind them runs.
  // Not while an answer is held.
  void settle() {
    auto ran = std::make_shared<std::promise<void>>();
    auto future = ran->get_future();
    ASSERT_TRUE(queue.push(t.app, [ran](app::App&, const desktop::ToastQueue::Return&) {
      ran->set_value();
      return false;
    }));
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  }

  // The first lines of the notifications shown, in order.
  std::vector<std::string> shown_texts() const {
    std::vector<std::string> out;
    for (const auto& s : t.toasts.shown())
      out.push_back(s.document.children.at(0).children.at(0).children.at(0).text);
    return out;
  }
  std::vector<std::string> evaluated() const { return t.shell.window("ship")->evaluated; }
};

struct ToastTest : ::testing::Test, ShipToasts {};

TEST(ToastRequestRule, ReadsEveryFormOfTheRequest) {
  const test::TestApp t;
  const std::string ship = "https://" + t.context.service_host + "/portal/ship";
  const std::string long_letters(200, 'a');
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "\xC3\xA9";  // é
  // Prefix, id and bar take 51 bytes: 589 letters fill the title to 640, 590 go past it.
  const std::string fits(640 - 51, 'b');
  const std::string too_long(641 - 51, 'b');
  struct Case {
    std::string title;
    std::optional<ToastRequest> request;
  };
  const Case cases[] = {
      {toast(id_lower, "New message"), ToastRequest{id_lower, "New message"}},
      {toast(id_upper, "x"), ToastRequest{id_upper, "x"}},
      {toast("0f8e2a345b6c4d7e8f90a1b2c3d4e5f6", "x"), ToastRequest{"0f8e2a345b6c4d7e8f90a1b2c3d4e5f6", "x"}},
      {toast(std::string("{") + id_upper + "}", "x"), ToastRequest{std::string("{") + id_upper + "}", "x"}},
      {toast(std::string("urn:uuid:") + id_lower, "x"),
       ToastRequest{std::string("urn:uuid:") + id_lower, "x"}},
      // the id ends at the first bar; later ones belong to the text
      {toast(id_lower, "a|b||c"), ToastRequest{id_lower, "a|b||c"}},
      // line break, tab, DEL and C1 controls go; white space at the ends stays
      {toast(id_lower, "  one\nline\ttab\x7F\xC2\x85\xC2\x9F end "),
       ToastRequest{id_lower, "  onelinetab end "}},
      {toast(id_lower, long_letters), ToastRequest{id_lower, std::string(120, 'a')}},
      {toast(id_lower, accented), ToastRequest{id_lower, accented.substr(0, 240)}},  // characters, not bytes
      {toast(id_lower, fits), ToastRequest{id_lower, std::string(120, 'b')}},
      // longer than 640 bytes, though the text would be cut to 120 characters
      {toast(id_lower, too_long), std::nullopt},
      // the id is no UUID
      {toast("not-a-uuid", "x"), std::nullopt},
      {toast("", "x"), std::nullopt},
      {toast("0f8e2a345b6c4d7e8f90a1b2c3d4e5f", "x"), std::nullopt},            // 31 digits
      {toast("0f8e2a34-5b6c-4d7e-8f90-a1b2c3d4e5fg", "x"), std::nullopt},       // not hexadecimal
      {toast("0f8e2a345-b6c-4d7e-8f90-a1b2c3d4e5f6", "x"), std::nullopt},       // hyphen misplaced
      {toast("{0f8e2a345b6c4d7e8f90a1b2c3d4e5f6}", "x"), std::nullopt},         // braces need hyphens
      {toast("urn:uuid:0f8e2a345b6c4d7e8f90a1b2c3d4e5f6", "x"), std::nullopt},  // so does the urn
      {toast(std::string("{") + id_lower, "x"), std::nullopt},                  // one brace
      {toast(std::string("URN:UUID:") + id_lower, "x"), std::nullopt},          // the urn is lower case
      {toast(std::string(" ") + id_lower, "x"), std::nullopt},
      // no second bar
      {std::string("Korvane toast|") + id_lower, std::nullopt},
      {std::string("Korvane toast|") + id_lower + " New message", std::nullopt},
      // a text of blanks and controls only, also no-break and ideographic spaces
      {toast(id_lower, ""), std::nullopt},
      {toast(id_lower, " \t\r\n \x01\x1F\xC2\x80 "), std::nullopt},
      {toast(id_lower, "\xC2\xA0\xE3\x80\x80"), std::nullopt},
      // not UTF-8
      {toast(id_lower, "bad \xFF byte"), std::nullopt},
      // other prefixes
      {"Korvane ship|open", std::nullopt},
      {"korvane toast|" + std::string(id_lower) + "|x", std::nullopt},
      {"Korvane toast " + std::string(id_lower) + "|x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop::read_toast_request(t.context, ship, c.title), c.request) << c.title;
  }
}

TEST(ToastRequestRule, OnlyTheShipPageItselfAsks) {
  const test::TestApp t;
  const std::string portal = "https://" + t.context.service_host + "/portal";
  const std::string title = toast(id_lower, "hello");
  ASSERT_TRUE(desktop::read_toast_request(t.context, portal + "/ship", title));
  for (const std::optional<std::string>& url : std::initializer_list<std::optional<std::string>>{
           std::nullopt, portal + "/ship?x=1", portal + "/ship/", portal + "/messages",
           "https://elsewhere.example/portal/ship", "http://" + t.context.service_host + "/portal/ship"})
    EXPECT_FALSE(desktop::read_toast_request(t.context, url, title)) << url.value_or("(unreadable)");
}

TEST(ToastRequestRule, CanonicalIdsAreHyphenatedLowerCase) {
  for (const std::string& form :
       {std::string(id_lower), std::string(id_upper), std::string("{") + id_upper + "}",
        std::string("urn:uuid:") + id_upper, std::string("0F8E2A345B6C4D7E8F90A1B2C3D4E5F6")})
    EXPECT_EQ(desktop::canonical_uuid(form), std::optional<std::string>(id_lower)) << form;
}

TEST_F(ToastTest, AValidRequestShowsTheTextAndTheOpenLineForTheApplication) {
  request(toast(id_upper, "Ana: <b>hi</b> & bye"));
  t.finish_jobs();
  auto shown = t.toasts.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].app_id, "com.korvane.desktop");
  const platform::ToastElement expected{"toast",
                                        {},
                                        "",
                                        {{"visual",
                                          {},
                                          "",
                                          {{"binding",
                                            {{"template", "ToastGeneric"}},
                                            "",
                                            {{"text", {{"id", "1"}}, "Ana: <b>hi</b> & bye", {}},
                                             {"text", {{"id", "2"}}, "Open in Korvane", {}}}}}}}};
  EXPECT_EQ(shown[0].document, expected);
}

TEST_F(ToastTest, AServiceWithoutTheGenericLayoutGetsTheFourLineTemplate) {
  t.toasts.set_generic_layout(false);
  request(toast(id_lower, "x"));
  t.finish_jobs();
  const auto shown = t.toasts.shown();
  ASSERT_EQ(shown.size(), 1u);
  const auto& binding = shown[0].document.children.at(0).children.at(0);
  EXPECT_EQ(binding.attributes,
            (std::vector<std::pair<std::string, std::string>>{{"template", "ToastText04"}}));
}

TEST(ToastModes, OnlyTheWindowsModeShowsAnything) {
  for (auto [mode, shown] :
       {std::pair{app::NotificationMode::brief, 0u}, std::pair{app::NotificationMode::off, 0u},
        std::pair{app::NotificationMode::windows, 1u}}) {
    ShipToasts s;
    s.set_mode(mode);
    s.request(toast(id_lower, "text"));
    s.t.finish_jobs();
    EXPECT_EQ(s.t.toasts.shown().size(), shown) << app::notification_mode_word(mode);
    EXPECT_EQ(s.t.toasts.count("show"), shown);
  }
}

TEST_F(ToastTest, AnInvalidRequestStartsNothing) {
  request(toast("nope", "x"));
  request(toast(id_lower, " "));
  request(std::string("Korvane toast|") + id_lower);
  t.finish_jobs();
  EXPECT_EQ(t.toasts.count("show"), 0u);
}

TEST_F(ToastTest, ARequestOnAnotherPageOfTheShipWindowShowsNothing) {
  t.shell.set_url("ship", t.portal("/login"));
  request(toast(id_lower, "x"));
  t.finish_jobs();
  EXPECT_EQ(t.toasts.count("show"), 0u);
}

// Every blocking thread of the test runtime (it has four) waits on `gate`, so a job handed to the
// pool now runs only once the gate opens.
std::shared_ptr<std::promise<void>> hold_blocking_pool(app::TaskRuntime& tasks) {
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  for (int i = 0; i < 4; ++i) tasks.spawn_blocking_detached([open] { open.wait(); });
  return gate;
}

TEST(ToastJob, ReadsTheModeWhenItRunsNotWhenItWasAsked) {
  struct Case {
    app::NotificationMode asked_in;
    app::NotificationMode runs_in;
    bool shown;
  };
  const Case cases[] = {
      {app::NotificationMode::windows, app::NotificationMode::brief, false},
      {app::NotificationMode::windows, app::NotificationMode::off, false},
      {app::NotificationMode::brief, app::NotificationMode::windows, true},
  };
  for (const Case& c : cases) {
    ShipToasts fresh;
    fresh.set_mode(c.asked_in);
    auto gate = hold_blocking_pool(fresh.t.tasks);
    fresh.request(toast(id_lower, "later"));
    ASSERT_TRUE(app::apply_notification_mode(fresh.t.app, c.runs_in));
    gate->set_value();
    fresh.t.finish_jobs();
    EXPECT_EQ(fresh.t.toasts.shown().size(), c.shown ? 1u : 0u) << app::notification_mode_word(c.runs_in);
  }
}

TEST_F(ToastTest, TurningWindowsOnShowsTheNextRequestButNoEarlierOne) {
  set_mode(app::NotificationMode::brief);
  request(toast(id_lower, "before"));
  settle();
  app::set_notification_mode_from_tray(t.app, app::NotificationMode::windows);
  request(toast(id_lower, "after"));
  t.finish_jobs();
  EXPECT_EQ(shown_texts(), std::vector<std::string>{"after"});
}

TEST_F(ToastTest, AFailingNotificationServiceIsSilentAndTheNextRequestIsShown) {
  t.toasts.fail_next("show");
  request(toast(id_lower, "lost"));
  request(toast(id_lower, "next"));
  t.finish_jobs();
  EXPECT_EQ(t.toasts.count("show"), 2u);
  EXPECT_EQ(shown_texts(), std::vector<std::string>{"next"});
}

TEST_F(ToastTest, EachRequestIsItsOwnNotificationInTheOrderAsked) {
  request(toast(id_lower, "one"));
  settle();
  t.toasts.fail_next("show");
  request(toast(id_lower, "lost"));
  request(toast(id_lower, "two"));
  request(toast(id_lower, "two"));
  t.finish_jobs();
  EXPECT_EQ(shown_texts(), (std::vector<std::string>{"one", "two", "two"}));
}

// A service that takes its time (or never answers): the next notification goes only once the one
// before it is answered, whether shown or failed.
TEST_F(ToastTest, OneNotificationIsWithTheServiceAtATime) {
  t.toasts.hold_answers(true);
  for (const char* text : {"a", "b", "c", "d"}) request(toast(id_lower, text));
  ASSERT_TRUE(eventually([&] { return t.toasts.answers_held() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(t.toasts.count("show"), 1u);
  EXPECT_TRUE(t.toasts.answer_oldest(platform::fail("timed out")));
  ASSERT_TRUE(eventually([&] { return t.toasts.answers_held() == 1 && t.toasts.count("show") == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(t.toasts.count("show"), 2u);
  EXPECT_TRUE(t.toasts.answer_oldest());
  ASSERT_TRUE(eventually([&] { return t.toasts.count("show") == 3; }));
  t.toasts.hold_answers(false);
  EXPECT_TRUE(t.toasts.answer_oldest());
  t.finish_jobs();
  EXPECT_EQ(shown_texts(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// While one waits for its answer, sixteen more may wait; later ones are dropped, not queued,
// and their room is free again once the queue moves.
TEST_F(ToastTest, RequestsOverTheBoundAreDropped) {
  t.toasts.hold_answers(true);
  request(toast(id_lower, "first"));
  ASSERT_TRUE(eventually([&] { return t.toasts.answers_held() == 1; }));
  std::vector<std::string> expected{"first"};
  for (size_t i = 0; i < desktop::max_pending_toasts + 5; ++i) {
    const std::string text = "n" + std::to_string(i);
    request(toast(id_lower, text));
    if (i < desktop::max_pending_toasts) expected.push_back(text);
  }
  ASSERT_TRUE(t.toasts.answer_oldest());
  ASSERT_TRUE(eventually([&] { return t.toasts.count("show") == 2; }));
  request(toast(id_lower, "room again"));
  expected.push_back("room again");
  t.toasts.hold_answers(false);
  ASSERT_TRUE(t.toasts.answer_oldest());
  t.finish_jobs();
  EXPECT_EQ(shown_texts(), expected);
}

TEST_F(ToastTest, WhenTheProgramEndsTheWaitingAreDroppedAndLateAnswersAndClicksReachNothing) {
  t.toasts.hold_answers(true);
  for (const char* text : {"with the service", "waiting 1", "waiting 2"}) request(toast(id_lower, text));
  ASSERT_TRUE(eventually([&] { return t.toasts.answers_held() == 1; }));
  app::begin_quitting(t.app, *t.shared.lock());
  request(toast(id_lower, "too late"));
  t.toasts.hold_answers(false);
  EXPECT_TRUE(t.toasts.answer_oldest());
  EXPECT_TRUE(t.toasts.activate(0));
  t.finish_jobs();
  EXPECT_EQ(shown_texts(), std::vector<std::string>{"with the service"});
  EXPECT_TRUE(evaluated().empty());
  EXPECT_EQ(t.shell.count("set_focus"), 0u);
}

TEST_F(ToastTest, AClickShowsTheShipDispatchesTheLowerCaseIdOnceAndFocuses) {
  for (const std::string& form : {std::string("{") + id_upper + "}", std::string("urn:uuid:") + id_lower,
                                  std::string("0F8E2A345B6C4D7E8F90A1B2C3D4E5F6")})
    request(toast(form, "x"));
  settle();
  ASSERT_EQ(t.toasts.shown().size(), 3u);
  const std::string script =
      "window.dispatchEvent(new CustomEvent('studio-activate',{detail:'" + std::string(id_lower) + "'}))";
  for (size_t i = 0; i < 3; ++i) {
    t.shell.clear_calls();
    ASSERT_TRUE(t.toasts.activate(i));
    ASSERT_TRUE(eventually([&] { return t.shell.count("set_focus") == 1; }));
    EXPECT_EQ(evaluated().size(), i + 1);
    EXPECT_EQ(evaluated().back(), script);
    std::vector<std::string> ops;
    for (const auto& call : t.shell.calls())
      if (call.op != "current_url") ops.push_back(call.op + ":" + call.detail);
    EXPECT_EQ(ops, (std::vector<std::string>{"show:ship", "evaluate_script:ship", "set_focus:ship"}));
    EXPECT_TRUE(t.shell.window("ship")->visible);
    EXPECT_TRUE(t.shell.window("ship")->focused);
  }
  // each notification answers one click only
  EXPECT_FALSE(t.toasts.activate(0));
  t.finish_jobs();
  EXPECT_EQ(evaluated().size(), 3u);
}

TEST_F(ToastTest, AClickWhileTheShipShowsAnotherPageOrCannotSayWhichDoesNothing) {
  request(toast(id_lower, "a"));
  request(toast(id_lower, "b"));
  settle();
  t.shell.set_url("ship", t.portal("/login"));
  t.shell.clear_calls();
  ASSERT_TRUE(t.toasts.activate(0));
  ASSERT_TRUE(eventually([&] { return t.shell.count("current_url") == 1; }));
  t.shell.set_url("ship", ship_url());
  t.shell.set_url_unavailable("ship", true);
  ASSERT_TRUE(t.toasts.activate(1));
  t.finish_jobs();
  EXPECT_EQ(t.shell.count("current_url"), 2u);
  EXPECT_EQ(t.shell.count("show"), 0u);
  EXPECT_EQ(t.shell.count("evaluate_script"), 0u);
  EXPECT_EQ(t.shell.count("set_focus"), 0u);
}

TEST_F(ToastTest, AClickAfterTheShipWindowWentFindsNoWindow) {
  request(toast(id_lower, "a"));
  settle();
  // The ship was turned off and on again: a new window with the same label.
  ship.reset();
  t.shell.clear_calls();
  ASSERT_TRUE(t.toasts.activate(0));
  t.finish_jobs();
  EXPECT_TRUE(t.shell.calls().empty());
}

TEST_F(ToastTest, FailingWindowOperationsAfterAClickAreIgnoredOneByOne) {
  request(toast(id_lower, "a"));
  settle();
  t.shell.fail_next("show");
  t.shell.fail_next("evaluate_script");
  ASSERT_TRUE(t.toasts.activate(0));
  t.finish_jobs();
  EXPECT_EQ(t.shell.count("show"), 1u);
  EXPECT_EQ(t.shell.count("evaluate_script"), 1u);
  EXPECT_EQ(t.shell.count("set_focus"), 1u);
  EXPECT_TRUE(t.shell.window("ship")->focused);
}

}  // namespace
}  // namespace korvane
