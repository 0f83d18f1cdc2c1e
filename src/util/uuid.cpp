#include "util/uuid.h"

#include <array>
#include <cstdint>

#include <sodium.h>

namespace korvane::util {

namespace {

void ensure_sodium() {
  // A function-local static runs once even when threads race here. Should initialisation fail,
  // randombytes_buf still draws from the OS source and aborts rather than return weak bytes.
  static const int once = sodium_init();
  (void)once;
}

}  // namespace

std::string uuid_v4() {
  ensure_sodium();
  std::array<uint8_t, 16> b{};
  randombytes_buf(b.data(), b.size());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace korvane::util
