#pragma once
// What the live-view bar says about the viewers, and the view its page reads.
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

}  // namespace korvane::live
