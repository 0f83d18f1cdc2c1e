#include "live/live_words.h"

#include "app/shared.h"

namespace korvane::live {

std::string live_words_for(const Viewers& viewers) {
  const std::size_t n = viewers.size();
  if (n == 0) return "Live view is open. Nobody is watching yet";
  if (const auto holder = holder_of(viewers)) {
    if (n == 1) return *holder + " is controlling this PC";
    return *holder + " is controlling this PC. " + std::to_string(n - 1) + " watching";
  }
  if (n == 1) return viewers[0].name + " is watching this PC";
  if (n == 2) return viewers[0].name + " and " + viewers[1].name + " are watching this PC";
  return viewers[0].name + " and " + std::to_string(n - 1) + " others are watching this PC";
}

nlohmann::json live_bar_view(bool active, const std::string& words) {
  return {{"active", active}, {"words", words}};
}

nlohmann::json live_bar_view(const app::SharedState& s) {
  return live_bar_view(s.live_active, s.live_words);
}

void PublishedLiveBarView::update(bool active, const std::string& words) {
  if (active == active_ && words == words_) return;
  active_ = active;
  words_ = words;
  auto view = std::make_shared<const nlohmann::json>(live_bar_view(active, words));
  std::lock_guard lock(mutex_);
  view_.swap(view);
}

nlohmann::json PublishedLiveBarView::read() const {
  std::shared_ptr<const nlohmann::json> view;
  {
    std::lock_guard lock(mutex_);
    view = view_;
  }
  return *view;
}

}  // namespace korvane::live
