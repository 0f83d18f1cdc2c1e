#pragma once
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace korvane::client {

// A privacy change asked of the client and not yet confirmed by its presence file.
struct PendingTrayRequest {
  std::string field;
  std::string request_id;
  std::chrono::steady_clock::time_point sent_at;
  nlohmann::json value;  // the value written into the request's patch
};

}  // namespace korvane::client
