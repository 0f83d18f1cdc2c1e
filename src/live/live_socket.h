#pragma once
// LiveSocket: the TCP stream beneath the relay connection's TLS. It is a synchronous stream for
// Boost.Asio's TLS layer (read_some and write_some with error codes) whose waits follow the
// session's rules:
// - with a deadline (the handshakes), every read and write ends by it;
// - without one, a read waits for data until the end of the read window (15 ms from when the
//   connection opened it) and then reports "would block", which the TLS layer above passes on
//   with its state kept; a write never blocks: it gives up after 2 s of a full send buffer and
//   asks a caller's check every 20 ms meanwhile, which may abort it. A failed write shuts the
//   socket down, so every later read and write fails too.
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <span>

#include "live/deadline.h"
#include "live/socket_fd.h"

namespace korvane::live {

// Why a write failed.
enum class WriteFailure {
  failed,     // the send itself failed
  timed_out,  // the send buffer stayed full until the write's limit or the deadline
  aborted,    // the caller's check asked to stop while the write waited
};

// The throwing forms of a synchronous stream's read_some and write_some, which the stream concepts
// ask for beside the forms with error codes that the layers here use.
template <class Stream>
class ThrowingCalls {
 public:
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    return or_throw([&](boost::system::error_code& ec) { return self().read_some(buffers, ec); });
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    return or_throw([&](boost::system::error_code& ec) { return self().write_some(buffers, ec); });
  }

 private:
  Stream& self() { return static_cast<Stream&>(*this); }
  template <class Call>
  static size_t or_throw(Call call) {
    boost::system::error_code ec;
    const size_t n = call(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

class LiveSocket : public ThrowingCalls<LiveSocket> {
 public:
  using ThrowingCalls::read_some;
  using ThrowingCalls::write_some;
  using executor_type = boost::asio::io_context::executor_type;
  using lowest_layer_type = LiveSocket;
  // True: give up the write that waits.
  using WriteCheck = std::function<bool()>;

  static constexpr std::chrono::milliseconds idle_read_wait{15};
  static constexpr std::chrono::milliseconds write_limit{2000};
  static constexpr std::chrono::milliseconds write_check_interval{20};

  LiveSocket(SocketFd fd, executor_type executor) : fd_(std::move(fd)), executor_(executor) {}
  LiveSocket(LiveSocket&&) = default;

  executor_type get_executor() const noexcept { return executor_; }
  LiveSocket& lowest_layer() { return *this; }
  const LiveSocket& lowest_layer() const { return *this; }

  void set_deadline(std::optional<MonoTime> deadline) { deadline_ = deadline; }
  void set_write_check(WriteCheck check) { write_check_ = std::move(check); }
  // Reads without a deadline wait for data until 15 ms from `now` at the most; the window's end.
  // Before the first window is opened, each such read waits up to 15 ms.
  MonoTime open_read_window(MonoTime now) { return *(read_window_end_ = now + idle_read_wait); }
  // Both directions; a failure is ignored.
  void shut_down();
  // What the last failed write ran into, when a write has failed.
  std::optional<WriteFailure> write_failure() const { return write_failure_; }

  // Waits as a read does (until the deadline, or the end of the read window) for data to read:
  // false with `ec` set (timed out, would block, or the poll's failure) when none came.
  bool wait_readable(boost::system::error_code& ec);
  size_t read_with_deadline(std::span<char> buffer, boost::system::error_code& ec);
  // Sends from `data` once; the count may be short of its size.
  size_t write_with_deadline(std::span<const char> data, boost::system::error_code& ec);

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    const boost::asio::mutable_buffer first = first_buffer<boost::asio::mutable_buffer>(buffers);
    return read_with_deadline({static_cast<char*>(first.data()), first.size()}, ec);
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    const boost::asio::const_buffer first = first_buffer<boost::asio::const_buffer>(buffers);
    return write_with_deadline({static_cast<const char*>(first.data()), first.size()}, ec);
  }

 private:
  // The first non-empty buffer of a sequence: a write of several sends only that one.
  template <class Buffer, class Sequence>
  static Buffer first_buffer(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }
  size_t write_open(std::span<const char> data, boost::system::error_code& ec);
  size_t fail_write(WriteFailure failure, boost::system::error_code code, boost::system::error_code& ec);

  SocketFd fd_;
  executor_type executor_;
  std::optional<MonoTime> deadline_;
  WriteCheck write_check_;
  std::optional<MonoTime> read_window_end_;
  std::optional<WriteFailure> write_failure_;
};

}  // namespace korvane::live
