// ctest-label: gui
// With the test hooks set, portal windows reach the loopback test service by its host name:
// through the shell's CONNECT proxy and the test CA. A certificate that is not the test CA's for
// the host asked for is refused, and so is a host that the mapping does not list.
#include "shell_test_support.h"
#include "test_service.h"

namespace {

using namespace shell_test;
using korvane::testing::TestService;

std::string portal_title(const std::string& path) {
  return "Korvane portal " + path;
}

// Waits until the window's load has begun and then for a while. A refused load ends with the
// engine's error page, or for the proxy's refusal (an answer of the proxy, not of the host) with
// a cancelled download, so there is no one event that ends each; an accepted one would have
// loaded again and reached the service by then.
bool settled(Recorder& rec, const std::string& url_part) {
  const bool begun = rec.wait([&](const Seen& s) {
    for (const auto& [phase, url] : s.loads)
      if (url.find(url_part) != std::string::npos) return true;
    return false;
  });
  std::this_thread::sleep_for(3s);
  return begun;
}

TEST(ShellTestHooks, PortalWindowsReachTheServiceOnlyThroughItsHostAndCertificate) {
  TestService service({.hosts = {"korvane.test", "second.test"}});
  ASSERT_TRUE(service.running());
  // other.test is mapped but has no certificate: it gets korvane.test's. unlisted.test is not mapped.
  service.set_hook_environment({"korvane.test", "second.test", "other.test"});
  auto shell = make_shell();
  ASSERT_TRUE(shell);
  Recorder rec;
  LoopbackServer local("<!doctype html><title>local page</title>");
  build_shell(*shell, {remote_window(rec, "portal", "https://korvane.test/portal/messages")});
  run_with_driver(*shell, rec, [&] {
    EXPECT_EQ(rec.wait_title("portal", "Korvane portal"), portal_title("/portal/messages"));
    ASSERT_TRUE(service.has_request("/portal/messages"));
    const auto log = service.requests();
    EXPECT_EQ(log.front().host, "korvane.test");
    EXPECT_EQ(log.front().sni, "korvane.test");
    EXPECT_EQ(shell->current_url("portal").value_or(""), "https://korvane.test/portal/messages");

    ASSERT_TRUE(shell->create_window(remote_window(rec, "other", "https://other.test/portal/other")));
    ASSERT_TRUE(
        shell->create_window(remote_window(rec, "unlisted", "https://unlisted.test/portal/unlisted")));
    EXPECT_TRUE(settled(rec, "other.test"));
    EXPECT_TRUE(settled(rec, "unlisted.test"));

    // A certificate for the right host, but from a CA nobody trusts.
    service.configure({{"certificate", "untrusted"}});
    ASSERT_TRUE(shell->create_window(remote_window(rec, "second", "https://second.test/portal/second")));
    EXPECT_TRUE(settled(rec, "second.test"));

    for (const char* label : {"other", "unlisted", "second"}) {
      SCOPED_TRACE(label);
      EXPECT_FALSE(rec.snapshot().last_title(label).starts_with("Korvane portal"));
      EXPECT_FALSE(service.has_request(std::string("/portal/") + label));
    }
    // The refusals did not take away what was allowed: a page of the good host still loads.
    service.configure({});
    ASSERT_TRUE(shell->navigate("portal", "https://korvane.test/portal/again"));
    EXPECT_EQ(rec.wait_title("portal", portal_title("/portal/again")), portal_title("/portal/again"));

    // Loopback addresses do not go through the proxy.
    ASSERT_TRUE(shell->create_window(remote_window(rec, "local", local.origin() + "/page")));
    EXPECT_EQ(rec.wait_title("local", "local"), "local page");
    EXPECT_EQ(local.requests("/page"), 1);
  });
}

}  // namespace
