#include "app/settings.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "app/atomic_file.h"
#include "app/data_folder.h"
#include "util/json.h"
#include "util/small_file.h"

namespace korvane::app {

namespace {

using nlohmann::json;

// --- reading one field's value; false means the file is invalid ---

bool read_bool(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// Any text of any length: the file's cap bounds it, and a setter's own rules are no reason to
// throw away every other setting of the file.
bool read_string(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Null clears the field. Otherwise both texts must be present, as an object with id and name or as
// a two-element array in that order; other members of the object are ignored. The output is
// assigned only after both have passed.
bool read_endpoint(const json& v, std::optional<AudioEndpoint>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  const json* id = nullptr;
  const json* name = nullptr;
  if (v.is_object()) {
    const auto i = v.find("id");
    const auto n = v.find("name");
    if (i == v.end() || n == v.end()) return false;
    id = &*i;
    name = &*n;
  } else if (v.is_array() && v.size() == 2) {
    id = &v[0];
    name = &v[1];
  } else {
    return false;
  }
  if (!id->is_string() || !name->is_string()) return false;
  out = AudioEndpoint{id->get<std::string>(), name->get<std::string>()};
  return true;
}

bool read_corner(const json& v, std::optional<std::array<int32_t, 2>>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_array() || v.size() != 2) return false;
  const auto x = util::as_i32(v[0]);
  const auto y = util::as_i32(v[1]);
  if (!x || !y) return false;
  out = std::array<int32_t, 2>{*x, *y};
  return true;
}

// Whole numbers are accepted as well as fractions, so a file with [320,200] is read as 320.0 and
// 200.0.
bool read_size(const json& v, std::optional<std::array<double, 2>>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number()) return false;
  const std::array<double, 2> size{v[0].get<double>(), v[1].get<double>()};
  // A number too large for a double ("1e400") would come back as infinity, which is never written.
  if (!std::isfinite(size[0]) || !std::isfinite(size[1])) return false;
  out = size;
  return true;
}

json endpoint_json(const std::optional<AudioEndpoint>& e) {
  if (!e) return nullptr;
  // Built in file order (id, then name); plain json sorts the same way.
  return json{{"id", e->id}, {"name", e->name}};
}

json size_element(double d) {
  return std::isfinite(d) ? json(d) : json(nullptr);
}

// The ten fields in file order.
struct Field {
  std::string_view key;
  bool (*read)(const json&, AppSettings&);
  json (*value)(const AppSettings&);
};

constexpr Field kFields[] = {
    {"auto_update", [](const json& v, AppSettings& s) { return read_bool(v, s.auto_update); },
     [](const AppSettings& s) { return json(s.auto_update); }},
    {"channel", [](const json& v, AppSettings& s) { return read_string(v, s.channel); },
     [](const AppSettings& s) { return json(s.channel); }},
    {"ship", [](const json& v, AppSettings& s) { return read_bool(v, s.ship); },
     [](const AppSettings& s) { return json(s.ship); }},
    {"notification_mode",
     [](const json& v, AppSettings& s) {
       const auto mode = read_notification_mode(v);
       if (mode) s.notification_mode = *mode;
       return mode.has_value();
     },
     [](const AppSettings& s) { return json(notification_mode_word(s.notification_mode)); }},
    {"audio_input", [](const json& v, AppSettings& s) { return read_endpoint(v, s.audio_input); },
     [](const AppSettings& s) { return endpoint_json(s.audio_input); }},
    {"audio_output", [](const json& v, AppSettings& s) { return read_endpoint(v, s.audio_output); },
     [](const AppSettings& s) { return endpoint_json(s.audio_output); }},
    {"live_view", [](const json& v, AppSettings& s) { return read_bool(v, s.live_view); },
     [](const AppSettings& s) { return json(s.live_view); }},
    {"new_project_dir", [](const json& v, AppSettings& s) { return read_string(v, s.new_project_dir); },
     [](const AppSettings& s) { return json(s.new_project_dir); }},
    {"ship_corner", [](const json& v, AppSettings& s) { return read_corner(v, s.ship_corner); },
     [](const AppSettings& s) {
       if (!s.ship_corner) return json(nullptr);
       return json::array({(*s.ship_corner)[0], (*s.ship_corner)[1]});
     }},
    {"ship_open_size", [](const json& v, AppSettings& s) { return read_size(v, s.ship_open_size); },
     [](const AppSettings& s) {
       if (!s.ship_open_size) return json(nullptr);
       return json::array({size_element((*s.ship_open_size)[0]), size_element((*s.ship_open_size)[1])});
     }},
};

// Must stay equal to the key in kFields: settings_file_text compares against it to pick the
// hand-written number form.
constexpr std::string_view kShipOpenSize = "ship_open_size";

// The file's form of the size: written by hand, the shortest round-trip text with 320 as 320.0.
// A size with a non-finite element is written as null, since the reader refuses such an element.
std::string size_file_text(const std::optional<std::array<double, 2>>& size) {
  if (!size || !std::all_of(size->begin(), size->end(), [](double d) { return std::isfinite(d); })) {
    return "null";
  }
  return '[' + util::format_double((*size)[0]) + ',' + util::format_double((*size)[1]) + ']';
}

// Used when the stored choice cannot be known. The ordinary default is true, which could turn
// updates back on for a user who had switched them off.
AppSettings defaults_without_auto_update() {
  AppSettings s = default_settings();
  s.auto_update = false;
  return s;
}

}  // namespace

std::string_view notification_mode_word(NotificationMode mode) {
  switch (mode) {
    case NotificationMode::windows:
      return "windows";
    case NotificationMode::off:
      return "off";
    case NotificationMode::brief:
      break;
  }
  // Reached for brief and also for a value outside the enum, so the result is always one of the
  // three words that read_notification_mode accepts.
  return "brief";
}

// The dash is looked for at index 5. In "0.1.1-beta.2" it is there, the rest is "beta.2" and the
// answer is "beta"; without a dash there, or with another word after it, the answer is "release".
std::string default_channel(std::string_view version) {
  if (version.size() > 5 && version[5] == '-') {
    const std::string_view rest = version.substr(6);
    if (rest.starts_with("alpha.")) return "alpha";
    if (rest.starts_with("beta.")) return "beta";
  }
  return "release";
}

AppSettings default_settings() {
  AppSettings s;
  s.channel = default_channel(app_version_text);
  return s;
}

AppSettings clone_settings(const AppSettings& settings) {
  return settings;
}

std::optional<NotificationMode> read_notification_mode(const nlohmann::json& value) {
  std::string key;
  if (value.is_object()) {
    // The map form {"<word>": null}, with exactly one member.
    if (value.size() != 1 || !value.begin().value().is_null()) return std::nullopt;
    key = value.begin().key();
  } else if (value.is_string()) {
    key = value.get<std::string>();
  } else {
    return std::nullopt;
  }
  if (key == "brief") return NotificationMode::brief;
  if (key == "windows") return NotificationMode::windows;
  if (key == "off") return NotificationMode::off;
  return std::nullopt;
}

std::optional<AppSettings> parse_settings_file(std::string_view bytes) {
  // Unknown members are skipped whatever they hold; a member repeated inside an endpoint is
  // discarded, which refuses a repeated `id` or `name` and ignores the others.
  const auto parsed = util::parse_strict_members(bytes, [](std::string_view key) {
    return std::any_of(std::begin(kFields), std::end(kFields), [&](const Field& f) { return f.key == key; });
  });
  if (!parsed) return std::nullopt;
  AppSettings s = default_settings();
  if (parsed->is_object()) {
    for (const Field& f : kFields) {
      const auto it = parsed->find(f.key);
      if (it != parsed->end() && !f.read(*it, s)) return std::nullopt;
    }
    return s;  // unknown keys are skipped
  }
  if (parsed->is_array()) {
    if (parsed->size() > std::size(kFields)) return std::nullopt;
    for (std::size_t i = 0; i < parsed->size(); ++i) {
      if (!kFields[i].read((*parsed)[i], s)) return std::nullopt;
    }
    return s;
  }
  return std::nullopt;
}

std::string settings_file_text(const AppSettings& settings) {
  std::string out = "{";
  for (const Field& f : kFields) {
    if (out.size() > 1) out += ',';
    out += util::dump_compact(json(f.key));
    out += ':';
    if (f.key == kShipOpenSize) {
      out += size_file_text(settings.ship_open_size);
    } else {
      out += util::dump_compact(f.value(settings));
    }
  }
  out += '}';
  return out;
}

nlohmann::json settings_json(const AppSettings& settings) {
  json out = json::object();
  // Plain nlohmann::json keeps object members sorted by key, so file order is lost here;
  // settings_file_text builds its text by hand to keep it.
  for (const Field& f : kFields) out[std::string(f.key)] = f.value(settings);
  return out;
}

AppSettings load_settings(const platform::Environment& env) {
  try {
    const auto folder = data_folder_for_reading(env);
    if (!folder) return defaults_without_auto_update();
    const auto bytes = util::read_file_capped(*folder / settings_file_name, settings_file_cap);
    if (!bytes) {
      // A missing file holds no choice to respect, so automatic updates keep their default of true
      // here; every other read error switches them off.
      if (bytes.error() == util::SmallFileError::missing) return default_settings();
      return defaults_without_auto_update();
    }
    auto parsed = parse_settings_file(*bytes);
    if (!parsed) return defaults_without_auto_update();
    return *parsed;
  } catch (const std::exception&) {  // e.g. out of memory
    return defaults_without_auto_update();
  }
}

std::expected<void, std::string> save_settings(const platform::Environment& env,
                                               const AppSettings& settings) {
  const auto unavailable = std::unexpected(std::string("settings_unavailable"));
  try {
    // Built first, so that an exception here leaves the folder and the old file untouched.
    const std::string text = settings_file_text(settings);
    const auto folder = data_folder_for_writing(env);
    if (!folder) return unavailable;
    if (!write_file_atomic(*folder / settings_file_name, text)) return unavailable;
    return {};
  } catch (const std::exception&) {
    return unavailable;
  }
}

}  // namespace korvane::app
