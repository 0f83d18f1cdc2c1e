#include "util/small_file.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "util/json.h"

// POSIX, like the atomic writer: a stream cannot open without blocking nor look at what it opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::util {

namespace {

class ReadOnlyFd {
 public:
  explicit ReadOnlyFd(int fd) : fd_(fd) {}
  ReadOnlyFd(const ReadOnlyFd&) = delete;
  ReadOnlyFd& operator=(const ReadOnlyFd&) = delete;
  ~ReadOnlyFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

SmallFileError open_failure(int error) {
  return error == ENOENT || error == ENOTDIR ? SmallFileError::missing : SmallFileError::unreadable;
}

}  // namespace

std::expected<std::string, SmallFileError> read_file_capped(const std::filesystem::path& path,
                                                            std::size_t cap) {
  // Looked at before opening, so that a device or FIFO put in the file's place is never opened;
  // the descriptor is checked again below because the name may change in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(open_failure(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(SmallFileError::unreadable);

  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(open_failure(errno));
  const ReadOnlyFd fd(raw);
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(SmallFileError::unreadable);
  if (static_cast<std::uintmax_t>(st.st_size) > cap) return std::unexpected(SmallFileError::too_large);

  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  while (true) {
    if (got == text.size()) {
      if (got > cap) break;
      text.resize(std::min(cap + 1, got * 2 + 1));  // the file grew since fstat
    }
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SmallFileError::unreadable);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > cap) return std::unexpected(SmallFileError::too_large);
  text.resize(got);
  return text;
}

std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path, std::size_t cap) {
  auto text = read_file_capped(path, cap);
  if (!text) return std::nullopt;
  auto value = parse_strict(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace korvane::util
