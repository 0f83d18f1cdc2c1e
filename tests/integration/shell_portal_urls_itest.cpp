// ctest-label: gui
// The chat window is reused only when the engine's current URL equals the requested URL, and
// the request is our WHATWG parser's serialization of it: so the real engine must report, for
// every shape of portal URL, exactly what the parser makes of the text. Checked for a window
// built at the text and for one navigated to the parser's form, once the load has settled, on
// the service host (which does not resolve here, so the engine shows its error page) and on
// pages served from a loopback server.
#include <cctype>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "shell_test_support.h"
#include "util/url.h"

namespace {

using namespace shell_test;

// When each window's loads finished, to tell when one has settled.
class LoadLog {
 public:
  void loaded(const std::string& label, kp::PageLoadPhase phase) {
    std::lock_guard held(mutex_);
    auto& w = windows_[label];
    w.last = std::chrono::steady_clock::now();
    if (phase == kp::PageLoadPhase::finished) ++w.finished;
  }
  // A load finished after the `before`th, and nothing has happened since for a while (a failed
  // load is followed by the error page's own).
  bool settled(const std::string& label, int before = 0) {
    return wait_for(
        [&] {
          std::lock_guard held(mutex_);
          auto& w = windows_[label];
          return w.finished > before && std::chrono::steady_clock::now() - w.last > 400ms;
        },
        20s);
  }
  int finished(const std::string& label) {
    std::lock_guard held(mutex_);
    return windows_[label].finished;
  }

 private:
  struct Window {
    int finished = 0;
    std::chrono::steady_clock::time_point last;
  };
  std::mutex mutex_;
  std::map<std::string, Window> windows_;
};

struct Case {
  std::string text;
  std::string start;        // where the navigated window starts
  std::string unreachable;  // what the engine's error page shows instead of the href, if it differs
};

// The error page of a host that does not resolve shows the URL with unreserved characters'
// escapes decoded and the others' hex digits in capitals; a page that was served keeps it as
// asked. The reuse rule then reloads the error page where it would keep a served page.
std::vector<Case> portal_cases(const std::string& origin, bool named_host) {
  struct Rest {
    std::string rest;
    std::string unreachable;
  };
  const std::vector<Rest> rests = {
      {"/portal/messages", ""},
      {"/portal/./studios/../messages", ""},
      {"/portal/studios/3/chat?thread=8#last", ""},
      {"/portal/%7Euser/%41bc", "/portal/~user/Abc"},
      {"/portal/a%2Fb%3Fc%23d", ""},
      {"/portal/%e2%82%ac", "/portal/%E2%82%AC"},
      {"/portal/a b?q=a b#f g", ""},
      {"/portal/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", ""},
      {"/portal?", ""},
      {"/portal?a=1&b=2&a=3", ""},
      {"/portal?a=%zz&b=%41", "/portal?a=%zz&b=A"},
      {"/portal?q='\"<>`{}|^", ""},
      {"/portal?x=\xc3\xa9", ""},
      {"/portal?notice=1", ""},
      {"/portal#", ""},
      {"/portal#frag ment", ""},
      {"/portal#\xc3\xa9", ""},
      {"/portal#a#b", ""},
      {"/portal#x'\"<>`", ""},
      {"", ""},
  };
  std::vector<Case> cases;
  const std::string start = origin + "/portal/start";
  for (const auto& r : rests)
    cases.push_back(
        {origin + r.rest, start, named_host && !r.unreachable.empty() ? origin + r.unreachable : ""});
  if (named_host) {
    std::string upper = origin;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    cases.push_back({"HTTPS" + upper.substr(5) + "/portal/Messages", start, ""});
    cases.push_back({origin + ":443/portal/messages", start, ""});
    cases.push_back({origin + "\\portal\\messages", start, ""});
  }
  return cases;
}

TEST(PortalUrls, TheEngineReportsWhatTheParserMakesOfTheText) {
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  Recorder rec;
  LoadLog log;
  LoopbackServer server("<!doctype html><title>portal</title>");
  const std::string host(korvane::context::deployment_values().service_host);
  std::vector<Case> cases = portal_cases("https://" + host, true);
  for (auto& c : portal_cases(server.origin(), false)) cases.push_back(c);
  for (const auto& c : cases) ASSERT_TRUE(korvane::util::parse_url(c.text)) << c.text;

  build_shell(*shell, {});
  run_with_driver(
      *shell, rec,
      [&] {
        auto spec = [&](const std::string& label, const std::string& url) {
          auto s = remote_window(rec, label, url, false);
          s.handlers.on_page_load = [&log, label](kp::PageLoadPhase phase, const std::string&) {
            log.loaded(label, phase);
          };
          return s;
        };
        // A few at a time: each window has a web process of its own.
        constexpr size_t batch = 8;
        for (size_t first = 0; first < cases.size(); first += batch) {
          const size_t end = std::min(cases.size(), first + batch);
          for (size_t i = first; i < end; ++i) {
            const std::string n = std::to_string(i);
            ASSERT_TRUE(shell->create_window(spec("built" + n, cases[i].text)));
            ASSERT_TRUE(shell->create_window(spec("moved" + n, cases[i].start)));
          }
          // The chat window goes to a new page by navigating to the parser's form.
          for (size_t i = first; i < end; ++i) {
            const std::string label = "moved" + std::to_string(i);
            ASSERT_TRUE(log.settled(label));
            const int before = log.finished(label);
            const std::string href = korvane::util::parse_url(cases[i].text)->href();
            auto moved = shell->navigate(label, href);
            EXPECT_TRUE(moved) << href << ": " << (moved ? "" : moved.error().message);
            if (moved) {
              EXPECT_TRUE(log.settled(label, before));
            }
          }
          for (size_t i = first; i < end; ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.text);
            const std::string n = std::to_string(i);
            EXPECT_TRUE(log.settled("built" + n));
            const std::string href = korvane::util::parse_url(c.text)->href();
            const std::string expected = c.unreachable.empty() ? href : c.unreachable;
            EXPECT_EQ(shell->current_url("built" + n).value_or("<none>"), expected) << "href " << href;
            EXPECT_EQ(shell->current_url("moved" + n).value_or("<none>"), expected) << "href " << href;
            ASSERT_TRUE(shell->destroy("built" + n));
            ASSERT_TRUE(shell->destroy("moved" + n));
          }
        }
      },
      300s);
}

}  // namespace
