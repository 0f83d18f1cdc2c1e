// The URL rules of portal windows, as tables: plain https hosts, portal and ship-page URLs, the
// classification with and without signing in, query flags and the chat window's URL.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "context/app_context.h"
#include "desktop/chat_window.h"
#include "desktop/navigation.h"

namespace korvane {
namespace {

using desktop::NavKind;

// Hosts of our own, whatever the build's deployment values are.
const context::AppContext& rules_context() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for all tests.
  static const context::AppContext c = [] {
    // Starts from the build's own values and replaces only the service host and the sign-in hosts;
    // the expected results below depend on these two. "auth.korvane.test" has to be listed by
    // itself, because being below the service host gives it no standing.
    auto values = context::deployment_values();
    values.service_host = "korvane.test";
    values.signin_hosts = {"auth.korvane.test", "signin.codehost.test", "signin.chathost.test",
                           "signin.webaccounts.test"};
    return *context::build_app_context(values);
  }();
  return c;
}

TEST(PlainHttpsHost, OnlyForHttpsWithoutUserInfoOrPort) {
  struct Case {
    const char* url;
    // The host as the URL parser normalises it, or std::nullopt when the URL is not https, names
    // another port or carries user info.
    std::optional<std::string> host;
  };
  // The host is judged after parsing, not as typed. Upper case is lowered, an international name
  // becomes its xn-- form, and a tab inside the host is dropped while a blank there makes the URL
  // invalid. "0x7f.1" is an IPv4 address in short form: 0x7f is 127 and the last part fills the
  // other three bytes, giving 127.0.0.1. Port 0 is still an explicit port, so it is refused like
  // 444.
  const Case cases[] = {
      {"https://Example.TEST/a", "example.test"},
      {"https://example.test:443/a", "example.test"},  // the default port is no port
      {"https://example.test:444/", std::nullopt},
      {"https://example.test:0/", std::nullopt},
      {"https://u@example.test/", std::nullopt},
      {"https://:p@example.test/", std::nullopt},
      {"https://@example.test/", "example.test"},  // empty user info parses away
      {"http://example.test/", std::nullopt},
      {"HTTPS://example.test/", "example.test"},
      {"wss://example.test/", std::nullopt},
      {"https://b\xC3\xBC"
       "cher.test/",
       "xn--bcher-kva.test"},
      {"https://0x7f.1/", "127.0.0.1"},
      {"https://[::1]/", "[::1]"},
      {"  https://example.test/\t", "example.test"},
      {"https://exa\tmple.test/", "example.test"},
      {"javascript:alert(1)", std::nullopt},
      {"/portal", std::nullopt},
      {"", std::nullopt},
      {"https://exa mple.test/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop::plain_https_host(c.url), c.host) << c.url;
}

TEST(PortalUrls, PortalAndShipPageTests) {
  struct Case {
    const char* url;
    // True when the host is the plain service host and the path is /portal itself or lies below
    // /portal/, so /portalx does not count.
    bool portal;
    // Stricter than portal: the path must be exactly /portal/ship and there may be no query,
    // though a fragment is allowed. In this table it is true only where portal is true too.
    bool ship;
  };
  // Several spellings lead to the same page because the parser resolves them first: backslashes
  // count as slashes in https URLs, and %2e%2e acts as "..", so /portal/%2e%2e/portal/ship ends as
  // /portal/ship. %2F is not turned into a slash and stays part of a segment. A dot at the end of
  // the host makes it a different name.
  const Case cases[] = {
      {"https://korvane.test/portal", true, false},
      {"https://korvane.test/portal/", true, false},
      {"https://korvane.test/portal/messages?notice=1#x", true, false},
      {"https://korvane.test/portalx", false, false},
      {"https://korvane.test/Portal/messages", false, false},
      {"https://korvane.test/", false, false},
      {"https://korvane.test/portal/ship", true, true},
      {"https://korvane.test/portal/ship#top", true, true},
      {"https://korvane.test/portal/ship?x=1", true, false},
      {"https://korvane.test/portal/ship?", true, false},  // an empty query is still a query
      {"https://korvane.test/portal/ship/", true, false},
      {"https://KORVANE.TEST:443/portal/./ship", true, true},
      {"https://korvane.test\\portal\\ship", true, true},
      {"https://korvane.test/portal/x/../ship", true, true},
      {"https://korvane.test/portal/%2e%2e/portal/ship", true, true},
      {"https://korvane.test/portal/%2Fship", true, false},
      {"http://korvane.test/portal/ship", false, false},
      {"https://korvane.test:8443/portal/ship", false, false},
      {"https://me@korvane.test/portal/ship", false, false},
      {"https://korvane.test./portal/ship", false, false},
      {"https://evil.test/portal/ship", false, false},
      {"https://korvane.test.evil.test/portal", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop::is_portal_url(rules_context(), c.url), c.portal) << c.url;
    EXPECT_EQ(desktop::is_ship_page(rules_context(), c.url), c.ship) << c.url;
  }
}

TEST(ClassifyNavigation, TableWithAndWithoutSigningIn) {
  struct Case {
    const char* url;
    NavKind browsing;    // signing-in flag false
    NavKind signing_in;  // flag true
  };
  // Signing in changes only the rows that are external while browsing: the sign-in hosts and the
  // /auth/openauth/callback path become auth_step, and the others become refused. Ship, portal and
  // login URLs keep their kind in both modes. A ship URL is a portal URL as well, so the narrower
  // kind has to win. URLs that are not https, or that have a foreign port or user info, are
  // refused either way, even on the service host.
  const Case cases[] = {
      {"https://korvane.test/portal/ship", NavKind::ship_page, NavKind::ship_page},
      {"https://korvane.test/portal/ship#top", NavKind::ship_page, NavKind::ship_page},
      {"https://korvane.test/portal/ship?x=1", NavKind::portal, NavKind::portal},
      {"https://korvane.test/portal/ship?", NavKind::portal, NavKind::portal},
      {"https://korvane.test/auth/login", NavKind::login, NavKind::login},
      {"https://korvane.test/auth/login?next=/portal", NavKind::login, NavKind::login},
      {"https://korvane.test/portal/../auth/login", NavKind::login, NavKind::login},
      {"https://korvane.test/auth/login/", NavKind::external, NavKind::refused},
      {"https://korvane.test/auth/openauth/callback?code=9", NavKind::external, NavKind::auth_step},
      {"https://korvane.test/portal", NavKind::portal, NavKind::portal},
      {"https://korvane.test/portal/", NavKind::portal, NavKind::portal},
      {"https://korvane.test/portal/studios/4/reports?tab=a", NavKind::portal, NavKind::portal},
      {"https://korvane.test/portalx", NavKind::external, NavKind::refused},
      {"https://korvane.test/", NavKind::external, NavKind::refused},
      {"https://auth.korvane.test/authorize", NavKind::external, NavKind::auth_step},
      {"https://signin.codehost.test/login/oauth", NavKind::external, NavKind::auth_step},
      {"https://SIGNIN.chathost.test/", NavKind::external, NavKind::auth_step},
      {"https://signin.webaccounts.test/o/authorize", NavKind::external, NavKind::auth_step},
      {"https://sub.signin.codehost.test/", NavKind::external, NavKind::refused},  // whole host names
      {"https://unrelated.test/page", NavKind::external, NavKind::refused},
      {"https://korvane.test.evil.test/portal", NavKind::external, NavKind::refused},
      {"https://korvane.test:8443/portal", NavKind::refused, NavKind::refused},
      {"https://user@korvane.test/portal", NavKind::refused, NavKind::refused},
      {"http://korvane.test/portal", NavKind::refused, NavKind::refused},
      {"http://unrelated.test/", NavKind::refused, NavKind::refused},
      {"mailto:someone@korvane.test", NavKind::refused, NavKind::refused},
      {"javascript:location='https://korvane.test/portal'", NavKind::refused, NavKind::refused},
      {"data:text/html,hi", NavKind::refused, NavKind::refused},
      {"about:blank", NavKind::refused, NavKind::refused},
      {"not a url", NavKind::refused, NavKind::refused},
  };
  for (const Case& c : cases) {
    // Both modes are checked for each row, so a change to one that spills over into the other
    // shows up at once.
    EXPECT_EQ(desktop::classify_navigation(rules_context(), c.url, false), c.browsing) << c.url;
    EXPECT_EQ(desktop::classify_navigation(rules_context(), c.url, true), c.signing_in)
        << c.url << " (signing in)";
  }
}

TEST(QueryFlag, ExactNameAndValueOneAfterFormDecoding) {
  struct Case {
    const char* url;
    bool reader;
  };
  // One matching pair anywhere is enough, so reader=0&reader=1 is true. Name and value are decoded
  // before they are compared: %31 is "1" and read%65r is "reader", while "1+" becomes "1 " and no
  // longer matches. Text after "#" is not part of the query, and a URL that does not parse gives
  // false even if it contains ?reader=1.
  const Case cases[] = {
      {"https://korvane.test/portal/r?reader=1", true},
      {"https://korvane.test/portal/r?x=2&reader=1", true},
      {"https://korvane.test/portal/r?reader=0&reader=1", true},
      {"https://korvane.test/portal/r?reader=%31", true},
      {"https://korvane.test/portal/r?read%65r=1", true},
      {"https://korvane.test/portal/r?reader=1&", true},
      {"https://korvane.test/portal/r?reader=0", false},
      {"https://korvane.test/portal/r?reader=01", false},
      {"https://korvane.test/portal/r?reader=1+", false},  // "+" is a blank
      {"https://korvane.test/portal/r?reader+=1", false},
      {"https://korvane.test/portal/r?Reader=1", false},
      {"https://korvane.test/portal/r?reader", false},
      {"https://korvane.test/portal/r?reader=", false},
      {"https://korvane.test/portal/r#reader=1", false},
      {"https://korvane.test/portal/r", false},
      {"not a url?reader=1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop::query_flag_is_one(c.url, "reader"), c.reader) << c.url;
}

TEST(QueryPair, NamedPairWithAnyValue) {
  struct Case {
    const char* query;
    bool notice;
  };
  // The name is enough, with or without "=", and is compared whole after decoding, so "notic%65"
  // matches and "notices" does not. The word as a value, as in x=notice, does not count.
  const Case cases[] = {{"?notice=1", true},     {"?notice", true},   {"?notice=", true},
                        {"?a=1&notice=x", true}, {"?notic%65", true}, {"?notices=1", false},
                        {"?x=notice", false},    {"", false},         {"?", false},
                        {"#notice", false}};
  for (const Case& c : cases) {
    // The table's text is appended unchanged, so each row brings its own "?" or "#", and an empty
    // row stands for a URL with no query at all.
    std::string url = std::string("https://korvane.test/portal/messages") + c.query;
    EXPECT_EQ(desktop::query_has_pair(url, "notice"), c.notice) << url;
  }
}

TEST(ChatUrl, OnlyPortalUrlsElseTheMessagesPage) {
  const std::string messages = "https://korvane.test/portal/messages";
  struct Case {
    // Absent when no URL was asked for. An empty string is a request that does not parse, and it
    // leads to the same fallback.
    std::optional<std::string> requested;
    std::string opened;
  };
  // Being on the service host is not enough: /auth/login and /portalx fall back to the messages
  // page too. An accepted URL keeps its query and fragment but is returned in normalised form:
  // KORVANE.test:443/portal/x/../y loses its capitals, the default port and the ".." step.
  const Case cases[] = {
      {std::nullopt, messages},
      {"http://korvane.test/portal/studios", messages},
      {"https://other.test/portal/studios", messages},
      {"https://me@korvane.test/portal/studios", messages},
      {"https://korvane.test:8443/portal/studios", messages},
      {"https://korvane.test/portalx", messages},
      {"https://korvane.test/auth/login", messages},
      {"", messages},
      {"https://korvane.test/portal/", "https://korvane.test/portal/"},
      {"https://korvane.test/portal", "https://korvane.test/portal"},
      {"https://korvane.test/portal/studios/7/report?tab=a&notice=1#summary",
       "https://korvane.test/portal/studios/7/report?tab=a&notice=1#summary"},
      {"https://KORVANE.test:443/portal/x/../y", "https://korvane.test/portal/y"},
  };
  // Printing "(none)" for an absent request keeps that row apart from the empty string when a
  // check fails.
  for (const Case& c : cases)
    EXPECT_EQ(desktop::chat_url_for(rules_context(), c.requested), c.opened)
        << c.requested.value_or("(none)");
}

}  // namespace
}  // namespace korvane
