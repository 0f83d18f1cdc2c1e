#pragma once
// Random version-4 UUID texts (request ids, offer ids, window labels).
#include <string>

namespace korvane::util {

// 36 characters: lower-case hexadecimal in groups of 8, 4, 4, 4 and 12 joined by '-', with the
// version (4) and variant (10xx) bits set. The bytes come from the OS random source.
std::string uuid_v4();

}  // namespace korvane::util
