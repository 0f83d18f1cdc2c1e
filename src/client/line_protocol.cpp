#include "client/line_protocol.h"

#include <algorithm>

#include "app/app.h"
#include "app/shared.h"
#include "client/update_health.h"
#include "context/app_context.h"

namespace korvane::client {

namespace {

bool stdin_usable(const ClientRecord& record) {
  return record.process && !record.stdin_closed;
}

// Writes one whole line. A failed write may have left part of the line in the pipe, after which
// nothing written could be framed, so the pipe is closed for the rest of the run.
bool write_line(ClientRecord& record, const std::string& line, std::chrono::milliseconds timeout) {
  if (record.process->write_stdin(line, timeout)) return true;
  record.process->close_stdin();
  record.stdin_closed = true;
  return false;
}

}  // namespace

std::optional<std::string> write_client_request(ClientRecord& record, std::string_view command) {
  return write_client_request(record, command, unanswered_write_timeout);
}

std::optional<std::string> write_client_request(ClientRecord& record, std::string_view command,
                                                std::chrono::milliseconds write_timeout) {
  if (!stdin_usable(record)) return std::nullopt;
  // A line break would let the command's text end the request and start another line.
  if (command.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  std::string id = std::to_string(++record.request_counter);
  std::string line = id;
  line += ' ';
  line += command;
  line += '\n';
  if (!write_line(record, line, write_timeout)) return std::nullopt;
  return id;
}

std::optional<std::string> next_line_until(util::Clock& clock, LineQueue& queue, util::MonoTime end,
                                           std::chrono::milliseconds slice) {
  while (true) {
    const auto left = end - clock.now();
    if (left <= util::MonoTime::duration::zero()) {
      // Time is up; a line already waiting still counts.
      return queue.pop_until(std::chrono::steady_clock::now());
    }
    const auto wait = std::min<std::chrono::steady_clock::duration>(left, slice);
    if (auto line = queue.pop_until(std::chrono::steady_clock::now() + wait)) return line;
    if (queue.closed()) return std::nullopt;
  }
}

bool client_request(app::App& app, ClientRecord& record, std::string_view command,
                    std::chrono::milliseconds deadline) {
  const util::MonoTime end = app.clock.now() + deadline;
  auto id = write_client_request(record, command, deadline);
  if (!id) return false;
  if (!record.replies) return false;
  const std::string success = *id + " ok";
  while (auto line = next_line_until(app.clock, *record.replies, end)) {
    const auto blank = line->find(' ');
    // Lines of earlier requests, and lines that answer nothing, are consumed here.
    if (blank == std::string::npos || std::string_view(*line).substr(0, blank) != *id) continue;
    return *line == success;
  }
  return false;
}

nlohmann::json client_agents(const ClientRecord& record) {
  if (!record.process) return nullptr;
  std::lock_guard lock(record.agents_cell->mutex);
  return record.agents_cell->value;
}

void report_update_health(app::App& app, app::SharedState& s) {
  std::string text = client_report_text(s, app.context.version);
  auto& record = s.client_record;
  if (record.report_text == text) return;
  if (stdin_usable(record)) (void)write_line(record, "desktop " + text + "\n", unanswered_write_timeout);
  record.report_text = std::move(text);
}

}  // namespace korvane::client
