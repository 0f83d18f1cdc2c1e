#include "live/relay_frames.h"

namespace korvane::live {

namespace {

constexpr uint8_t op_continuation = 0x0;
constexpr uint8_t op_text = 0x1;
constexpr uint8_t op_binary = 0x2;
constexpr uint8_t op_ping = 0x9;
constexpr uint8_t op_pong = 0xa;
constexpr uint64_t max_control_payload = 125;

bool is_data(const FrameHeader& h) {
  return h.opcode == op_continuation || h.opcode == op_text || h.opcode == op_binary;
}

// A control frame the WebSocket layer takes without failing the connection (a server's frames
// are unmasked).
bool well_formed_control(const FrameHeader& h, uint8_t opcode) {
  return h.opcode == opcode && h.fin && !h.reserved_bits && !h.masked &&
         h.payload_bytes <= max_control_payload;
}

// Whether the WebSocket layer, having read this frame, goes on to read the next one before it
// returns: it answers or drops pings and pongs, and skips empty fragments that more follow.
bool read_past(const FrameHeader& h) {
  if (well_formed_control(h, op_ping) || well_formed_control(h, op_pong)) return true;
  return is_data(h) && !h.fin && h.payload_bytes == 0 && !h.reserved_bits && !h.masked;
}

}  // namespace

std::optional<FrameHeader> read_frame_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  FrameHeader h;
  h.fin = (bytes[0] & 0x80) != 0;
  h.reserved_bits = (bytes[0] & 0x70) != 0;
  h.opcode = bytes[0] & 0x0f;
  h.masked = (bytes[1] & 0x80) != 0;
  const uint8_t length = bytes[1] & 0x7f;
  const size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
  h.header_bytes = 2 + extended + (h.masked ? 4 : 0);
  if (bytes.size() < h.header_bytes) return std::nullopt;
  h.payload_bytes = length;
  if (extended > 0) {
    h.payload_bytes = 0;
    for (size_t i = 0; i < extended; ++i) h.payload_bytes = (h.payload_bytes << 8) | bytes[2 + i];
  }
  return h;
}

FrameFront frame_front(std::span<const uint8_t> bytes, uint64_t max_payload) {
  const auto first = read_frame_header(bytes);
  if (!first) return {};
  if (well_formed_control(*first, op_ping) || well_formed_control(*first, op_pong)) {
    const size_t size = first->header_bytes + first->payload_bytes;
    if (bytes.size() < size) return {};
    return {.kind = first->opcode == op_ping ? FrameFront::Kind::ping : FrameFront::Kind::pong,
            .size = size,
            .payload = bytes.subspan(first->header_bytes, first->payload_bytes),
            .message_bytes = 0};
  }
  for (size_t at = 0;;) {
    const auto h = read_frame_header(bytes.subspan(at));
    if (!h) return {};
    if (h->payload_bytes > max_payload)
      return {
          .kind = FrameFront::Kind::frames, .size = at + h->header_bytes, .payload = {}, .message_bytes = 0};
    const size_t end = at + h->header_bytes + h->payload_bytes;
    if (bytes.size() < end) return {};
    if (!read_past(*h))
      return {.kind = FrameFront::Kind::frames,
              .size = end,
              .payload = {},
              .message_bytes = is_data(*h) ? h->payload_bytes : 0};
    at = end;
  }
}

}  // namespace korvane::live
