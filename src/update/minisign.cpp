/*
 * Decodes minisign key and signature texts into fixed-size arrays and checks an open file against
 * them with libsodium. Both parsers unwrap the Base64 of the whole text, split it into an exact
 * number of lines, then decode the Base64 inside those lines. Verification compares key ids,
 * checks the file's signature, then the global signature, and reads the file name from the trusted
 * comment last, because that text proves nothing until its signature holds. The file is reached
 * only through the caller's descriptor, hashed in pieces or mapped whole depending on the
 * signature's kind.
 */
#include "update/minisign.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <sodium.h>

// The file is read with pread and, for a legacy signature, mapped read-only.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::update {

namespace {

// Far above any real key or signature file; bounds the decoding of what a manifest hands in.
constexpr size_t kMaxFileText = 4096;
constexpr std::string_view kUntrusted = "untrusted comment: ";
// The trailing space is part of the prefix: the signed text begins right after it, so one byte
// more or less would break the global signature.
constexpr std::string_view kTrusted = "trusted comment: ";

// The static runs sodium_init once, even with several threads calling. The library returns 1 when
// it was already initialized, hence >= 0.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Standard Base64 with padding, all of `text` and nothing else.
std::optional<std::vector<uint8_t>> decode_base64(std::string_view text, size_t max_bytes) {
  if (text.empty()) return std::nullopt;
  std::vector<uint8_t> out(max_bytes);
  size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at the first foreign character without failing, so the
  // comparison with the end of the text is what refuses trailing characters. Output that exceeds
  // max_bytes is a failure too.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// The lines of a file's text: LF-separated, one final LF allowed, a CR before an LF dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Only one final LF is dropped: "a\r\nb\n" gives "a" and "b", but "a\n\n" gives "a" and an empty
  // line, which the callers' exact line count then notices. Empty text still gives one empty line,
  // so the result is never empty.
  if (text.ends_with('\n')) text.remove_suffix(1);
  while (true) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// The returned lines are views into `storage`, which the caller must keep alive and unchanged
// while it uses them.
std::optional<std::vector<std::string_view>> file_lines(std::string_view base64_text, std::string& storage,
                                                        size_t count) {
  auto bytes = decode_base64(base64_text, kMaxFileText);
  if (!bytes) return std::nullopt;
  storage.assign(bytes->begin(), bytes->end());
  if (storage.find('\0') != std::string::npos) return std::nullopt;
  auto lines = split_lines(storage);
  if (lines.size() != count || !lines[0].starts_with(kUntrusted)) return std::nullopt;
  return lines;
}

// Reads exactly N bytes, so the caller must have checked the source's length first.
template <size_t N>
void copy_into(std::array<uint8_t, N>& target, const uint8_t* from) {
  std::copy_n(from, N, target.begin());
}

// Owns one mapping and unmaps it on destruction. Deleting the copy operations also leaves the
// class without a move, so no second object can unmap the same range; that is why `of` builds it
// in place inside the optional.
class Mapping {
 public:
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (data_ != MAP_FAILED && size_ > 0) ::munmap(data_, size_);
  }
  // A read-only view of the whole file; an empty file needs no mapping.
  static std::optional<Mapping> of(int fd, size_t size) {
    // mmap refuses a length of 0, so an empty file is represented by MAP_FAILED with size 0, which
    // the destructor skips.
    if (size == 0) return std::optional<Mapping>(std::in_place, MAP_FAILED, 0);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return std::nullopt;
    return std::optional<Mapping>(std::in_place, data, size);
  }
  Mapping(void* data, size_t size) : data_(data), size_(size) {}
  const unsigned char* data() const {
    // Gives an empty file a valid address to go with its size of 0, instead of MAP_FAILED.
    static const unsigned char empty = 0;
    return size_ == 0 ? &empty : static_cast<const unsigned char*>(data_);
  }
  size_t size() const { return size_; }

 private:
  void* data_;
  size_t size_;
};

// BLAKE2b-512 of the file, read in pieces so that a large installer is never held in memory.
std::optional<std::array<uint8_t, 64>> blake2b_of(int fd) {
  crypto_generichash_state state;
  if (crypto_generichash_init(&state, nullptr, 0, 64) != 0) return std::nullopt;
  std::vector<unsigned char> buffer(1 << 16);
  off_t offset = 0;
  while (true) {
    // pread takes its own offset, so hashing starts at byte 0 wherever the descriptor stands, and
    // leaves its position alone. After EINTR the offset is unchanged and the same piece is read
    // again.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<size_t>(n));
    // Advances by what was really read, so short reads are fine. With full reads, a file of 150000
    // bytes comes as 65536, 65536 and 18928, and then 0 ends the loop.
    offset += n;
  }
  std::array<uint8_t, 64> hash{};
  if (crypto_generichash_final(&state, hash.data(), hash.size()) != 0) return std::nullopt;
  return hash;
}

std::expected<void, MinisignError> verify_file_signature(const MinisignKey& key,
                                                         const MinisignSignature& signature, int fd) {
  struct stat st {};
  // Only a regular file has a size that the mapping below can rely on.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(MinisignError::unreadable);
  if (signature.prehashed) {
    auto hash = blake2b_of(fd);
    if (!hash) return std::unexpected(MinisignError::unreadable);
    // The signed message here is the 64-byte hash, not the file's content.
    if (crypto_sign_verify_detached(signature.signature.data(), hash->data(), hash->size(), key.key.data()) !=
        0)
      return std::unexpected(MinisignError::bad_signature);
    return {};
  }
  // The legacy form signs the content itself, and the verify call wants it as one contiguous
  // buffer; a mapping provides that without copying the file to the heap.
  auto mapping = Mapping::of(fd, static_cast<size_t>(st.st_size));
  if (!mapping) return std::unexpected(MinisignError::unreadable);
  if (crypto_sign_verify_detached(signature.signature.data(), mapping->data(), mapping->size(),
                                  key.key.data()) != 0)
    return std::unexpected(MinisignError::bad_signature);
  return {};
}

// The value of the one "file:" field of a tab-separated trusted comment.
std::optional<std::string_view> signed_file_name(std::string_view comment) {
  std::optional<std::string_view> found;
  while (true) {
    const auto tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    if (field.starts_with("file:")) {
      // A second "file:" field makes the name ambiguous, so it counts as none.
      // "timestamp:1\tfile:app-1.2.run" gives "app-1.2.run"; the prefix counts only at the start
      // of a field.
      if (found) return std::nullopt;
      found = field.substr(5);
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  return found;
}

}  // namespace

std::string describe(MinisignError error) {
  switch (error) {
    case MinisignError::malformed_key:
      return "the public key is malformed";
    case MinisignError::malformed_signature:
      return "the signature is malformed";
    case MinisignError::other_key:
      return "the signature was made with another key";
    case MinisignError::bad_signature:
      return "the signature does not match the file";
    case MinisignError::bad_trusted_comment:
      return "the trusted comment is not signed";
    case MinisignError::other_file:
      return "the trusted comment names another file";
    case MinisignError::unreadable:
      return "the file could not be read";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown signature error";
}

std::expected<MinisignKey, MinisignError> parse_minisign_key(std::string_view base64_key_file) {
  std::string text;
  auto lines = file_lines(base64_key_file, text, 2);
  if (!lines) return std::unexpected(MinisignError::malformed_key);
  auto bytes = decode_base64((*lines)[1], 42);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, so the id starts at
  // offset 2 and the key at 10. The size is tested before the bytes are indexed.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return std::unexpected(MinisignError::malformed_key);
  MinisignKey key;
  copy_into(key.key_id, bytes->data() + 2);
  copy_into(key.key, bytes->data() + 10);
  return key;
}

std::expected<MinisignSignature, MinisignError> parse_minisign_signature(
    std::string_view base64_signature_file) {
  std::string text;
  auto lines = file_lines(base64_signature_file, text, 4);
  if (!lines || !(*lines)[2].starts_with(kTrusted))
    return std::unexpected(MinisignError::malformed_signature);
  auto signature = decode_base64((*lines)[1], 74);
  auto global = decode_base64((*lines)[3], 64);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The second letter
  // is left to the branch below, since it selects what the signature covers.
  if (!signature || signature->size() != 74 || (*signature)[0] != 'E' || !global || global->size() != 64)
    return std::unexpected(MinisignError::malformed_signature);
  MinisignSignature out;
  if ((*signature)[1] == 'D')
    out.prehashed = true;
  else if ((*signature)[1] == 'd')
    out.prehashed = false;
  else
    return std::unexpected(MinisignError::malformed_signature);
  copy_into(out.key_id, signature->data() + 2);
  copy_into(out.signature, signature->data() + 10);
  // Copied into a string of its own, because the line is a view into `text`, which ends with this
  // function.
  out.trusted_comment = std::string((*lines)[2].substr(kTrusted.size()));
  copy_into(out.global_signature, global->data());
  return out;
}

std::expected<void, MinisignError> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                                                   int fd, std::string_view file_name) {
  // A library that fails to initialize is reported as unreadable too, so that error does not
  // always point to the file.
  if (!sodium_ready()) return std::unexpected(MinisignError::unreadable);
  // The key id is only a label inside the signature text. Comparing it gives a clearer error
  // early; the proof lies in the signature checks that follow.
  if (signature.key_id != key.key_id) return std::unexpected(MinisignError::other_key);
  if (auto checked = verify_file_signature(key, signature, fd); !checked) return checked;
  // The file's signature comes first in the signed message, which ties the comment to it: a
  // comment of 30 bytes makes a message of 94. A genuine comment taken from another signature
  // therefore fails here.
  std::vector<unsigned char> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                  global_message.size(), key.key.data()) != 0)
    return std::unexpected(MinisignError::bad_trusted_comment);
  // Only now is the comment the signer's: an old installer re-served under a new version's name
  // still names its own file.
  const auto signed_name = signed_file_name(signature.trusted_comment);
  // A missing or repeated field ends in the same error as a different name. The comparison is
  // exact, upper and lower case included.
  if (!signed_name || *signed_name != file_name) return std::unexpected(MinisignError::other_file);
  return {};
}

}  // namespace korvane::update
