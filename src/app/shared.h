#pragma once
// The process's one record of mutable state, behind one lock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/settings.h"
#include "client/client_record.h"
#include "client/pending_tray_request.h"
#include "live/live_words.h"
#include "update/update_record.h"
#include "util/guarded.h"

namespace korvane::app {

struct SharedState {
  AppSettings settings;

  client::ClientRecord client_record;
  // state_snapshot clears this when a presence file settles the request or, with a file present,
  // 90 seconds have passed.
  std::optional<client::PendingTrayRequest> pending_tray_request;
  std::optional<std::string> client_notice;

  update::UpdateStateRecord update_record;
  std::optional<std::string> update_channel;
  std::optional<int64_t> checked_ms;
  std::optional<update::Countdown> countdown;
  std::optional<std::chrono::steady_clock::time_point> install_deadline;
  std::optional<update::StoredOffer> stored_offer;
  std::optional<update::LastUpdateRequest> last_update_request;
  bool update_in_progress = false;
  bool ready_waiting = false;
  bool install_now_requested = false;
  bool update_cancelled = false;
  // Requested with update_cancelled (update::cancel_update): ends the running attempt's download
  // at once, without waiting for this lock. Each attempt starts with a new one.
  std::stop_source update_stop;
  bool download_started = false;
  bool client_update_requested = false;

  bool live_active = false;
  bool live_stop_requested = false;
  uint64_t live_generation = 0;
  std::string live_words;
  std::optional<int64_t> stopped_until;
  // live_active and live_words as the live-view bar reads them, renewed at every release of the
  // lock that follows a change of either, wherever it was made.
  std::shared_ptr<live::PublishedLiveBarView> published_bar_view =
      std::make_shared<live::PublishedLiveBarView>();

  bool quitting = false;

  void on_unlock() { published_bar_view->update(live_active, live_words); }
};

// Built once by start-up from the loaded settings and the pending update-request cell.
class Shared : public util::Guarded<SharedState> {
 public:
  Shared(AppSettings settings, std::shared_ptr<client::UpdateRequestCell> update_request_cell)
      : Shared(std::move(settings), std::move(update_request_cell),
               std::make_shared<live::PublishedLiveBarView>()) {}

  // The live-view bar's view as of the last release of the lock; read without taking it.
  nlohmann::json live_bar_view() const { return published_bar_view_->read(); }

 private:
  Shared(AppSettings settings, std::shared_ptr<client::UpdateRequestCell> cell,
         std::shared_ptr<live::PublishedLiveBarView> bar_view)
      : util::Guarded<SharedState>(make(std::move(settings), std::move(cell), bar_view)),
        published_bar_view_(std::move(bar_view)) {}

  static SharedState make(AppSettings settings, std::shared_ptr<client::UpdateRequestCell> cell,
                          std::shared_ptr<live::PublishedLiveBarView> bar_view) {
    SharedState s;
    s.settings = std::move(settings);
    s.client_record.update_request_cell = std::move(cell);
    s.published_bar_view = std::move(bar_view);
    return s;
  }

  std::shared_ptr<live::PublishedLiveBarView> published_bar_view_;
};

}  // namespace korvane::app
