#pragma once
// The live gate: whether a live session may go on.
#include "client/pending_tray_request.h"

namespace korvane::live {

// True when the pending privacy request narrows what a live session may do: it turns `stills` or
// `remote_commands` off, or sets a pause end (any integer).
bool is_restrictive(const client::PendingTrayRequest& request);

}  // namespace korvane::live
