#include "live/live_viewers.h"

#include "util/percent_encoding.h"
#include "util/utf.h"

namespace korvane::live {

namespace {

// The byte length of the UTF-8 sequence a lead byte starts (the text is well-formed).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

bool is_control_sequence(std::string_view seq) {
  const auto b0 = static_cast<unsigned char>(seq[0]);
  if (seq.size() == 1) return b0 < 0x20 || b0 == 0x7F;
  // U+0080..U+009F: 0xC2 0x80..0x9F.
  return seq.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(seq[1]) <= 0x9F;
}

}  // namespace

std::string clean_viewer_name(std::string_view name) {
  // Text from the JSON reader is well-formed already; a value built elsewhere is made so first.
  const std::string text = util::scrub_utf8(name);
  std::string kept;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < viewer_name_max_chars;) {
    const std::string_view seq =
        std::string_view(text).substr(i, sequence_length(static_cast<unsigned char>(text[i])));
    i += seq.size();
    if (is_control_sequence(seq)) continue;
    kept += seq;
    ++chars;
  }
  if (util::trim_white_space(kept).empty()) return std::string(anonymous_viewer_name);
  return kept;
}

std::optional<LiveViewer> parse_viewer(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto name = element.find("name");
  if (name == element.end() || !name->is_string()) return std::nullopt;
  const auto control = element.find("control");
  const bool holds = control != element.end() && control->is_boolean() && control->get<bool>();
  return LiveViewer{clean_viewer_name(name->get_ref<const std::string&>()), holds};
}

Viewers parse_viewers(const nlohmann::json& list) {
  Viewers out;
  if (!list.is_array()) return out;
  for (const auto& element : list) {
    if (auto viewer = parse_viewer(element)) out.push_back(std::move(*viewer));
  }
  return out;
}

Viewers viewers_of_message(const nlohmann::json& message) {
  if (!message.is_object()) return {};
  const auto list = message.find("list");
  if (list == message.end()) return {};
  return parse_viewers(*list);
}

bool same_viewers(const Viewers& a, const Viewers& b) {
  return a == b;
}

std::optional<std::string> holder_of(const Viewers& viewers) {
  for (const auto& v : viewers)
    if (v.control) return v.name;
  return std::nullopt;
}

}  // namespace korvane::live
