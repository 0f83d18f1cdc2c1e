#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace korvane::platform::linux_shell {

namespace {

constexpr std::string_view hello = "activate\n";
constexpr std::string_view ack = "ok\n";
constexpr auto handover_patience = std::chrono::seconds(5);
constexpr size_t max_message = 64;

// An fd closed with the scope unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string file_stem(const std::string& app_id) {
  std::string out;
  for (char c : app_id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    out += plain ? c : '_';
  }
  if (out.empty() || out.front() == '.') out.insert(out.begin(), '_');
  return out;
}

// A folder that only this user can reach: a real folder (no link), owned by us, no access for
// group or others.
bool private_folder(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(addr.sun_path)) return fail("the guard's socket path is too long: " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

int errno_code() {
  return errno;
}

Result<int> listen_on(const std::filesystem::path& path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  // Our lock is held, so whatever is at the path was left by an instance that is gone.
  ::unlink(path.c_str());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail("could not make the guard's socket", errno_code());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
    return fail("could not bind the guard's socket " + path.string(), errno_code());
  if (::listen(fd.get(), 8) != 0) return fail("could not listen on the guard's socket", errno_code());
  return fd.release();
}

// Connects to the running instance and tells it of this start. False when nothing listens.
bool announce(const std::filesystem::path& path) {
  auto addr = address_of(path);
  if (!addr) return false;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) return false;
  if (::send(fd.get(), hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()))
    return false;
  // Wait a little for the acknowledgement; the message stands even without it.
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(handover_patience).count())) > 0) {
    char buffer[8];
    ::recv(fd.get(), buffer, sizeof(buffer), 0);
  }
  return true;
}

}  // namespace

struct SingleInstance::Connection {
  SingleInstance* owner = nullptr;
  int fd = -1;
  guint source = 0;
  std::string buffer;
};

Result<std::filesystem::path> SingleInstance::guard_folder(const std::string& app_id) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    if (private_folder(runtime)) return std::filesystem::path(runtime);
  }
  const std::filesystem::path fallback =
      std::filesystem::path("/tmp") / (file_stem(app_id) + "-" + std::to_string(::getuid()));
  if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("could not make the folder " + fallback.string(), errno_code());
  if (!private_folder(fallback))
    return fail("the folder " + fallback.string() + " is not private to this user");
  return fallback;
}

Result<std::filesystem::path> SingleInstance::socket_path(const std::string& app_id) {
  auto folder = guard_folder(app_id);
  if (!folder) return std::unexpected(folder.error());
  return *folder / (file_stem(app_id) + ".instance");
}

Result<std::filesystem::path> SingleInstance::lock_path(const std::string& app_id) {
  auto folder = guard_folder(app_id);
  if (!folder) return std::unexpected(folder.error());
  return *folder / (file_stem(app_id) + ".lock");
}

Result<SingleInstance::Outcome> SingleInstance::acquire(const std::string& app_id) {
  auto socket = socket_path(app_id);
  if (!socket) return std::unexpected(socket.error());
  auto lock = lock_path(app_id);
  if (!lock) return std::unexpected(lock.error());
  Fd lock_fd(::open(lock->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock_fd.get() < 0) return fail("could not open the guard's lock " + lock->string(), errno_code());

  // The first instance may hold the lock a moment before it listens, and may end while we
  // wait: try both until one succeeds.
  const auto deadline = std::chrono::steady_clock::now() + handover_patience;
  for (;;) {
    if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) == 0) {
      auto listen_fd = listen_on(*socket);
      if (!listen_fd) return std::unexpected(listen_fd.error());
      return Outcome(
          std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd.release(), *listen_fd, *socket)));
    }
    if (errno != EWOULDBLOCK) return fail("could not lock " + lock->string(), errno_code());
    if (announce(*socket)) return Outcome(HandedOver{});
    if (std::chrono::steady_clock::now() > deadline)
      return fail("another instance holds the guard but does not answer on " + socket->string());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_(std::move(socket)) {}

SingleInstance::~SingleInstance() {
  release();
}

void SingleInstance::watch(std::function<void()> on_second_instance) {
  on_second_instance_ = std::move(on_second_instance);
  if (listen_fd_ >= 0 && listen_source_ == 0)
    listen_source_ = g_unix_fd_add(listen_fd_, G_IO_IN, on_listen_ready, this);
}

void SingleInstance::release() {
  if (listen_source_ != 0) g_source_remove(listen_source_);
  listen_source_ = 0;
  while (!connections_.empty()) close_connection(connections_.front().get());
  if (listen_fd_ >= 0) {
    // Unlink while the lock is still ours, so that we never remove a successor's socket.
    ::unlink(socket_.c_str());
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

gboolean SingleInstance::on_listen_ready(gint, GIOCondition, gpointer self) {
  static_cast<SingleInstance*>(self)->accept_all();
  return G_SOURCE_CONTINUE;
}

void SingleInstance::accept_all() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->owner = this;
    connection->fd = fd;
    connection->source =
        g_unix_fd_add(fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_connection_ready, connection.get());
    connections_.push_back(std::move(connection));
  }
}

gboolean SingleInstance::on_connection_ready(gint fd, GIOCondition, gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  SingleInstance* self = connection->owner;
  char chunk[max_message];
  ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  if (n > 0) connection->buffer.append(chunk, static_cast<size_t>(n));
  const bool complete = connection->buffer.find('\n') != std::string::npos;
  if (!complete && n > 0 && connection->buffer.size() < max_message) return G_SOURCE_CONTINUE;
  const bool announced = connection->buffer.starts_with(hello);
  if (announced) ::send(fd, ack.data(), ack.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  connection->source = 0;  // removed by returning G_SOURCE_REMOVE
  self->close_connection(connection);
  if (announced && self->on_second_instance_) self->on_second_instance_();
  return G_SOURCE_REMOVE;
}

void SingleInstance::close_connection(Connection* connection) {
  if (connection->source != 0) g_source_remove(connection->source);
  ::close(connection->fd);
  connections_.remove_if([&](const std::unique_ptr<Connection>& c) { return c.get() == connection; });
}

}  // namespace korvane::platform::linux_shell
