// The live offer: its strict reading, the start checks in their order, taking the file once, and
// the outcome written back.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "live/live_offer.h"
#include "temp_folder.h"

namespace korvane::live {
namespace {

using nlohmann::json;

constexpr std::string_view host = "korvane.test";
constexpr int64_t now = 1'700'000'000'000;

json offer_json() {
  return {{"hub", "hub-eu 1"},          {"session_id", "S_1-a"},
          {"ticket", "tk.1~x-_Z"},      {"socket", "/mcp-api/machines/live/pc"},
          {"protocol", "korvane-live"}, {"origin", "https://korvane.test"},
          {"written_at", now}};
}

Offer good_offer() {
  return {
      "hub-eu 1", "S_1-a", "tk.1~x-_Z", "/mcp-api/machines/live/pc", "korvane-live", "https://korvane.test",
      now};
}

TEST(LiveOffer, ReadsTheSevenKeysInAnyOrderAndIgnoresOthers) {
  const auto offer = parse_offer(
      R"( {"written_at":1700000000000,"origin":"https://korvane.test","protocol":"korvane-live",)"
      R"("socket":"/mcp-api/machines/live/pc","ticket":"tk.1~x-_Z","session_id":"S_1-a","hub":"hub-eu 1",)"
      R"("extra":[1,{"a":null}]} )"
      "\n");
  ASSERT_TRUE(offer);
  EXPECT_EQ(*offer, good_offer());
}

TEST(LiveOffer, UnreadableOffers) {
  const auto with = [](const char* key, json value) {
    json j = offer_json();
    j[key] = std::move(value);
    return j.dump();
  };
  const auto without = [](const char* key) {
    json j = offer_json();
    j.erase(key);
    return j.dump();
  };
  struct Case {
    const char* what;
    std::string text;
    std::optional<int64_t> written_at;  // nothing: unreadable
  } cases[] = {
      {"no written_at counts as 0", without("written_at"), 0},
      {"negative written_at", with("written_at", -5), -5},
      {"largest signed written_at", with("written_at", INT64_MAX), INT64_MAX},
      {"smallest signed written_at", with("written_at", INT64_MIN), INT64_MIN},
      {"written_at beyond the signed range", with("written_at", uint64_t{1} << 63), std::nullopt},
      {"written_at as a fraction", with("written_at", 1.0), std::nullopt},
      {"written_at as text", with("written_at", "1700000000000"), std::nullopt},
      {"written_at null", with("written_at", nullptr), std::nullopt},
      {"hub missing", without("hub"), std::nullopt},
      {"session_id missing", without("session_id"), std::nullopt},
      {"ticket missing", without("ticket"), std::nullopt},
      {"socket missing", without("socket"), std::nullopt},
      {"protocol missing", without("protocol"), std::nullopt},
      {"origin missing", without("origin"), std::nullopt},
      {"hub as a number", with("hub", 7), std::nullopt},
      {"ticket null", with("ticket", nullptr), std::nullopt},
      {"origin as an array", with("origin", json::array({"https://korvane.test"})), std::nullopt},
      {"a key twice", offer_json().dump().replace(0, 1, R"({"hub":"other",)"), std::nullopt},
      {"trailing content", offer_json().dump() + " x", std::nullopt},
      {"a second value", offer_json().dump() + "{}", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF" + offer_json().dump(), std::nullopt},
      {"not an object", json::array({offer_json()}).dump(), std::nullopt},
      {"not JSON", "hub=x", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto offer = parse_offer(c.text);
    ASSERT_EQ(offer.has_value(), c.written_at.has_value());
    if (offer) {
      EXPECT_EQ(offer->written_at, *c.written_at);
    }
  }
}

TEST(LiveOffer, StartChecksInTheirOrder) {
  const auto changed = [](auto change) {
    Offer o = good_offer();
    change(o);
    return o;
  };
  struct Case {
    const char* what;
    Offer offer;
    std::optional<EndReason> reason;
  } cases[] = {
      {"a good offer", good_offer(), std::nullopt},
      {"origin with a trailing slash", changed([](Offer& o) { o.origin += "/"; }), EndReason::unknown_relay},
      {"origin over http", changed([](Offer& o) { o.origin = "http://korvane.test"; }),
       EndReason::unknown_relay},
      {"origin in other case", changed([](Offer& o) { o.origin = "https://Korvane.test"; }),
       EndReason::unknown_relay},
      {"socket differs", changed([](Offer& o) { o.socket = "/mcp-api/machines/live/pc/"; }),
       EndReason::unknown_relay},
      {"protocol in other case", changed([](Offer& o) { o.protocol = "Korvane-live"; }),
       EndReason::unknown_relay},
      // The fixed values are checked before the tokens and the age.
      {"wrong relay, bad ticket, stale", changed([](Offer& o) {
         o.protocol = "x";
         o.ticket = "";
         o.written_at = 0;
       }),
       EndReason::unknown_relay},
      {"ticket with +", changed([](Offer& o) { o.ticket = "a+b"; }), EndReason::bad_offer},
      {"ticket empty", changed([](Offer& o) { o.ticket = ""; }), EndReason::bad_offer},
      {"ticket of 256 bytes", changed([](Offer& o) { o.ticket = std::string(256, 'a'); }), std::nullopt},
      {"ticket of 257 bytes", changed([](Offer& o) { o.ticket = std::string(257, 'a'); }),
       EndReason::bad_offer},
      {"session_id with .", changed([](Offer& o) { o.session_id = "a.b"; }), EndReason::bad_offer},
      {"session_id with ~", changed([](Offer& o) { o.session_id = "a~b"; }), EndReason::bad_offer},
      {"session_id of 128 bytes", changed([](Offer& o) { o.session_id = std::string(128, '9'); }),
       std::nullopt},
      {"session_id of 129 bytes", changed([](Offer& o) { o.session_id = std::string(129, '9'); }),
       EndReason::bad_offer},
      {"session_id not ASCII", changed([](Offer& o) { o.session_id = "caf\xC3\xA9"; }), EndReason::bad_offer},
      {"hub of 512 bytes", changed([](Offer& o) { o.hub = std::string(512, 'h'); }), std::nullopt},
      {"hub of 513 bytes", changed([](Offer& o) { o.hub = std::string(513, 'h'); }), EndReason::bad_offer},
      {"hub empty", changed([](Offer& o) { o.hub = ""; }), EndReason::bad_offer},
      {"hub with a tab", changed([](Offer& o) { o.hub = "a\tb"; }), EndReason::bad_offer},
      {"hub with DEL", changed([](Offer& o) { o.hub = "a\x7F"; }), EndReason::bad_offer},
      {"hub with U+0085", changed([](Offer& o) { o.hub = "a\xC2\x85"; }), EndReason::bad_offer},
      {"hub beyond ASCII", changed([](Offer& o) { o.hub = "z\xC3\xBCrich \xE6\x9D\xB1 \xC2\xA0"; }),
       std::nullopt},
      // The tokens are checked before the age.
      {"bad hub, stale", changed([](Offer& o) {
         o.hub = "";
         o.written_at = 0;
       }),
       EndReason::bad_offer},
      {"written 180000 ms ago", changed([](Offer& o) { o.written_at = now - 180000; }), std::nullopt},
      {"written 180001 ms ago", changed([](Offer& o) { o.written_at = now - 180001; }),
       EndReason::stale_offer},
      {"written 60000 ms ahead", changed([](Offer& o) { o.written_at = now + 60000; }), std::nullopt},
      {"written 60001 ms ahead", changed([](Offer& o) { o.written_at = now + 60001; }),
       EndReason::stale_offer},
      {"written_at missing (0)", changed([](Offer& o) { o.written_at = 0; }), EndReason::stale_offer},
      {"written_at at the lowest", changed([](Offer& o) { o.written_at = INT64_MIN; }),
       EndReason::stale_offer},
      {"written_at at the highest", changed([](Offer& o) { o.written_at = INT64_MAX; }),
       EndReason::stale_offer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_offer(c.offer, host, now), c.reason);
  }
}

TEST(LiveOffer, AgeArithmeticSaturatesAtTheEndsOfTheRange) {
  // now - written_at would overflow both ways; held at the ends, both are far outside the bounds.
  Offer o = good_offer();
  o.written_at = INT64_MAX;
  EXPECT_EQ(check_offer(o, host, INT64_MIN), EndReason::stale_offer);
  o.written_at = INT64_MIN;
  EXPECT_EQ(check_offer(o, host, INT64_MAX), EndReason::stale_offer);
  o.written_at = INT64_MAX - 5;
  EXPECT_EQ(check_offer(o, host, INT64_MAX), std::nullopt);
}

// An offer file of exactly `size` bytes: the offer padded with an ignored key.
std::string offer_of_size(std::size_t size) {
  json j = offer_json();
  j["pad"] = "";
  const std::size_t base = j.dump().size();
  j["pad"] = std::string(size - base, 'p');
  return j.dump();
}

TEST(LiveOffer, TakingTheFileUsesItOnceAndDropsOnesAboveTheCap) {
  struct Case {
    const char* what;
    std::size_t size;
    bool taken;
  } cases[] = {{"at the cap", 8192, true}, {"one byte above", 8193, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempFolder folder;
    const auto path = folder.path() / "live-session.json";
    const std::string text = offer_of_size(c.size);
    ASSERT_EQ(text.size(), c.size);
    test::write_text(path, text);
    const auto offer = take_offer(folder.path());
    EXPECT_EQ(offer.has_value(), c.taken);
    if (offer) {
      EXPECT_EQ(offer->hub, "hub-eu 1");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(take_offer(folder.path()));
  }
}

TEST(LiveOffer, AFileThatIsNoOfferIsDeletedAndGivesNothing) {
  test::TempFolder folder;
  const auto path = folder.path() / "live-session.json";
  test::write_text(path, R"({"hub":"x"})");
  EXPECT_FALSE(take_offer(folder.path()));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(take_offer(folder.path() / "missing-folder"));
}

TEST(LiveOffer, ADirectoryInItsPlaceGivesNothingAndIsNotEmptied) {
  // A directory with something in it stands where the file would be: it cannot be removed.
  test::TempFolder folder;
  const auto path = folder.path() / "live-session.json";
  std::filesystem::create_directories(path / "inside");
  EXPECT_FALSE(take_offer(folder.path()));
  EXPECT_TRUE(std::filesystem::exists(path / "inside"));
}

TEST(LiveOffer, LiveLastIsCompactWithAtThenEnded) {
  EXPECT_EQ(live_last_text(now, EndReason::stale_offer), R"({"at":1700000000000,"ended":"stale_offer"})");
  EXPECT_EQ(live_last_text(0, EndReason::closed_by_relay), R"({"at":0,"ended":"closed_by_relay"})");
  EXPECT_EQ(live_last_text(-3, EndReason::no_viewer), R"({"at":0,"ended":"no_viewer"})");

  test::TempFolder folder;
  ASSERT_TRUE(write_live_last(folder.path(), 42, EndReason::paused_at_pc));
  EXPECT_EQ(test::read_text(folder.path() / "live-last.json"), R"({"at":42,"ended":"paused_at_pc"})");
  ASSERT_TRUE(write_live_last(folder.path(), 43, EndReason::off_at_pc));
  EXPECT_EQ(test::read_text(folder.path() / "live-last.json"), R"({"at":43,"ended":"off_at_pc"})");
  EXPECT_FALSE(write_live_last(folder.path() / "missing", 1, EndReason::off_at_pc));
}

}  // namespace
}  // namespace korvane::live
