#pragma once
// The single-instance guard of one application id: a lock file held for the life of the first
// instance and a Unix socket on which later starts announce themselves, both in the user's
// runtime folder (or a private folder under /tmp when there is none).
//
// The lock decides who is first, so a socket left behind by a crashed instance is simply
// replaced, and two starts at the same moment cannot both become first. An instance that is
// ending stops listening but keeps the lock until it is gone; a start in that time waits for
// the lock and then becomes first.
//
// Nobody can tie the first instance up through the socket: it keeps a few connections at a
// time, drops one that says nothing for a moment, and pauses accepting while the process is out
// of descriptors. A later start gives up after a deadline instead of hanging.
#include <glib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <variant>

#include "platform/error.h"

namespace korvane::platform::linux_layer {

// How long a later start waits.
struct GuardPatience {
  // For the lock, while the first instance is ending or not yet listening.
  std::chrono::milliseconds lock{15000};
  // For the running instance's answer once connected.
  std::chrono::milliseconds answer{5000};
};

class SingleInstance {
 public:
  // Another instance runs and was told of this start.
  struct HandedOver {};
  using Outcome = std::variant<std::unique_ptr<SingleInstance>, HandedOver>;

  static Result<Outcome> acquire(const std::string& app_id, GuardPatience patience = {});

  // The folder that holds the guard's files, made private to this user when it must be made.
  static Result<std::filesystem::path> guard_folder(const std::string& app_id);
  // The guard's socket and lock file for an application id.
  static Result<std::filesystem::path> socket_path(const std::string& app_id);
  static Result<std::filesystem::path> lock_path(const std::string& app_id);

  // Limits of the listening side.
  static constexpr size_t max_connections = 8;
  static constexpr std::chrono::milliseconds idle_limit{1500};
  static constexpr std::chrono::milliseconds accept_pause{500};

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Listens on the default main context; each later start calls the callback there.
  void watch(std::function<void()> on_second_instance);
  // Closes and removes the socket but keeps the lock: later starts wait until this one is gone.
  void stop_listening();
  // Also gives up the lock, so that a new instance can become first at once.
  void release();

 private:
  struct Connection;
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket);
  static gboolean on_listen_ready(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_accept_pause_over(gpointer self);
  static gboolean on_connection_ready(gint fd, GIOCondition condition, gpointer connection);
  static gboolean on_connection_idle(gpointer connection);
  // False when accepting must pause.
  bool accept_some();
  void take(int fd);
  // True when the connection is done with: a whole message, its end, or an error.
  bool read_from(Connection& connection);
  void finish(Connection* connection);
  void close_connection(Connection* connection);

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_;
  guint listen_source_ = 0;
  guint pause_source_ = 0;
  std::function<void()> on_second_instance_;
  std::list<std::unique_ptr<Connection>> connections_;  // oldest first
};

}  // namespace korvane::platform::linux_layer
