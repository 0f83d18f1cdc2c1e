#pragma once
// A connected loopback TCP socket that nobody writes to: the reference a bare poll waits on.
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

#include "live/socket_fd.h"

namespace korvane::bench {

struct QuietSocket {
  live::SocketFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  live::SocketFd client{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  live::SocketFd server;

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

}  // namespace korvane::bench
