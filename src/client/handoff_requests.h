#pragma once
// The requests an update's hand-off makes of the client besides the plain ones: yield and
// work-free with the hand-off's offer id, the release of the yield and hold ids the client was
// given, and the release of every hold at the end of an attempt.
#include <chrono>
#include <string_view>

#include "client/client_record.h"

namespace korvane::app {
struct App;
}

namespace korvane::client {

inline constexpr auto workfree_deadline_cap = std::chrono::milliseconds(250);

// With Shared locked. "yield <offer>" (8 s), the offer remembered as the yield id.
bool send_yield(app::App& app, ClientRecord& record, std::string_view offer);
// With Shared locked: "unyield <id>" / "unhold <id>" for a remembered id, which is then forgotten.
void send_unyield(ClientRecord& record);
void send_unhold(ClientRecord& record);
// With Shared locked: "workfree <offer>", waiting the time left but at most 250 ms; true without
// a client, false once no time is left.
bool send_workfree(app::App& app, ClientRecord& record, std::string_view offer,
                   std::chrono::milliseconds time_left);
// Takes the Shared lock: the yield and hold released, and the attempt's flags cleared
// (update_in_progress, ready_waiting, install_now_requested, client_update_requested).
void release_client_holds(app::App& app);

}  // namespace korvane::client
