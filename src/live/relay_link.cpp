#include "live/relay_link.h"

namespace korvane::live {

namespace {

class ConnectionLink final : public RelayLink {
 public:
  explicit ConnectionLink(RelayConnection connection) : connection_(std::move(connection)) {}
  std::expected<RelayMessage, RelayError> receive() override { return connection_.receive(); }
  std::expected<void, SendError> send_text(std::string_view text) override {
    return connection_.send_text(text);
  }
  std::expected<void, SendError> send_binary(std::span<const uint8_t> bytes) override {
    return connection_.send_binary(bytes);
  }
  void close() override { connection_.close(); }

 private:
  RelayConnection connection_;
};

}  // namespace

std::expected<std::unique_ptr<RelayLink>, RelayError> WebSocketDialer::connect(
    const RelayRequest& request, RelayConnection::WriteCheck check) {
  auto connection = RelayConnection::connect(request, std::move(check));
  if (!connection) return std::unexpected(std::move(connection.error()));
  return std::make_unique<ConnectionLink>(std::move(*connection));
}

}  // namespace korvane::live
