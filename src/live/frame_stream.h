#pragma once
// FrameStream: the layer between the relay connection's TLS and its WebSocket. During the upgrade
// it passes the answer through up to the end of its header. After that it reads what TLS decrypts
// into a buffer of its own, and the WebSocket layer reads only what the connection has released:
// runs of whole frames after which that layer returns (relay_frames.h). So the WebSocket layer
// never waits for the network, and a read that finds nothing ends in the socket's "would block"
// (which TLS passes on with its state kept) instead of inside a frame.
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "live/live_socket.h"
#include "live/relay_frames.h"

namespace korvane::live {

class FrameStream : public ThrowingCalls<FrameStream> {
 public:
  using ThrowingCalls::read_some;
  using ThrowingCalls::write_some;
  using TlsStream = boost::asio::ssl::stream<LiveSocket>;
  using executor_type = LiveSocket::executor_type;

  // Room for a whole frame of the largest size taken plus what one TLS read brings beyond it.
  static constexpr size_t capacity = 65536;

  FrameStream(LiveSocket socket, boost::asio::ssl::context& tls);

  executor_type get_executor() noexcept { return tls_.get_executor(); }
  TlsStream& tls() { return tls_; }
  LiveSocket& socket() { return tls_.next_layer(); }

  // What the buffered bytes that are not released yet begin with.
  FrameFront front(uint64_t max_payload) const;
  // Drops the first `n` of them (a frame the connection handled itself).
  void drop(size_t n);
  // The first `n` of them become the WebSocket layer's to read.
  void release(size_t n);
  size_t released() const { return released_; }
  // One read of what TLS gives within the socket's read window: true when bytes came, false when
  // the socket would block. Fails when the buffer is full, which no frame taken can make it.
  std::expected<bool, boost::system::error_code> pull();

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    const size_t n = readable(boost::asio::buffer_size(buffers), ec);
    if (n == 0) return 0;
    boost::asio::buffer_copy(buffers, boost::asio::buffer(storage_.get() + begin_, n));
    handed_on(n);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    tls_empty_ = false;  // a write may take in bytes too (a handshake message of TLS's own)
    return tls_.write_some(buffers, ec);
  }

 private:
  std::span<const uint8_t> buffered() const { return {storage_.get() + begin_, end_ - begin_}; }
  // How many of the buffered bytes a read of at most `wanted` may take now; 0 with `ec` set when
  // it may take none.
  size_t readable(size_t wanted, boost::system::error_code& ec);
  void handed_on(size_t n);

  TlsStream tls_;
  std::unique_ptr<uint8_t[]> storage_;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t released_ = 0;
  // A look inside TLS found nothing buffered, and TLS has not been used since: the idle read
  // asks OpenSSL once, not at every turn.
  bool tls_empty_ = false;
  bool upgraded_ = false;    // the answer's header has been handed on
  int header_end_seen_ = 0;  // how much of "\r\n\r\n" the bytes handed on so far end with
};

}  // namespace korvane::live
