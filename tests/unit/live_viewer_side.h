#pragma once
// The viewers' side of a live session for tests: input messages as the relay passes them on, and
// a script that runs at the session's reads while time passes and pictures are acknowledged.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "live_session_fixture.h"
#include "platform/input.h"

namespace korvane::live::test_support {

using platform::InputEvent;
using platform::KeyInput;

inline std::string key_message(uint64_t seq, uint16_t code, bool down) {
  return R"({"t":"key","seq":)" + std::to_string(seq) + R"(,"code":)" + std::to_string(code) + R"(,"down":)" +
         (down ? "true" : "false") + "}";
}
inline std::string pointer_message(uint64_t seq, int x, int y, int buttons) {
  return R"({"t":"pointer","seq":)" + std::to_string(seq) + R"(,"x":)" + std::to_string(x) + R"(,"y":)" +
         std::to_string(y) + R"(,"buttons":)" + std::to_string(buttons) + "}";
}
inline std::string text_message(uint64_t seq, const std::string& value) {
  return R"({"t":"text","seq":)" + std::to_string(seq) + R"(,"value":)" + nlohmann::json(value).dump() + "}";
}

inline bool pressed(const std::vector<InputEvent>& events, uint16_t code) {
  return std::find(events.begin(), events.end(), InputEvent{KeyInput{code, true}}) != events.end();
}

// The viewers' side of a session, run at every read on the session's thread: time passes for the
// session and for the local devices' idle clock, every picture is acknowledged, and a script runs
// one step per read that finds nothing, once the step's condition holds.
class ViewerSide {
 public:
  ViewerSide(SessionParts& f, std::chrono::milliseconds step) : f_(f), step_(step) {
    f_.relay.on_idle_read = [this] { idle_read(); };
  }

  struct Step {
    std::function<bool()> ready;
    std::function<void()> act;
  };
  void then(std::function<bool()> ready, std::function<void()> act) {
    steps_.push_back({std::move(ready), std::move(act)});
  }
  void then(std::function<void()> act) {
    then([] { return true; }, std::move(act));
  }
  bool finished() const { return next_ == steps_.size(); }

  void set_step(std::chrono::milliseconds step) { step_ = step; }
  // The newest picture number sent, 0 before the first.
  uint64_t last_frame() const { return frames_.empty() ? 0 : frames_.back().seq; }
  struct Sent {
    uint64_t seq = 0;
    util::MonoTime at{};
  };
  const std::vector<Sent>& frames() const { return frames_; }
  const std::vector<util::MonoTime>& pings() const { return pings_; }
  int idle_reads() const { return idle_reads_; }
  // Set, the changing screen: every read shows another picture, so every capture has news.
  bool screen_changes = false;
  // Cleared, pictures go unacknowledged: two of them hold capture back for 5 s.
  bool acknowledges = true;

 private:
  void idle_read() {
    f_.t.clock.advance(step_);
    f_.t.input.advance(step_);
    ++idle_reads_;
    if (screen_changes) {
      f_.picture.pixels[0] = static_cast<uint8_t>(idle_reads_);
      f_.t.screen.set_desktop_image({0, 0}, f_.picture);
    }
    const auto log = f_.relay.log();
    for (; seen_ < log.size(); ++seen_) {
      const std::string& entry = log[seen_];
      if (entry == "text:ping") pings_.push_back(f_.t.clock.now());
      if (!entry.starts_with("text:{\"t\":\"frame\"")) continue;
      const auto frame = nlohmann::json::parse(entry.substr(5));
      frames_.push_back({frame["seq"].get<uint64_t>(), f_.t.clock.now()});
      if (acknowledges)
        f_.relay.queue_text(R"({"t":"ack","seq":)" + std::to_string(frames_.back().seq) + "}");
    }
    if (next_ < steps_.size() && steps_[next_].ready()) steps_[next_++].act();
    if (idle_reads_ == max_reads) {
      ADD_FAILURE() << "the script stopped at its step " << next_;
      f_.relay.queue_close();
    }
  }
  static constexpr int max_reads = 10'000;

  SessionParts& f_;
  std::chrono::milliseconds step_;
  std::vector<Step> steps_;
  size_t next_ = 0;
  size_t seen_ = 0;
  int idle_reads_ = 0;
  std::vector<Sent> frames_;
  std::vector<util::MonoTime> pings_;
};

}  // namespace korvane::live::test_support
