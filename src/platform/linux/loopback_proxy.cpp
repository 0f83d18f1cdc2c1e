#include "platform/linux/loopback_proxy.h"

#if KORVANE_TEST_HOOKS
#include <algorithm>
#include <cctype>
#include <charconv>

#include "util/log.h"

namespace korvane::platform::linux_layer {

namespace {

constexpr util::Logger log("test-proxy");

// Longer request heads than this are not a CONNECT of the engine's.
constexpr size_t max_head = 16 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// One client connection, from its request head to the end of its tunnel. It owns itself: the
// last callback of its chain deletes it, also when the proxy's cancellable ended the chain.
struct Tunnel {
  GObjectPtr<GSocketConnection> client;
  GObjectPtr<GSocketConnection> upstream;
  GObjectPtr<GSocketClient> connector;
  GObjectPtr<GCancellable> cancellable;
  std::shared_ptr<const Mappings> mappings;
  std::string head;
  std::string early;  // bytes after the head, for the upstream side
  std::string reply;  // kept alive while it is written
  std::string target;
  char buffer[4096];

  GInputStream* client_in() const { return g_io_stream_get_input_stream(G_IO_STREAM(client.get())); }
  GOutputStream* client_out() const { return g_io_stream_get_output_stream(G_IO_STREAM(client.get())); }
};

void read_head(Tunnel* t);
void on_head_read(GObject* stream, GAsyncResult* result, gpointer data);
void on_upstream(GObject* connector, GAsyncResult* result, gpointer data);
void on_established(GObject* stream, GAsyncResult* result, gpointer data);
void on_early_written(GObject* stream, GAsyncResult* result, gpointer data);
void on_spliced(GObject*, GAsyncResult* result, gpointer data);

void finish(Tunnel* t) {
  delete t;
}

void on_refusal_written(GObject* stream, GAsyncResult* result, gpointer data) {
  g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, nullptr);
  auto* t = static_cast<Tunnel*>(data);
  g_io_stream_close(G_IO_STREAM(t->client.get()), nullptr, nullptr);
  finish(t);
}

void answer_and_close(Tunnel* t, const char* status) {
  const std::string body = std::string("test proxy: ") + status + "\n";
  t->reply = std::string("HTTP/1.1 ") + status +
             "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body;
  g_output_stream_write_all_async(t->client_out(), t->reply.data(), t->reply.size(), G_PRIORITY_DEFAULT,
                                  t->cancellable.get(), on_refusal_written, t);
}

void read_head(Tunnel* t) {
  g_input_stream_read_async(t->client_in(), t->buffer, sizeof(t->buffer), G_PRIORITY_DEFAULT,
                            t->cancellable.get(), on_head_read, t);
}

void on_head_read(GObject* stream, GAsyncResult* result, gpointer data) {
  auto* t = static_cast<Tunnel*>(data);
  const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, nullptr);
  if (n <= 0) return finish(t);
  t->head.append(t->buffer, static_cast<size_t>(n));
  const auto end = t->head.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (t->head.size() > max_head) return answer_and_close(t, "400 Bad Request");
    return read_head(t);
  }
  t->early = t->head.substr(end + 4);
  const std::string_view line(t->head.data(), t->head.find("\r\n"));
  const auto space = line.find(' ');
  const auto second = space == std::string_view::npos ? space : line.find(' ', space + 1);
  if (second == std::string_view::npos) return answer_and_close(t, "400 Bad Request");
  const std::string_view method = line.substr(0, space);
  t->target = std::string(line.substr(space + 1, second - space - 1));
  auto to = method == "CONNECT" ? tunnel_target(*t->mappings, t->target) : std::nullopt;
  if (!to) {
    log.warning("refused " + std::string(method) + " " + t->target + ": not a mapped host");
    return answer_and_close(t, "403 Forbidden");
  }
  t->connector = adopt(g_socket_client_new());
  // The tunnel's far end is a loopback address: no proxy of the system's on the way there.
  g_socket_client_set_enable_proxy(t->connector.get(), FALSE);
  g_socket_client_connect_to_host_async(t->connector.get(), to->to_host.c_str(), to->to_port,
                                        t->cancellable.get(), on_upstream, t);
}

void on_upstream(GObject* connector, GAsyncResult* result, gpointer data) {
  auto* t = static_cast<Tunnel*>(data);
  GError* raw = nullptr;
  GSocketConnection* upstream =
      g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(connector), result, &raw);
  GErrorPtr error(raw);
  if (!upstream) {
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return finish(t);
    log.warning("no tunnel for " + t->target + ": " + error_text(error.get()));
    return answer_and_close(t, "502 Bad Gateway");
  }
  t->upstream = adopt(upstream);
  t->reply = "HTTP/1.1 200 Connection established\r\n\r\n";
  g_output_stream_write_all_async(t->client_out(), t->reply.data(), t->reply.size(), G_PRIORITY_DEFAULT,
                                  t->cancellable.get(), on_established, t);
}

void splice(Tunnel* t) {
  // Either side's end closes both: a half-open tunnel would only hold the engine's connection.
  g_io_stream_splice_async(
      G_IO_STREAM(t->client.get()), G_IO_STREAM(t->upstream.get()),
      GIOStreamSpliceFlags(G_IO_STREAM_SPLICE_CLOSE_STREAM1 | G_IO_STREAM_SPLICE_CLOSE_STREAM2),
      G_PRIORITY_DEFAULT, t->cancellable.get(), on_spliced, t);
}

void on_established(GObject* stream, GAsyncResult* result, gpointer data) {
  auto* t = static_cast<Tunnel*>(data);
  if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, nullptr)) return finish(t);
  if (t->early.empty()) return splice(t);
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(t->upstream.get()));
  g_output_stream_write_all_async(out, t->early.data(), t->early.size(), G_PRIORITY_DEFAULT,
                                  t->cancellable.get(), on_early_written, t);
}

void on_early_written(GObject* stream, GAsyncResult* result, gpointer data) {
  auto* t = static_cast<Tunnel*>(data);
  if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, nullptr)) return finish(t);
  splice(t);
}

void on_spliced(GObject*, GAsyncResult* result, gpointer data) {
  g_io_stream_splice_finish(result, nullptr);
  finish(static_cast<Tunnel*>(data));
}

}  // namespace

std::optional<util::test_hooks::ConnectTo> tunnel_target(const Mappings& mappings, std::string_view target) {
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = target.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address names its port only in brackets
  }
  const std::string_view digits = target.substr(colon + 1);
  uint16_t port = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (err != std::errc() || end != digits.data() + digits.size() || port == 0) return std::nullopt;
  // Host names compare without case, as DNS has them.
  const std::string wanted = lower(host);
  for (const auto& entry : mappings)
    if (lower(entry.host) == wanted && entry.port == port) return entry;
  return std::nullopt;
}

Result<std::unique_ptr<LoopbackProxy>> LoopbackProxy::start(Mappings mappings) {
  std::unique_ptr<LoopbackProxy> proxy(new LoopbackProxy());
  proxy->mappings_ = std::make_shared<const Mappings>(std::move(mappings));
  proxy->cancellable_ = adopt(g_cancellable_new());
  proxy->service_ = adopt(g_socket_service_new());
  auto loopback = adopt(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  auto address = adopt(g_inet_socket_address_new(loopback.get(), 0));
  GSocketAddress* bound = nullptr;
  GError* raw = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(proxy->service_.get()), address.get(),
                                     G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &raw)) {
    GErrorPtr error(raw);
    return fail("the test proxy cannot listen: " + error_text(error.get()));
  }
  auto bound_address = adopt(bound);
  proxy->port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound_address.get()));
  g_signal_connect(proxy->service_.get(), "incoming", G_CALLBACK(on_incoming), proxy.get());
  g_socket_service_start(proxy->service_.get());
  return proxy;
}

LoopbackProxy::~LoopbackProxy() {
  g_signal_handlers_disconnect_by_data(service_.get(), this);
  g_socket_service_stop(service_.get());
  g_socket_listener_close(G_SOCKET_LISTENER(service_.get()));
  g_cancellable_cancel(cancellable_.get());
}

std::string LoopbackProxy::uri() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

gboolean LoopbackProxy::on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* self = static_cast<LoopbackProxy*>(data);
  auto* t = new Tunnel();
  t->client = retain(connection);
  t->cancellable = retain(self->cancellable_.get());
  t->mappings = self->mappings_;
  read_head(t);
  return TRUE;
}

}  // namespace korvane::platform::linux_layer
#endif
