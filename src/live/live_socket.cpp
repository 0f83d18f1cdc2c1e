#include "live/live_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <expected>

namespace korvane::live {

namespace {

using std::chrono::steady_clock;
namespace asio_error = boost::asio::error;

boost::system::error_code errno_code(int error) {
  return boost::system::error_code(error, boost::system::system_category());
}

// Waits until the socket is ready for `events` or `end` passes, `now` being the current instant:
// true when ready (or in an error state, which the following call reports).
std::expected<bool, int> wait_ready_until(int fd, short events, MonoTime end, MonoTime now) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, poll_timeout(std::chrono::ceil<std::chrono::milliseconds>(end - now)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return std::unexpected(errno);
    now = steady_clock::now();
  }
}

std::expected<bool, int> wait_ready(int fd, short events, std::chrono::milliseconds timeout) {
  const auto now = steady_clock::now();
  return wait_ready_until(fd, events, now + timeout, now);
}

}  // namespace

void LiveSocket::shut_down() {
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

bool LiveSocket::wait_readable(boost::system::error_code& ec) {
  ec = {};
  const auto now = steady_clock::now();
  MonoTime end = now + idle_read_wait;
  if (deadline_) {
    if (*deadline_ <= now) {
      ec = asio_error::timed_out;
      return false;
    }
    end = *deadline_;
  } else if (read_window_end_) {
    // A window that has passed still takes what has already arrived.
    end = *read_window_end_;
  }
  auto ready = wait_ready_until(fd_.get(), POLLIN, end, now);
  if (!ready)
    ec = errno_code(ready.error());
  else if (!*ready)
    ec = deadline_ ? asio_error::timed_out : asio_error::would_block;
  return !ec;
}

size_t LiveSocket::read_with_deadline(std::span<char> buffer, boost::system::error_code& ec) {
  ec = {};
  if (buffer.empty()) return 0;
  for (;;) {
    if (!wait_readable(ec)) return 0;
    const size_t length = std::min(buffer.size(), size_t{INT_MAX});
    const ssize_t n = ::recv(fd_.get(), buffer.data(), length, MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    // A socket shut down for receiving reads as the end of the stream.
    if (n == 0) {
      ec = asio_error::eof;
      return 0;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    ec = errno_code(errno);
    return 0;
  }
}

size_t LiveSocket::write_with_deadline(std::span<const char> data, boost::system::error_code& ec) {
  ec = {};
  if (data.empty()) return 0;
  if (!deadline_) return write_open(data, ec);
  for (;;) {
    const auto left = time_left(deadline_, {}, steady_clock::now());
    if (!left) {
      ec = asio_error::timed_out;
      write_failure_ = WriteFailure::timed_out;
      return 0;
    }
    auto ready = wait_ready(fd_.get(), POLLOUT, *left);
    if (!ready) {
      ec = errno_code(ready.error());
      write_failure_ = WriteFailure::failed;
      return 0;
    }
    if (!*ready) continue;
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    ec = errno_code(errno);
    write_failure_ = WriteFailure::failed;
    return 0;
  }
}

// Without a deadline: non-blocking sends, a 2 s limit of its own, and the check after each wait.
size_t LiveSocket::write_open(std::span<const char> data, boost::system::error_code& ec) {
  const auto limit = steady_clock::now() + write_limit;
  for (;;) {
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return fail_write(WriteFailure::failed, errno_code(errno), ec);
    const auto left = time_left(limit, {}, steady_clock::now());
    if (left) {
      auto ready = wait_ready(fd_.get(), POLLOUT, std::min(*left, write_check_interval));
      if (!ready) return fail_write(WriteFailure::failed, errno_code(ready.error()), ec);
    }
    if (write_check_ && write_check_())
      return fail_write(WriteFailure::aborted, asio_error::operation_aborted, ec);
    if (steady_clock::now() >= limit) return fail_write(WriteFailure::timed_out, asio_error::timed_out, ec);
  }
}

size_t LiveSocket::fail_write(WriteFailure failure, boost::system::error_code code,
                              boost::system::error_code& ec) {
  write_failure_ = failure;
  shut_down();
  ec = code;
  return 0;
}

}  // namespace korvane::live
