// ctest-needs: test-hooks
// The web views' test hooks below the engine: the loopback CONNECT proxy tunnels only the mapped
// host and port pairs, and the test CA check accepts a certificate only for the host it names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gio/gio.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/linux/loopback_proxy.h"
#include "platform/linux/test_trust.h"
#include "shell_test_support.h"
#include "test_service.h"

namespace {

namespace ls = korvane::platform::linux_layer;
using korvane::util::test_hooks::ConnectTo;

TEST(TunnelTarget, OnlyAMappedHostAndPortHaveATarget) {
  const ls::Mappings mappings = {{"korvane.test", 443, "127.0.0.1", 4431}, {"::1", 8443, "127.0.0.1", 4432}};
  // The number is the to_port expected back, and 0 stands for no target at all. The host compares
  // without regard to case, and brackets around an IPv6 address are taken off, so "[::1]:8443"
  // finds the "::1" mapping and gives 4432. A missing or unclosed bracket, trailing text after the
  // port or a dot ending the host name finds nothing.
  const std::pair<const char*, int> cases[] = {
      {"korvane.test:443", 4431},
      {"KORVANE.test:443", 4431},
      {"[::1]:8443", 4432},
      {"korvane.test:444", 0},
      {"other.test:443", 0},
      {"korvane.test", 0},
      {"korvane.test:0", 0},
      {"korvane.test:443x", 0},
      {":443", 0},
      {"[::1:8443", 0},
      {"::1:8443", 0},
      {"korvane.test.:443", 0},
  };
  for (const auto& [target, port] : cases) {
    SCOPED_TRACE(target);
    auto found = ls::tunnel_target(mappings, target);
    if (port == 0) {
      EXPECT_FALSE(found.has_value());
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->to_port, port);
    }
  }
}

// Talks to the proxy the way the engine does, on a thread of its own while this thread runs the
// proxy's main context.
class ProxyClient {
 public:
  // The kernel completes the handshake from the listen backlog, so a client can be built before
  // the proxy's main context runs. Since ASSERT macros cannot be used in a constructor, the
  // outcome of the connect is kept for connected().
  explicit ProxyClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    // Limits each recv to ten seconds, so a silent proxy ends the read with whatever text has come
    // so far instead of hanging the test.
    timeval patience{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  }
  ~ProxyClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a connection the proxy has closed into an error return; without
  // it SIGPIPE would end the whole test program.
  void send(const std::string& text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // Reads until `marker` has come, or the other side closed, or nothing came for a while.
  std::string read_until(const std::string& marker) {
    std::string text;
    char buffer[4096];
    // The whole text is searched after each recv because a marker may be split between two. Bytes
    // received behind the marker are returned with it, not kept for the next call.
    while (text.find(marker) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
  // The marker starts with a NUL, which the text replies here do not contain, so the read goes on
  // until close or timeout. The NUL is built separately because a literal beginning with it would
  // convert to an empty string, which is found at once.
  std::string read_all() { return read_until(std::string(1, '\0') + "never"); }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Runs `client` on a thread while this thread serves the proxy, until the client is done.
void with_proxy_loop(const std::function<void()>& client) {
  // Set before the wakeup, so that the blocking iteration it interrupts finds the flag true. In
  // the opposite order the loop could check too early and block again with nothing left to wake
  // it.
  std::atomic<bool> done{false};
  std::thread thread([&] {
    client();
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  // The thread uses this function's locals by reference, so it has to finish before they go out of
  // scope.
  thread.join();
}

TEST(LoopbackProxy, TunnelsAMappedHostAndRefusesEveryOtherRequest) {
  shell_test::LoopbackServer upstream(
      shell_test::Routes{{"/hello", shell_test::HttpReply("through the tunnel")}});
  auto proxy =
      ls::LoopbackProxy::start({{"korvane.test", 443, "127.0.0.1", static_cast<uint16_t>(upstream.port())},
                                {"dead.test", 443, "127.0.0.1", 1}});
  ASSERT_TRUE(proxy.has_value()) << proxy.error().message;
  EXPECT_EQ((*proxy)->uri(), "http://127.0.0.1:" + std::to_string((*proxy)->port()));
  with_proxy_loop([&] {
    {
      ProxyClient c((*proxy)->port());
      ASSERT_TRUE(c.connected());
      c.send("CONNECT korvane.test:443 HTTP/1.1\r\nHost: korvane.test:443\r\n\r\n");
      // An exact comparison works because the upstream sends nothing until it has a request, so no
      // tunnelled bytes can follow the head.
      EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
      c.send("GET /hello HTTP/1.1\r\nHost: korvane.test\r\n\r\n");
      const std::string answer = c.read_all();
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
      EXPECT_TRUE(answer.ends_with("through the tunnel")) << answer;
    }
    {
      // Bytes sent right behind the request head still reach the far end.
      ProxyClient c((*proxy)->port());
      // Both heads go out in one send, so the proxy may receive the GET while still reading the
      // CONNECT head.
      c.send("CONNECT korvane.test:443 HTTP/1.1\r\n\r\nGET /hello HTTP/1.1\r\nHost: korvane.test\r\n\r\n");
      EXPECT_TRUE(c.read_all().ends_with("through the tunnel"));
    }
    // An unmapped host, an unmapped port and a plain GET, even for a mapped host, get 403. A
    // CONNECT without a target gets 400. dead.test is mapped, but to port 1, where no server is
    // expected, so the failed connection gives 502.
    const std::pair<const char*, const char*> refused[] = {
        {"CONNECT unlisted.test:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n"},
        {"CONNECT korvane.test:8443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n"},
        {"GET http://korvane.test/hello HTTP/1.1\r\nHost: korvane.test\r\n\r\n",
         "HTTP/1.1 403 Forbidden\r\n"},
        {"CONNECT\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"CONNECT dead.test:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway\r\n"},
    };
    for (const auto& [request, status] : refused) {
      SCOPED_TRACE(request);
      ProxyClient c((*proxy)->port());
      c.send(request);
      EXPECT_TRUE(c.read_all().starts_with(status));
    }
    {
      ProxyClient c((*proxy)->port());
      // The head has no closing blank line, so the 400 has to come from its length alone, while
      // the client keeps the connection open.
      c.send("CONNECT korvane.test:443 HTTP/1.1\r\nX-Long: " + std::string(20000, 'a'));
      EXPECT_TRUE(c.read_all().starts_with("HTTP/1.1 400 Bad Request\r\n"));
    }
  });
  // The two tunnelled GETs are counted; the refused absolute-form GET for the same path must not
  // have reached the upstream.
  EXPECT_EQ(upstream.requests("/hello"), 2);
}

TEST(LoopbackProxy, StoppingItEndsAnOpenTunnel) {
  shell_test::LoopbackServer upstream("unused");
  auto proxy =
      ls::LoopbackProxy::start({{"korvane.test", 443, "127.0.0.1", static_cast<uint16_t>(upstream.port())}});
  ASSERT_TRUE(proxy.has_value());
  // Declared outside the loop's lambda so that the same socket stays open across both runs of the
  // main context.
  ProxyClient c((*proxy)->port());
  with_proxy_loop([&] {
    c.send("CONNECT korvane.test:443 HTTP/1.1\r\n\r\n");
    // Waiting for the 200 makes sure the tunnel is open before the proxy is destroyed.
    EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  });
  // The arrow reaches the smart pointer inside the result, so this destroys the proxy itself, on
  // the thread that serves its context and while no iteration runs.
  proxy->reset();
  // The cancelled tunnel closes its sockets once its callbacks have run.
  with_proxy_loop([&] { EXPECT_EQ(c.read_all(), ""); });
}

TEST(TestTrust, OnlyACertificateOfTheTestCaForTheAskedHostVerifies) {
  korvane::testing::TestService service({.hosts = {"korvane.test", "second.test"}});
  ASSERT_TRUE(service.running());
  const auto tls = service.dir() / "tls";
  // Both server certificates verify for their own name. The rest fail for a different name, for an
  // issuer other than the test CA, or because the CA's own certificate is offered as the host's.
  struct Case {
    const char* file;
    const char* host;
    bool verifies;
  } cases[] = {
      {"server-korvane.test.pem", "korvane.test", true},     {"server-second.test.pem", "second.test", true},
      {"server-korvane.test.pem", "second.test", false},     {"server-korvane.test.pem", "other.test", false},
      {"untrusted-korvane.test.pem", "korvane.test", false}, {"ca.pem", "korvane.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " for " + c.host);
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file((tls / c.file).c_str(), &error);
    ASSERT_NE(certificate, nullptr) << error->message;
    EXPECT_EQ(ls::verifies_with_test_ca(certificate, c.host, 443, service.ca_file()), c.verifies);
    g_object_unref(certificate);
  }
  // The same certificate and host verified in the table above, so the CA file is the one thing
  // that differs in the two checks below.
  GTlsCertificate* certificate =
      g_tls_certificate_new_from_file((tls / "server-korvane.test.pem").c_str(), nullptr);
  // Another CA file, or none that can be read, trusts nothing.
  EXPECT_FALSE(ls::verifies_with_test_ca(certificate, "korvane.test", 443, tls / "untrusted-ca.pem"));
  EXPECT_FALSE(ls::verifies_with_test_ca(certificate, "korvane.test", 443, tls / "missing.pem"));
  g_object_unref(certificate);
}

}  // namespace
