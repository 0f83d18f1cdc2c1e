#pragma once
// What the bytes read from the relay begin with, told from WebSocket frame headers (RFC 6455)
// alone. The relay connection reads into a buffer of its own and hands the WebSocket layer only
// runs of whole frames after which that layer returns to its caller, so that it never waits for
// the network inside a frame: a read that finds nothing then leaves every layer in a state it can
// go on from.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace korvane::live {

struct FrameHeader {
  uint8_t opcode = 0;
  bool fin = false;
  bool reserved_bits = false;  // any of RSV1 to RSV3
  bool masked = false;
  size_t header_bytes = 0;
  uint64_t payload_bytes = 0;
};

// The header at the front of `bytes`; none while part of it is still missing.
std::optional<FrameHeader> read_frame_header(std::span<const uint8_t> bytes);

struct FrameFront {
  enum class Kind {
    incomplete,  // more bytes are needed before anything can be handed on
    ping,        // a well-formed ping of `size` bytes: the connection answers it itself
    pong,        // a well-formed pong of `size` bytes: dropped
    frames,      // `size` bytes for the WebSocket layer, which returns after them
  } kind = Kind::incomplete;
  size_t size = 0;
  std::span<const uint8_t> payload;  // of a ping or pong
  uint64_t message_bytes = 0;        // message payload the WebSocket layer delivers from `frames`
};

// What `bytes`, which begin at a frame boundary, hold at their front. A frame whose payload is
// over `max_payload` is handed on as its header alone: the WebSocket layer refuses it by its size.
// The WebSocket layer reads on past a ping, a pong and an empty fragment that more follow, so
// those go with the frame after them; only a ping or pong at the very front is the connection's.
FrameFront frame_front(std::span<const uint8_t> bytes, uint64_t max_payload);

}  // namespace korvane::live
