#pragma once
// The client's standard output, split into lines and sorted: agents views and update requests
// are kept in their cells, every other line goes to the reply queue of the run.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/client_record.h"
#include "client/line_queue.h"
#include "platform/processes.h"

namespace korvane::client {

// The longest line the protocol has: "agents " and 131072 bytes of JSON.
inline constexpr std::size_t agents_json_max_bytes = 131072;
inline constexpr std::size_t max_line_bytes = 7 + agents_json_max_bytes;
inline constexpr std::size_t output_read_bytes = 8192;
inline constexpr std::size_t install_line_bytes = 52;

struct OutputLine {
  std::string text;
  // Longer than any line of the protocol: its bytes were dropped as they came, and `text` keeps
  // only the beginning, enough to tell an "agents " line.
  bool overlong = false;
};

// Cuts a byte stream into lines. A line feed ends a line and a carriage return right before it
// goes with it. Memory stays bounded: an over-long line is counted, not kept.
class LineSplitter {
 public:
  // Takes the next bytes; `on_line(OutputLine&&)` runs for each completed line and returns false
  // to stop, which `feed` passes on.
  template <class OnLine>
  bool feed(std::string_view bytes, OnLine&& on_line);
  // The end of the stream: the last line when it had no line feed.
  std::optional<OutputLine> finish();
  // What the unfinished line holds in memory, in bytes.
  std::size_t held_bytes() const { return line_.capacity(); }

 private:
  OutputLine take();
  void mark_overlong(std::string_view more);
  static constexpr std::size_t kept_of_overlong = 16;
  std::string line_;
  bool overlong_ = false;
};

enum class LineOutcome { go_on, stop };

// Sorts one line into the agents cell, the update-request cell or the reply queue. Stops on a
// line that is not UTF-8 and when nobody receives replies any more.
LineOutcome sort_output_line(const OutputLine& line, AgentsCell& agents, UpdateRequestCell& update_requests,
                             LineQueue& replies);

// The agents view an "agents " line carries, or null when the rest fails the checks.
nlohmann::json parse_agents_view(std::string_view rest);

// Starts a detached thread named "client-output" running read_client_output. False when the
// thread could not be created; everything handed over is released then.
bool start_output_reader(std::shared_ptr<LineQueue> replies, std::shared_ptr<AgentsCell> agents,
                         std::shared_ptr<UpdateRequestCell> update_requests,
                         std::unique_ptr<platform::ReadPipe> output);

template <class OnLine>
bool LineSplitter::feed(std::string_view bytes, OnLine&& on_line) {
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const std::string_view part = bytes.substr(0, nl);
    // One byte more than the longest line, for a carriage return before the line feed.
    if (!overlong_ && line_.size() + part.size() <= max_line_bytes + 1) {
      line_.append(part);
    } else if (!overlong_) {
      mark_overlong(part);
    }
    if (nl == std::string_view::npos) return true;
    bytes.remove_prefix(nl + 1);
    if (!overlong_ && !line_.empty() && line_.back() == '\r') line_.pop_back();
    if (!overlong_ && line_.size() > max_line_bytes) mark_overlong({});
    if (!on_line(take())) return false;
  }
  return true;
}

}  // namespace korvane::client
