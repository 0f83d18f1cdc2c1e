#include "live/frame_stream.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstring>

namespace korvane::live {

namespace asio = boost::asio;

FrameStream::FrameStream(LiveSocket socket, asio::ssl::context& tls)
    : tls_(std::move(socket), tls), storage_(std::make_unique_for_overwrite<uint8_t[]>(capacity)) {}

FrameFront FrameStream::front(uint64_t max_payload) const {
  return frame_front(buffered().subspan(released_), max_payload);
}

void FrameStream::drop(size_t n) {
  begin_ += std::min(n, end_ - begin_);
  if (begin_ == end_) begin_ = end_ = 0;
}

void FrameStream::release(size_t n) {
  released_ = std::min(released_ + n, end_ - begin_);
}

std::expected<bool, boost::system::error_code> FrameStream::pull() {
  if (begin_ > 0) {
    std::memmove(storage_.get(), storage_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == capacity) return std::unexpected(asio::error::no_buffer_space);
  boost::system::error_code ec;
  // With nothing inside TLS (no record bytes in OpenSSL's buffers or in the BIO it reads from;
  // the stream's own input stays only while that BIO is full), nothing can come out of it before
  // the socket has data: the idle read waits there and leaves TLS alone.
  if (!tls_empty_) {
    SSL* ssl = tls_.native_handle();
    tls_empty_ = !SSL_has_pending(ssl) && BIO_pending(SSL_get_rbio(ssl)) == 0;
  }
  if (tls_empty_ && !socket().wait_readable(ec))
    return ec == asio::error::would_block ? std::expected<bool, boost::system::error_code>(false)
                                          : std::unexpected(ec);
  tls_empty_ = false;
  end_ += tls_.read_some(asio::buffer(storage_.get() + end_, capacity - end_), ec);
  if (ec == asio::error::would_block) return false;
  if (ec) return std::unexpected(ec);
  return true;
}

size_t FrameStream::readable(size_t wanted, boost::system::error_code& ec) {
  ec = {};
  if (wanted == 0) return 0;
  if (upgraded_) {
    // Nothing released: the WebSocket layer would wait for the network inside a frame. Refused,
    // which fails the connection instead.
    if (released_ == 0) ec = asio::error::would_block;
    return std::min(wanted, released_);
  }
  if (begin_ == end_) {
    auto got = pull();
    if (!got)
      ec = got.error();
    else if (!*got)
      ec = asio::error::would_block;
    if (ec) return 0;
  }
  // The upgrade's answer up to the end of its header, and not a byte of the frames behind it.
  static constexpr char header_end[] = "\r\n\r\n";
  const auto bytes = buffered();
  const size_t limit = std::min(wanted, bytes.size());
  size_t n = 0;
  while (n < limit && header_end_seen_ < 4) {
    const char c = static_cast<char>(bytes[n++]);
    header_end_seen_ = c == header_end[header_end_seen_] ? header_end_seen_ + 1 : c == '\r' ? 1 : 0;
  }
  return n;
}

void FrameStream::handed_on(size_t n) {
  begin_ += n;
  if (upgraded_)
    released_ -= n;
  else if (header_end_seen_ == 4)
    upgraded_ = true;
  if (begin_ == end_) begin_ = end_ = 0;
}

}  // namespace korvane::live
