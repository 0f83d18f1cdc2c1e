// The idle read of live view's relay connection: the CPU time of one receive() that finds nothing
// in its 15 ms, against a bare poll of 15 ms that times out on a loopback TCP socket with nothing
// to read, the wait beneath it. Both sleep for the same 15 ms; what counts is what the calling
// thread spends around the wait (TLS, WebSocket, the connection's own buffer), since an idle
// session makes this call about 66 times a second. The connection is the real one (TLS verified,
// the upgrade) to the test relay on loopback, so this program needs the test hooks and node: it is
// built in the normal build (scripts/bench.sh builds and runs it there).
// Prints one line per figure: name, value, reference, ratio, goal.
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "desktop_picture.h"
#include "figures.h"
#include "live/capture.h"
#include "live/picture_encoding.h"
#include "live/quality_ladder.h"
#include "live/relay_connection.h"
#include "quiet_socket.h"
#include "test-relay/relay_process.h"  // tools/

namespace {

using korvane::bench::Figure;
using korvane::live::RelayConnection;
using korvane::live::RelayMessage;

using korvane::bench::QuietSocket;

}  // namespace

int main(int argc, char** argv) {
  const std::string host(korvane::context::deployment_values().service_host);
  korvane::testing::RelayProcess relay({host});
  if (!relay.running()) {
    std::fprintf(stderr, "relay_idle_bench: %s\n", relay.error().c_str());
    return 1;
  }
  ::setenv("KORVANE_TEST_CONNECT_TO", (host + ":443:127.0.0.1:" + std::to_string(relay.port())).c_str(), 1);
  ::setenv("KORVANE_TEST_CA_FILE", relay.ca_file().c_str(), 1);
  auto connected = RelayConnection::connect({.host = host,
                                             .target = "/mcp-api/machines/live/pc?h=bench&s=bench",
                                             .subprotocols = {"korvane-live", "bench-ticket"},
                                             .confirmed_protocol = "korvane-live"},
                                            {});
  if (!connected) {
    std::fprintf(stderr, "relay_idle_bench: %s\n", connected.error().detail.c_str());
    return 1;
  }
  std::optional<RelayConnection> connection(std::move(*connected));
  QuietSocket quiet;

  auto idle_receive = [&]() -> uint64_t {
    auto message = connection->receive();
    if (!message) throw std::runtime_error(message.error().detail);
    if (message->kind != RelayMessage::Kind::nothing) throw std::runtime_error("the relay sent something");
    return 0;
  };
  auto bare_poll = [&]() -> uint64_t {
    pollfd p{quiet.client.get(), POLLIN, 0};
    if (::poll(&p, 1, 15) != 0) throw std::runtime_error("the quiet socket was not quiet");
    return 0;
  };

  // A full-motion frame's pictures: every tile of the screen changed, encoded at the starting
  // level as a session does, and sent as one binary message, against the encoding itself.
  const korvane::live::QualityLevel level =
      korvane::live::quality_levels[korvane::live::initial_quality_level];
  const korvane::platform::Picture screen = korvane::bench::desktop();
  // What changed_rects gives when every tile changed: one rectangle a tile row.
  std::vector<korvane::live::Rect> rows;
  for (int32_t y = 0; y < screen.height; y += korvane::live::tile_size)
    rows.push_back({0, static_cast<uint32_t>(y), static_cast<uint32_t>(screen.width),
                    static_cast<uint32_t>(std::min<int32_t>(korvane::live::tile_size, screen.height - y))});
  auto encode = [&]() -> std::vector<std::vector<uint8_t>> {
    auto files = korvane::live::encode_rects(rows, screen, level.divisor, level.quality);
    if (!files) throw std::runtime_error(files.error());
    return std::move(*files);
  };
  std::vector<uint8_t> frame_data;
  for (const auto& file : encode()) frame_data.insert(frame_data.end(), file.begin(), file.end());
  auto encode_frame = [&]() -> uint64_t {
    uint64_t bytes = 0;
    for (const auto& file : encode()) bytes += file.size();
    return bytes;
  };
  auto send_frame = [&]() -> uint64_t {
    if (auto sent = connection->send_binary(frame_data); !sent) throw std::runtime_error(sent.error().detail);
    return frame_data.size();
  };

  // The wait itself is the same in both; the read around it should add a few microseconds of
  // processor time: at most 8 (measured here 2 to 6 from a quiet to a busy machine; the read that
  // threw its way out cost 40 to 60 more than the poll), so an idle session's 66 reads a second
  // cost at most about 0.05 % of a core beyond their wake-ups.
  const std::vector<Figure> figures{
      {.name = "idle receive() vs bare 15 ms poll, CPU per call",
       .value = idle_receive,
       .reference = bare_poll,
       .timing = korvane::bench::Timing::thread_cpu,
       .extra_goal = 8.0,
       .min_time = 2.0},
      // TLS and the WebSocket's masking over a few hundred kilobytes, and the writes: a tenth of
      // the encoding at most (measured here 0.05x, about 160 us for a frame of 3 ms).
      {.name = "full motion: send vs encode of a frame (q" + std::to_string(level.quality) + "), CPU",
       .value = send_frame,
       .reference = encode_frame,
       .goal = 0.1,
       .timing = korvane::bench::Timing::thread_cpu},
  };
  const int status = korvane::bench::run_figures(argc, argv, figures);
  connection->close();
  return status;
}
