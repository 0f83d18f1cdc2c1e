/*
 * Ends leftover processes of the shipped runtime in two passes: the first notes the matching ids
 * from a process snapshot, the second ends them. Failures are logged and passed over, so they do
 * not hold up the install that follows.
 */
#include "update/runtime_sweep.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "app/app.h"
#include "client/client_process.h"
#include "platform/processes.h"
#include "util/log.h"

namespace korvane::update {

namespace {

constexpr util::Logger log("runtime_sweep");

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads b over the full length of a.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void runtime_sweep(app::App& app, const std::filesystem::path& node_path) {
  const std::string node = client::simplify_path(node_path).string();
  auto& processes = app.platform.processes;
  auto snapshot = processes.snapshot();
  if (!snapshot) {
    log.debug("no process snapshot: " + snapshot.error().message);
    return;
  }
  const uint32_t self = processes.current_pid();
  std::vector<uint32_t> noted;
  for (const auto& p : *snapshot) {
    if (p.pid == self || p.image_path.empty()) continue;
    if (!equals_ignoring_ascii_case(p.image_path.filename().string(), runtime_executable_name)) continue;
    if (client::same_path(p.image_path.string(), node)) noted.push_back(p.pid);
  }
  for (uint32_t pid : noted) {
    // A process id can be reused after the snapshot, so the image is tested again before the
    // process is ended.
    auto ended = processes.terminate_matching(
        pid, [&](const std::filesystem::path& image) { return client::same_path(image.string(), node); });
    if (!ended) log.debug("process " + std::to_string(pid) + " not ended: " + ended.error().message);
  }
}

}  // namespace korvane::update
