#include "live/live_messages.h"

#include <limits>

#include "util/json.h"

namespace korvane::live {

namespace {

using nlohmann::json;

// Reads the keys of one message object; the first key that is missing or does not fit marks the
// whole message as unreadable.
class Fields {
 public:
  explicit Fields(const json& object) : object_(object) {}

  bool ok() const { return ok_; }

  uint64_t u64(const char* key) { return unsigned_up_to(key, std::numeric_limits<uint64_t>::max()); }
  uint32_t u32(const char* key) {
    return static_cast<uint32_t>(unsigned_up_to(key, std::numeric_limits<uint32_t>::max()));
  }
  uint16_t u16(const char* key) {
    return static_cast<uint16_t>(unsigned_up_to(key, std::numeric_limits<uint16_t>::max()));
  }
  uint8_t u8(const char* key) {
    return static_cast<uint8_t>(unsigned_up_to(key, std::numeric_limits<uint8_t>::max()));
  }
  int32_t i32(const char* key) {
    const json* v = find(key);
    const auto i = v ? util::as_i32(*v) : std::nullopt;
    if (!i) ok_ = false;
    return i.value_or(0);
  }
  bool boolean(const char* key) {
    const json* v = find(key);
    if (!v || !v->is_boolean()) return fail();
    return v->get<bool>();
  }
  // A missing key is false; one of another type spoils the message.
  bool optional_boolean(const char* key) {
    const auto it = object_.find(key);
    if (it == object_.end()) return false;
    if (!it->is_boolean()) return fail();
    return it->get<bool>();
  }
  std::string text(const char* key) {
    const json* v = find(key);
    if (!v || !v->is_string()) {
      ok_ = false;
      return {};
    }
    return v->get<std::string>();
  }

 private:
  const json* find(const char* key) const {
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  uint64_t unsigned_up_to(const char* key, uint64_t max) {
    const json* v = find(key);
    const auto u = v ? util::as_u64(*v) : std::nullopt;
    if (!u || *u > max) {
      ok_ = false;
      return 0;
    }
    return *u;
  }
  bool fail() {
    ok_ = false;
    return false;
  }

  const json& object_;
  bool ok_ = true;
};

bool only_shortcut_keys(const json& object) {
  static constexpr std::string_view kKeys[] = {"t", "seq", "code", "ctrl", "alt", "shift", "win"};
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (const auto k : kKeys) known = known || key == k;
    if (!known) return false;
  }
  return true;
}

std::optional<FromViewer> read_kind(std::string_view t, const json& object) {
  Fields f(object);
  FromViewer out;
  if (t == "ack") {
    out = Ack{f.u64("seq")};
  } else if (t == "pointer") {
    out = Pointer{f.u64("seq"), f.i32("x"), f.i32("y"), f.u8("buttons")};
  } else if (t == "wheel") {
    out = Wheel{f.u64("seq"), f.i32("x"), f.i32("y"), f.i32("dx"), f.i32("dy")};
  } else if (t == "key") {
    out = Key{f.u64("seq"), f.u16("code"), f.boolean("down")};
  } else if (t == "shortcut") {
    if (!only_shortcut_keys(object)) return std::nullopt;
    out = Shortcut{f.u64("seq"),
                   f.u16("code"),
                   f.optional_boolean("ctrl"),
                   f.optional_boolean("alt"),
                   f.optional_boolean("shift"),
                   f.optional_boolean("win")};
  } else if (t == "text") {
    out = Text{f.u64("seq"), f.text("value")};
  } else if (t == "screen") {
    out = SelectScreen{f.u32("id")};
  } else {
    return std::nullopt;
  }
  if (!f.ok()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<FromViewer> parse_from_viewer(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto t = value.find("t");
  if (t == value.end() || !t->is_string()) return std::nullopt;
  return read_kind(t->get_ref<const std::string&>(), value);
}

std::expected<Incoming, EndReason> read_text_message(std::string_view text) {
  if (text.size() > max_message_bytes) return std::unexpected(EndReason::connection_lost);
  if (text == pong_text) return Ignored{};
  const auto parsed = util::parse_strict(text);
  if (!parsed) return Ignored{};
  if (parsed->is_object()) {
    const auto t = parsed->find("t");
    if (t != parsed->end() && t->is_string()) {
      const auto& kind = t->get_ref<const std::string&>();
      if (kind == "bye") return RelayBye{};
      if (kind == "refresh") return RelayRefresh{};
      if (kind == "viewers") return RelayViewers{viewers_of_message(*parsed)};
    }
  }
  if (auto message = parse_from_viewer(*parsed)) return *message;
  return Ignored{};
}

}  // namespace korvane::live
