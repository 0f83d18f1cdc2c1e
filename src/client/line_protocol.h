#pragma once
// The line protocol over the client's stdin and stdout.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/client_record.h"
#include "client/line_queue.h"
#include "platform/processes.h"
#include "util/clock.h"

namespace korvane::app {
struct App;
struct SharedState;
}  // namespace korvane::app

namespace korvane::client {

// How long a line that awaits no reply may take to reach a client that does not read: the
// Shared lock is held meanwhile.
inline constexpr auto unanswered_write_timeout = std::chrono::seconds(1);

// Writes "<id> <command>"; the id, or nullopt when nothing could be written. A command is one
// line: one holding a line break is refused before an id is drawn.
std::optional<std::string> write_client_request(ClientRecord& record, std::string_view command);
std::optional<std::string> write_client_request(ClientRecord& record, std::string_view command,
                                                std::chrono::milliseconds write_timeout);
// Writes a request and waits up to `deadline` for the line "<id> ok". The write counts against
// the same deadline, so the caller's lock is never held longer than that.
bool client_request(app::App& app, ClientRecord& record, std::string_view command,
                    std::chrono::milliseconds deadline);
nlohmann::json client_agents(const ClientRecord& record);
// Sends the update-health report when its text changed; stores the text for the next client.
void report_update_health(app::App& app, app::SharedState& s);

// The next line of `queue` before `end` on `clock`; nullopt on time-out or when the queue is
// closed and empty. Wakes at least every `slice` of real time to read a manual clock again.
std::optional<std::string> next_line_until(util::Clock& clock, LineQueue& queue, util::MonoTime end,
                                           std::chrono::milliseconds slice = std::chrono::milliseconds(20));

// The body of one run's output reader thread.
void read_client_output(std::shared_ptr<LineQueue> replies, std::shared_ptr<AgentsCell> agents,
                        std::shared_ptr<UpdateRequestCell> update_requests,
                        std::unique_ptr<platform::ReadPipe> output);

}  // namespace korvane::client
