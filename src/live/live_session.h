#pragma once
// One live session from its offer to its end word, the watcher that runs one session per offer,
// and the stop at this PC.
#include <chrono>

#include "live/end_reason.h"
#include "live/live_bar_control.h"
#include "live/live_control.h"
#include "live/live_offer.h"
#include "live/relay_link.h"

namespace korvane::app {
struct App;
class CommandBodies;
}  // namespace korvane::app

namespace korvane::live {

inline constexpr auto no_viewer_limit = std::chrono::seconds(150);
inline constexpr auto ping_interval = std::chrono::seconds(20);
// Capture that keeps failing this long ends the session.
inline constexpr auto capture_error_limit = std::chrono::seconds(10);
inline constexpr int messages_per_turn = 16;
inline constexpr auto watch_interval = std::chrono::seconds(1);
inline constexpr int64_t stop_at_pc_ms = 900000;

struct LiveParts {
  RelayDialer& dialer;
  LiveBar& bar;
};

// Runs the session of `offer` on the calling thread and returns how it ended.
EndReason run_live_session(app::App& app, LiveParts& parts, const Offer& offer);

// The watcher thread's body: once a second it takes an offer, runs its session and writes the
// outcome to live-last.json. Returns once the program is quitting.
void watch_live_offers(app::App& app, LiveParts& parts);

// Stops the running session at its next gate check and keeps live view stopped for 15 minutes.
void stop_live_view(app::App& app, LiveBar& bar);

class LiveService final : public LiveControl {
 public:
  explicit LiveService(LiveParts parts) : parts_(parts) {}
  void stop(app::App& app) override { stop_live_view(app, parts_.bar); }
  LiveParts& parts() { return parts_; }

 private:
  LiveParts parts_;
};

// get_live and stop_live_view.
void add_live_commands(app::CommandBodies& bodies, LiveService& live);

}  // namespace korvane::live
