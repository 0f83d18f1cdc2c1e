#pragma once
// Reading files that another program writes: whole, or only while they stay under a size cap.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace korvane::util {

// The whole file; nullopt when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);
// The whole file when it holds at most `cap` bytes; nullopt when it is missing, unreadable or
// larger. Never reads more than cap + 1 bytes, also when the file grows while it is read.
std::optional<std::string> read_file_capped(const std::filesystem::path& path, std::size_t cap);

}  // namespace korvane::util
