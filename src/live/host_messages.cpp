#include "live/host_messages.h"

#include <nlohmann/json.hpp>

#include "util/json.h"

namespace korvane::live {

namespace {

// Builds one object key by key, in the order the keys are added.
class ObjectWriter {
 public:
  ObjectWriter() : out_("{") {}
  ObjectWriter& raw(std::string_view key, std::string_view value_text) {
    if (out_.size() > 1) out_ += ',';
    out_ += '"';
    out_ += key;  // keys are fixed ASCII words without escapes
    out_ += "\":";
    out_ += value_text;
    return *this;
  }
  ObjectWriter& text(std::string_view key, std::string_view value) {
    return raw(key, util::dump_compact(nlohmann::json(value)));
  }
  ObjectWriter& number(std::string_view key, uint64_t value) { return raw(key, std::to_string(value)); }
  ObjectWriter& boolean(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
  std::string done() { return out_ + '}'; }

 private:
  std::string out_;
};

template <class T, class Write>
std::string array_of(const std::vector<T>& items, Write write) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += write(item);
  }
  return out + ']';
}

std::string screen_info_text(const ScreenInfo& s) {
  return ObjectWriter().number("id", s.id).number("w", s.w).number("h", s.h).boolean("main", s.main).done();
}

std::string rect_text(const Rect& r) {
  return ObjectWriter().number("x", r.x).number("y", r.y).number("w", r.w).number("h", r.h).done();
}

std::string text_of(const Hello& m) {
  return ObjectWriter()
      .text("t", "hello")
      .number("w", m.w)
      .number("h", m.h)
      .boolean("privacy_mode", false)
      .number("screen", m.screen)
      .raw("screens", array_of(m.screens, screen_info_text))
      .boolean("shortcuts", true)
      .done();
}

std::string text_of(const Frame& m) {
  return ObjectWriter()
      .text("t", "frame")
      .number("seq", m.seq)
      .number("scale", m.scale)
      .boolean("full", m.full)
      .raw("rects", array_of(m.rects, rect_text))
      .raw("bytes", array_of(m.bytes, [](uint32_t n) { return std::to_string(n); }))
      .done();
}

std::string text_of(const State& m) {
  ObjectWriter w;
  w.text("t", "state").text("screen", screen_word(m.screen));
  if (m.holder) {
    w.text("holder", *m.holder);
  } else {
    w.raw("holder", "null");
  }
  return w.done();
}

std::string text_of(const Bye& m) {
  return ObjectWriter().text("t", "bye").text("reason", end_reason_word(m.reason)).done();
}

}  // namespace

std::string_view screen_word(ScreenWord word) {
  switch (word) {
    case ScreenWord::ok:
      return "ok";
    case ScreenWord::blank:
      return "blank";
    case ScreenWord::locked:
      return "locked";
  }
  return "ok";
}

std::string host_message_text(const ToViewer& message) {
  return std::visit([](const auto& m) { return text_of(m); }, message);
}

uint64_t frame_data_length(const Frame& frame) {
  uint64_t total = 0;
  for (const uint32_t n : frame.bytes) total += n;
  return total;
}

}  // namespace korvane::live
