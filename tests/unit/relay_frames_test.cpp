// What the front of the bytes from the relay holds: the frames the WebSocket layer may be given
// (it must be able to finish them without waiting), the pings and pongs the connection takes
// itself, and when more bytes are needed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "live/relay_frames.h"

namespace korvane::live {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = FrameFront::Kind;

constexpr uint64_t limit = 8192;

enum Op : uint8_t { cont = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xa };

struct Spec {
  uint8_t op;
  bool fin = true;
  size_t payload = 0;
  bool masked = false;
  bool rsv1 = false;
  // The length as the header says it, when it differs from the payload that follows.
  std::optional<uint64_t> declared = std::nullopt;
};

// A frame as a server writes it: payload bytes 'a', 'b', ... in turn.
Bytes frame(const Spec& s) {
  Bytes out{static_cast<uint8_t>((s.fin ? 0x80 : 0) | (s.rsv1 ? 0x40 : 0) | s.op)};
  const uint64_t length = s.declared.value_or(s.payload);
  const uint8_t mask = s.masked ? 0x80 : 0;
  if (length < 126) {
    out.push_back(static_cast<uint8_t>(mask | length));
  } else if (length < 65536) {
    out.insert(out.end(), {static_cast<uint8_t>(mask | 126), static_cast<uint8_t>(length >> 8),
                           static_cast<uint8_t>(length)});
  } else {
    out.push_back(static_cast<uint8_t>(mask | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(length >> shift));
  }
  if (s.masked) out.insert(out.end(), {1, 2, 3, 4});
  for (size_t i = 0; i < s.payload; ++i) out.push_back(static_cast<uint8_t>('a' + i % 26));
  return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes cut(Bytes b, size_t drop_last) {
  b.resize(b.size() - drop_last);
  return b;
}

TEST(FrameFront, TellsWhatTheBytesBeginWith) {
  const Bytes text_hi = frame({text, true, 2});
  const Bytes ping3 = frame({ping, true, 3});
  const Bytes empty_fragment = frame({text, false, 0});
  struct Case {
    const char* name;
    Bytes bytes;
    Kind kind;
    size_t size = 0;
    uint64_t message_bytes = 0;
  };
  const Case cases[] = {
      {"nothing", {}, Kind::incomplete},
      {"one byte of a header", {0x81}, Kind::incomplete},
      {"a whole text frame", text_hi, Kind::frames, 4, 2},
      {"a text frame but its last byte", cut(text_hi, 1), Kind::incomplete},
      {"a fragment that more follow", frame({text, false, 5}), Kind::frames, 7, 5},
      {"a whole frame, then part of the next", joined({text_hi, {0x81, 0x05, 'x'}}), Kind::frames, 4, 2},
      {"a ping", ping3, Kind::ping, 5},
      {"a ping's header only", cut(ping3, 3), Kind::incomplete},
      {"a ping, then a text frame: the ping alone", joined({ping3, text_hi}), Kind::ping, 5},
      {"a pong", frame({pong, true, 7}), Kind::pong, 9},
      {"a close frame", frame({close, true, 2}), Kind::frames, 4, 0},
      {"a close frame but its last byte", cut(frame({close, true, 2}), 1), Kind::incomplete},
      // The WebSocket layer reads on past empty fragments and control frames: they go with the
      // frame after them.
      {"an empty fragment alone", empty_fragment, Kind::incomplete},
      {"an empty fragment and the last one", joined({empty_fragment, frame({cont, true, 3})}), Kind::frames,
       7, 3},
      {"an empty fragment, a ping, the last fragment",
       joined({empty_fragment, ping3, frame({cont, true, 3})}), Kind::frames, 12, 3},
      {"an empty fragment, then a ping not all there", joined({empty_fragment, cut(ping3, 1)}),
       Kind::incomplete},
      {"an empty fragment, then an empty last one", joined({empty_fragment, frame({cont, true, 0})}),
       Kind::frames, 4, 0},
      // Lengths of 16 and 64 bits.
      {"a 16-bit length", frame({binary, true, 300}), Kind::frames, 304, 300},
      {"part of a 16-bit length", {0x82, 126, 0x01}, Kind::incomplete},
      {"a 64-bit length", frame({binary, true, 8192, false, false, uint64_t{8192}}), Kind::frames, 8196,
       8192},
      {"the largest frame taken, but its last byte", cut(frame({text, true, 8192}), 1), Kind::incomplete},
      // Over the limit: the header alone, which the WebSocket layer refuses by its size.
      {"one byte over the limit", frame({text, true, 8193}), Kind::frames, 4, 0},
      {"over the limit, header only", cut(frame({text, true, 8193}), 8193), Kind::frames, 4, 0},
      {"a 64-bit length far over", frame({binary, true, 0, false, false, uint64_t{1} << 62}), Kind::frames,
       10, 0},
      // Control frames the WebSocket layer refuses go to it whole, as any frame.
      {"a masked ping", frame({ping, true, 3, true}), Kind::frames, 9, 0},
      {"a ping with a reserved bit", frame({ping, true, 3, false, true}), Kind::frames, 5, 0},
      {"a fragmented ping", frame({ping, false, 3}), Kind::frames, 5, 0},
      {"a ping over 125 bytes", frame({ping, true, 126}), Kind::frames, 130, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameFront front = frame_front(c.bytes, limit);
    EXPECT_EQ(front.kind, c.kind);
    if (c.kind == Kind::incomplete) continue;
    EXPECT_EQ(front.size, c.size);
    if (c.kind == Kind::frames) {
      EXPECT_EQ(front.message_bytes, c.message_bytes);
    }
  }
}

TEST(FrameFront, PingPayloadIsItsBytes) {
  const Bytes bytes = joined({frame({ping, true, 4}), frame({text, true, 1})});
  const FrameFront front = frame_front(bytes, limit);
  ASSERT_EQ(front.kind, Kind::ping);
  EXPECT_EQ(std::string(front.payload.begin(), front.payload.end()), "abcd");
  const Bytes empty = frame({ping, true, 0});
  EXPECT_TRUE(frame_front(empty, limit).payload.empty());
}

TEST(ReadFrameHeader, ReadsTheFieldsAndEachLengthForm) {
  const auto big = read_frame_header(frame({cont, false, 0, true, true, uint64_t{0x0102030405060708}}));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->opcode, cont);
  EXPECT_FALSE(big->fin);
  EXPECT_TRUE(big->reserved_bits);
  EXPECT_TRUE(big->masked);
  EXPECT_EQ(big->header_bytes, 14u);
  EXPECT_EQ(big->payload_bytes, 0x0102030405060708u);

  const auto medium = read_frame_header(frame({text, true, 0, false, false, uint64_t{0xfedc}}));
  ASSERT_TRUE(medium);
  EXPECT_EQ(medium->header_bytes, 4u);
  EXPECT_EQ(medium->payload_bytes, 0xfedcu);
  EXPECT_TRUE(medium->fin);
  EXPECT_FALSE(medium->reserved_bits);

  // A header is there only when all of it is: its length and mask key included.
  const Bytes masked = frame({ping, true, 0, true});
  for (size_t n = 0; n < masked.size(); ++n) EXPECT_FALSE(read_frame_header(std::span(masked).first(n))) << n;
  EXPECT_TRUE(read_frame_header(masked));
}

}  // namespace
}  // namespace korvane::live
