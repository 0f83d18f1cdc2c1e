// The only file that compiles Boost.Beast: its headers are slow to build.
#include "live/relay_connection.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "live/frame_stream.h"
#include "live/live_socket.h"
#include "live/relay_dial.h"
#include "util/test_hooks.h"

namespace korvane::live {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;

using WebSocket = websocket::stream<FrameStream>;

// The WebSocket layer's closing step for our stream: the relay's close frame has been answered, so
// the socket goes down at once. Waiting for the relay's TLS close_notify could hold the session.
void teardown(beast::role_type, FrameStream& stream, beast::error_code& ec) {
  stream.socket().shut_down();
  ec = {};
}

namespace {

constexpr uint16_t relay_port = 443;
constexpr size_t buffer_bytes = 131072;

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

std::unexpected<RelayError> fail(RelayFailure failure, std::string detail) {
  return std::unexpected(RelayError{failure, std::move(detail)});
}

// The system's roots, and in a test build the test CA's beside them.
std::expected<void, std::string> load_roots(ssl::context& tls) {
  beast::error_code ec;
  tls.set_default_verify_paths(ec);
  if (ec) return std::unexpected("system roots: " + ec.message());
#if KORVANE_TEST_HOOKS
  if (auto file = util::test_hooks::ca_file()) {
    tls.load_verify_file(file->string(), ec);
    if (ec) return std::unexpected("test roots: " + ec.message());
  }
#endif
  return {};
}

std::string tls_failure(const beast::error_code& ec, SSL* handle) {
  std::string text = "TLS: " + ec.message();
  const long verify = SSL_get_verify_result(handle);
  if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  return text;
}

}  // namespace

struct RelayConnection::Parts {
  // The stream types want an executor; nothing runs on it, every operation here is synchronous.
  asio::io_context io;
  ssl::context tls{ssl::context::tls_client};
  std::optional<WebSocket> ws;
  beast::flat_buffer buffer;  // the message read so far
  bool close_received = false;
  bool over = false;  // closed, or a read failed: every later read fails

  FrameStream& frames() { return ws->next_layer(); }
  LiveSocket& socket() { return frames().socket(); }

  std::expected<RelayMessage, RelayError> lost(std::string detail) {
    over = true;
    return fail(RelayFailure::connection_lost, std::move(detail));
  }
  // What the WebSocket layer makes of the frames just released: a whole message, the close, a
  // failure, or none while the message goes on in later frames.
  std::optional<std::expected<RelayMessage, RelayError>> read_released(uint64_t message_bytes);
};

bool confirms_subprotocol(std::span<const std::string_view> fields, std::string_view expected) {
  if (fields.size() != 1) return false;
  for (const char c : fields[0])
    if (c != '\t' && (c < 0x21 || c > 0x7e)) return false;
  return fields[0] == expected;
}

bool is_request_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  for (const char c : target)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

RelayConnection::RelayConnection(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
RelayConnection::RelayConnection(RelayConnection&&) noexcept = default;
RelayConnection& RelayConnection::operator=(RelayConnection&&) noexcept = default;
RelayConnection::~RelayConnection() = default;

std::expected<RelayConnection, RelayError> RelayConnection::connect(const RelayRequest& request,
                                                                    WriteCheck check) {
  if (!is_request_target(request.target)) return fail(RelayFailure::bad_request, "not a request target");
  // The TLS context and the streams throw when OpenSSL or memory gives out.
  try {
    return open(request, std::move(check));
  } catch (const std::exception& e) {
    return fail(RelayFailure::connection_failed, e.what());
  }
}

std::expected<RelayConnection, RelayError> RelayConnection::open(const RelayRequest& request,
                                                                 WriteCheck check) {
  const auto deadline = std::chrono::steady_clock::now() + request.connect_limit;

  auto addresses = resolve_host(request.host, relay_port);
  if (!addresses) return fail(RelayFailure::connection_failed, addresses.error());
  auto fd = connect_timeout(*addresses, deadline);
  if (!fd) return fail(RelayFailure::connection_failed, fd.error());

  auto parts = std::make_unique<Parts>();
  if (auto roots = load_roots(parts->tls); !roots)
    return fail(RelayFailure::connection_failed, roots.error());
  parts->tls.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(parts->tls.native_handle(), TLS1_2_VERSION);

  LiveSocket socket(std::move(*fd), parts->io.get_executor());
  socket.set_deadline(deadline);
  parts->ws.emplace(std::move(socket), parts->tls);
  auto& ws = *parts->ws;
  SSL* handle = ws.next_layer().tls().native_handle();
  // The server name for SNI, and the name the certificate must be valid for.
  if (SSL_set_tlsext_host_name(handle, request.host.c_str()) != 1 ||
      SSL_set1_host(handle, request.host.c_str()) != 1)
    return fail(RelayFailure::connection_failed, "TLS: the host name is not usable");

  beast::error_code ec;
  ws.next_layer().tls().handshake(ssl::stream_base::client, ec);
  if (ec) return fail(RelayFailure::connection_failed, tls_failure(ec, handle));

  ws.read_message_max(max_message_bytes);
  ws.write_buffer_bytes(buffer_bytes);
  ws.auto_fragment(false);
  const std::string offered = joined(request.subprotocols);
  ws.set_option(websocket::stream_base::decorator([offered](websocket::request_type& upgrade) {
    if (!offered.empty()) upgrade.set(http::field::sec_websocket_protocol, offered);
  }));
  Parts* p = parts.get();
  ws.control_callback([p](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) p->close_received = true;
  });

  websocket::response_type answer;
  ws.handshake(answer, request.host, request.target, ec);
  if (ec) return fail(RelayFailure::connection_failed, "upgrade: " + ec.message());

  std::vector<std::string_view> fields;
  for (auto [it, end] = answer.equal_range(http::field::sec_websocket_protocol); it != end; ++it)
    fields.emplace_back(it->value().data(), it->value().size());
  if (!confirms_subprotocol(fields, request.confirmed_protocol)) {
    parts->socket().shut_down();
    return fail(RelayFailure::protocol_unverified,
                fields.empty() ? "no subprotocol in the answer" : "the answer named another subprotocol");
  }

  parts->socket().set_deadline(std::nullopt);
  parts->socket().set_write_check(std::move(check));
  return RelayConnection(std::move(parts));
}

std::expected<RelayMessage, RelayError> RelayConnection::receive() {
  auto& p = *parts_;
  if (p.over) return fail(RelayFailure::connection_lost, "the connection is over");
  auto& frames = p.frames();
  const MonoTime window_end = p.socket().open_read_window(std::chrono::steady_clock::now());
  bool pulled = false;
  for (;;) {
    const FrameFront front = frames.front(max_message_bytes);
    switch (front.kind) {
      case FrameFront::Kind::ping: {
        // Answered here: the WebSocket layer, given a ping, would read on for the next frame.
        const websocket::ping_data payload(reinterpret_cast<const char*>(front.payload.data()),
                                           front.payload.size());
        frames.drop(front.size);
        beast::error_code ec;
        p.ws->pong(payload, ec);
        if (ec) return p.lost("pong: " + ec.message());
        break;
      }
      case FrameFront::Kind::pong:
        frames.drop(front.size);
        break;
      case FrameFront::Kind::frames:
        frames.release(front.size);
        if (auto read = p.read_released(front.message_bytes)) return std::move(*read);
        break;
      case FrameFront::Kind::incomplete: {
        // Past its 15 ms a read takes in no more, so a relay that keeps sending control frames
        // cannot hold the session's turn.
        if (pulled && std::chrono::steady_clock::now() >= window_end) return RelayMessage{};
        pulled = true;
        auto got = frames.pull();
        if (!got) return p.lost(got.error().message());
        // Nothing more in this read's 15 ms: a message begun stays buffered for the next read.
        if (!*got) return RelayMessage{};
        break;
      }
    }
  }
}

std::optional<std::expected<RelayMessage, RelayError>> RelayConnection::Parts::read_released(
    uint64_t message_bytes) {
  uint64_t delivered = 0;
  for (;;) {
    beast::error_code ec;
    size_t n = 0;
    try {
      n = ws->read_some(buffer, 0, ec);
    } catch (const std::exception& e) {
      return lost(e.what());
    }
    if (ec) {
      over = true;
      if (ec == websocket::error::closed || close_received)
        return RelayMessage{RelayMessage::Kind::close, {}};
      return lost(ec.message());
    }
    delivered += n;
    if (ws->is_message_done()) {
      RelayMessage message{ws->got_text() ? RelayMessage::Kind::text : RelayMessage::Kind::binary,
                           beast::buffers_to_string(buffer.data())};
      buffer.clear();
      return message;
    }
    if (delivered >= message_bytes) {
      if (frames().released() > 0) return lost("the WebSocket layer left part of its frames");
      return std::nullopt;
    }
    if (n == 0) return lost("the WebSocket layer stopped inside a frame");
  }
}

namespace {

// One message, sent and flushed.
std::expected<void, SendError> send_message(WebSocket& ws, bool binary, const void* data, size_t size) {
  beast::error_code ec;
  try {
    ws.binary(binary);
    ws.write(asio::buffer(data, size), ec);
  } catch (const std::exception& e) {
    return std::unexpected(SendError{SendError::Kind::failed, e.what()});
  }
  if (!ec) return {};
  SendError error{SendError::Kind::failed, ec.message()};
  if (auto failure = ws.next_layer().socket().write_failure()) {
    if (*failure == WriteFailure::timed_out) error.kind = SendError::Kind::timed_out;
    if (*failure == WriteFailure::aborted) error.kind = SendError::Kind::aborted;
  }
  return std::unexpected(std::move(error));
}

}  // namespace

std::expected<void, SendError> RelayConnection::send_text(std::string_view text) {
  return send_message(*parts_->ws, false, text.data(), text.size());
}

std::expected<void, SendError> RelayConnection::send_binary(std::span<const uint8_t> bytes) {
  return send_message(*parts_->ws, true, bytes.data(), bytes.size());
}

void RelayConnection::close() {
  auto& p = *parts_;
  if (p.over) return;
  p.over = true;
  // The close frame goes out; the relay's answer is not awaited (the frame stream refuses the
  // WebSocket layer a read of anything not released).
  beast::error_code ec;
  p.ws->close(websocket::close_reason(), ec);
  p.socket().shut_down();
}

}  // namespace korvane::live
