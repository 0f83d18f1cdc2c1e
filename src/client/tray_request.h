#pragma once
// Privacy and pause requests through the tray request file.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/client_record.h"
#include "client/pending_tray_request.h"

namespace korvane::app {
struct App;
struct SharedState;
}  // namespace korvane::app

namespace korvane::client {

// With Shared locked. The error is one of "not_signed_in", "bad_value", "unknown_field",
// "client_not_running", "could_not_save".
std::expected<PendingTrayRequest, std::string> send_tray_request(
    app::App& app, ClientRecord& record, const std::optional<nlohmann::json>& presence,
    std::string_view field, const nlohmann::json& value);
// With Shared locked: the presence read, the request sent, a live session ended when the change
// narrows what viewers may see, and the request stored as the pending one. The tray and the
// settings page both change privacy through here.
std::expected<void, std::string> request_privacy_change(app::App& app, app::SharedState& s,
                                                        std::string_view field, const nlohmann::json& value);
}  // namespace korvane::client
