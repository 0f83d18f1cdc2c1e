#include "app/data_folder.h"

#include <cerrno>
#include <utility>

#include "platform/environment.h"

// POSIX ownership and modes. A Windows build has a temporary folder of the user's own and an
// app-data folder that inherits the user's access rules, so it needs neither test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::app {

namespace {

constexpr mode_t kPrivateFolder = 0700;
constexpr mode_t kOthersBits = 077;

struct Place {
  std::filesystem::path folder;
  bool in_temporary_folder;
};

Place place_of(const platform::Environment& env) {
  if (const auto local = env.local_app_data()) return {*local / "korvane", false};
  return {env.temp_dir() / "korvane", true};
}

std::error_code last_os_error() {
  return {errno, std::system_category()};
}

// Some other user could have made it, and could change what is in it.
std::expected<void, std::error_code> claim_private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  // lstat looks at the name itself, so a link standing there is seen as a link and fails the
  // folder test below.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(last_os_error());
    // EEXIST means the name appeared between the two calls; the second lstat then judges it like
    // one found at the start.
    if (::mkdir(folder.c_str(), kPrivateFolder) != 0 && errno != EEXIST)
      return std::unexpected(last_os_error());
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(last_os_error());
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  // One bit for group or others is enough to refuse: 0750 & 077 leaves 050, while 0700 leaves 0.
  if (st.st_uid != ::geteuid() || (st.st_mode & kOthersBits) != 0) {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  return {};
}

bool is_folder(const std::filesystem::path& folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Like create_directories, but every folder it makes is private.
std::expected<void, std::error_code> create_private_folders(const std::filesystem::path& folder) {
  if (folder.empty() || is_folder(folder)) return {};
  const std::filesystem::path parent = folder.parent_path();
  // The root is its own parent, which ends the recursion. For /a/b/korvane with only /a present, b
  // is made first and then korvane.
  if (parent != folder) {
    if (auto made = create_private_folders(parent); !made) return made;
  }
  if (::mkdir(folder.c_str(), kPrivateFolder) != 0 && errno != EEXIST)
    return std::unexpected(last_os_error());
  if (!is_folder(folder)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}

// Earlier versions made the folder readable by everyone; it holds the privacy switches.
void close_to_others(const std::filesystem::path& folder) {
  // Test and change go through one descriptor, so both reach the same folder even if the name is
  // swapped in between. A mode of 0755 becomes 0700; a failure is ignored and the folder is used
  // as it is.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & kOthersBits) != 0) {
    (void)::fchmod(fd, st.st_mode & 07777 & ~kOthersBits);
  }
  ::close(fd);
}

}  // namespace

std::filesystem::path data_folder(const platform::Environment& env) {
  return place_of(env).folder;
}

std::filesystem::path presence_folder(const platform::Environment& env) {
  return data_folder(env) / presence_folder_name;
}

std::filesystem::path settings_path(const platform::Environment& env) {
  return data_folder(env) / settings_file_name;
}

std::expected<std::filesystem::path, std::error_code> data_folder_for_reading(
    const platform::Environment& env) {
  Place place = place_of(env);
  if (place.in_temporary_folder) {
    if (auto claimed = claim_private_folder(place.folder); !claimed) return std::unexpected(claimed.error());
  }
  return std::move(place.folder);
}

std::expected<std::filesystem::path, std::error_code> data_folder_for_writing(
    const platform::Environment& env) {
  Place place = place_of(env);
  if (place.in_temporary_folder) {
    if (auto claimed = claim_private_folder(place.folder); !claimed) return std::unexpected(claimed.error());
  } else {
    if (auto made = create_private_folders(place.folder); !made) return std::unexpected(made.error());
    close_to_others(place.folder);
  }
  return std::move(place.folder);
}

}  // namespace korvane::app
