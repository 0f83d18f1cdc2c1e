#pragma once
// Reading a small file that another program writes or may have planted: only a regular file,
// without ever blocking (a FIFO or a device in its place is refused before anything is read) and
// only while it stays under a size cap.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace korvane::util {

enum class SmallFileError : uint8_t {
  missing,     // nothing at the path, or a missing folder on the way
  unreadable,  // not a regular file, or opening or reading failed
  too_large,   // more than the cap
};

// The whole file when it is a regular file of at most `cap` bytes. Never reads more than
// cap + 1 bytes, also when the file grows while it is read.
std::expected<std::string, SmallFileError> read_file_capped(const std::filesystem::path& path,
                                                            std::size_t cap);

// Such a file read as above and parsed by parse_strict; nullopt when either fails.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path, std::size_t cap);

}  // namespace korvane::util
