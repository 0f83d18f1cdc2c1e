#pragma once
// The update-health report the client gets as "desktop {}" and in KORVANE_DESKTOP_STATUS.
#include <string>
#include <string_view>

namespace korvane::app {
struct SharedState;
}

namespace korvane::client {

// The `UpdateHealth` word from the update state word, whether the hand-off's download started,
// the `auto_update` setting and whether the update state belongs to the current channel.
std::string_view update_health_word(std::string_view state, bool download_started, bool auto_update,
                                    bool current_channel);

// The report as compact JSON with its keys in byte order.
std::string client_report_text(const app::SharedState& s, std::string_view version);

}  // namespace korvane::client
