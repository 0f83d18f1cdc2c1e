#pragma once
// Before an install no process of the shipped Node runtime may run: the client and whatever it
// started from the same runtime. Processes of a node installed elsewhere are left alone.
#include <filesystem>

namespace korvane::app {
struct App;
}

namespace korvane::update {

// The executable name of the shipped runtime on this system.
inline constexpr const char* runtime_executable_name = "node";

// Ends every process other than the program's own whose image is `node_path` (compared with
// same_path, so a relative `node_path` matches nothing), re-checking the image once each process
// is pinned and waiting up to 5 s for each to end. Failures are skipped. With Shared locked.
void runtime_sweep(app::App& app, const std::filesystem::path& node_path);

}  // namespace korvane::update
