#pragma once
// minisign key pairs and signatures made at test time with the minisign tool; no key is kept.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sodium.h>

#include "shell_command.h"
#include "temp_folder.h"

namespace korvane::test {

inline std::string base64_of(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

struct MinisignPair {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  // As the application context holds a key: the Base64 of the key file text.
  std::string public_base64() const { return base64_of(read_text(public_file)); }
};

// A new unencrypted key pair in `folder`, its files named after `name`.
inline MinisignPair make_minisign_pair(const std::filesystem::path& folder, const std::string& name) {
  MinisignPair pair{folder / (name + ".pub"), folder / (name + ".key")};
  run_quietly("minisign -G -W -p " + shell_quote(pair.public_file.string()) + " -s " +
              shell_quote(pair.secret_file.string()));
  return pair;
}

// The signature file text for `file` (prehashed, or the legacy form), with minisign's default
// trusted comment ("timestamp:...\tfile:NAME") unless one is given.
inline std::string minisign_sign(const std::filesystem::path& secret_file, const std::filesystem::path& file,
                                 bool legacy = false,
                                 std::optional<std::string> trusted_comment = std::nullopt) {
  const std::filesystem::path out = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
  std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                        shell_quote(secret_file.string()) + " -m " + shell_quote(file.string()) + " -x " +
                        shell_quote(out.string());
  if (trusted_comment) command += " -t " + shell_quote(*trusted_comment);
  // minisign asks for no password with an unencrypted key; stdin closed keeps it from waiting.
  if (!run_quietly(command + " </dev/null")) return {};
  return read_text(out);
}

}  // namespace korvane::test
