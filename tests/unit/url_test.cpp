/*
 * Checks parse_url and the Url it returns against expectations written out by hand: components,
 * serialized href, error codes, decoded query pairs and origins. Most cases are rows of plain
 * structs, and gtest runs the matching parameterized body once per row. That body parses the
 * input, against a base where the row has one, and compares the outcome with the rest of the row.
 * Checks that need their own steps or a differently shaped table are plain tests at the end. The
 * tests share no mutable state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/percent_encoding.h"
#include "util/url.h"

namespace {

using korvane::util::parse_url;
using korvane::util::QueryPair;
using korvane::util::Url;
using korvane::util::UrlError;
using namespace std::string_literals;

// One successful parse and everything expected of it. Rows fill it by position, so a field added
// or moved here shifts the meaning of each row below. The views own nothing; they may point into
// string literals because those live for the whole run.
struct Parts {
  std::string_view input;
  // Nothing means the input is parsed on its own and has to be absolute.
  std::optional<std::string_view> base;
  std::string_view scheme;
  std::string_view username;
  std::string_view password;
  std::optional<std::string_view> host;  // nothing: the URL has no host
  // Nothing also when the input spells out the default port of its scheme: ":443" is dropped for
  // https and wss, while ":80" on https stays 80.
  std::optional<uint16_t> port;
  std::string_view path;
  // Absent and empty are different results here and for the fragment: "/portal/ship" has no query,
  // "/portal/ship?" has the query "", and the href keeps that bare "?".
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
  std::string_view href;
};

// Adds nothing to the gtest base; its name is what ties the test body to the two tables
// instantiated from it, so a row added to either one runs through the same checks.
class UrlParts : public testing::TestWithParam<Parts> {};

// Parses the base first, then the input against it, and compares each getter with the row. The
// component checks are EXPECTs, so one run shows all the components that are off, not just the
// first.
TEST_P(UrlParts, ParsesIntoComponents) {
  const Parts& c = GetParam();
  SCOPED_TRACE(std::string(c.input));
  // Lives until the end of the test because parse_url is handed a pointer into it below.
  std::optional<Url> base;
  if (c.base) {
    auto parsed = parse_url(*c.base);
    // Has to be fatal: the next line dereferences the result, which is only valid after a
    // successful parse.
    ASSERT_TRUE(parsed) << "base " << *c.base;
    base = std::move(*parsed);
  }
  // A null pointer stands for "no base"; otherwise it is the address of the Url held inside the
  // optional.
  const auto url = parse_url(c.input, base ? &*base : nullptr);
  // The streamed message is evaluated only when the assertion fails, so error() is read only when
  // there is an error.
  ASSERT_TRUE(url) << url_error_name(url.error());
  EXPECT_EQ(url->scheme(), c.scheme);
  EXPECT_EQ(url->username(), c.username);
  EXPECT_EQ(url->password(), c.password);
  EXPECT_EQ(url->host(), c.host);
  EXPECT_EQ(url->port(), c.port);
  EXPECT_EQ(url->path(), c.path);
  EXPECT_EQ(url->query(), c.query);
  EXPECT_EQ(url->fragment(), c.fragment);
  // Checked apart from the components because the serializer makes choices of its own, such as the
  // "/." it puts before a path "//x" when there is no host.
  EXPECT_EQ(url->href(), c.href);
}

// Keeps the positional rows short. It converts to an empty optional of whatever type the field
// has, and is not the same as "" there.
constexpr std::nullopt_t none = std::nullopt;

// The URL facts the portal rules read: scheme, user info, host, port, path, query, fragment.
INSTANTIATE_TEST_SUITE_P(
    PortalAddresses, UrlParts,
    testing::Values(Parts{"https://korvane.test/portal", none, "https", "", "", "korvane.test", none,
                          "/portal", none, none, "https://korvane.test/portal"},
                    Parts{"https://KORVANE.Test:443/portal/", none, "https", "", "", "korvane.test", none,
                          "/portal/", none, none, "https://korvane.test/portal/"},
                    Parts{"https://korvane.test:8443/portal", none, "https", "", "", "korvane.test", 8443,
                          "/portal", none, none, "https://korvane.test:8443/portal"},
                    Parts{"https://korvane.test:80/portal", none, "https", "", "", "korvane.test", 80,
                          "/portal", none, none, "https://korvane.test:80/portal"},
                    Parts{"https://user@korvane.test/portal", none, "https", "user", "", "korvane.test", none,
                          "/portal", none, none, "https://user@korvane.test/portal"},
                    Parts{"https://:pw@korvane.test/portal", none, "https", "", "pw", "korvane.test", none,
                          "/portal", none, none, "https://:pw@korvane.test/portal"},
                    Parts{"http://korvane.test/portal", none, "http", "", "", "korvane.test", none, "/portal",
                          none, none, "http://korvane.test/portal"},
                    Parts{"https://korvane.test/portalx", none, "https", "", "", "korvane.test", none,
                          "/portalx", none, none, "https://korvane.test/portalx"},
                    Parts{"https://korvane.test./portal", none, "https", "", "", "korvane.test.", none,
                          "/portal", none, none, "https://korvane.test./portal"},
                    // A bare "?" is an empty query, not none; a fragment alone leaves the query absent.
                    Parts{"https://korvane.test/portal/ship?", none, "https", "", "", "korvane.test", none,
                          "/portal/ship", "", none, "https://korvane.test/portal/ship?"},
                    Parts{"https://korvane.test/portal/ship?x=1", none, "https", "", "", "korvane.test", none,
                          "/portal/ship", "x=1", none, "https://korvane.test/portal/ship?x=1"},
                    Parts{"https://korvane.test/portal/ship#top", none, "https", "", "", "korvane.test", none,
                          "/portal/ship", none, "top", "https://korvane.test/portal/ship#top"},
                    Parts{"https://korvane.test/portal/media/view#", none, "https", "", "", "korvane.test",
                          none, "/portal/media/view", none, "", "https://korvane.test/portal/media/view#"},
                    Parts{"https://korvane.test/auth/login?next=/portal", none, "https", "", "",
                          "korvane.test", none, "/auth/login", "next=/portal", none,
                          "https://korvane.test/auth/login?next=/portal"},
                    // Dot segments, "\" and blanks cannot make a path look like another one.
                    Parts{"https://korvane.test/portal/../auth/login", none, "https", "", "", "korvane.test",
                          none, "/auth/login", none, none, "https://korvane.test/auth/login"},
                    Parts{"https://korvane.test/portal/%2E%2e/ship", none, "https", "", "", "korvane.test",
                          none, "/ship", none, none, "https://korvane.test/ship"},
                    Parts{"https:\\\\korvane.test\\portal\\ship", none, "https", "", "", "korvane.test", none,
                          "/portal/ship", none, none, "https://korvane.test/portal/ship"},
                    Parts{" \thttps://korv\nane.test/por\ttal\r\n ", none, "https", "", "", "korvane.test",
                          none, "/portal", none, none, "https://korvane.test/portal"},
                    Parts{"wss://korvane.test/mcp-api/machines/live/pc?h=a%20b&s=%C3%A9", none, "wss", "", "",
                          "korvane.test", none, "/mcp-api/machines/live/pc", "h=a%20b&s=%C3%A9", none,
                          "wss://korvane.test/mcp-api/machines/live/pc?h=a%20b&s=%C3%A9"},
                    Parts{"wss://korvane.test:443/x", none, "wss", "", "", "korvane.test", none, "/x", none,
                          none, "wss://korvane.test/x"},
                    Parts{"ship?x=1", "https://korvane.test/portal/messages#m", "https", "", "",
                          "korvane.test", none, "/portal/ship", "x=1", none,
                          "https://korvane.test/portal/ship?x=1"},
                    Parts{"//Other.Test/portal", "https://korvane.test/portal", "https", "", "", "other.test",
                          none, "/portal", none, none, "https://other.test/portal"}));

// Hosts and paths the serialization has to tell apart: no host, an empty host, an opaque path.
INSTANTIATE_TEST_SUITE_P(
    HostAndPathShapes, UrlParts,
    testing::Values(
        Parts{"mailto:Someone@Example.COM", none, "mailto", "", "", none, none, "Someone@Example.COM", none,
              none, "mailto:Someone@Example.COM"},
        Parts{"foo:///x", none, "foo", "", "", "", none, "/x", none, none, "foo:///x"},
        Parts{"foo:/x", none, "foo", "", "", none, none, "/x", none, none, "foo:/x"},
        Parts{"file:///C|/x", none, "file", "", "", "", none, "/C:/x", none, none, "file:///C:/x"},
        Parts{"file://LOCALHOST/x", none, "file", "", "", "", none, "/x", none, none, "file:///x"},
        Parts{"foo://Host/", none, "foo", "", "", "Host", none, "/", none, none, "foo://Host/"},
        Parts{"http://0x7f.1/", none, "http", "", "", "127.0.0.1", none, "/", none, none,
              "http://127.0.0.1/"},
        Parts{"http://[0:0::FFFF:7f00:1]:8080", none, "http", "", "", "[::ffff:7f00:1]", 8080, "/", none,
              none, "http://[::ffff:7f00:1]:8080/"},
        Parts{"https://B\u00fccher.Test/", none, "https", "", "", "xn--bcher-kva.test", none, "/", none, none,
              "https://xn--bcher-kva.test/"},
        // The standard's result where node's URL (v20) differs: a root ".." keeps the path "/".
        Parts{"foo://host/..", none, "foo", "", "", "host", none, "/", none, none, "foo://host/"},
        Parts{"foo:/..", none, "foo", "", "", none, none, "/", none, none, "foo:/"},
        // Without "/." the path "//x" would read back as a host.
        Parts{"foo:/.//x", none, "foo", "", "", none, none, "//x", none, none, "foo:/.//x"}));

// One input that must be refused, with the exact reason. The input is an owning string, unlike in
// Parts: rows with an embedded NUL use the "..."s literal, which keeps the bytes after "\0". A
// plain literal would be cut at the NUL on conversion, and a view of the temporary string would
// dangle.
struct Failure {
  std::string input;
  std::optional<std::string_view> base;
  UrlError error;
};

class UrlFailures : public testing::TestWithParam<Failure> {};

// Demands the specific error and not just a refusal, so an input rejected for the wrong reason
// fails as well.
TEST_P(UrlFailures, ReportsWhy) {
  const Failure& c = GetParam();
  SCOPED_TRACE(c.input);
  std::optional<Url> base;
  if (c.base) base = parse_url(*c.base).value();
  const auto url = parse_url(c.input, base ? &*base : nullptr);
  // href() in the message is evaluated only if the parse succeeded after all, which is when there
  // is a Url to show.
  ASSERT_FALSE(url) << url->href();
  EXPECT_EQ(url.error(), c.error) << url_error_name(url.error());
}

// Several rows sit just past a limit: 256 is one more than an IPv4 part can hold, 0x100000000 is
// one more than 32 bits, and 65536 is one more than the highest port. In "korvane.09" the numeric
// last label makes the whole host count as IPv4, and 9 is no octal digit. "korvane%2Etest%2F" is
// decoded before the host check, which then meets a "/". "x" cannot be resolved against
// "mailto:a@b" because an opaque path has nothing to be relative to.
INSTANTIATE_TEST_SUITE_P(
    Errors, UrlFailures,
    testing::Values(Failure{"korvane.test/portal", none, UrlError::missing_scheme},
                    Failure{"x", "mailto:a@b", UrlError::missing_scheme},
                    Failure{"https://", none, UrlError::host_missing},
                    Failure{"https://user@/portal", none, UrlError::host_missing},
                    Failure{"https://:443/portal", none, UrlError::host_missing},
                    Failure{"https://korvane test/", none, UrlError::invalid_host},
                    Failure{"https://korvane%2Etest%2F/", none, UrlError::invalid_host},
                    // An embedded NUL must not cut the host short, also on the IDNA path.
                    Failure{"https://korvane.test\0.evil/"s, none, UrlError::invalid_host},
                    Failure{"https://\u00fc\0.test/"s, none, UrlError::invalid_host},
                    Failure{"https://\xC3/", none, UrlError::invalid_host},
                    Failure{"https://xn--a.test/", none, UrlError::invalid_host},
                    Failure{"foo://a b/", none, UrlError::invalid_host},
                    Failure{"http://1.2.3.256/", none, UrlError::invalid_ipv4},
                    Failure{"http://0x100000000/", none, UrlError::invalid_ipv4},
                    Failure{"http://korvane.09/", none, UrlError::invalid_ipv4},
                    Failure{"http://[::1/", none, UrlError::invalid_ipv6},
                    Failure{"http://[1::2::3]/", none, UrlError::invalid_ipv6},
                    Failure{"http://korvane.test:65536/", none, UrlError::invalid_port},
                    Failure{"http://korvane.test:99999999999999999999999/", none, UrlError::invalid_port},
                    Failure{"http://korvane.test:44a/", none, UrlError::invalid_port}));

// A vector and not a map, since order and repeated names are part of the result:
// "report=&report=7" must give both pairs, in that order.
struct Pairs {
  std::string_view input;
  std::vector<QueryPair> pairs;
};

class UrlQueryPairs : public testing::TestWithParam<Pairs> {};

// Covers the whole way from the raw input through the parsed query to the decoded pairs, so "q=x
// y" has its blank percent-encoded by the parser and decoded again to "x y".
TEST_P(UrlQueryPairs, DecodesTheQueryAsFormPairs) {
  SCOPED_TRACE(std::string(GetParam().input));
  const auto url = parse_url(GetParam().input);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->query_pairs(), GetParam().pairs);
}

// The query is split at "&", then each piece at its first "=", so "a=b=c" gives "a" and "b=c".
// Empty pieces vanish, but "=v" stays as a pair with an empty name. "+" turns into a blank before
// percent-decoding, which is why "a%2Bb" keeps its plus. Broken escapes such as "%zz" stay as
// written, and decoded bytes that are not UTF-8 become U+FFFD: the cut-off sequence "%E2%82" gives
// one.
INSTANTIATE_TEST_SUITE_P(
    Forms, UrlQueryPairs,
    testing::Values(Pairs{"https://korvane.test/portal", {}}, Pairs{"https://korvane.test/portal?", {}},
                    Pairs{"https://korvane.test/portal?notice=1", {{"notice", "1"}}},
                    Pairs{"https://korvane.test/portal?notice", {{"notice", ""}}},
                    Pairs{"https://korvane.test/portal?notice=#x", {{"notice", ""}}},
                    Pairs{"https://korvane.test/portal/reports/studio?reader=1&popout=1&report=&report=7",
                          {{"reader", "1"}, {"popout", "1"}, {"report", ""}, {"report", "7"}}},
                    Pairs{"https://korvane.test/p?a+b=c+d&q=x y", {{"a b", "c d"}, {"q", "x y"}}},
                    Pairs{"https://korvane.test/p?a%2Bb=%3D%26&&=v&", {{"a+b", "=&"}, {"", "v"}}},
                    Pairs{"https://korvane.test/p?a=b=c", {{"a", "b=c"}}},
                    Pairs{"https://korvane.test/p?%zz=%4", {{"%zz", "%4"}}},
                    Pairs{"https://korvane.test/p?%FF=%C3%A9&%E2%82=1",
                          {{"\xEF\xBF\xBD", "\xC3\xA9"}, {"\xEF\xBF\xBD", "1"}}}));

// User info, path, query and fragment never reach the origin, and a port appears only if it is not
// the scheme's default: 443 is dropped for https but kept for http. A blob URL takes the origin of
// the http or https URL in its path; with ftp inside it has none.
TEST(UrlOrigin, IsSchemeHostAndPortForSpecialSchemesOnly) {
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases = {
      {"https://user:pw@KORVANE.test:443/portal?x#y", "https://korvane.test"},
      {"https://korvane.test:8443/", "https://korvane.test:8443"},
      {"http://korvane.test:443/", "http://korvane.test:443"},
      {"wss://korvane.test/live", "wss://korvane.test"},
      {"ftp://[::1]:21/", "ftp://[::1]"},
      {"blob:https://korvane.test:8443/1234", "https://korvane.test:8443"},
      {"blob:ftp://korvane.test/1234", std::nullopt},
      {"file:///etc/hosts", std::nullopt},
      {"foo://korvane.test/", std::nullopt},
      {"about:blank", std::nullopt},
  };
  for (const auto& [input, origin] : cases) {
    const auto url = parse_url(input);
    // Ends the whole test at the first input that does not parse, while a wrong origin below is
    // reported and the loop goes on.
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->origin(), origin) << input;
  }
}

TEST(UrlInput, IllFormedUtf8ReadsAsReplacementCharacters) {
  // Bytes that are no UTF-8 are taken as U+FFFD, each maximal bad sequence once, so what gets
  // percent-encoded is always well-formed.
  const auto url = parse_url("https://korvane.test/a\xFF\xE2\x82z?\xC0\xAF#\xED\xA0\x80");
  ASSERT_TRUE(url);
  // FF can never start a sequence and counts once; E2 82 is the start of a three-byte sequence cut
  // off by "z" and counts once as a whole. That makes two replacements, each encoded as %EF%BF%BD.
  EXPECT_EQ(url->path(), "/a%EF%BF%BD%EF%BF%BDz");
  // C0 is never a valid lead byte, so AF after it is a stray continuation byte: two replacements,
  // not one.
  EXPECT_EQ(url->query(), "%EF%BF%BD%EF%BF%BD");
  // ED A0 80 would encode a surrogate. ED must not be followed by A0, so the bad sequence ends
  // after ED and each of the three bytes is replaced on its own.
  EXPECT_EQ(url->fragment(), "%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  // Well-formed four-byte sequences stay one code point.
  EXPECT_EQ(korvane::util::scrub_utf8("\xF0\x9F\x98\x80\xF0\x9F\x98"), "\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(UrlInput, EmptyInputAgainstABaseIsTheBaseWithoutFragment) {
  const auto base = parse_url("https://korvane.test/portal/messages?x=1#frag");
  ASSERT_TRUE(base);
  // Leading and trailing blanks are trimmed, and tabs and newlines removed, before parsing, so all
  // three inputs come down to the empty reference.
  for (const std::string_view input : {"", " ", "\t\n"}) {
    const auto url = parse_url(input, &*base);
    ASSERT_TRUE(url);
    // The empty reference inherits path and query from the base but never its fragment, so "?x=1"
    // stays and "#frag" goes.
    EXPECT_EQ(url->href(), "https://korvane.test/portal/messages?x=1");
  }
  // With no base to inherit a scheme from, the same empty input is an error.
  EXPECT_EQ(parse_url("").error(), UrlError::missing_scheme);
}

}  // namespace
