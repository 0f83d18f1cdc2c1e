#pragma once
// The client group of the shared record: the client's process and pipes, its paths and counters.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/line_queue.h"
#include "platform/processes.h"

namespace korvane::client {

// A value behind a lock of its own, shared between the record and a reader thread.
template <class T>
struct Cell {
  std::mutex mutex;
  T value{};
};
using AgentsCell = Cell<nlohmann::json>;
using UpdateRequestCell = Cell<std::optional<std::string>>;

struct ClientRecord {
  // The running client: its handle and the writing end of its stdin.
  std::unique_ptr<platform::ChildProcess> process;
  // Set once a write to the running client's stdin failed and the pipe was closed: a write cut
  // short may have left half a line, after which no line can be framed on that pipe.
  bool stdin_closed = false;
  // The reply queue of the current run, fed by that run's output reader.
  std::shared_ptr<LineQueue> replies;
  std::filesystem::path node_path;
  std::filesystem::path client_folder;
  std::filesystem::path entry_script;
  std::optional<std::string> report_text;
  std::optional<std::string> yield_id;
  std::optional<std::string> hold_id;
  std::optional<std::chrono::steady_clock::time_point> exited_at;
  std::shared_ptr<AgentsCell> agents_cell = std::make_shared<AgentsCell>();
  std::shared_ptr<UpdateRequestCell> update_request_cell;
  uint64_t request_counter = 0;
  uint32_t restart_count = 0;
  bool stopped = false;
};

}  // namespace korvane::client
