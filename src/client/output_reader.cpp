/*
 * Drains one client run's output on a detached thread until the stream ends or a line calls for a
 * stop. Each chunk goes through LineSplitter, which hands finished lines to sort_output_line; a
 * stop travels back through `feed` as false and ends the loop. A cell holds just the latest value
 * under its own mutex, while replies queue up in order for client_request. When reading ends, the
 * agents view is cleared and the queue closed, so nobody keeps waiting on a finished run.
 */
#include "client/output_reader.h"

#include <array>
#include <system_error>
#include <thread>

#include "client/line_protocol.h"
#include "util/json.h"
#include "util/thread.h"
#include "util/utf.h"

namespace korvane::client {

namespace {

// The trailing blank belongs to the prefix: a bare "agents" does not match and goes to the reply
// queue.
constexpr std::string_view agents_prefix = "agents ";
constexpr std::string_view install_prefix = "desktop-install ";
constexpr std::size_t binding_length = 64;
constexpr std::size_t install_id_length = 36;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// T is deduced from both arguments, so callers must pass exactly the cell's value type; a bare
// nullptr would not compile.
template <class T>
void store(Cell<T>& cell, T value) {
  std::lock_guard lock(cell.mutex);
  cell.value = std::move(value);
}

}  // namespace

// A stream that ended in a line feed leaves nothing here, so no empty extra line is reported.
std::optional<OutputLine> LineSplitter::finish() {
  if (line_.empty() && !overlong_) return std::nullopt;
  return take();
}

OutputLine LineSplitter::take() {
  OutputLine out{std::move(line_), overlong_};
  // A moved-from string has unspecified contents, so it is cleared before the next line is
  // collected.
  line_.clear();
  overlong_ = false;
  return out;
}

// Keeps the first 16 bytes, enough for the 7 of "agents ". With 131000 bytes held and 8192 more
// arriving, nothing is appended and the text is cut to 16; with 5 held, up to 11 are added first.
// `feed` passes an empty `more` when the finished line itself is over the limit.
void LineSplitter::mark_overlong(std::string_view more) {
  overlong_ = true;
  if (line_.size() < kept_of_overlong) line_.append(more.substr(0, kept_of_overlong - line_.size()));
  line_.resize(std::min(line_.size(), kept_of_overlong));
  line_.shrink_to_fit();
}

nlohmann::json parse_agents_view(std::string_view rest) {
  // Checked before parsing, which bounds the parser's work.
  if (rest.size() > agents_json_max_bytes) return nullptr;
  auto value = util::parse_strict(rest);
  if (!value || !value->is_object()) return nullptr;
  auto binding = value->find("binding");
  if (binding == value->end() || !binding->is_string()) return nullptr;
  const auto& text = binding->get_ref<const std::string&>();
  if (text.size() != binding_length) return nullptr;
  for (char c : text)
    if (!is_hex(c)) return nullptr;
  auto agents = value->find("agents");
  if (agents == value->end() || !agents->is_array()) return nullptr;
  // The whole object is returned, including members that were not checked here.
  return std::move(*value);
}

LineOutcome sort_output_line(const OutputLine& line, AgentsCell& agents, UpdateRequestCell& update_requests,
                             LineQueue& replies) {
  const std::string_view text = line.text;
  // An over-long line skips this check because its cut at 16 bytes may fall inside a multi-byte
  // character.
  if (!line.overlong && !util::is_valid_utf8(text)) return LineOutcome::stop;
  if (text.starts_with(agents_prefix)) {
    // Too long to be a valid view: the value is cleared as for any view that fails the checks.
    store(agents,
          line.overlong ? nlohmann::json(nullptr) : parse_agents_view(text.substr(agents_prefix.size())));
    return LineOutcome::go_on;
  }
  if (line.overlong) return LineOutcome::go_on;  // no other line of the protocol is this long
  if (text.starts_with(install_prefix)) {
    // The 16 bytes of the prefix and 36 of the id make 52, so at this length the id starts right
    // after the prefix. Other lengths are dropped without ending the reader.
    if (text.size() != install_line_bytes) return LineOutcome::go_on;
    const std::string_view id = text.substr(text.size() - install_id_length);
    for (char c : id)
      if (c != '-' && !is_hex(c)) return LineOutcome::go_on;
    // Replaces an earlier request that the supervisor has not taken yet.
    store(update_requests, std::optional<std::string>(std::string(id)));
    return LineOutcome::go_on;
  }
  // The record drops its end of the queue when the run's process is released.
  if (replies.closed()) return LineOutcome::stop;
  replies.push(std::string(text));
  return LineOutcome::go_on;
}

void read_client_output(std::shared_ptr<LineQueue> replies, std::shared_ptr<AgentsCell> agents,
                        std::shared_ptr<UpdateRequestCell> update_requests,
                        std::unique_ptr<platform::ReadPipe> output) {
  LineSplitter splitter;
  std::array<char, output_read_bytes> buffer;
  auto on_line = [&](OutputLine&& line) {
    return sort_output_line(line, *agents, *update_requests, *replies) == LineOutcome::go_on;
  };
  while (true) {
    auto n = output->read(buffer);
    // No value means the read failed, zero bytes mean the end of the stream. After a failure the
    // unfinished line may be cut short and is discarded.
    if (!n || *n == 0) {
      // The last line counts only when the stream ended cleanly.
      if (n) {
        if (auto last = splitter.finish()) on_line(std::move(*last));
      }
      break;
    }
    if (!splitter.feed(std::string_view(buffer.data(), *n), on_line)) break;
  }
  // Released before the rest because an early stop can leave the client still running, with nobody
  // reading this pipe.
  output.reset();
  // The record may hold the ended process until the next supervisor pass, and client_agents would
  // otherwise go on returning the old view.
  store(*agents, nlohmann::json(nullptr));
  // Wakes a waiting client_request before its deadline; lines already queued can still be read.
  replies->close();
}

bool start_output_reader(std::shared_ptr<LineQueue> replies, std::shared_ptr<AgentsCell> agents,
                         std::shared_ptr<UpdateRequestCell> update_requests,
                         std::unique_ptr<platform::ReadPipe> output) {
  // Detached: a reader owns everything it touches, and ends when the client's output ends. A
  // joinable handle per run would pile up over the restarts of a long program run.
  try {
    // The lambda is mutable so that its captures can be moved on into the reader, which then holds
    // the thread's only references.
    std::thread([replies = std::move(replies), agents = std::move(agents),
                 update_requests = std::move(update_requests), output = std::move(output)]() mutable {
      util::set_current_thread_name("client-output");
      read_client_output(std::move(replies), std::move(agents), std::move(update_requests),
                         std::move(output));
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace korvane::client
