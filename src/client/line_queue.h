#pragma once
// A line queue from a client's output reader to whoever waits for replies. Closed when the
// reader ends; a closed queue still yields the lines it holds. It keeps at most `max_lines` lines
// and `max_bytes` bytes: a client that prints lines nobody asks for loses its oldest ones instead
// of growing the program without end.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvane::client {

class LineQueue {
 public:
  static constexpr std::size_t default_max_lines = 1024;
  static constexpr std::size_t default_max_bytes = 1 << 20;

  explicit LineQueue(std::size_t max_lines = default_max_lines, std::size_t max_bytes = default_max_bytes)
      : max_lines_(max_lines), max_bytes_(max_bytes) {}

  void push(std::string line) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      bytes_ += line.size();
      lines_.push_back(std::move(line));
      while (lines_.size() > max_lines_ || (bytes_ > max_bytes_ && lines_.size() > 1)) {
        bytes_ -= lines_.front().size();
        lines_.pop_front();
      }
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // The next line, or nullopt when the deadline passed or the queue is closed and empty.
  std::optional<std::string> pop_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return !lines_.empty() || closed_; });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    bytes_ -= line.size();
    return line;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  const std::size_t max_lines_;
  const std::size_t max_bytes_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
};

// The two ends of one run's reply queue. The reader keeps `sender`; the client record keeps
// `receiver`, and when the last copy of it is dropped the queue closes, so the reader learns
// that nobody waits for its lines any more.
struct ReplyChannel {
  std::shared_ptr<LineQueue> sender;
  std::shared_ptr<LineQueue> receiver;
};

inline ReplyChannel make_reply_channel() {
  auto queue = std::make_shared<LineQueue>();
  std::shared_ptr<LineQueue> receiver(queue.get(), [keep = queue](LineQueue*) { keep->close(); });
  return {std::move(queue), std::move(receiver)};
}

}  // namespace korvane::client
