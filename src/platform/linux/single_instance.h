#pragma once
// The single-instance guard of one application id: a lock file held for the life of the first
// instance and a Unix socket on which later starts announce themselves, both in the user's
// runtime folder (or a private folder under /tmp when there is none).
//
// The lock decides who is first, so a socket left behind by a crashed instance is simply
// replaced, and two starts at the same moment cannot both become first.
#include <glib.h>

#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <variant>

#include "platform/error.h"

namespace korvane::platform::linux_shell {

class SingleInstance {
 public:
  // Another instance runs and was told of this start.
  struct HandedOver {};
  using Outcome = std::variant<std::unique_ptr<SingleInstance>, HandedOver>;

  static Result<Outcome> acquire(const std::string& app_id);

  // The folder that holds the guard's files, made private to this user when it must be made.
  static Result<std::filesystem::path> guard_folder(const std::string& app_id);
  // The guard's socket and lock file for an application id.
  static Result<std::filesystem::path> socket_path(const std::string& app_id);
  static Result<std::filesystem::path> lock_path(const std::string& app_id);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Listens on the default main context; each later start calls the callback there.
  void watch(std::function<void()> on_second_instance);
  // Removes the socket and gives up the lock, so that a new instance can become first.
  void release();

 private:
  struct Connection;
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket);
  static gboolean on_listen_ready(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_connection_ready(gint fd, GIOCondition condition, gpointer connection);
  void accept_all();
  void close_connection(Connection* connection);

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_;
  guint listen_source_ = 0;
  std::function<void()> on_second_instance_;
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace korvane::platform::linux_shell
