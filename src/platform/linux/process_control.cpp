#include "platform/linux/process_control.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/linux/gobject_ptr.h"

namespace korvane::platform::linux_layer {

Result<std::filesystem::path> executable_file() {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0) return fail("could not read /proc/self/exe", errno);
  // readlink cuts a long path silently and adds no terminator, so a completely filled buffer is
  // treated as truncated.
  if (static_cast<size_t>(n) >= buffer.size()) return fail("the executable path is too long");
  buffer.resize(static_cast<size_t>(n));
  // Linux appends this mark to the link once the running file is unlinked: "/opt/app (deleted)"
  // becomes "/opt/app".
  static constexpr std::string_view deleted = " (deleted)";
  if (buffer.ends_with(deleted)) buffer.resize(buffer.size() - deleted.size());
  return std::filesystem::path(buffer);
}

Result<std::vector<std::string>> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return fail("could not read /proc/self/cmdline");
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  // Each argument ends with a NUL, and empty ones are kept: "a\0\0b\0" gives "a", "" and "b". The
  // last NUL leaves start at the end, so no extra argument appears.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (out.empty()) return fail("the command line is empty");
  return out;
}

Result<void> spawn_detached(const std::filesystem::path& executable,
                            const std::vector<std::string>& arguments) {
  // argv[0] is the file to run and the rest is the child's own argv, its program name first.
  std::vector<gchar*> argv;
  std::string file = executable.string();
  argv.push_back(file.data());
  // GLib wants mutable strings, hence the copies. The vector must not change once pointers into it
  // are taken. With {"app", "-x"} the child sees just those two; the list needs at least the
  // program name.
  std::vector<std::string> copies(arguments);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  GError* raw = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD the child is detached from us (GLib forks twice), and
  // every descriptor but the standard three is closed in it.
  const gboolean ok = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_FILE_AND_ARGV_ZERO, nullptr,
                                    nullptr, nullptr, &raw);
  GErrorPtr error(raw);
  if (!ok) return fail("could not start " + file + ": " + error_text(error.get()));
  return {};
}

bool is_browser_url(const std::string& url) {
  GUriPtr uri(g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!uri) return false;
  const std::string scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  return (scheme == "http" || scheme == "https") && host && *host;
}

std::expected<void, std::string> launch_browser(const std::string& url) {
  // Checked first because the call below would start the default handler of whatever scheme it is
  // given.
  if (!is_browser_url(url)) return std::unexpected("only http and https URLs open in the browser: " + url);
  GError* raw = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw);
  GErrorPtr error(raw);
  if (!ok) return std::unexpected(error_text(error.get(), "the browser could not be started"));
  return {};
}

}  // namespace korvane::platform::linux_layer
