#pragma once
// The TCP part of reaching the relay: resolving its host and connecting to the first address that
// answers before a deadline.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "live/deadline.h"
#include "live/socket_fd.h"

namespace korvane::live {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
};

// The addresses of `host` on `port`, in the resolver's order. In a build with test hooks, a
// KORVANE_TEST_CONNECT_TO entry for host:port resolves its loopback target instead.
std::expected<std::vector<SocketAddress>, std::string> resolve_host(std::string_view host, uint16_t port);

// Connects to the first of at most four addresses that accepts before `deadline`; an address
// reached with no time left is skipped untried. The socket comes back in blocking mode.
std::expected<SocketFd, std::string> connect_timeout(std::span<const SocketAddress> addresses,
                                                     MonoTime deadline);

}  // namespace korvane::live
