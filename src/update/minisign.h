#pragma once
// minisign signatures, verified on libsodium. A public key file is an untrusted comment line and
// the Base64 of "Ed" + key id (8 bytes) + Ed25519 key (32). A signature file has four lines: an
// untrusted comment; the Base64 of "ED" (the file prehashed with BLAKE2b-512) or the legacy "Ed"
// (the file itself) + key id + Ed25519 signature (64); "trusted comment: TEXT"; the Base64 of the
// global signature, made over the 64 signature bytes followed by TEXT.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvane::update {

enum class MinisignError : uint8_t {
  malformed_key,
  malformed_signature,
  other_key,            // the signature's key id is not the key's
  bad_signature,        // the file is not the one signed, or another key signed it
  bad_trusted_comment,  // the global signature does not cover the trusted comment
  other_file,           // the trusted comment names no file or another file
  unreadable,           // the file could not be read
};

std::string describe(MinisignError error);

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // TEXT, without the "trusted comment: " prefix
  std::array<uint8_t, 64> global_signature{};
};

// From the Base64 of the whole key file text (as the application context holds it).
std::expected<MinisignKey, MinisignError> parse_minisign_key(std::string_view base64_key_file);
// From the Base64 of the whole signature file text (as a manifest gives it).
std::expected<MinisignSignature, MinisignError> parse_minisign_signature(
    std::string_view base64_signature_file);

// Checks the open regular file `fd` from its start: the key ids, the file's signature, the trusted
// comment's signature, and that the trusted comment's tab-separated "file:" field is exactly
// `file_name` (the signed version's installer name). The descriptor's position is not used.
std::expected<void, MinisignError> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                                                   int fd, std::string_view file_name);

}  // namespace korvane::update
