#pragma once
// Installer files in the program's private update folder: `updates` in the data folder, a real
// folder of this user that nobody else may enter (0700). Only this user can put or swap a file in
// it, and that user could change the program itself.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvane::platform {
class Environment;
}

namespace korvane::update {

inline constexpr std::string_view updates_folder_name = "updates";

// The update folder, created (0700) when `create` and it is missing. An error when it is not a
// private folder of this user (a link, another owner, open to others).
std::expected<std::filesystem::path, std::string> updates_folder(const platform::Environment& env,
                                                                 bool create);

// The name a download is kept under: the last segment of the URL's path when it is a plain file
// name (ASCII letters, digits, '.', '_', '-', at most 100 characters, not starting with '.'),
// "installer" otherwise.
std::string download_name(std::string_view url);

// A download under way: a new file "<name>.part" (0600, created exclusively, never through a
// link), removed unless finished. Starting one removes every earlier download from the folder.
class InstallerDownload {
 public:
  static std::expected<InstallerDownload, std::string> begin(const std::filesystem::path& folder,
                                                             std::string_view name);
  InstallerDownload(InstallerDownload&& other) noexcept;
  InstallerDownload& operator=(InstallerDownload&&) = delete;
  ~InstallerDownload();

  int fd() const { return fd_; }
  // Flushes and closes the file and gives it its name: only now does the download count.
  std::expected<std::filesystem::path, std::string> finish();

 private:
  InstallerDownload(int fd, std::filesystem::path part, std::filesystem::path target);
  int fd_;
  std::filesystem::path part_;
  std::filesystem::path target_;
};

// A downloaded installer opened once for its check and its launch: a regular file of this user,
// directly in `folder`, opened without following a link.
class InstallerFile {
 public:
  static std::expected<InstallerFile, std::string> open(const std::filesystem::path& folder,
                                                        const std::filesystem::path& path);
  InstallerFile(InstallerFile&& other) noexcept;
  InstallerFile& operator=(InstallerFile&&) = delete;
  ~InstallerFile();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // 0700: the installer may run, and still only for this user.
  std::expected<void, std::string> make_executable();

 private:
  InstallerFile(int fd, std::filesystem::path path);
  int fd_;
  std::filesystem::path path_;
};

}  // namespace korvane::update
