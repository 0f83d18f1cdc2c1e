#include "live/relay_dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "util/test_hooks.h"

namespace korvane::live {

namespace {

constexpr size_t max_tried_addresses = 4;

struct AddrinfoDelete {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

std::string errno_text(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// One address, until `deadline` at most. The socket stays non-blocking until it is connected.
std::expected<SocketFd, std::string> connect_one(const SocketAddress& address, MonoTime deadline) {
  SocketFd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!fd) return std::unexpected(errno_text("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(errno_text("connect", errno));
    for (;;) {
      auto left = time_left(deadline, {}, std::chrono::steady_clock::now());
      if (!left) return std::unexpected("connect: no time left");
      pollfd p{fd.get(), POLLOUT, 0};
      const int ready = ::poll(&p, 1, poll_timeout(*left));
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return std::unexpected(errno_text("poll", errno));
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
      return std::unexpected(errno_text("getsockopt", errno));
    if (error != 0) return std::unexpected(errno_text("connect", error));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(errno_text("fcntl", errno));
  // A frame message and its picture go out back to back; Nagle's rule would hold the picture
  // behind the relay's delayed acknowledgement of the first.
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

}  // namespace

std::expected<std::vector<SocketAddress>, std::string> resolve_host(std::string_view host, uint16_t port) {
  std::string name(host);
#if KORVANE_TEST_HOOKS
  if (auto mapped = util::test_hooks::mapping_for(host, port)) {
    name = mapped->to_host;
    port = mapped->to_port;
  }
#endif
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (status != 0) return std::unexpected(std::string("resolve: ") + ::gai_strerror(status));
  std::unique_ptr<addrinfo, AddrinfoDelete> list(found);
  std::vector<SocketAddress> out;
  for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    out.push_back(address);
  }
  if (out.empty()) return std::unexpected("resolve: no address");
  return out;
}

std::expected<SocketFd, std::string> connect_timeout(std::span<const SocketAddress> addresses,
                                                     MonoTime deadline) {
  std::string last_error = "no address";
  const size_t count = std::min(addresses.size(), max_tried_addresses);
  for (size_t i = 0; i < count; ++i) {
    if (!time_left(deadline, {}, std::chrono::steady_clock::now())) {
      last_error = "connect: no time left";
      continue;
    }
    auto fd = connect_one(addresses[i], deadline);
    if (fd) return fd;
    last_error = fd.error();
  }
  return std::unexpected(last_error);
}

}  // namespace korvane::live
