/*
 * Judges a request by its field and JSON type: a switch must be exactly `false`, so null or 0 does
 * not count.
 */
#include "live/live_gate.h"

#include "util/json.h"

namespace korvane::live {

bool is_restrictive(const client::PendingTrayRequest& request) {
  if (request.field == "stills" || request.field == "remote_commands")
    return request.value.is_boolean() && !request.value.get<bool>();
  if (request.field == "paused_until") return util::as_i64(request.value).has_value();
  return false;
}

}  // namespace korvane::live
