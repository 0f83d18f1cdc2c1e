/*
 * Runs the life of the client process on the shared ClientRecord, whose process handle tells
 * whether a client is held. Starting builds the environment, spawns the process, attaches an
 * output reader and only then fills the record, while a failed start is logged and counted like an
 * exit. Stopping goes through request lines on the client's pipe followed by polling for the exit:
 * stop_client gives up when the client refuses, and end_client_for_exit kills it instead. Because
 * the record is read and changed throughout, the caller has to hold the Shared lock. The path
 * helpers turn verbatim paths into plain ones where that is harmless.
 */
#include "client/client_process.h"

#include <algorithm>
#include <system_error>

#include "app/app.h"
#include "app/atomic_file.h"
#include "app/data_folder.h"
#include "app/shared.h"
#include "client/line_protocol.h"
#include "client/output_reader.h"
#include "platform/drives.h"
#include "platform/environment.h"
#include "platform/shell.h"
#include "util/log.h"
#include "util/utf.h"

namespace korvane::client {

namespace {

constexpr util::Logger log("client_process");

using Environment = std::vector<std::pair<std::string, std::string>>;

// The working-directory limit of the target system, in UTF-16 units.
constexpr std::size_t max_working_dir_units = 260;

// Removes every entry with this name, so a duplicate in the inherited environment cannot survive.
void unset_variable(Environment& env, std::string_view name) {
  std::erase_if(env, [&](const auto& var) { return var.first == name; });
}

// Replaces every entry of the name by one, in the place of the first.
void set_variable(Environment& env, std::string_view name, std::string value) {
  auto it = std::find_if(env.begin(), env.end(), [&](const auto& var) { return var.first == name; });
  if (it == env.end()) {
    env.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  // Starts after the entry just written, so only later duplicates go.
  env.erase(std::remove_if(std::next(it), env.end(), [&](const auto& var) { return var.first == name; }),
            env.end());
}

// Treats a start that failed like a run that ended: the time goes into exited_at and the restart
// counter rises by one, so both kinds of failure show in the same two fields.
void count_failed_start(app::App& app, ClientRecord& record, std::string_view message) {
  write_client_log(app, message);
  record.exited_at = app.clock.now();
  ++record.restart_count;
}

// The error_code overload keeps this from throwing; a path that cannot be examined counts as
// missing, as does a directory.
bool entry_script_present(const std::filesystem::path& script) {
  std::error_code ec;
  return std::filesystem::is_regular_file(script, ec);
}

std::filesystem::path working_dir_for(const std::filesystem::path& client_folder) {
  auto simplified = simplify_path(client_folder);
  // The limit is exclusive: a simplified path of 259 units is used, while one of 260 falls back to
  // the folder as it was given. The length is counted in UTF-16 units because the UTF-8 byte count
  // is larger for non-ASCII names.
  if (util::utf16_length(simplified.string()) < max_working_dir_units) return simplified;
  return client_folder;
}

// Tells whether one path component means the same without the verbatim prefix. Ordinary Windows
// paths treat "/" as a separator and drop trailing dots and spaces, so "app." would then name
// another folder. An empty component passes, which lets a bare root or a trailing backslash
// through.
bool is_component_ok(std::string_view part) {
  if (part.find_first_of("/:") != std::string_view::npos) return false;
  return part.empty() || (part.back() != ' ' && part.back() != '.');
}

}  // namespace

std::string fixed_drive_letters(platform::Drives& drives) {
  auto list = drives.logical_drives();
  if (!list) return {};  // no drive could be listed: as a machine without fixed drives
  std::string letters;
  // Walking the alphabet rather than the list gives sorted letters without repeats. With D and C
  // fixed and E of another type, in any order, the result is "CD".
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const bool fixed = std::any_of(list->begin(), list->end(), [&](const platform::LogicalDrive& d) {
      return d.letter == letter && d.type == platform::DriveType::fixed;
    });
    if (fixed) letters += letter;
  }
  return letters;
}

Environment client_environment(app::App& app, const app::SharedState& s) {
  auto& platform = app.platform;
  Environment env = platform.environment.all();
  set_variable(env, "OVEK_MACHINE_TRAY", "app");
  set_variable(env, "KORVANE_AUTO_UPDATE", "0");
  unset_variable(env, "NODE_OPTIONS");
  unset_variable(env, "NODE_PATH");
  // Cleared before the condition below, so that an inherited value cannot reach the client when
  // the variable is not set anew.
  unset_variable(env, "KORVANE_DESKTOP_FIXED_DRIVES");
  // An unset variable also differs from "0", so the drive letters are passed unless they are
  // expressly switched off.
  if (platform.environment.get("OVEK_MACHINE_CAPABILITIES") != std::optional<std::string>("0"))
    set_variable(env, "KORVANE_DESKTOP_FIXED_DRIVES", fixed_drive_letters(platform.drives));
  set_variable(env, "KORVANE_DESKTOP_STATUS", s.client_record.report_text.value_or(""));
  if (auto exe = platform.shell.executable_path())
    set_variable(env, "OVEK_DESKTOP_APP_EXE", simplify_path(*exe).string());
  set_variable(env, "OVEK_DESKTOP_LIVE_VIEW", "1");
  return env;
}

void start_client(app::App& app, app::SharedState& s) {
  auto& record = s.client_record;
  // Cleared before the early returns, so the record no longer counts as stopped even if a process
  // is already held or this start fails.
  record.stopped = false;
  if (record.process) return;
  if (!entry_script_present(record.entry_script)) {
    count_failed_start(app, record, log_entry_missing);
    return;
  }
  platform::SpawnSpec spec;
  spec.program = record.node_path;
  spec.args = {simplify_path(record.entry_script).string()};
  spec.working_dir = working_dir_for(record.client_folder);
  spec.environment = client_environment(app, s);
  auto spawned = app.platform.processes.spawn(spec);
  if (!spawned) {
    count_failed_start(app, record, log_start_failed);
    return;
  }
  write_client_log(app, log_started);

  ReplyChannel channel = make_reply_channel();
  auto agents = std::make_shared<AgentsCell>();
  // This cell is created once and shared by later runs, whereas the agents cell and the reply
  // channel are new for each run, so an earlier reader cannot write into the current ones.
  if (!record.update_request_cell) record.update_request_cell = std::make_shared<UpdateRequestCell>();
  if (!start_output_reader(channel.sender, agents, record.update_request_cell,
                           std::move(spawned->stdout_pipe))) {
    // Without a reader nobody would drain its output: end the process rather than leak it.
    (void)spawned->process->kill();
    (void)spawned->process->wait_for(std::chrono::seconds(1));
    // Replaces the "started" message written above, since each log write overwrites the whole
    // file.
    count_failed_start(app, record, log_start_failed);
    return;
  }
  // The record is filled only once the reader runs, so each failure above leaves it without a
  // process. The ids and the closed-stdin mark belong to the previous run and must not carry over
  // to the new pipe.
  record.agents_cell = std::move(agents);
  record.replies = std::move(channel.receiver);
  record.yield_id.reset();
  record.hold_id.reset();
  record.stdin_closed = false;
  record.process = std::move(spawned->process);
}

void release_client_process(ClientRecord& record) {
  record.process.reset();
  record.replies.reset();
}

// Returns true only after the exit was seen and the handle released. A refusal or a timeout leaves
// the process in the record, still running as far as is known, and does not set the stopped mark.
bool stop_client(app::App& app, app::SharedState& s, std::optional<std::string_view> word) {
  auto& record = s.client_record;
  if (!record.process) return false;
  // Without a word the first request is skipped and counts as agreed; a refused word means "stop"
  // is not sent at all.
  bool agreed = !word || client_request(app, record, *word, control_word_deadline);
  if (agreed) agreed = client_request(app, record, "stop", control_word_deadline);
  if (!agreed) {
    // Either request may have failed after the client had already reacted to the word, so "resume"
    // asks it to carry on. Its answer is ignored because the result is false anyway.
    if (record.process) (void)client_request(app, record, "resume", control_word_deadline);
    return false;
  }
  const util::MonoTime end = app.clock.now() + stop_exit_wait;
  while (true) {
    if (!record.process) return false;
    auto status = record.process->try_wait();
    if (!status) return false;
    // The outer value says whether the poll worked, the inner one whether there is an exit status
    // yet; an empty inner value means the client is still running.
    if (*status) {
      release_client_process(record);
      record.stopped = true;
      return true;
    }
    // Tested after the poll, so the client is checked at least once, and once more after the last
    // sleep.
    if (app.clock.now() >= end) return false;
    app.clock.sleep_for(stop_poll_interval);
  }
}

void end_client_for_exit(app::App& app, app::SharedState& s) {
  auto& record = s.client_record;
  if (!record.process) return;
  // No "resume" when it refuses: it is ended either way.
  if (client_request(app, record, "stop", control_word_deadline)) {
    const util::MonoTime end = app.clock.now() + stop_exit_wait;
    while (record.process && app.clock.now() < end) {
      auto status = record.process->try_wait();
      if (!status || *status) break;
      app.clock.sleep_for(stop_poll_interval);
    }
  }
  // client_request receives the whole record, so the handle is tested again before it is used.
  if (!record.process) return;
  if (auto status = record.process->try_wait(); !status || !*status) {
    // It did not agree or did not leave in time: it must not outlive the program.
    util::trace_ignored(log, record.process->kill(), "ending the client");
    (void)record.process->wait_for(stop_exit_wait);
  }
  // Reached whether the client left by itself or was killed, and even if the kill failed, so the
  // record ends up without a process in each case.
  release_client_process(record);
  record.stopped = true;
}

// The rules are those of the target system's verbatim paths (\\?\C:\...). They only look at
// ASCII characters, so the UTF-8 bytes give the same answers as the UTF-16 units would.
std::filesystem::path simplify_path(const std::filesystem::path& path) {
  const std::string text = path.string();
  const std::string_view view = text;
  if (view.size() < 5) return path;
  if (view.size() < 7 || !view.starts_with("\\\\?\\")) return path;
  const char letter = static_cast<char>(view[4] | 0x20);
  // Only the drive form qualifies. "\\?\C:\app\main.js" becomes "C:\app\main.js", while a verbatim
  // network path such as "\\?\UNC\..." fails here and is returned unchanged.
  if (letter < 'a' || letter > 'z' || view[5] != ':' || view[6] != '\\') return path;
  std::string_view rest = view.substr(7);
  while (true) {
    const auto cut = rest.find('\\');
    if (!is_component_ok(rest.substr(0, cut))) return path;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return std::filesystem::path(std::string(view.substr(4)));
}

// "Absolute" by the rules of the platform the paths come from.
bool same_path(std::string_view a, std::string_view b) {
  // Testing b alone is enough, because a can only match if it is the same text apart from ASCII
  // case. Nothing is normalised: "C:\App" equals "c:\app", but a trailing backslash makes the
  // lengths differ.
  if (!std::filesystem::path(b).is_absolute() || a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

void write_client_log(app::App& app, std::string_view message) {
  // Beside the settings, wherever the platform puts the data folder.
  const auto folder = app::data_folder_for_writing(app.platform.environment);
  if (!folder) return;
  std::string line(message);
  line += '\n';
  util::trace_ignored(log, app::write_file_atomic(*folder / app::client_log_name, line), "the client log");
}

}  // namespace korvane::client
