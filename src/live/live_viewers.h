#pragma once
// The viewers the relay says are watching, as the session keeps them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::live {

struct LiveViewer {
  std::string name;      // cleaned: no control characters, at most 60 characters, never blank
  bool control = false;  // this viewer holds remote control
  bool operator==(const LiveViewer&) const = default;
};

using Viewers = std::vector<LiveViewer>;

inline constexpr std::size_t viewer_name_max_chars = 60;
// The name of a viewer whose own name is empty or blank once cleaned.
inline constexpr std::string_view anonymous_viewer_name = "Someone";

// Drops control characters (U+0000..U+001F, U+007F..U+009F), keeps the first 60 of the other
// characters, and gives "Someone" when what is kept is empty or only white space. Not trimmed.
std::string clean_viewer_name(std::string_view name);

// One element of a viewer list: nothing unless it is an object with a text `name`. `control` is
// true only for the JSON value true.
std::optional<LiveViewer> parse_viewer(const nlohmann::json& element);
// Every readable element of `list`, in order; empty when `list` is not an array.
Viewers parse_viewers(const nlohmann::json& list);
// The list a relay "viewers" message carries: a missing or non-array `list` is an empty list.
Viewers viewers_of_message(const nlohmann::json& message);

// Same length, and equal name and control at each position.
bool same_viewers(const Viewers& a, const Viewers& b);

// The name of the first viewer in list order who holds control; nothing when none does.
std::optional<std::string> holder_of(const Viewers& viewers);

}  // namespace korvane::live
