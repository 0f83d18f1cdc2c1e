// A live session against a scripted relay: how it starts, what it does with messages, and how it
// ends, on the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

#include "client_fixture.h"
#include "live_session_fixture.h"
#include "live_viewer_side.h"
#include "util/json.h"

namespace korvane::live {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace test_support;

struct LiveSession : ::testing::Test, SessionParts {};

TEST_F(LiveSession, RefusedBeforeTheRelayIsAsked) {
  struct Case {
    const char* what;
    std::function<void(Offer&, app::SharedState&)> change;
    EndReason word;
  } cases[] = {
      {"origin with a slash", [](Offer& o, app::SharedState&) { o.origin += "/"; }, EndReason::unknown_relay},
      {"ticket with a plus", [](Offer& o, app::SharedState&) { o.ticket = "a+b"; }, EndReason::bad_offer},
      {"no written_at", [](Offer& o, app::SharedState&) { o.written_at = 0; }, EndReason::stale_offer},
      {"live view off", [](Offer&, app::SharedState& s) { s.settings.live_view = false; },
       EndReason::off_at_pc},
      {"stopped here", [](Offer&, app::SharedState& s) { s.stopped_until = 1'700'000'100'000; },
       EndReason::paused_at_pc},
  };
  for (const auto& c : cases) {
    SessionParts f;
    Offer o = f.offer();
    c.change(o, *f.t.shared.lock());
    EXPECT_EQ(run_live_session(f.t.app, f.parts, o), c.word) << c.what;
    EXPECT_EQ(f.relay.connects, 0) << c.what;
    EXPECT_TRUE(f.bar.calls().empty()) << c.what;
  }
}

TEST_F(LiveSession, AFailedConnectionEndsWithItsWord) {
  relay.refuse = RelayError{RelayFailure::protocol_unverified, "the answer named another protocol"};
  EXPECT_EQ(run(), EndReason::protocol_unverified);
  relay.refuse = RelayError{RelayFailure::connection_failed, "no answer"};
  EXPECT_EQ(run(), EndReason::connection_failed);
  EXPECT_TRUE(bar.calls().empty());
  EXPECT_FALSE(t.shared.lock()->live_active);
}

TEST_F(LiveSession, TheRequestCarriesTheOffersRelayAndBothSubprotocols) {
  relay.queue_text(R"({"t":"bye"})");
  EXPECT_EQ(run(), EndReason::closed_by_relay);
  ASSERT_TRUE(relay.request);
  EXPECT_EQ(relay.request->host, t.app.context.service_host);
  EXPECT_EQ(relay.request->target, "/mcp-api/machines/live/pc?h=hub-1&s=session_1");
  EXPECT_EQ(relay.request->subprotocols, (std::vector<std::string>{"korvane-live", "ticket.1~"}));
  EXPECT_EQ(relay.request->confirmed_protocol, "korvane-live");
  // The relay's bye gets no bye back, but a close frame; the bar came and went.
  EXPECT_TRUE(relay.sent().empty());
  EXPECT_EQ(relay.log().back(), "close");
  EXPECT_EQ(bar.calls(), (std::vector<std::string>{"open", "destroy"}));
  EXPECT_FALSE(t.shared.lock()->live_active);
  EXPECT_EQ(t.shared.lock()->live_words, "");
}

TEST_F(LiveSession, ViewerListsDriveTheBarAndTheNoViewerTimer) {
  time_passes(1s);
  std::vector<std::string> words;
  relay.queue_text(
      R"({"t":"viewers","list":[{"name":"Ana","control":true},{"name":"Ben","control":false}]})");
  relay.queue_text(
      R"({"t":"viewers","list":[{"name":"Ana","control":true},{"name":"Ben","control":false}]})");
  const auto began = t.clock.now();
  std::optional<util::MonoTime> emptied;
  int reads = 0;
  relay.on_idle_read = [&] {
    t.clock.advance(1s);
    if (++reads == 1) words.push_back(t.shared.lock()->live_words);
    if (reads == 30) {
      relay.queue_text(R"({"t":"viewers"})");  // no list: nobody
      emptied = t.clock.now();
    }
  };
  EXPECT_EQ(run(), EndReason::no_viewer);
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0], "Ana is controlling this PC. 1 watching");
  // The same list twice is published once; the empty list once more.
  EXPECT_EQ(bar.calls(), (std::vector<std::string>{"open", "publish", "publish", "destroy"}));
  ASSERT_TRUE(emptied);
  // The 150 s count from the list becoming empty, not from the start.
  EXPECT_GE(t.clock.now() - *emptied, no_viewer_limit);
  EXPECT_LT(t.clock.now() - *emptied, no_viewer_limit + 3s);
  EXPECT_GT(*emptied - began, 20s);
  // A ping every 20 s kept the connection.
  const auto sent = relay.sent();
  EXPECT_GE(std::count(sent.begin(), sent.end(), "ping"), 8);
}

TEST_F(LiveSession, NobodyJoiningEndsAfter150Seconds) {
  time_passes(1s);
  const auto began = t.clock.now();
  EXPECT_EQ(run(), EndReason::no_viewer);
  EXPECT_GE(t.clock.now() - began, no_viewer_limit);
  EXPECT_LT(t.clock.now() - began, no_viewer_limit + 2s);
}

TEST_F(LiveSession, TwentyMessagesAreHandledSixteenThenFour) {
  for (int i = 0; i < 20; ++i) relay.queue_text("not json");
  relay.queue_text(R"({"t":"bye"})");
  // The first read makes the ping due, so the ping's place in the log shows where the turn ended.
  bool first = true;
  relay.on_read = [&] {
    if (std::exchange(first, false)) t.clock.advance(ping_interval);
  };
  EXPECT_EQ(run(), EndReason::closed_by_relay);
  const auto log = relay.log();
  std::vector<std::string> expected(16, "read");
  expected.push_back("text:ping");
  expected.insert(expected.end(), 5, "read");
  expected.push_back("close");
  EXPECT_EQ(log, expected);
}

TEST_F(LiveSession, AStopHereWhileASendIsBlockedEndsStoppedWithoutABye) {
  relay.sends_stall = true;
  time_passes(1s);  // the ping falls due after 20 idle reads, and its send stalls
  std::atomic<bool> ended = false;
  EndReason word{};
  std::thread session([&] {
    word = run();
    ended = true;
  });
  // Wait until the stalled send asks the check, then stop at this PC.
  ASSERT_TRUE(test::eventually([&] { return t.clock.now_ms() > 1'700'000'019'000; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ended) << "the send did not wait";
  stop_live_view(t.app, bar);
  session.join();
  EXPECT_EQ(word, EndReason::stopped_at_pc);
  EXPECT_TRUE(relay.sent().empty()) << "a bye was sent";
  EXPECT_EQ(bar.calls(), (std::vector<std::string>{"open", "hide", "destroy"}));
  EXPECT_EQ(t.shared.lock()->stopped_until, t.clock.now_ms() + stop_at_pc_ms);
}

TEST_F(LiveSession, AStopHereEndsTheSessionWithABye) {
  int reads = 0;
  relay.on_idle_read = [&] {
    if (++reads == 3) stop_live_view(t.app, bar);
  };
  EXPECT_EQ(run(), EndReason::stopped_at_pc);
  EXPECT_EQ(relay.sent(), (std::vector<std::string>{R"({"t":"bye","reason":"stopped_at_pc"})"}));
  // The next offer finds live view stopped here.
  EXPECT_EQ(run(), EndReason::paused_at_pc);
  EXPECT_EQ(relay.connects, 1);
}

// Where files can be watched, the session's gate reads the presence file once and then at each
// change the watch reports: the change ends the session at the next turn's gate, with a bye.
TEST_F(LiveSession, APresenceChangeTheWatchReportsEndsTheSessionAtTheNextTurn) {
  t.files.set_watching(true);
  int reads = 0;
  int reads_at_change = 0;
  relay.on_idle_read = [&] {
    ++reads;
    if (reads == 5) {
      test::write_file(t.presence_path(41), R"({"status":"ok","privacy":{"stills":false}})");
    } else if (reads == 8) {
      t.files.touch(t.presence_path(41));
      reads_at_change = reads;
    } else if (reads == 20) {
      relay.queue_text(R"({"t":"bye"})");
    }
  };
  EXPECT_EQ(run(), EndReason::paused_at_pc);
  EXPECT_EQ(reads, reads_at_change) << "the turn after the change ran its read";
  EXPECT_EQ(relay.sent(), (std::vector<std::string>{R"({"t":"bye","reason":"paused_at_pc"})"}));
  EXPECT_EQ(t.files.count("watch", t.presence_path(41).string()), 1u);
  EXPECT_EQ(t.files.open_watches(), 0u) << "the watch ends with the session";
}

TEST_F(LiveSession, TheWatcherRunsEachOfferOnceAndRecordsHowItEnded) {
  live::Offer o = offer();
  const std::string text = "{\"hub\":\"h\",\"session_id\":\"s\",\"ticket\":\"t\",\"socket\":\"" + o.socket +
                           "\",\"protocol\":\"korvane-live\",\"origin\":\"" + o.origin + "\"}";
  test::write_file(t.data() / "live-session.json", text);  // no written_at: stale
  std::thread watcher([&] { watch_live_offers(t.app, parts); });
  ASSERT_TRUE(test::eventually([&] {
    t.clock.advance(1s);
    return std::filesystem::exists(t.data() / "live-last.json");
  }));
  {
    auto s = t.shared.lock();
    app::begin_quitting(t.app, *s);
  }
  watcher.join();
  EXPECT_FALSE(std::filesystem::exists(t.data() / "live-session.json"));
  auto last = util::parse_strict(test::read_file(t.data() / "live-last.json"));
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["ended"], "stale_offer");
  EXPECT_EQ(relay.connects, 0);
}

TEST_F(LiveSession, AViewerGetsStateHelloAndAFullPictureThenOnlyWhatChanged) {
  relay.queue_text(ana_in_control);
  platform::Picture changed = picture;
  changed.pixels[4 * 200] ^= 0xff;  // one pixel of the right tile
  int reads = 0;
  relay.on_idle_read = [&] {
    t.clock.advance(50ms);
    ++reads;
    if (reads == 20) t.screen.set_desktop_image({0, 0}, changed);
    if (reads == 40) relay.queue_text(R"({"t":"bye"})");
  };
  EXPECT_EQ(run(), EndReason::closed_by_relay);
  const auto sent = sent_messages(relay);
  ASSERT_GE(sent.size(), 6u) << nlohmann::ordered_json(sent).dump();
  EXPECT_EQ(sent[0].dump(), R"({"t":"state","screen":"ok","holder":"Ana"})");
  EXPECT_EQ(sent[1]["t"], "hello");
  EXPECT_EQ(sent[1]["w"], 256);
  EXPECT_EQ(sent[1]["h"], 128);
  EXPECT_EQ(sent[1]["screen"], 1);
  EXPECT_EQ(sent[2]["t"], "frame");
  EXPECT_EQ(sent[2]["seq"], 1);
  EXPECT_EQ(sent[2]["full"], true);
  EXPECT_EQ(sent[2]["scale"], 1);
  EXPECT_EQ(sent[2]["rects"].dump(), R"([{"x":0,"y":0,"w":256,"h":128}])");
  EXPECT_EQ(sent[3]["binary"], sent[2]["bytes"][0]);
  // Unacknowledged, a second picture may still go; it carries only the changed tile.
  EXPECT_EQ(sent[4]["seq"], 2);
  EXPECT_EQ(sent[4]["full"], false);
  EXPECT_EQ(sent[4]["rects"].dump(), R"([{"x":128,"y":0,"w":128,"h":128}])");
  EXPECT_EQ(sent[5]["binary"], sent[4]["bytes"][0]);
  // Nothing changed after that, and two pictures wait for their acknowledgement: no more frames.
  EXPECT_EQ(sent.size(), 6u) << nlohmann::ordered_json(sent).dump();
}

TEST_F(LiveSession, TwoPendingPicturesHoldCaptureUntilAnAcknowledgement) {
  relay.queue_text(ana_in_control);
  int reads = 0;
  int frames_before_ack = 0;
  relay.on_idle_read = [&] {
    t.clock.advance(100ms);
    ++reads;
    // A new picture each time, so only the queue can hold capture back.
    platform::Picture next = picture;
    next.pixels[0] = static_cast<uint8_t>(reads);
    t.screen.set_desktop_image({0, 0}, next);
    if (reads == 30) {
      for (const auto& m : sent_messages(relay)) frames_before_ack += m.value("t", "") == "frame";
      relay.queue_text(R"({"t":"ack","seq":2})");
    }
    if (reads == 40) relay.queue_text(R"({"t":"bye"})");
  };
  EXPECT_EQ(run(), EndReason::closed_by_relay);
  EXPECT_EQ(frames_before_ack, 2);
  int frames = 0;
  for (const auto& m : sent_messages(relay)) frames += m.value("t", "") == "frame";
  EXPECT_GT(frames, 2);
}

TEST_F(LiveSession, TheHoldersInputIsInjectedOnlyWhileRemoteCommandsAreOn) {
  relay.queue_text(ana_in_control);
  int reads = 0;
  bool released_at_once = false;
  relay.on_idle_read = [&] {
    t.clock.advance(50ms);
    t.input.advance(50ms);
    ++reads;
    if (reads == 5) {
      relay.queue_text(R"({"t":"pointer","seq":1,"x":10,"y":20,"buttons":1})");
    }
    if (reads == 10) {
      // Remote commands go off while the button is held: it is let go, and input stops.
      test::write_file(t.presence_path(41),
                       R"({"status":"ok","privacy":{"stills":true,"remote_commands":false}})");
    }
    if (reads == 14) released_at_once = t.input.injected_buttons_down() == 0;
    if (reads == 15) relay.queue_text(R"({"t":"pointer","seq":1,"x":30,"y":40,"buttons":0})");
    if (reads == 20) relay.queue_text(R"({"t":"bye"})");
  };
  EXPECT_EQ(run(), EndReason::closed_by_relay);
  const auto events = t.input.accepted_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            (platform::InputEvent{platform::PointerInput{platform::PhysicalPosition{10, 20}, 1, 0}}));
  EXPECT_EQ(events[1], (platform::InputEvent{platform::PointerInput{std::nullopt, 0, 1}}));
  EXPECT_EQ(t.input.injected_buttons_down(), 0);
  EXPECT_TRUE(released_at_once) << "the button stayed down until the next input message";
}

TEST_F(LiveSession, ALockedScreenIsSaidOnceAndSendsNoPictures) {
  t.screen.set_secure_desktop(true);
  relay.queue_text(ana_in_control);
  int reads = 0;
  relay.on_idle_read = [&] {
    t.clock.advance(100ms);
    if (++reads == 30) relay.queue_text(R"({"t":"bye"})");
  };
  EXPECT_EQ(run(), EndReason::closed_by_relay);
  const auto sent = sent_messages(relay);
  ASSERT_EQ(sent.size(), 1u) << nlohmann::ordered_json(sent).dump();
  EXPECT_EQ(sent[0].dump(), R"({"t":"state","screen":"locked","holder":"Ana"})");
}

TEST_F(LiveSession, CaptureFailingForTenSecondsEndsWithABye) {
  relay.queue_text(ana_in_control);
  t.screen.fail_grab(platform::GrabFailure::copy_failed, 1000);
  time_passes(100ms);
  const auto began = t.clock.now();
  EXPECT_EQ(run(), EndReason::capture_failed);
  EXPECT_GE(t.clock.now() - began, capture_error_limit);
  EXPECT_LT(t.clock.now() - began, capture_error_limit + 2s);
  const auto sent = sent_messages(relay);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().dump(), R"({"t":"bye","reason":"capture_failed"})");
}

TEST_F(LiveSession, AChangeTheScreenDidNotReportIsInTheNextFullPicture) {
  t.screen.report_changes(true);
  relay.queue_text(ana_in_control);
  platform::Picture changed = picture;
  for (size_t i = 0; i < changed.pixels.size(); i += 4)
    if ((i / 4) % 256 >= 128)
      changed.pixels[i] = static_cast<uint8_t>(i * 2654435761u >> 24);  // the right tile
  // Every picture is acknowledged at once, so capture goes on at its pace.
  ViewerSide viewers(*this, 50ms);
  viewers.then([&] { return viewers.idle_reads() >= 20; },
               [&] {
                 // The report of the next capture misses the change, and the ones after it have none.
                 t.screen.push_reported_changes({});
                 t.screen.set_desktop_image({0, 0}, changed);
               });
  viewers.then([&] { return viewers.idle_reads() >= 140; },
               [&] { relay.queue_text(R"({"t":"bye"})"); });  // 7 s
  EXPECT_EQ(run(), EndReason::closed_by_relay);
  std::vector<nlohmann::ordered_json> frames;
  const auto sent = sent_messages(relay);
  for (size_t i = 0; i + 1 < sent.size(); ++i)
    if (sent[i].value("t", "") == "frame")
      frames.push_back(
          {{"full", sent[i]["full"]}, {"rects", sent[i]["rects"]}, {"binary", sent[i + 1]["binary"]}});
  ASSERT_EQ(frames.size(), 2u) << nlohmann::ordered_json(frames).dump();
  // The first full picture, then the one 5 s later, which shows the change whole.
  EXPECT_EQ(frames[0]["full"], true);
  EXPECT_EQ(frames[1]["full"], true);
  EXPECT_GT(frames[1]["binary"].get<size_t>(), frames[0]["binary"].get<size_t>() + 1000)
      << "the second full picture is not of the changed screen";
}

TEST_F(LiveSession, PicturesBuiltFromChangeReportsSendWhatWholeCopiesDo) {
  // Five tiles by three; each run is shown the same changes and cursor moves at the same reads.
  static constexpr int32_t w = 640, h = 384;
  struct Sent {
    std::vector<nlohmann::ordered_json> messages;
    std::vector<std::vector<uint8_t>> binaries;
    size_t regrabs = 0;
  };
  auto run_with = [&](bool reports) {
    SessionParts f;
    f.t.screen.set_monitors({platform::Monitor{"M", {0, 0, w, h}, {0, 0, w, h}, 1.0, true}});
    platform::Picture shown = platform::fake::filled_picture(w, h, {40, 80, 120, 0});
    f.t.screen.set_desktop_image({0, 0}, shown);
    f.t.screen.report_changes(reports);
    f.relay.queue_text(ana_in_control);
    platform::CursorImage cursor{{10, 10}, 1, 1, 8, 8, std::vector<uint8_t>(8 * 8 * 4, 255)};
    ViewerSide viewers(f, 50ms);
    // One step at each read that changes something, the last one at 8 s.
    for (int read = 5; read <= 160; ++read) {
      if (read % 5 != 0 && read % 7 != 0) continue;
      viewers.then(
          [&viewers, read] { return viewers.idle_reads() >= read; },
          [&f, &shown, &cursor, read] {
            if (read % 5 == 0) {
              // A small square in a tile that moves on each time, now and then two at once.
              const int k = read / 5;
              for (int n = 0; n < (k % 4 == 0 ? 2 : 1); ++n) {
                const int tile = (k * 7 + n * 3) % 15;
                const int x0 = (tile % 5) * 128 + (k * 13) % 100, y0 = (tile / 5) * 128 + (k * 29) % 100;
                for (int y = y0; y < std::min(y0 + 20, h); ++y)
                  for (int x = x0; x < x0 + 20; ++x)
                    shown.pixels[static_cast<size_t>(y * w + x) * 4] = static_cast<uint8_t>(k * 37 + n);
              }
              f.t.screen.set_desktop_image({0, 0}, shown);
            }
            if (read % 7 == 0) {
              cursor.position = {(read * 53) % w, (read * 31) % h};
              f.t.screen.set_cursor(read % 21 == 0 ? std::nullopt : std::optional(cursor));
            }
            if (read == 160) f.relay.queue_text(R"({"t":"bye"})");
          });
    }
    EXPECT_EQ(f.run(), EndReason::closed_by_relay);
    return Sent{sent_messages(f.relay), f.relay.binaries(), f.t.screen.regrabbed_parts().size()};
  };
  const Sent copied = run_with(false);
  const Sent built = run_with(true);
  EXPECT_EQ(copied.regrabs, 0u);
  EXPECT_GE(built.regrabs, 10u) << "the pictures were not built from the reports";
  size_t partial = 0;
  for (const auto& m : copied.messages)
    if (m.value("t", "") == "frame" && !m["full"].get<bool>()) ++partial;
  EXPECT_GE(partial, 10u);
  EXPECT_EQ(nlohmann::ordered_json(built.messages).dump(), nlohmann::ordered_json(copied.messages).dump());
  EXPECT_TRUE(built.binaries == copied.binaries) << "the pictures sent differ";
}

}  // namespace
}  // namespace korvane::live
