#include "client/handoff_requests.h"

#include <algorithm>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/shared.h"
#include "client/line_protocol.h"

namespace korvane::client {

namespace {

constexpr auto request_deadline = std::chrono::seconds(8);

// Writes "<word> <id>" for a remembered id and takes the id out; puts it back when nothing could
// be written while a process is still held, so that a later call tries again.
void send_release(ClientRecord& record, std::optional<std::string>& remembered, std::string_view word) {
  if (!remembered) return;
  std::string id = std::move(*remembered);
  remembered.reset();
  std::string command(word);
  command += ' ';
  command += id;
  if (!write_client_request(record, command) && record.process) remembered = std::move(id);
}

}  // namespace

bool send_yield(app::App& app, ClientRecord& record, std::string_view offer) {
  if (!record.process) return false;
  record.yield_id = std::string(offer);
  return client_request(app, record, "yield " + std::string(offer), request_deadline);
}

void send_unyield(ClientRecord& record) {
  send_release(record, record.yield_id, "unyield");
}

void send_unhold(ClientRecord& record) {
  send_release(record, record.hold_id, "unhold");
}

bool send_workfree(app::App& app, ClientRecord& record, std::string_view offer,
                   std::chrono::milliseconds time_left) {
  if (time_left <= std::chrono::milliseconds::zero()) return false;
  if (!record.process) return true;
  return client_request(app, record, "workfree " + std::string(offer),
                        std::min(time_left, workfree_deadline_cap));
}

void release_client_holds(app::App& app) {
  auto s = app.shared.lock();
  send_unyield(s->client_record);
  send_unhold(s->client_record);
  s->update_in_progress = false;
  s->ready_waiting = false;
  s->install_now_requested = false;
  s->client_update_requested = false;
}

}  // namespace korvane::client
