/*
 * Checks the private folder that holds installers, carries one download from a ".part" file to its
 * final name, and reopens a finished installer for checking and launch. A download goes from
 * begin, through writes by the caller to its descriptor, to finish; an object destroyed before
 * that takes its partial file with it. Both classes own one descriptor and pass it on by move.
 * System call failures come back as text built from errno.
 */
#include "update/installer_files.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "app/data_folder.h"

// POSIX creation, ownership and modes, as the atomic writer uses them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::update {

namespace {

namespace fs = std::filesystem;

// Reads errno, so it must run before any other call that could change it.
std::string os_error(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// A signal can interrupt an open, which is then simply tried again. O_CLOEXEC is added here for
// every caller, so a launched program inherits none of these descriptors.
int open_retrying(const fs::path& path, int flags, mode_t mode = 0) {
  while (true) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Removal errors are ignored. A leftover ".part" of the same name then makes the exclusive create
// in begin fail.
void remove_entries(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);  // a link is removed, never followed
  }
}

}  // namespace

std::expected<fs::path, std::string> updates_folder(const platform::Environment& env, bool create) {
  auto data = create ? app::data_folder_for_writing(env) : app::data_folder_for_reading(env);
  if (!data) return std::unexpected("the data folder: " + data.error().message());
  fs::path folder = *data / updates_folder_name;
  // EEXIST is accepted whatever holds the name, so the checks below must also run after a create.
  if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(os_error("the update folder"));
  struct stat st {};
  // lstat looks at the name itself, so a link to a folder fails the S_ISDIR test.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(os_error("the update folder"));
  // Any group or other bit refuses the folder: 0750 & 077 leaves 050, while 0700 leaves 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(std::string("the update folder is not a private folder of this user"));
  return folder;
}

std::string download_name(std::string_view url) {
  // The query goes first, since it may hold slashes: "/dl/app-1.2.run?t=a/b" is cut to
  // "/dl/app-1.2.run", which gives "app-1.2.run".
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? std::string_view() : url.substr(slash + 1);
  bool plain = !last.empty() && last.size() <= 100 && last[0] != '.';
  for (const char c : last) plain = plain && is_name_character(c);
  return plain ? std::string(last) : std::string("installer");
}

InstallerDownload::InstallerDownload(int fd, fs::path part, fs::path target)
    : fd_(fd), part_(std::move(part)), target_(std::move(target)) {}

InstallerDownload::InstallerDownload(InstallerDownload&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), part_(std::move(other.part_)), target_(std::move(other.target_)) {
  // A moved-from path has no guaranteed value; cleared, it keeps the old object's destructor from
  // unlinking the file the new one owns.
  other.part_.clear();
}

InstallerDownload::~InstallerDownload() {
  if (fd_ >= 0) ::close(fd_);
  if (!part_.empty()) ::unlink(part_.c_str());
}

std::expected<InstallerDownload, std::string> InstallerDownload::begin(const fs::path& folder,
                                                                       std::string_view name) {
  remove_entries(folder);
  fs::path target = folder / std::string(name);
  fs::path part = folder / (std::string(name) + ".part");
  const int fd = open_retrying(part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(os_error("the download file"));
  return InstallerDownload(fd, std::move(part), std::move(target));
}

// Flushing comes before the rename so that the final name stands only for flushed data. On a
// failure part_ stays set, and the destructor removes the file.
std::expected<fs::path, std::string> InstallerDownload::finish() {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return std::unexpected(os_error("flushing the download"));
  }
  // fd_ is given up before the result is known, so the destructor cannot close the same number
  // again.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return std::unexpected(os_error("closing the download"));
  if (::rename(part_.c_str(), target_.c_str()) != 0) return std::unexpected(os_error("naming the download"));
  part_.clear();
  return target_;
}

InstallerFile::InstallerFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}

InstallerFile::InstallerFile(InstallerFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InstallerFile::~InstallerFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<InstallerFile, std::string> InstallerFile::open(const fs::path& folder, const fs::path& path) {
  if (path.parent_path() != folder || !path.has_filename())
    return std::unexpected(std::string("the installer is not in the update folder"));
  // The type is known only after opening, so the open itself must do no harm: O_NONBLOCK keeps a
  // FIFO from blocking it, O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = open_retrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_error("the installer"));
  // Owned from here on, so each error return below closes the descriptor.
  InstallerFile file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error("the installer"));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(std::string("the installer is not a regular file of this user"));
  return file;
}

std::expected<void, std::string> InstallerFile::make_executable() {
  // Acts on the open file rather than on the path, so the mode changes on the very file that was
  // verified.
  if (::fchmod(fd_, 0700) != 0) return std::unexpected(os_error("making the installer executable"));
  return {};
}

}  // namespace korvane::update
