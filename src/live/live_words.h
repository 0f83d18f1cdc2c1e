#pragma once
// What the live-view bar says about the viewers, and the view its page reads.
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "live/live_viewers.h"

namespace korvane::app {
struct SharedState;
}

namespace korvane::live {

// Who is watching and who is in control, in one line for the bar.
std::string live_words_for(const Viewers& viewers);

// {"active": live_active, "words": live_words}. Called with the Shared lock held.
nlohmann::json live_bar_view(const app::SharedState& s);
nlohmann::json live_bar_view(bool active, const std::string& words);

// The bar's view as of the last release of the Shared lock, for the bar's heartbeat: the page
// asks several times a second, and the main thread answers it without waiting for a lock that a
// client request may hold for seconds.
class PublishedLiveBarView {
 public:
  // With the Shared lock held, as it is released: makes a new view when the fields differ from
  // the last ones. Costs two comparisons when nothing changed.
  void update(bool active, const std::string& words);
  // From any thread, without the Shared lock.
  nlohmann::json read() const;

 private:
  // Written and read only under the Shared lock.
  bool active_ = false;
  std::string words_;

  mutable std::mutex mutex_;  // taken last, only to swap or copy the pointer
  std::shared_ptr<const nlohmann::json> view_ =
      std::make_shared<const nlohmann::json>(live_bar_view(false, ""));
};

}  // namespace korvane::live
