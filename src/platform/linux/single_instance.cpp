#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/linux/unique_fd.h"

namespace korvane::platform::linux_layer {

namespace {

using Clock = std::chrono::steady_clock;

// The newline ends the message: read_from() stops at it, and finish() accepts a buffer that begins
// with this whole text.
constexpr std::string_view hello = "activate\n";
constexpr std::string_view ack = "ok\n";
// Bounds what one connection can make us buffer, since read_from() stops at this size even without
// a newline.
constexpr size_t max_message = 64;
// Accepts per wake-up, so that a flood of connections cannot hold the loop.
constexpr int accepts_per_wakeup = 32;
constexpr auto retry_interval = std::chrono::milliseconds(50);

// Turns an id into one path component: "my app/1" becomes "my_app_1", so a slash cannot lead into
// another folder.
std::string file_stem(const std::string& app_id) {
  std::string out;
  for (char c : app_id) {
    // Plain ASCII ranges do not depend on the locale; each byte of a multi-byte character becomes
    // its own underscore.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    out += plain ? c : '_';
  }
  // An empty id gives "_" and ".x" gives "_.x", so the stem is never empty, "." or "..".
  if (out.empty() || out.front() == '.') out.insert(out.begin(), '_');
  return out;
}

// A folder that only this user can reach: a real folder (no link), owned by us, no access for
// group or others.
bool private_folder(const std::filesystem::path& path) {
  // lstat looks at a link itself instead of its target, so a link fails the folder test below.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  // Mode 0700 passes because 0700 & 077 is 0; mode 0750 leaves 050 and is refused.
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating null must fit too, hence >= and the + 1 in the copy: with the 108 bytes Linux
  // gives sun_path, 107 characters is the longest path.
  if (text.size() >= sizeof(addr.sun_path)) return fail("the guard's socket path is too long: " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

int errno_code() {
  return errno;
}

// Call this only while holding the lock, because it removes whatever is at the path. The caller
// owns the returned descriptor.
Result<int> listen_on(const std::filesystem::path& path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  // Our lock is held, so whatever is at the path was left by an instance that is gone.
  ::unlink(path.c_str());
  // Non-blocking, so that accept4() reports EAGAIN once the queue is empty and accept_some() can
  // end its loop.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail("could not make the guard's socket", errno_code());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
    return fail("could not bind the guard's socket " + path.string(), errno_code());
  // Between bind and listen a connect is refused; announce() reports that as nobody_listens and
  // the other start tries again.
  if (::listen(fd.get(), 8) != 0) return fail("could not listen on the guard's socket", errno_code());
  return fd.release();
}

// Waits until the descriptor is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each round, so an interrupted poll does not extend the wait. Rounding up turns
    // 0.3 ms left into 1 ms; rounding down would give 0 and end the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    // Errors and hang-ups also count as ready, so the caller's next call on the descriptor has to
    // find out which it was.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// acquire() tries again after nobody_listens and queue_full, but gives up on no_answer.
enum class Announce {
  handed_over,
  nobody_listens,  // no socket, nobody on it, or it closed on us: the holder may be ending
  queue_full,      // the holder has not taken the waiting connections yet
  no_answer,       // connected and told, but no acknowledgement before the deadline
};

// Tells the running instance of this start, waiting for its answer until the deadline.
Announce announce(const std::filesystem::path& path, Clock::time_point deadline) {
  auto addr = address_of(path);
  if (!addr) return Announce::nobody_listens;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Announce::nobody_listens;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    // A non-blocking connect on a Unix socket gives EAGAIN when the listener's backlog is full.
    if (errno == EAGAIN) return Announce::queue_full;
    if (errno != EINPROGRESS) return Announce::nobody_listens;
    if (!wait_ready(fd.get(), POLLOUT, deadline)) return Announce::no_answer;
    // Becoming writable only says that the connection attempt has ended; SO_ERROR says whether it
    // succeeded.
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
      return Announce::nobody_listens;
  }
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end this
  // process.
  if (::send(fd.get(), hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()))
    return Announce::nobody_listens;
  std::string reply;
  // A stream may split the reply, so "o" followed by "k\n" is collected until all three bytes are
  // here.
  while (reply.size() < ack.size()) {
    if (!wait_ready(fd.get(), POLLIN, deadline)) return Announce::no_answer;
    char buffer[8];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
    if (n > 0) {
      reply.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      return Announce::nobody_listens;
    }
  }
  return reply.starts_with(ack) ? Announce::handed_over : Announce::nobody_listens;
}

}  // namespace

// One accepted peer whose message is not handled yet. GLib callbacks get its address, so it lives
// behind a unique_ptr and does not move; watch and idle are source ids, 0 when there is no source.
struct SingleInstance::Connection {
  SingleInstance* owner = nullptr;
  UniqueFd fd;
  guint watch = 0;
  guint idle = 0;
  std::string buffer;
};

Result<std::filesystem::path> SingleInstance::guard_folder(const std::string& app_id) {
  // Two starts meet only if they settle on the same folder. A runtime folder that is unset,
  // relative or not private leads to the one under /tmp.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    if (private_folder(runtime)) return std::filesystem::path(runtime);
  }
  // The id "org.demo" and user 1000 give /tmp/org.demo-1000.
  const std::filesystem::path fallback =
      std::filesystem::path("/tmp") / (file_stem(app_id) + "-" + std::to_string(::getuid()));
  // EEXIST is the normal case after an earlier start. Because anyone can create names in /tmp, the
  // check below decides whether the existing folder may be used.
  if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("could not make the folder " + fallback.string(), errno_code());
  if (!private_folder(fallback))
    return fail("the folder " + fallback.string() + " is not private to this user");
  return fallback;
}

// May create the fallback folder as a side effect of guard_folder().
Result<std::filesystem::path> SingleInstance::socket_path(const std::string& app_id) {
  auto folder = guard_folder(app_id);
  if (!folder) return std::unexpected(folder.error());
  return *folder / (file_stem(app_id) + ".instance");
}

// The lock file stays on disk after release(). Removing it would let one start lock the old file
// and another lock a new one, and both would be first.
Result<std::filesystem::path> SingleInstance::lock_path(const std::string& app_id) {
  auto folder = guard_folder(app_id);
  if (!folder) return std::unexpected(folder.error());
  return *folder / (file_stem(app_id) + ".lock");
}

// Returns the guard object when this process is first, HandedOver when the holder acknowledged,
// and an error otherwise. It blocks the calling thread while it waits.
Result<SingleInstance::Outcome> SingleInstance::acquire(const std::string& app_id, GuardPatience patience) {
  auto socket = socket_path(app_id);
  if (!socket) return std::unexpected(socket.error());
  auto lock = lock_path(app_id);
  if (!lock) return std::unexpected(lock.error());
  // O_CLOEXEC matters for the lock itself: a program started by us would otherwise inherit the
  // descriptor and keep the lock after we are gone.
  UniqueFd lock_fd(::open(lock->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_fd) return fail("could not open the guard's lock " + lock->string(), errno_code());

  // The first instance holds the lock a moment before it listens, and after it stopped
  // listening while it ends: keep trying for the lock until one of the two succeeds.
  const auto lock_deadline = Clock::now() + patience.lock;
  for (;;) {
    // The kernel drops this lock when its last descriptor closes, also after a crash, so no stale
    // lock needs clearing.
    if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) == 0) {
      auto listen_fd = listen_on(*socket);
      if (!listen_fd) return std::unexpected(listen_fd.error());
      return Outcome(
          std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd.release(), *listen_fd, *socket)));
    }
    if (errno != EWOULDBLOCK) return fail("could not lock " + lock->string(), errno_code());
    // Each round gets a fresh answer deadline, separate from the lock deadline.
    switch (announce(*socket, Clock::now() + patience.answer)) {
      case Announce::handed_over:
        return Outcome(HandedOver{});
      case Announce::no_answer:
        return fail("another instance holds the guard but does not answer on " + socket->string());
      case Announce::nobody_listens:
      case Announce::queue_full:
        break;
    }
    // Checked after the attempt, so even a patience of zero tries once. With the default 15000 ms
    // and 50 ms pauses, that is at most about 300 rounds.
    if (Clock::now() >= lock_deadline)
      return fail("another instance holds the guard and neither answers nor ends: " + lock->string());
    std::this_thread::sleep_for(retry_interval);
  }
}

// Takes ownership of both descriptors; release() closes them.
SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_(std::move(socket)) {}

SingleInstance::~SingleInstance() {
  release();
}

void SingleInstance::watch(std::function<void()> on_second_instance) {
  on_second_instance_ = std::move(on_second_instance);
  // Calling again only replaces the callback, since a source or a pause is already in place.
  // Starts that connected before the first call wait in the socket's backlog.
  if (listen_fd_ >= 0 && listen_source_ == 0 && pause_source_ == 0)
    listen_source_ = g_unix_fd_add(listen_fd_, G_IO_IN, on_listen_ready, this);
}

void SingleInstance::stop_listening() {
  // The sources go before the descriptor is closed, so that GLib never polls a closed or reused
  // number.
  if (listen_source_ != 0) g_source_remove(listen_source_);
  listen_source_ = 0;
  if (pause_source_ != 0) g_source_remove(pause_source_);
  pause_source_ = 0;
  while (!connections_.empty()) close_connection(connections_.front().get());
  if (listen_fd_ >= 0) {
    // Unlink while the lock is still ours, so that we never remove a successor's socket.
    ::unlink(socket_.c_str());
    ::close(listen_fd_);
    // Marks the socket as gone, which makes a second call harmless and ends the loop in
    // accept_some() if the callback called us from there.
    listen_fd_ = -1;
  }
}

// The order matters: the socket must be unlinked before closing the lock file lets a successor in.
// Repeated calls do nothing.
void SingleInstance::release() {
  stop_listening();
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

gboolean SingleInstance::on_listen_ready(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<SingleInstance*>(data);
  // The callback may have stopped listening during accept_some(); a negative descriptor then ends
  // this source.
  if (self->accept_some()) return self->listen_fd_ >= 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  // Out of descriptors: the waiting connection stays queued and the socket stays readable, so
  // the watch comes off for a while instead of waking the loop without end.
  self->listen_source_ = 0;
  self->pause_source_ = g_timeout_add(static_cast<guint>(accept_pause.count()), on_accept_pause_over, self);
  return G_SOURCE_REMOVE;
}

gboolean SingleInstance::on_accept_pause_over(gpointer data) {
  auto* self = static_cast<SingleInstance*>(data);
  // This source ends on return, so its id must not be left for stop_listening() to remove.
  self->pause_source_ = 0;
  if (self->listen_fd_ >= 0)
    self->listen_source_ = g_unix_fd_add(self->listen_fd_, G_IO_IN, on_listen_ready, self);
  return G_SOURCE_REMOVE;
}

// True means the queue is empty or this wake-up's share is used up. In the second case the socket
// stays readable and the loop calls again.
bool SingleInstance::accept_some() {
  for (int i = 0; i < accepts_per_wakeup && listen_fd_ >= 0; ++i) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      take(fd);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return true;
    } else if (errno != EINTR && errno != ECONNABORTED && errno != EPROTO) {
      return false;  // EMFILE, ENFILE, ENOBUFS, ENOMEM
    }
  }
  return true;
}

// Takes ownership of the descriptor. Connections from other users are dropped before a byte is
// read, root included unless we run as root.
void SingleInstance::take(int fd) {
  auto connection = std::make_unique<Connection>();
  connection->owner = this;
  connection->fd.reset(fd);
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) return;
  // A start sends its message right after connecting, so it is usually here already.
  if (read_from(*connection)) {
    // Stored in the list even though it is done, because finish() ends in close_connection(),
    // which frees the connection through the list.
    connections_.push_back(std::move(connection));
    finish(connections_.back().get());
    return;
  }
  // With 8 kept, a ninth pushes out the oldest, so silent peers cannot shut out a new start.
  if (connections_.size() >= max_connections) close_connection(connections_.front().get());
  Connection* kept = connection.get();
  kept->watch = g_unix_fd_add(fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_connection_ready, kept);
  // Set once and not renewed when bytes arrive, so a peer that trickles data is still dropped
  // after 1500 ms.
  kept->idle = g_timeout_add(static_cast<guint>(idle_limit.count()), on_connection_idle, kept);
  connections_.push_back(std::move(connection));
}

bool SingleInstance::read_from(Connection& connection) {
  for (;;) {
    char chunk[max_message];
    // Asks only for the room left: 10 bytes buffered leave 54. The size is never 0, which would
    // read like the end of the stream, because a full buffer has already returned.
    const ssize_t n = ::recv(connection.fd.get(), chunk, max_message - connection.buffer.size(), 0);
    if (n > 0) {
      connection.buffer.append(chunk, static_cast<size_t>(n));
      if (connection.buffer.find('\n') != std::string::npos || connection.buffer.size() >= max_message)
        return true;
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      // An empty socket means wait for more; other errors end the connection.
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }
}

gboolean SingleInstance::on_connection_ready(gint, GIOCondition, gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  if (!connection->owner->read_from(*connection)) return G_SOURCE_CONTINUE;
  // Must come before finish(), which frees the connection and would otherwise remove this source
  // itself.
  connection->watch = 0;  // removed by returning G_SOURCE_REMOVE
  connection->owner->finish(connection);
  return G_SOURCE_REMOVE;
}

gboolean SingleInstance::on_connection_idle(gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  connection->idle = 0;
  connection->owner->close_connection(connection);
  return G_SOURCE_REMOVE;
}

void SingleInstance::finish(Connection* connection) {
  // Kept in a local because close_connection() frees the buffer.
  const bool announced = connection->buffer.starts_with(hello);
  // The result is ignored: the callback runs even if the other start has already left.
  if (announced) ::send(connection->fd.get(), ack.data(), ack.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  close_connection(connection);
  // Runs last, with the connection gone, so the callback may call stop_listening(). It must not
  // destroy the guard, which the calling source function still reads.
  if (announced && on_second_instance_) on_second_instance_();
}

void SingleInstance::close_connection(Connection* connection) {
  // A nonzero id is a live source holding this pointer, so both go before the connection is freed.
  if (connection->watch != 0) g_source_remove(connection->watch);
  if (connection->idle != 0) g_source_remove(connection->idle);
  connections_.remove_if([&](const std::unique_ptr<Connection>& c) { return c.get() == connection; });
}

}  // namespace korvane::platform::linux_layer
