/*
 * With KORVANE_TEST_HOOKS set, this checks how parse_connect_to turns a comma-separated list of
 * host:port:host:port entries into ConnectTo values.
 */
#include <gtest/gtest.h>

#include "util/test_hooks.h"

#if KORVANE_TEST_HOOKS
namespace korvane::util::test_hooks {
namespace {

TEST(TestHooks, ConnectToEntriesInLibcurlsForm) {
  EXPECT_EQ(parse_connect_to("korvane.test:443:127.0.0.1:8443"),
            (std::vector<ConnectTo>{{"korvane.test", 443, "127.0.0.1", 8443}}));
  EXPECT_EQ(parse_connect_to("a.test:443:127.0.0.1:1,b.test:8443:localhost:2"),
            (std::vector<ConnectTo>{{"a.test", 443, "127.0.0.1", 1}, {"b.test", 8443, "localhost", 2}}));
  // Malformed entries are left out, the others kept.
  for (const char* bad :
       {"", "a.test:443:127.0.0.1", "a.test:443:127.0.0.1:1:9", ":443:127.0.0.1:1", "a.test:x:127.0.0.1:1",
        "a.test:443::1", "a.test:70000:127.0.0.1:1", "a.test:0:h:1"})
    EXPECT_TRUE(parse_connect_to(bad).empty()) << bad;
  // The bad entry stands first, so a parser that gave up at the first error would return 0 entries
  // here, not 1.
  EXPECT_EQ(parse_connect_to("nonsense,a.test:443:h:7").size(), 1u);
}

}  // namespace
}  // namespace korvane::util::test_hooks
#endif
