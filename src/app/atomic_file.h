#pragma once
// Replacing a file so that no reader ever sees half of it, and a crash leaves either the old
// content or the new one.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace korvane::app {

// The error of a write that accepted no bytes: "failed to write whole buffer".
std::error_code write_zero_error();

// The temporary sibling a target is written through: the extension replaced by "tmp"
// (desktop-app.json -> desktop-app.tmp; a name without an extension gets ".tmp").
std::filesystem::path temporary_path(const std::filesystem::path& target);

// Writes `bytes` to the temporary sibling, created anew with mode 0600 (whatever stood at its name
// is removed first, a link included, without following it), flushes it to the disk, renames it
// over `target` and flushes the folder. The folder must exist. On a failed rename the temporary file is
// removed and the target is left as it was. Returns the error of the step that failed.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view bytes);

}  // namespace korvane::app
