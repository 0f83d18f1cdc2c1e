#pragma once
// The live session's WebSocket connection to the relay, over TLS on a LiveSocket: the connect
// step (resolution, TCP within one deadline, TLS verified for the service host, the upgrade with
// the offered subprotocols and the check of the answer), then messages in and out.
//
// The connection belongs to one thread. A send may call the write check (the live gate) while it
// waits for the network, so no caller holds a lock that the check takes while it sends.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::live {

// What ends a connect, a read or a send; the session turns it into its end word.
enum class RelayFailure {
  bad_request,          // "bad_offer": the upgrade request cannot be formed from the target
  connection_failed,    // not reached in time, or TLS or the upgrade failed
  protocol_unverified,  // the answer did not confirm the fixed subprotocol
  connection_lost,      // a read or a send failed
};

struct RelayError {
  RelayFailure failure = RelayFailure::connection_lost;
  std::string detail;  // for the log
};

// How a send failed: a failed send ends the session with "connection_lost", except that one the
// check aborted is explained by the check's own reason.
struct SendError {
  enum class Kind { failed, timed_out, aborted } kind = Kind::failed;
  std::string detail;
};

struct RelayRequest {
  std::string host;    // the service host: resolved with port 443, the TLS server name and certificate name
  std::string target;  // the request target: path and query
  std::vector<std::string> subprotocols;                              // offered in this order
  std::string confirmed_protocol;                                     // the answer must name exactly this one
  std::chrono::milliseconds connect_limit = std::chrono::seconds(5);  // resolution to the end of the upgrade
};

// One message read from the relay. Ping and pong frames never come up: the connection answers
// pings itself.
struct RelayMessage {
  enum class Kind {
    nothing,  // nothing arrived in the read's 15 ms
    text,
    binary,
    close,  // the relay sent a close frame (answered already); the session ends "closed_by_relay"
  } kind = Kind::nothing;
  std::string data;  // the payload of text and binary messages
};

// Whether the Sec-WebSocket-Protocol fields of the upgrade's answer confirm `expected`: exactly
// one field, of visible ASCII and tabs only, equal to it byte for byte.
bool confirms_subprotocol(std::span<const std::string_view> fields, std::string_view expected);

// A request target the upgrade can carry: a "/" and visible ASCII after it.
bool is_request_target(std::string_view target);

class RelayConnection {
 public:
  // True: give up the send that waits for the network. Asked at most every 20 ms while a send
  // waits, never during the connect step.
  using WriteCheck = std::function<bool()>;

  static constexpr size_t max_message_bytes = 8192;

  static std::expected<RelayConnection, RelayError> connect(const RelayRequest& request, WriteCheck check);

  RelayConnection(RelayConnection&&) noexcept;
  RelayConnection& operator=(RelayConnection&&) noexcept;
  ~RelayConnection();

  // Waits at most 15 ms for a message. A message over 8192 bytes, a protocol error or a failed read
  // is "connection_lost"; so is every read after a close or a failure.
  std::expected<RelayMessage, RelayError> receive();
  std::expected<void, SendError> send_text(std::string_view text);
  std::expected<void, SendError> send_binary(std::span<const uint8_t> bytes);
  // Sends a close frame without a status code and drops the connection; failures are ignored.
  void close();

  struct Parts;

 private:
  explicit RelayConnection(std::unique_ptr<Parts> parts);
  static std::expected<RelayConnection, RelayError> open(const RelayRequest& request, WriteCheck check);
  std::unique_ptr<Parts> parts_;
};

}  // namespace korvane::live
