#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace korvane::update {

// The current update state word and its details.
struct UpdateStateRecord {
  std::string state;  // empty until the first attempt stores a word
  std::optional<std::string> version;
  std::optional<std::string> offer;
};

struct Countdown {
  int64_t deadline_ms = 0;
  uint8_t delays_left = 0;
};

// The offer seen by the last download.
struct StoredOffer {
  std::string channel;
  std::string version;
  std::string signature;
  bool operator==(const StoredOffer&) const = default;
};

struct LastUpdateRequest {
  std::string text;
  std::chrono::steady_clock::time_point accepted_at;
};

}  // namespace korvane::update
