#pragma once
// The one picture of the program's state that every surface draws.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/shared.h"

namespace korvane::platform {
class Environment;
}

namespace korvane::app {

struct App;

// Takes the Shared lock for its whole run: call it without the lock. May settle a pending
// privacy request.
nlohmann::json state_snapshot(App& app);

// Where the presence file of the client process `pid` lies, whether or not the data folder may be
// read.
std::filesystem::path presence_file(const platform::Environment& env, uint32_t pid);
// Where the running client's presence file is; nothing without a process or a data folder.
std::optional<std::filesystem::path> presence_path(const platform::Environment& env,
                                                   const client::ClientRecord& record);
// The running client's presence file; nothing without a process, when missing, larger than
// 20,480 bytes, unreadable or not JSON. Called with Shared locked.
std::optional<nlohmann::json> read_presence(const platform::Environment& env,
                                            const client::ClientRecord& record);

std::string client_state_word(const client::ClientRecord& record);
nlohmann::json update_view(const SharedState& shared);
// `version` of package.json in the client folder, or null.
nlohmann::json client_version(const client::ClientRecord& record);

inline constexpr std::uintmax_t presence_size_cap = 20480;

}  // namespace korvane::app
