#pragma once
// The process facilities of the shell: this executable, its command line, starting it again,
// and handing URLs to the desktop's browser.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"

namespace korvane::platform::linux_layer {

// The path of the running executable. When the file was replaced while it ran (an update),
// the path names the new file, not the deleted one.
Result<std::filesystem::path> executable_file();

// This process's arguments, the program name first.
Result<std::vector<std::string>> command_line();

// Starts the executable with these arguments (the first is the program name it sees) in the
// current folder and environment, detached from this process.
Result<void> spawn_detached(const std::filesystem::path& executable,
                            const std::vector<std::string>& arguments);

// Only http and https URLs with a host are handed to a browser.
bool is_browser_url(const std::string& url);
// Opens the URL with the desktop's default handler for its scheme.
std::expected<void, std::string> launch_browser(const std::string& url);

}  // namespace korvane::platform::linux_layer
