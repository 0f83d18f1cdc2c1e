#include "app/atomic_file.h"

#include <cerrno>
#include <string>
#include <utility>

// POSIX open/write/fsync/close/unlink. A Windows build swaps NativeFile for CreateFileW (with
// CREATE_NEW)/WriteFile/FlushFileBuffers and drops the folder flush, which NTFS does not need.
#include <fcntl.h>
#include <unistd.h>

namespace korvane::app {

namespace {

class FileErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvane.file"; }
  std::string message(int) const override { return "failed to write whole buffer"; }
};

// The program's files hold the user's privacy switches and requests: for the user alone.
constexpr mode_t kFileMode = 0600;

std::error_code last_os_error() {
  return {errno, std::system_category()};
}

// An open file descriptor, closed on every path.
class NativeFile {
 public:
  static std::expected<NativeFile, std::error_code> open(const std::filesystem::path& path, int flags) {
    while (true) {
      const int fd = ::open(path.c_str(), flags | O_CLOEXEC, kFileMode);
      if (fd >= 0) return NativeFile(fd);
      if (errno != EINTR) return std::unexpected(last_os_error());
    }
  }

  NativeFile(NativeFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  NativeFile& operator=(NativeFile&&) = delete;
  ~NativeFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::expected<void, std::error_code> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_os_error());
      }
      if (n == 0) return std::unexpected(write_zero_error());
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::expected<void, std::error_code> flush_to_disk() {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return std::unexpected(last_os_error());
    }
    return {};
  }

  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  std::expected<void, std::error_code> close() {
    const int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0 && errno != EINTR) return std::unexpected(last_os_error());
    return {};
  }

 private:
  explicit NativeFile(int fd) : fd_(fd) {}
  int fd_;
};

// A new file at the temporary name: never a link followed nor a file reused, since whatever stands
// there (a leftover of a failed write, or a link planted by someone) could lead the bytes
// elsewhere. That name is removed (unlink does not follow links) and the file created again, once.
std::expected<NativeFile, std::error_code> create_temporary(const std::filesystem::path& tmp) {
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  auto file = NativeFile::open(tmp, flags);
  if (file || file.error() != std::errc::file_exists) return file;
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_os_error());
  return NativeFile::open(tmp, flags);
}

// After a rename the new name is durable only once the folder's entry is on the disk.
void flush_folder(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  auto dir = NativeFile::open(folder, O_RDONLY | O_DIRECTORY);
  if (!dir) return;
  // The new content is already in place under its name; failing the whole write here would
  // report an error for a file that was in fact replaced. Some file systems cannot flush a
  // folder at all.
  (void)dir->flush_to_disk();
}

}  // namespace

std::error_code write_zero_error() {
  static const FileErrorCategory category;
  return {1, category};
}

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp.replace_extension("tmp");
  return tmp;
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view bytes) {
  const std::filesystem::path tmp = temporary_path(target);
  {
    auto file = create_temporary(tmp);
    if (!file) return std::unexpected(file.error());
    if (auto r = file->write_all(bytes); !r) return r;
    // Without this a crash soon after the rename can leave an empty target on disk.
    if (auto r = file->flush_to_disk(); !r) return r;
    if (auto r = file->close(); !r) return r;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return std::unexpected(ec);
  }
  flush_folder(target);
  return {};
}

}  // namespace korvane::app
