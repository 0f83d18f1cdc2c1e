// The relay connection against the test relay (real TLS, real WebSocket peer on loopback): the
// upgrade and the subprotocol answer, the connect deadline, certificates, message limits, idle
// reads, close frames and sends to a relay that stops reading.
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "live/relay_connection.h"
#include "live/relay_dial.h"
#include "test_relay.h"

// Every exception thrown in this process, counted on its way to the runtime's own throw.
std::atomic<int> exceptions_thrown{0};

// (The type's information goes as void*, as the compiler itself declares the call.)
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const auto real = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  exceptions_thrown.fetch_add(1);
  real(object, type, destroy);
  __builtin_unreachable();
}

namespace korvane::live {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = RelayMessage::Kind;

constexpr const char* ticket = "t1cket-_.~x";
constexpr const char* target = "/mcp-api/machines/live/pc?h=a%20b%26c&s=session-1_x";

RelayRequest request_for(const std::string& host) {
  return {.host = host,
          .target = target,
          .subprotocols = {"korvane-live", ticket},
          .confirmed_protocol = "korvane-live"};
}

// A listening socket on loopback that is never accepted from.
struct Listener {
  SocketFd fd;
  uint16_t port = 0;
  SocketAddress address;

  explicit Listener(int backlog = 16) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(in);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0 ||
        ::listen(fd.get(), backlog) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&in), &length) != 0)
      ADD_FAILURE() << "no listener";
    port = ntohs(in.sin_port);
    std::memcpy(&address.storage, &in, sizeof(in));
    address.length = sizeof(in);
  }
  // Whether a connection waits to be accepted.
  bool has_pending() const {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

// A listener whose accept queue is full, so further connection attempts get no answer.
struct SilentListener : Listener {
  std::vector<SocketFd> fillers;
  SilentListener() : Listener(0) {
    for (int i = 0; i < 3; ++i) {
      SocketFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      (void)::connect(c.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
      fillers.push_back(std::move(c));
    }
    std::this_thread::sleep_for(50ms);
  }
};

// An address where nothing listens.
SocketAddress refused_address() {
  Listener gone;
  SocketAddress address = gone.address;
  gone.fd.reset();
  return address;
}

class RelayConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay.running());
    relay.set_hook_environment();
  }

  RelayConnection connect() {
    auto connection = RelayConnection::connect(request_for(relay.service_host()), [this] {
      ++checks;
      return stop.load();
    });
    EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error().detail);
    if (!connection) throw std::runtime_error("no connection");
    return std::move(*connection);
  }

  // The next message that is not "nothing", reading for `limit` at most.
  static std::expected<RelayMessage, RelayError> next(RelayConnection& connection,
                                                      std::chrono::milliseconds limit = 5s) {
    const auto end = Clock::now() + limit;
    for (;;) {
      auto message = connection.receive();
      if (!message || message->kind != Kind::nothing || Clock::now() >= end) return message;
    }
  }

  // How many entries of `event` the relay has logged for which `match` holds.
  size_t logged(const std::string& event, const std::function<bool(const nlohmann::json&)>& match) const {
    size_t n = 0;
    for (const auto& entry : relay.events(event)) n += match(entry) ? 1 : 0;
    return n;
  }
  // Waits up to 10 s for more than `before` such entries.
  bool logged_more(const std::string& event, size_t before,
                   const std::function<bool(const nlohmann::json&)>& match) const {
    const auto end = Clock::now() + 10s;
    while (logged(event, match) <= before) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  testing::TestRelay relay;
  std::atomic<int> checks{0};
  std::atomic<bool> stop{false};
};

// Reads until something other than "nothing" comes; counts the reads that found nothing.
struct Awaited {
  std::expected<RelayMessage, RelayError> message;
  int empty_reads = 0;
};
Awaited await_message(RelayConnection& connection, std::chrono::milliseconds limit = 5s) {
  Awaited out;
  const auto end = Clock::now() + limit;
  for (;;) {
    out.message = connection.receive();
    if (!out.message || out.message->kind != Kind::nothing || Clock::now() >= end) return out;
    ++out.empty_reads;
  }
}

TEST_F(RelayConnectionTest, UpgradeOffersBothSubprotocolsAndNoOtherHeader) {
  auto connection = connect();
  auto upgrade = relay.wait_event("upgrade");
  ASSERT_TRUE(upgrade);
  EXPECT_EQ((*upgrade)["url"], target);
  EXPECT_EQ((*upgrade)["sni"], relay.service_host());
  std::set<std::string> names;
  for (auto& pair : (*upgrade)["headers"]) {
    std::string name = pair[0].get<std::string>();
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.insert(name);
    if (name == "sec-websocket-protocol") {
      EXPECT_EQ(pair[1], std::string("korvane-live, ") + ticket);
    }
    if (name == "host") {
      EXPECT_EQ(pair[1], relay.service_host());
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                          "sec-websocket-version", "sec-websocket-protocol"}));

  ASSERT_TRUE(connection.send_text("ping"));
  EXPECT_TRUE(relay.wait_event("text", [](auto& e) { return e["text"] == "ping"; }));
  const std::vector<uint8_t> picture(70000, 0xab);
  ASSERT_TRUE(connection.send_binary(picture));
  EXPECT_TRUE(relay.wait_event("binary", [](auto& e) { return e["size"] == 70000; }));

  const nlohmann::json viewers = {{"t", "viewers"}, {"list", {{{"name", "Ann"}, {"control", true}}}}};
  relay.send_json(viewers);
  auto message = next(connection);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->kind, Kind::text);
  EXPECT_EQ(message->data, viewers.dump());
}

TEST_F(RelayConnectionTest, AnswersThatDoNotConfirmTheProtocolAreRefused) {
  const nlohmann::json answers[] = {
      nullptr,                                          // no header
      ticket,                                           // the ticket only
      std::string("korvane-live, ") + ticket,           // both
      "KORVANE-LIVE",                                   // other letter case
      "korvane-live2",                                  // another text
      nlohmann::json::array({"korvane-live", ticket}),  // two headers
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.dump());
    relay.answer_protocol(answer);
    auto connection = RelayConnection::connect(request_for(relay.service_host()), {});
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().failure, RelayFailure::protocol_unverified);
  }
  relay.answer_protocol("korvane-live");
  EXPECT_TRUE(RelayConnection::connect(request_for(relay.service_host()), {}));
}

TEST_F(RelayConnectionTest, PortWithoutListenerFailsAtOnce) {
  const SocketAddress nobody = refused_address();
  const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in&>(nobody.storage).sin_port);
  ::setenv("KORVANE_TEST_CONNECT_TO",
           (relay.service_host() + ":443:127.0.0.1:" + std::to_string(port)).c_str(), 1);
  const auto start = Clock::now();
  auto connection = RelayConnection::connect(request_for(relay.service_host()), {});
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().failure, RelayFailure::connection_failed);
  EXPECT_LT(Clock::now() - start, 4s);
}

TEST_F(RelayConnectionTest, SilentAddressEndsTheConnectAtItsDeadline) {
  SilentListener silent;
  ::setenv("KORVANE_TEST_CONNECT_TO",
           (relay.service_host() + ":443:127.0.0.1:" + std::to_string(silent.port)).c_str(), 1);
  auto request = request_for(relay.service_host());
  request.connect_limit = 700ms;
  const auto start = Clock::now();
  auto connection = RelayConnection::connect(request, {});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().failure, RelayFailure::connection_failed);
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 3s);
}

TEST(ConnectTimeout, TriesAtMostFourAddressesWithinTheDeadline) {
  SilentListener silent;
  Listener good;
  const SocketAddress refused = refused_address();

  // The first address takes all the time: the good one behind it is not tried.
  const SocketAddress silent_first[] = {silent.address, good.address};
  EXPECT_FALSE(connect_timeout(silent_first, Clock::now() + 500ms));
  EXPECT_FALSE(good.has_pending());

  // A refused address gives way to the next.
  const SocketAddress refused_first[] = {refused, good.address};
  EXPECT_TRUE(connect_timeout(refused_first, Clock::now() + 2s));
  EXPECT_TRUE(good.has_pending());

  // Only the first four count.
  Listener fifth;
  const SocketAddress five[] = {refused, refused, refused, refused, fifth.address};
  EXPECT_FALSE(connect_timeout(five, Clock::now() + 2s));
  EXPECT_FALSE(fifth.has_pending());

  // A deadline already passed tries nothing.
  Listener late;
  const SocketAddress one[] = {late.address};
  EXPECT_FALSE(connect_timeout(one, Clock::now()));
  EXPECT_FALSE(late.has_pending());
}

TEST_F(RelayConnectionTest, CertificatesNotValidForTheServiceHostAreRefused) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string host;
  };
  const std::string other = "elsewhere.test";
  const Case cases[] = {
      {"a certificate for another host", [&] { relay.set_hook_environment({other}); }, other},
      {"a CA nobody trusts", [&] { relay.serve_untrusted_certificate(); }, relay.service_host()},
      {"the test CA not trusted", [] { ::unsetenv("KORVANE_TEST_CA_FILE"); }, relay.service_host()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.set_hook_environment();
    c.arrange();
    auto connection = RelayConnection::connect(request_for(c.host), {});
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().failure, RelayFailure::connection_failed);
    EXPECT_TRUE(relay.events("upgrade").empty()) << "no upgrade may follow a refused certificate";
  }
}

TEST_F(RelayConnectionTest, MessagesUpTo8192BytesAreRead) {
  auto connection = connect();
  relay.send_sized(8192, false);
  auto text = next(connection);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->kind, Kind::text);
  EXPECT_EQ(text->data, std::string(8192, 'x'));
  relay.send_sized(8192, true);
  auto binary = next(connection);
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->kind, Kind::binary);
  EXPECT_EQ(binary->data.size(), 8192u);
}

TEST_F(RelayConnectionTest, A8193ByteMessageLosesTheConnection) {
  for (const bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    auto connection = connect();
    relay.send_sized(8193, binary);
    auto message = next(connection);
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().failure, RelayFailure::connection_lost);
    EXPECT_FALSE(connection.receive());
    // The relay is told why: 1009, message too big.
    EXPECT_TRUE(relay.wait_event("close", [](auto& e) { return e["code"] == 1009; }));
  }
}

TEST_F(RelayConnectionTest, QuietRelayReadsAsNothingYet) {
  auto connection = connect();
  const auto start = Clock::now();
  for (int i = 0; i < 5; ++i) {
    auto message = connection.receive();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->kind, Kind::nothing);
  }
  // Each read waits a short moment, not until something comes.
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_TRUE(connection.send_text("still here"));
  EXPECT_TRUE(relay.wait_event("text", [](auto& e) { return e["text"] == "still here"; }));
}

TEST_F(RelayConnectionTest, IdleReadsThrowNothing) {
  auto connection = connect();
  // A throw here must show: this one is counted.
  const int before = exceptions_thrown.load();
  try {
    throw std::runtime_error("counted");
  } catch (const std::runtime_error&) {
  }
  ASSERT_EQ(exceptions_thrown.load(), before + 1) << "the count sees no throw";

  const int idle_before = exceptions_thrown.load();
  for (int i = 0; i < 20; ++i) {
    auto message = connection.receive();
    ASSERT_TRUE(message) << message.error().detail;
    EXPECT_EQ(message->kind, Kind::nothing);
  }
  EXPECT_EQ(exceptions_thrown.load(), idle_before) << "reads that found nothing threw";
  // A message half arrived: the reads that wait for the rest throw nothing either.
  relay.run({{"cmd", "pieces"}, {"text", std::string(500, 'h')}, {"pause_ms", 150}});
  auto [message, empty_reads] = await_message(connection);
  ASSERT_TRUE(message) << message.error().detail;
  EXPECT_EQ(message->data, std::string(500, 'h'));
  EXPECT_GT(empty_reads, 0);
  EXPECT_EQ(exceptions_thrown.load(), idle_before);
}

TEST_F(RelayConnectionTest, MessageThatArrivesInPiecesIsReadWhole) {
  auto connection = connect();
  const std::string text(3000, 'p');
  relay.run({{"cmd", "pieces"}, {"text", text}, {"pause_ms", 200}});
  int empty_reads = 0;
  std::expected<RelayMessage, RelayError> message;
  const auto end = Clock::now() + 5s;
  do {
    message = connection.receive();
    if (message && message->kind == Kind::nothing) ++empty_reads;
  } while (message && message->kind == Kind::nothing && Clock::now() < end);
  ASSERT_TRUE(message) << message.error().detail;
  EXPECT_EQ(message->kind, Kind::text);
  EXPECT_EQ(message->data, text);
  EXPECT_GT(empty_reads, 0) << "the second part came while reads found nothing";
}

// A viewers message in two fragments with control frames between them, its bytes written in
// pieces 40 ms apart, cut at [frame, offset] places: the whole message arrives, and each ping is
// answered on the way.
TEST_F(RelayConnectionTest, FragmentedMessageWithControlFramesInPiecesArrivesWhole) {
  const std::string first = R"({"t":"viewers","list":[{"name":"Ab)";
  // Long enough for a 16-bit length, so its header has four bytes to cut.
  const std::string last =
      R"(by","control":true},{"name":")" + std::string(150, 'C') + R"(","control":false}]})";
  const nlohmann::json text_start = {{"op", "text"}, {"fin", false}, {"text", first}};
  const nlohmann::json text_end = {{"op", "cont"}, {"text", last}};
  const nlohmann::json ping = {{"op", "ping"}, {"text", "are you there"}};
  const nlohmann::json ping2 = {{"op", "ping"}, {"text", "still there"}};
  const nlohmann::json pong = {{"op", "pong"}, {"text", "unasked"}};
  struct Case {
    const char* name;
    nlohmann::json frames;
    nlohmann::json cuts;
    std::vector<std::string> answered;  // the pings the relay must get pongs for
  };
  const Case cases[] = {
      {"the ping's header, then its payload", {text_start, ping, text_end}, {{1, 2}}, {"are you there"}},
      {"inside the ping's header", {text_start, ping, text_end}, {{1, 1}}, {"are you there"}},
      {"inside the first fragment's header", {text_start, ping, text_end}, {{0, 1}}, {"are you there"}},
      {"inside the first fragment's payload", {text_start, ping, text_end}, {{0, 12}}, {"are you there"}},
      {"inside the last fragment's header", {text_start, ping, text_end}, {{2, 2}}, {"are you there"}},
      {"inside the last fragment's payload", {text_start, ping, text_end}, {{2, 40}}, {"are you there"}},
      {"a pong split likewise", {text_start, pong, text_end}, {{1, 2}}, {}},
      {"two pings, each split",
       {text_start, ping, ping2, text_end},
       {{1, 2}, {2, 5}},
       {"are you there", "still there"}},
      {"an empty fragment, then a split ping",
       {text_start, {{"op", "cont"}, {"fin", false}}, ping, text_end},
       {{1, 1}, {2, 2}},
       {"are you there"}},
      {"everywhere at once",
       {text_start, ping, text_end},
       {{0, 1}, {0, 12}, {1, 1}, {1, 2}, {1, 9}, {2, 1}, {2, 3}, {2, 60}},
       {"are you there"}},
  };
  // One case a call, so that a failed assertion ends only its own case.
  const auto check = [&](const Case& c) {
    auto connection = connect();
    std::vector<size_t> pongs_before;
    for (const auto& data : c.answered)
      pongs_before.push_back(logged("pong", [&](auto& e) { return e["data"] == data; }));
    relay.run({{"cmd", "frames"}, {"frames", c.frames}, {"cuts", c.cuts}, {"pause_ms", 40}});
    auto [message, empty_reads] = await_message(connection);
    ASSERT_TRUE(message) << message.error().detail;
    EXPECT_EQ(message->kind, Kind::text);
    EXPECT_EQ(message->data, first + last);
    EXPECT_GT(empty_reads, 0) << "reads found nothing between the pieces";
    for (size_t i = 0; i < c.answered.size(); ++i) {
      const auto& data = c.answered[i];
      EXPECT_TRUE(logged_more("pong", pongs_before[i], [&](auto& e) { return e["data"] == data; })) << data;
    }
    // The connection reads on as before.
    relay.send_text("after");
    auto after = next(connection);
    ASSERT_TRUE(after) << after.error().detail;
    EXPECT_EQ(after->data, "after");
    connection.close();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// The ping is answered while the rest of the message is still to come, not once it is in.
TEST_F(RelayConnectionTest, PingInsideAFragmentedMessageIsAnsweredBeforeTheMessageGoesOn) {
  auto connection = connect();
  const size_t pongs = logged("pong", [](auto& e) { return e["data"] == "mid-message"; });
  relay.run({{"cmd", "frames"},
             {"frames",
              {{{"op", "text"}, {"fin", false}, {"text", R"({"t":"viewers",)"}},
               {{"op", "ping"}, {"text", "mid-message"}}}},
             {"cuts", {{1, 2}}}});
  const auto end = Clock::now() + 5s;
  while (logged("pong", [](auto& e) { return e["data"] == "mid-message"; }) == pongs && Clock::now() < end) {
    auto message = connection.receive();
    ASSERT_TRUE(message) << message.error().detail;
    ASSERT_EQ(message->kind, Kind::nothing);
  }
  ASSERT_LT(Clock::now(), end) << "no pong while the message was unfinished";
  relay.run({{"cmd", "frames"}, {"frames", {{{"op", "cont"}, {"text", R"("list":[]})"}}}}});
  auto message = next(connection);
  ASSERT_TRUE(message) << message.error().detail;
  EXPECT_EQ(message->data, R"({"t":"viewers","list":[]})");
}

// A close frame inside a fragmented message, its bytes split: the close is what the read reports,
// not a piece of the message, and the relay gets its answer.
TEST_F(RelayConnectionTest, CloseFrameInPiecesInsideAFragmentedMessageIsReportedAsTheClose) {
  const nlohmann::json frames = {
      {{"op", "text"}, {"fin", false}, {"text", R"({"t":"viewers","list":[{"name":"Ab)"}},
      {{"op", "close"}, {"code", 1000}, {"reason", "going away now"}}};
  const nlohmann::json cuts[] = {{{1, 1}}, {{1, 2}}, {{1, 3}}, {{1, 8}}, {{0, 5}, {1, 2}, {1, 6}}};
  const auto check = [&](const nlohmann::json& cut) {
    auto connection = connect();
    const auto answered = [](auto& e) { return e["code"] == 1000; };
    const size_t closes = logged("close", answered);
    relay.run({{"cmd", "frames"}, {"frames", frames}, {"cuts", cut}, {"pause_ms", 40}});
    auto [message, empty_reads] = await_message(connection);
    ASSERT_TRUE(message) << message.error().detail;
    EXPECT_EQ(message->kind, Kind::close) << "got " << message->data;
    EXPECT_GT(empty_reads, 0);
    EXPECT_FALSE(connection.receive());
    EXPECT_TRUE(logged_more("close", closes, answered));
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.dump());
    check(cut);
  }
}

TEST_F(RelayConnectionTest, MessageThatCameWithTheUpgradesAnswerIsRead) {
  relay.run({{"cmd", "greeting"}, {"text", R"({"t":"viewers","list":[]})"}});
  auto connection = connect();
  auto message = next(connection);
  ASSERT_TRUE(message) << message.error().detail;
  EXPECT_EQ(message->kind, Kind::text);
  EXPECT_EQ(message->data, R"({"t":"viewers","list":[]})");
}

// Bytes that keep coming, in pieces a few ms apart: a message one byte at a time, or pings without
// end before a message. Each read still ends after its 15 ms, however long they keep coming.
TEST_F(RelayConnectionTest, BytesThatKeepComingKeepEachReadShort) {
  struct Case {
    const char* name;
    nlohmann::json frames;
    nlohmann::json cuts;  // where the pieces, `pause_ms` apart, begin
    int pause_ms;
    std::string text;  // the message at the end
    size_t pongs;
  };
  const std::string trickled(60, 't');
  nlohmann::json bytes = nlohmann::json::array();
  for (int i = 1; i < 62; ++i) bytes.push_back({0, i});
  nlohmann::json pings = nlohmann::json::array();
  nlohmann::json frames_apart = nlohmann::json::array();
  for (int i = 0; i < 150; ++i) {
    pings.push_back({{"op", "ping"}, {"text", "flood"}});
    frames_apart.push_back({i + 1, 1});
  }
  pings.push_back({{"op", "text"}, {"text", "done"}});
  // Far more pings than a read answers in its 15 ms, all there at once (in one write).
  const nlohmann::json flood = {{{"op", "ping"}, {"text", "flood"}, {"repeat", 300000}},
                                {{"op", "text"}, {"text", "done"}}};
  const Case cases[] = {
      {"a message one byte every 10 ms", {{{"op", "text"}, {"text", trickled}}}, bytes, 10, trickled, 0},
      {"150 pings 4 ms apart, then a message", pings, frames_apart, 4, "done", 150},
      {"300000 pings at once, then a message", flood, nlohmann::json::array(), 0, "done", 300000},
  };
  const auto check = [&](const Case& c) {
    auto connection = connect();
    const size_t pongs = logged("pong", [](auto& e) { return e["data"] == "flood"; });
    const auto began = Clock::now();
    relay.run({{"cmd", "frames"}, {"frames", c.frames}, {"cuts", c.cuts}, {"pause_ms", c.pause_ms}});
    Clock::duration longest{};
    std::expected<RelayMessage, RelayError> message;
    const auto end = Clock::now() + 10s;
    do {
      const auto start = Clock::now();
      message = connection.receive();
      longest = std::max(longest, Clock::now() - start);
    } while (message && message->kind == Kind::nothing && Clock::now() < end);
    RecordProperty(
        "message_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()));
    ASSERT_TRUE(message) << message.error().detail;
    EXPECT_EQ(message->data, c.text);
    RecordProperty("longest_read_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
    // The bytes take over 600 ms to come, or to answer; a read waits 15 ms (with room for a
    // loaded machine).
    EXPECT_LT(longest, 250ms);
    if (c.pongs > 0) {
      EXPECT_TRUE(logged_more("pong", pongs + c.pongs - 1, [](auto& e) { return e["data"] == "flood"; }));
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// Frames the protocol forbids end the connection, control frames among them: the connection
// takes only well-formed pings and pongs itself, and leaves the rest to the WebSocket layer's checks.
TEST_F(RelayConnectionTest, FramesTheProtocolForbidsLoseTheConnection) {
  const nlohmann::json open_message = {{"op", "text"}, {"fin", false}, {"text", "{"}};
  struct Case {
    const char* name;
    nlohmann::json frames;
  };
  const Case cases[] = {
      {"a masked ping", {{{"op", "ping"}, {"masked", true}, {"text", "x"}}}},
      {"a pong with a reserved bit", {{{"op", "pong"}, {"rsv", 4}, {"text", "x"}}}},
      {"a fragmented ping", {{{"op", "ping"}, {"fin", false}, {"text", "x"}}}},
      {"a ping of 126 bytes", {{{"op", "ping"}, {"text", std::string(126, 'p')}}}},
      {"a continuation without a message", {{{"op", "cont"}, {"text", "x"}}}},
      {"a new message inside a fragmented one", {open_message, {{"op", "text"}, {"text", "}"}}}},
      {"a reserved opcode", {{{"op", 0x3}, {"text", "x"}}}},
  };
  const auto check = [&](const Case& c) {
    auto connection = connect();
    const auto refused = [](auto& e) { return e["code"] == 1002; };
    const size_t closes = logged("close", refused);
    relay.run({{"cmd", "frames"}, {"frames", c.frames}});
    auto message = next(connection);
    ASSERT_FALSE(message) << "read " << message->data;
    EXPECT_EQ(message.error().failure, RelayFailure::connection_lost);
    EXPECT_TRUE(logged_more("close", closes, refused)) << "1002: protocol error";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

TEST_F(RelayConnectionTest, MessagesThatArriveTogetherAreEachRead) {
  auto connection = connect();
  relay.run({{"cmd", "burst"}, {"texts", {"one", "two", "three"}}});
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    auto message = next(connection, 2s);
    ASSERT_TRUE(message);
    if (message->kind == Kind::text) texts.push_back(message->data);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
}

// Messages written apart, so each is a TLS record of its own, but all there before the first read:
// each is read, the later ones from what TLS holds already, without waiting on the socket.
TEST_F(RelayConnectionTest, MessagesInRecordsThatArriveTogetherAreEachRead) {
  auto connection = connect();
  relay.run({{"cmd", "frames"},
             {"frames",
              {{{"op", "text"}, {"text", "one"}},
               {{"op", "text"}, {"text", "two"}},
               {{"op", "text"}, {"text", "three"}}}},
             {"cuts", {{1, 0}, {2, 0}}},
             {"pause_ms", 5}});
  std::this_thread::sleep_for(200ms);
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    auto message = connection.receive();
    ASSERT_TRUE(message) << message.error().detail;
    texts.push_back(message->data);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(RelayConnectionTest, PingFramesAreAnsweredAndNotReported) {
  auto connection = connect();
  relay.run({{"cmd", "ping"}, {"data", "are you there"}});
  const auto end = Clock::now() + 300ms;
  while (Clock::now() < end) {
    auto message = connection.receive();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->kind, Kind::nothing);
  }
  EXPECT_TRUE(relay.wait_event("pong", [](auto& e) { return e["data"] == "are you there"; }));
}

TEST_F(RelayConnectionTest, CloseFrameFromTheRelayIsReportedOnce) {
  for (const std::optional<int> code : {std::optional<int>(1000), std::optional<int>()}) {
    SCOPED_TRACE(code ? "with a code" : "without a code");
    auto connection = connect();
    relay.close(code);
    auto message = next(connection);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->kind, Kind::close);
    auto after = connection.receive();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().failure, RelayFailure::connection_lost);
  }
}

TEST_F(RelayConnectionTest, CloseSendsACloseFrameWithoutStatusCode) {
  auto connection = connect();
  connection.close();
  // 1005: the frame carried no status code.
  EXPECT_TRUE(relay.wait_event("close", [](auto& e) { return e["code"] == 1005; }));
  EXPECT_FALSE(connection.receive());
  EXPECT_FALSE(connection.send_text("late"));
}

TEST_F(RelayConnectionTest, DroppedConnectionIsLost) {
  auto connection = connect();
  relay.run({{"cmd", "drop"}});
  auto message = next(connection);
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().failure, RelayFailure::connection_lost);
}

// Sends pictures until one fails; returns that failure and how long the failing send took.
std::pair<SendError, Clock::duration> send_until_failure(RelayConnection& connection) {
  const std::vector<uint8_t> picture(1 << 20, 0x5a);
  for (int i = 0; i < 500; ++i) {
    const auto start = Clock::now();
    auto sent = connection.send_binary(picture);
    if (!sent) return {sent.error(), Clock::now() - start};
  }
  ADD_FAILURE() << "every send went out";
  return {};
}

TEST_F(RelayConnectionTest, SendToARelayThatStopsReadingEndsAfterTwoSeconds) {
  auto connection = connect();
  relay.run({{"cmd", "stop_reading"}});
  auto [error, took] = send_until_failure(connection);
  EXPECT_EQ(error.kind, SendError::Kind::timed_out);
  RecordProperty("failing_send_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The 2 s limit, measured with room for a loaded machine.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
  // Asked while the send waits, at most every 20 ms: about 100 times in 2 s, not in a busy loop.
  RecordProperty("checks", std::to_string(checks.load()));
  EXPECT_GT(checks.load(), 0);
  EXPECT_LT(checks.load(), 400);
  // The socket is shut down: reads fail from now on.
  auto message = next(connection, 1s);
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().failure, RelayFailure::connection_lost);
}

TEST_F(RelayConnectionTest, CheckAbortsABlockedSendWithinAMoment) {
  auto connection = connect();
  relay.run({{"cmd", "stop_reading"}});
  std::atomic<int64_t> stopped_at{0};
  std::jthread stopper([&](std::stop_token token) {
    while (checks.load() == 0 && !token.stop_requested()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(300ms);
    stopped_at = Clock::now().time_since_epoch().count();
    stop = true;
  });
  auto [error, took] = send_until_failure(connection);
  const auto ended = Clock::now();
  stopper.request_stop();
  stopper.join();
  EXPECT_EQ(error.kind, SendError::Kind::aborted);
  ASSERT_NE(stopped_at.load(), 0);
  const auto after_stop = ended - Clock::time_point(Clock::duration(stopped_at.load()));
  RecordProperty("stop_to_send_end_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(after_stop).count()));
  // The check runs every 20 ms while the send waits; allow for a loaded machine.
  EXPECT_LT(after_stop, 250ms);
  EXPECT_LT(took, 1900ms) << "ended by the check, not by the 2 s limit";
}

}  // namespace
}  // namespace korvane::live
