#pragma once
// What the live session needs of its relay connection, so that the session can be driven by a
// scripted relay in tests and by the real connection in the program.
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "live/relay_connection.h"

namespace korvane::live {

class RelayLink {
 public:
  virtual ~RelayLink() = default;
  virtual std::expected<RelayMessage, RelayError> receive() = 0;
  virtual std::expected<void, SendError> send_text(std::string_view text) = 0;
  virtual std::expected<void, SendError> send_binary(std::span<const uint8_t> bytes) = 0;
  virtual void close() = 0;
};

class RelayDialer {
 public:
  virtual ~RelayDialer() = default;
  virtual std::expected<std::unique_ptr<RelayLink>, RelayError> connect(
      const RelayRequest& request, RelayConnection::WriteCheck check) = 0;
};

// The real connection over TLS and WebSocket.
class WebSocketDialer final : public RelayDialer {
 public:
  std::expected<std::unique_ptr<RelayLink>, RelayError> connect(const RelayRequest& request,
                                                                RelayConnection::WriteCheck check) override;
};

}  // namespace korvane::live
