// The idle read of live view's relay connection: the CPU time of one receive() that finds nothing
// in its 15 ms, against a bare poll of 15 ms that times out on a loopback TCP socket with nothing
// to read, the wait beneath it. Both sleep for the same 15 ms; what counts is what the calling
// thread spends around the wait (TLS, WebSocket, the connection's own buffer), since an idle
// session makes this call about 66 times a second. The connection is the real one (TLS verified,
// the upgrade) to the test relay on loopback, so this program needs the test hooks and node: it is
// built in the normal build (scripts/bench.sh builds and runs it there).
// Prints one line per figure: name, value, reference, ratio, goal.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "figures.h"
#include "live/relay_connection.h"
#include "live/socket_fd.h"
#include "test-relay/relay_process.h"  // tools/

namespace {

using korvane::bench::Figure;
using korvane::live::RelayConnection;
using korvane::live::RelayMessage;
using korvane::live::SocketFd;

// A connected loopback TCP socket that nobody writes to, and its peers.
struct QuietSocket {
  SocketFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  SocketFd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  SocketFd server;

  QuietSocket() {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(in);
    auto* address = reinterpret_cast<sockaddr*>(&in);
    if (::bind(listener.get(), address, sizeof(in)) != 0 || ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), address, &length) != 0 ||
        ::connect(client.get(), address, sizeof(in)) != 0)
      throw std::runtime_error("no loopback socket");
    server.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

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
  };
  const int status = korvane::bench::run_figures(argc, argv, figures);
  connection->close();
  return status;
}
