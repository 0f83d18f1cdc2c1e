#include "platform/linux/inotify_file_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/linux/unique_fd.h"

namespace korvane::platform::linux_layer {

namespace {

using Clock = std::chrono::steady_clock;

// What changes the name a lookup takes from a folder, or the folder itself.
constexpr uint32_t folder_events =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// What changes a file's content or attributes, or takes the file away.
constexpr uint32_t file_events = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// After these the path may lead elsewhere, or events were lost: the watches are set up again.
constexpr uint32_t rerouting = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                               IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT | IN_Q_OVERFLOW;
// Symbolic links one lookup follows before it gives up, as the kernel does.
constexpr int max_links = 40;
constexpr auto retry_after = std::chrono::seconds(1);

std::unexpected<PlatformError> os_failure(std::string what, int error) {
  return fail(std::move(what) + ": " + std::strerror(error), error);
}

// The names of a path after the root, without the empty and "." ones, which a lookup skips.
std::deque<std::string> names_of(const std::filesystem::path& path) {
  std::deque<std::string> names;
  for (const auto& part : path.relative_path()) {
    std::string name = part.string();
    if (!name.empty() && name != ".") names.push_back(std::move(name));
  }
  return names;
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string parent_of(const std::string& folder) {
  const size_t slash = folder.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

// The watches along one lookup of the path, on a descriptor of their own.
struct Route {
  UniqueFd fd;
  // Each watch and the names the lookup takes from it (none for the file's own watch, and none
  // for a folder left through ".."); a folder passed twice has both names.
  std::unordered_map<int, std::vector<std::string>> names;
};

class RouteBuilder {
 public:
  // Walks the path as a lookup does, from the root: every folder it reads a name from is watched
  // for that name, and a regular file at the end for its content. Where the lookup ends early (a
  // name missing, a file where a folder should be, too many links), the folder it stopped in is
  // watched for the name it missed.
  Result<Route> follow(const std::filesystem::path& path) {
    route_.fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!route_.fd) return os_failure("inotify", errno);
    std::deque<std::string> left = names_of(path);
    std::string folder = "/";
    int links = 0;
    while (!left.empty()) {
      std::string name = std::move(left.front());
      left.pop_front();
      if (name == "..") {
        // The way up depends on where the folder is now: its own move is among its events.
        if (auto added = add(folder, folder_events, std::nullopt); !added || !*added) return finish(added);
        folder = parent_of(folder);
        continue;
      }
      if (auto added = add(folder, folder_events, name); !added || !*added) return finish(added);
      const std::string entry = joined(folder, name);
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) break;
        return os_failure("looking up " + entry, errno);
      }
      if (S_ISLNK(st.st_mode)) {
        if (++links > max_links) break;
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(entry, error);
        if (error) return fail("reading the link " + entry + ": " + error.message(), error.value());
        std::deque<std::string> inserted = names_of(target);
        left.insert(left.begin(), inserted.begin(), inserted.end());
        if (target.is_absolute()) folder = "/";
        continue;
      }
      if (left.empty()) {
        if (S_ISREG(st.st_mode)) {
          if (auto added = add(entry, file_events, std::nullopt); !added)
            return std::unexpected(added.error());
        }
        break;
      }
      if (!S_ISDIR(st.st_mode)) break;
      folder = entry;
    }
    return std::move(route_);
  }

 private:
  // True when the watch is in place, false when its target went away meanwhile (the watch
  // before it has the event), or the failure.
  Result<bool> add(const std::string& where, uint32_t mask, std::optional<std::string> name) {
    const int wd = ::inotify_add_watch(route_.fd.get(), where.c_str(), mask | IN_MASK_ADD | IN_DONT_FOLLOW);
    if (wd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      return os_failure("watching " + where, errno);
    }
    auto& names = route_.names[wd];
    if (name) names.push_back(std::move(*name));
    return true;
  }
  Result<Route> finish(const Result<bool>& added) {
    if (!added) return std::unexpected(added.error());
    return std::move(route_);
  }

  Route route_;
};

class InotifyFileWatch final : public FileWatch {
 public:
  InotifyFileWatch(std::filesystem::path path, Route route)
      : path_(std::move(path)), route_(std::move(route)) {}

  bool changed() override {
    if (!route_) {
      // Not watched: every call may be after a change.
      if (Clock::now() >= retry_at_) reroute();
      return true;
    }
    const Seen seen = drain();
    if (seen.reroute) reroute();
    return seen.changed || seen.reroute;
  }

 private:
  struct Seen {
    bool changed = false;
    bool reroute = false;
  };

  Seen drain() {
    Seen seen;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(route_->fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return seen;
      if (n <= 0) {
        // The descriptor failed: what happened since is unknown.
        seen.reroute = true;
        return seen;
      }
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        note(*event, seen);
      }
    }
  }

  void note(const inotify_event& event, Seen& seen) const {
    if (event.mask & IN_Q_OVERFLOW) {
      seen.reroute = true;
      return;
    }
    const auto found = route_->names.find(event.wd);
    if (found == route_->names.end()) return;
    if (event.len > 0) {
      // An entry of a folder on the way: only the name the lookup takes from it counts.
      const std::string_view name(event.name, ::strnlen(event.name, event.len));
      if (std::ranges::find(found->second, name) == found->second.end()) return;
    }
    seen.changed = true;
    if (event.mask & rerouting) seen.reroute = true;
  }

  void reroute() {
    route_.reset();
    auto again = RouteBuilder().follow(path_);
    if (again) {
      route_ = std::move(*again);
    } else {
      retry_at_ = Clock::now() + retry_after;
    }
  }

  std::filesystem::path path_;
  std::optional<Route> route_;
  Clock::time_point retry_at_{};
};

}  // namespace

Result<std::unique_ptr<FileWatch>> InotifyFileWatches::watch(const std::filesystem::path& path) {
  if (!path.is_absolute()) return fail("a relative path is not watched: " + path.string());
  auto route = RouteBuilder().follow(path);
  if (!route) return std::unexpected(route.error());
  return std::make_unique<InotifyFileWatch>(path, std::move(*route));
}

}  // namespace korvane::platform::linux_layer
