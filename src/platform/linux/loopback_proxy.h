#pragma once
// Test builds only: the web context's way to a loopback service. WebKit's network process
// resolves host names itself, so the connect-to mapping that libcurl honours never reaches page
// loads; instead the context is given this CONNECT proxy on 127.0.0.1, which tunnels a
// `CONNECT host:port` for the mapped pairs to their loopback address and refuses every other
// request, so that a test build reaches nothing else through it. TLS stays end to end between
// the engine and the service.
//
// As seen with WebKitGTK 2.50 (libsoup 3): the engine sends `CONNECT host:443` for an https load
// and waits for the answer before its TLS handshake (bytes sent behind the head would still be
// passed on). A refusal (403) is not shown as an error page: the engine takes the proxy's status
// for the page's own answer, without its headers, and turns it into a download, which the view's
// guard cancels. Loopback addresses bypass the proxy (the engine's ignore list), so tests' plain
// loopback servers keep working beside it.
#if KORVANE_TEST_HOOKS
#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/linux/gobject_ptr.h"
#include "util/test_hooks.h"

namespace korvane::platform::linux_layer {

using Mappings = std::vector<util::test_hooks::ConnectTo>;

class LoopbackProxy {
 public:
  // Listens on a port the system picks; connections are served on the thread-default main
  // context, with no source at all while none is open.
  static Result<std::unique_ptr<LoopbackProxy>> start(Mappings mappings);
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  uint16_t port() const { return port_; }
  // The proxy URI for the engine's settings.
  std::string uri() const;

 private:
  LoopbackProxy() = default;
  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self);

  GObjectPtr<GSocketService> service_;
  // Ends every open tunnel with the proxy; tunnels keep only what they need themselves.
  GObjectPtr<GCancellable> cancellable_;
  std::shared_ptr<const Mappings> mappings_;
  uint16_t port_ = 0;
};

// The mapped address for a CONNECT target ("host:port", a host in brackets for IPv6), or none.
std::optional<util::test_hooks::ConnectTo> tunnel_target(const Mappings& mappings, std::string_view target);

}  // namespace korvane::platform::linux_layer
#endif
