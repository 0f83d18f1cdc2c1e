#pragma once
// A live session's surroundings for tests: a scripted relay, a bar double and an application of
// doubles with a client whose presence allows everything, on the manual clock.
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "live/live_session.h"
#include "live/live_words.h"
#include "platform/fake/fake_input.h"
#include "platform/fake/fake_screen.h"
#include "service_doubles.h"
#include "test_app.h"

namespace korvane::live::test_support {

using namespace std::chrono_literals;

constexpr const char* presence = R"({"status":"ok","privacy":{"stills":true,"remote_commands":true}})";

// The relay as the session sees it: queued messages, then nothing; what the session sent.
class ScriptedRelay final : public RelayDialer {
 public:
  struct Link;

  // Runs at every read, before it looks at the queue, on the session's thread.
  std::function<void()> on_read;
  // Runs at every read that finds the queue empty (after the read itself), on the session's thread.
  std::function<void()> on_idle_read;
  // When set, every text send waits, asking the write check every millisecond, until it gives up.
  std::atomic<bool> sends_stall{false};
  // When set, the next read fails as a broken connection does.
  std::atomic<bool> fail_read{false};
  std::optional<RelayError> refuse;

  void queue_text(std::string text) {
    std::lock_guard lock(mutex_);
    queue_.push_back({RelayMessage::Kind::text, std::move(text)});
  }
  void queue_close() {
    std::lock_guard lock(mutex_);
    queue_.push_back({RelayMessage::Kind::close, {}});
  }
  // "read" for each message read, "idle" for a read that found none, "text:..." for each text
  // sent, "binary:N" for each binary message of N bytes, "close" for the close frame.
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // The bytes of each binary message sent, in order.
  std::vector<std::vector<uint8_t>> binaries() const {
    std::lock_guard lock(mutex_);
    return binaries_;
  }
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& entry : log())
      if (entry.starts_with("text:")) out.push_back(entry.substr(5));
    return out;
  }
  std::optional<RelayRequest> request;
  int connects = 0;

  std::expected<std::unique_ptr<RelayLink>, RelayError> connect(const RelayRequest& r,
                                                                RelayConnection::WriteCheck check) override;

 private:
  friend struct Link;
  mutable std::mutex mutex_;
  std::deque<RelayMessage> queue_;
  std::vector<std::string> log_;
  std::vector<std::vector<uint8_t>> binaries_;
  RelayConnection::WriteCheck check_;
};

struct ScriptedRelay::Link final : RelayLink {
  ScriptedRelay& relay;
  explicit Link(ScriptedRelay& r) : relay(r) {}
  std::expected<RelayMessage, RelayError> receive() override {
    if (relay.on_read) relay.on_read();
    if (relay.fail_read.exchange(false))
      return std::unexpected(RelayError{RelayFailure::connection_lost, "reset"});
    std::optional<RelayMessage> next;
    {
      std::lock_guard lock(relay.mutex_);
      if (!relay.queue_.empty()) {
        next = relay.queue_.front();
        relay.queue_.pop_front();
        relay.log_.push_back("read");
      } else {
        relay.log_.push_back("idle");
      }
    }
    if (next) return *next;
    if (relay.on_idle_read) relay.on_idle_read();
    return RelayMessage{};
  }
  std::expected<void, SendError> send_text(std::string_view text) override {
    if (relay.sends_stall) {
      while (!relay.check_()) std::this_thread::sleep_for(1ms);
      return std::unexpected(SendError{SendError::Kind::aborted, "the check gave up"});
    }
    std::lock_guard lock(relay.mutex_);
    relay.log_.push_back("text:" + std::string(text));
    return {};
  }
  std::expected<void, SendError> send_binary(std::span<const uint8_t> bytes) override {
    std::lock_guard lock(relay.mutex_);
    relay.log_.push_back("binary:" + std::to_string(bytes.size()));
    relay.binaries_.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  void close() override {
    std::lock_guard lock(relay.mutex_);
    relay.log_.push_back("close");
  }
};

inline std::expected<std::unique_ptr<RelayLink>, RelayError> ScriptedRelay::connect(
    const RelayRequest& r, RelayConnection::WriteCheck check) {
  ++connects;
  request = r;
  if (refuse) return std::unexpected(*refuse);
  check_ = std::move(check);
  return std::make_unique<Link>(*this);
}

// The bar as the session drives it: what it was asked, and the words it was given.
class BarDouble final : public LiveBar {
 public:
  // Run when the session opens and destroys the bar, on its thread.
  std::function<void()> on_open;
  std::function<void()> on_destroy;

  void open(app::App&) override {
    note("open");
    if (on_open) on_open();
  }
  void hide(app::App&) override { note("hide"); }
  void destroy(app::App&) override {
    note("destroy");
    if (on_destroy) on_destroy();
  }
  void publish(app::App& app, const Viewers& viewers) override {
    note("publish");
    app.shared.lock()->live_words = live_words_for(viewers);
  }
  std::vector<std::string> calls() const { return log_.calls(); }

 private:
  void note(std::string call) { log_.note(std::move(call)); }
  test::CallLog log_;
};

struct SessionParts {
  test::TestApp t;
  ScriptedRelay relay;
  BarDouble bar;
  LiveParts parts{relay, bar};

  SessionParts() {
    t.clock.set_wall_ms(1'700'000'000'000);
    t.run_client(41, presence);
    // One 256 x 128 screen: two tiles side by side.
    t.screen.set_monitors({platform::Monitor{"M", {0, 0, 256, 128}, {0, 0, 256, 128}, 1.0, true}});
    t.screen.set_desktop_image({0, 0}, picture);
  }
  platform::Picture picture = platform::fake::filled_picture(256, 128, {40, 80, 120, 0});
  Offer offer() const {
    return {"hub-1",         "session_1",
            "ticket.1~",     "/mcp-api/machines/live/pc",
            "korvane-live",  "https://" + t.app.context.service_host,
            t.clock.now_ms()};
  }
  // Each read that finds nothing moves the clock on by `step`.
  void time_passes(std::chrono::milliseconds step) {
    relay.on_idle_read = [this, step] { t.clock.advance(step); };
  }
  EndReason run() { return run_live_session(t.app, parts, offer()); }
};

// The messages the session sent, as JSON for texts and {"binary": N} for binary ones.
inline std::vector<nlohmann::ordered_json> sent_messages(const ScriptedRelay& relay) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& entry : relay.log()) {
    if (entry.starts_with("text:") && entry != "text:ping")
      out.push_back(nlohmann::ordered_json::parse(entry.substr(5)));
    if (entry.starts_with("binary:")) out.push_back({{"binary", std::stoul(entry.substr(7))}});
  }
  return out;
}

constexpr const char* ana_in_control = R"({"t":"viewers","list":[{"name":"Ana","control":true}]})";

}  // namespace korvane::live::test_support
