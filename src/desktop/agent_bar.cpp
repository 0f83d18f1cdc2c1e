/*
 * Turns two small JSON files, an agent's announcement and the user's stop, into one line of text,
 * and keeps a single window in step with it. `watch` works out the words on its own thread and
 * posts them to the shell, where `show_agent_bar` creates, updates or destroys the window;
 * get_agent_bar works out the same words afresh for its caller. `stop` writes the stop file,
 * raises `stops_` and closes the window, in that order. The two paths share only the files and
 * that counter, by which a posted round learns that a stop came in between.
 */
#include "desktop/agent_bar.h"

#include <algorithm>
#include <chrono>

#include "app/app.h"
#include "app/atomic_file.h"
#include "app/commands.h"
#include "app/data_folder.h"
#include "desktop/bar_window.h"
#include "desktop/live_bar.h"
#include "util/json.h"
#include "util/log.h"
#include "util/small_file.h"
#include "util/utf.h"

namespace korvane::desktop {

namespace {

constexpr util::Logger log("agent-bar");
constexpr auto watch_interval = std::chrono::seconds(1);
constexpr const char* unnamed_agent = "An agent from your Studio";
constexpr const char* middle_dot = "\xC2\xB7";

// U+0000 to U+001F and U+007F to U+009F, read from well-formed UTF-8 (the JSON reader's): the
// first two ranges are single bytes, the last is 0xC2 followed by 0x80 to 0x9F.
std::string display_name(const nlohmann::json& name) {
  if (!name.is_string()) return {};
  const auto& text = name.get_ref<const std::string&>();
  std::string kept;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the sequence's length, which relies on well-formed input; the
    // clamp on the next line keeps the step and the read of text[i + 1] inside the text.
    std::size_t len = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    len = std::min(len, text.size() - i);
    const bool control = byte < 0x20 || byte == 0x7F ||
                         (byte == 0xC2 && len == 2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F);
    if (!control) {
      // Tested only when one more character would be kept, so control characters use up none of
      // the 60. Trimming comes after the cut, so a name with outer white space can end up shorter
      // than the cap.
      if (chars == agent_name_max_chars) break;
      kept.append(text, i, len);
      ++chars;
    }
    i += len;
  }
  return std::string(util::trim_white_space(kept));
}

std::string countdown(int64_t until, int64_t now) {
  // now < until, so the difference fits an unsigned 64-bit number.
  const uint64_t left_ms = static_cast<uint64_t>(until) - static_cast<uint64_t>(now);
  // Rounds up, so a bar that is still due never reads 0:00: 1 ms left gives "0:01", and 61,001 ms
  // gives 62 seconds, written "1:02". Minutes are not folded into hours.
  const uint64_t seconds = left_ms / 1000 + (left_ms % 1000 != 0 ? 1 : 0);
  const uint64_t rest = seconds % 60;
  return std::to_string(seconds / 60) + ":" + (rest < 10 ? "0" : "") + std::to_string(rest);
}

std::optional<std::string> words_now(app::App& app) {
  return agent_bar_label(read_small_json(app.platform.environment, agent_at_pc_name),
                         agent_stop_until(app.platform.environment), app.clock.now_ms());
}

}  // namespace

std::optional<nlohmann::json> read_small_json(const platform::Environment& env, std::string_view name) {
  const auto folder = app::data_folder_for_reading(env);
  if (!folder) return std::nullopt;
  return util::read_json_file(*folder / name, agent_file_cap);
}

int64_t agent_stop_until(const platform::Environment& env) {
  const auto stop = read_small_json(env, agent_stop_name);
  // Each way of having no usable stop ends in 0, which `agent_bar_label` reads as a time long
  // past, so a missing or malformed file never holds the bar back.
  if (!stop || !stop->is_object()) return 0;
  const auto until = stop->find("until");
  if (until == stop->end()) return 0;
  return util::as_i64(*until).value_or(0);
}

std::optional<std::string> agent_bar_label(const std::optional<nlohmann::json>& announcement,
                                           int64_t stop_until, int64_t now_ms) {
  // The stop outranks any announcement, whatever that says. Both ends are exclusive: at exactly
  // `stop_until` the bar may return, and at exactly the announcement's `until` it is gone.
  if (now_ms < stop_until) return std::nullopt;
  if (!announcement || !announcement->is_object()) return std::nullopt;
  const auto until_member = announcement->find("until");
  if (until_member == announcement->end()) return std::nullopt;
  const auto until = util::as_i64(*until_member);
  // This test also keeps the precondition of `countdown`, which subtracts without checking that
  // the time lies ahead.
  if (!until || now_ms >= *until) return std::nullopt;

  const auto name_member = announcement->find("name");
  std::string words = name_member == announcement->end() ? std::string() : display_name(*name_member);
  // Covers a name that is absent, not a string, or empty once control characters and outer white
  // space are gone.
  if (words.empty()) words = unnamed_agent;
  const auto what = announcement->find("what");
  // A `what` that is missing or not a string becomes empty and, like an unknown word, falls
  // through to "Using this PC". With the name Ada, "desktop" and 61,001 ms left, the result is
  // "Ada · Desktop use · 1:02 left".
  const std::string how = what != announcement->end() && what->is_string() ? what->get<std::string>() : "";
  words += std::string(" ") + middle_dot + " ";
  if (how == "desktop") {
    words += "Desktop use " + std::string(middle_dot) + " " + countdown(*until, now_ms) + " left";
  } else if (how == "looking") {
    words += "Looking at this PC";
  } else {
    words += "Using this PC";
  }
  return words;
}

nlohmann::json agent_bar_view(app::App& app) {
  const auto words = words_now(app);
  return {{"words", words ? nlohmann::json(*words) : nlohmann::json(nullptr)}};
}

platform::WindowSpec agent_bar_spec() {
  return bar_window_spec(agent_label, "/agent.html", "Korvane agent at this PC");
}

platform::PhysicalPosition agent_bar_position(const platform::Monitor& monitor, bool below_live_bar) {
  // The work area is in physical pixels and the bar's size is not, hence the scale factor. A bar
  // 400 wide at scale 1.5 takes 600 pixels, so in an area 1920 wide starting at 0 it lands at x =
  // 660. The max with 0.0 stops a narrow area from pushing x left of the area's edge.
  const double s = monitor.scale_factor;
  const auto& area = monitor.work_area;
  const double x = area.x + std::max(area.width - bar_width * s, 0.0) / 2;
  const double y = area.y + (below_live_bar ? std::round(bar_height * s) : 0.0);
  return {pixel_coordinate(x), pixel_coordinate(y)};
}

void show_agent_bar(app::App& app, const std::optional<std::string>& words) {
  if (!words) {
    close_agent_window(app);
    return;
  }
  auto& shell = app.platform.shell;
  if (shell.has_window(agent_label)) {
    // The window is updated in place and not moved, so the countdown ticks each second without the
    // bar jumping. Showing it again is also what brings up a bar that was built earlier but left
    // hidden.
    util::trace_ignored(log, shell.emit(agent_label, "agent", nlohmann::json{{"words", *words}}),
                        "telling the bar its words");
    util::trace_ignored(log, shell.show(agent_label), "showing the agent bar");
    return;
  }
  // A new window is sent no event here; its page can ask for the words through get_agent_bar.
  // After a failed build the next round simply comes through here again.
  if (auto built = shell.create_window(agent_bar_spec()); !built) {
    util::trace_ignored(log, built, "building the agent bar");
    return;
  }
  // Without a monitor the bar stays hidden; the next round shows it where the shell put it.
  const auto monitor = shell.primary_monitor();
  if (!monitor) return;
  // Whether the live bar exists is looked up only now, so one that opens or closes later does not
  // shift an agent bar already placed.
  const auto at = agent_bar_position(*monitor, shell.has_window(live_label));
  util::trace_ignored(log, shell.set_position(agent_label, at), "placing the agent bar");
  util::trace_ignored(log, shell.show(agent_label), "showing the agent bar");
}

void close_agent_window(app::App& app) {
  auto& shell = app.platform.shell;
  if (shell.has_window(agent_label))
    util::trace_ignored(log, shell.destroy(agent_label), "removing the agent bar");
}

void AgentBar::stop(app::App& app) {
  const int64_t until = app.clock.now_ms() + agent_stop_ms;
  const int64_t at = app.clock.now_ms();
  const std::string text = "{\"at\":" + std::to_string(at) + ",\"until\":" + std::to_string(until) + "}";
  // A missing folder or a failed write is only logged: the counter still rises and the bar still
  // goes.
  if (const auto folder = app::data_folder_for_writing(app.platform.environment); folder) {
    util::trace_ignored(log, app::write_file_atomic(*folder / agent_stop_name, text),
                        "writing agent-stop.json");
  } else {
    util::trace_ignored(log, folder, "finding the data folder");
  }
  // After the write, before the window goes: a round that counted the stops after this reads
  // the stop file, and one that counted before is dropped whenever it reaches the main thread.
  ++stops_;
  close_agent_window(app);
}

void AgentBar::watch(app::App& app) {
  for (;;) {
    (void)app.sleep_for(watch_interval);
    if (app.shared.lock()->quitting) return;
    // Must be read before the files. Otherwise a round could read the files, have a stop complete,
    // then load the raised counter; the test on the main thread would match and the old words
    // would bring the bar back.
    const uint64_t stops_seen = stops_.load();
    auto words = words_now(app);
    // The closure runs later on another thread, so it owns its words but only refers to `this` and
    // `app`, which both have to outlive everything posted.
    app.platform.shell.post([this, &app, words = std::move(words), stops_seen] {
      if (stops_.load() != stops_seen) return;
      show_agent_bar(app, words);
    });
  }
}

void add_agent_bar_commands(app::CommandBodies& bodies, AgentControl& agents) {
  bodies.add("get_agent_bar",
             [](app::App& app, const nlohmann::json&, const app::Caller&) -> app::CommandAnswer {
               return agent_bar_view(app);
             });
  // The handler keeps a reference, so `agents` must live as long as `bodies` can still call it.
  bodies.add("stop_agents",
             [&agents](app::App& app, const nlohmann::json&, const app::Caller&) -> app::CommandAnswer {
               agents.stop(app);
               return nullptr;
             });
}

}  // namespace korvane::desktop
