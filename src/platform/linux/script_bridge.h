#pragma once
// The IPC bridge between local pages and the native side: the page script that defines
// `window.__KORVANE_BRIDGE__`, the messages it sends, the replies it gets and the events it
// delivers to `listen` handlers.
//
// The engine does not say which frame or origin posted a script message, so each bridged window
// has a secret token that only its bridge script knows; that script is injected only into the
// main frame of korvane://localhost pages. A message counts only when it carries the token and
// the window shows a local page at that moment.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.h"

namespace korvane::platform::linux_layer {

// The name of the script message handler: window.webkit.messageHandlers.<name>.
inline constexpr const char* bridge_channel = "korvane";

// A fresh random token (hex text) for one window's bridge.
std::string make_bridge_token();

// The bridge script for a window with this token; it runs at document start.
std::string bridge_script(std::string_view token);

// One call as the bridge script sends it.
struct BridgeCall {
  std::string name;
  nlohmann::json args;  // always an object
};
// Reads a message text; refuses it when the token is missing or wrong, and rejects malformed
// messages. The error is the text the page's promise is rejected with.
std::expected<BridgeCall, std::string> parse_bridge_message(std::string_view text, std::string_view token);

// The text of the rejection of a message that failed the token or origin check.
inline constexpr const char* refused_message_error = "ipc refused: the caller is not a local page";

// The reply text the bridge script reads: the result, or the error text as a plain string.
std::string reply_text(const Responder::Answer& answer);

// A script that delivers an event to the page's `listen` handlers as {payload}; it does
// nothing unless the document is a korvane://localhost page.
std::string emit_script(std::string_view event, const nlohmann::json& payload);

}  // namespace korvane::platform::linux_layer
