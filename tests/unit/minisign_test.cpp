/*
 * Checks that a minisign signature is accepted only when the key, the file's bytes and the
 * expected file name all agree with it. The fixture makes two fresh key pairs and signs one
 * made-up installer in both signature forms; the tests then alter texts, files or names and pass
 * them through check(). That helper parses the key, then the signature, then verifies the open
 * file, so the expected error also tells how far an input got. Texts are edited by line with
 * lines_of and join_lines and put into Base64 just before use. The minisign tool must be
 * installed, as the keys and signatures are made with it.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "minisign_tools.h"
#include "temp_folder.h"

using korvane::test::base64_of;
using korvane::test::make_minisign_pair;
using korvane::test::minisign_sign;
using korvane::test::MinisignPair;
using korvane::test::read_text;
using korvane::test::TempFolder;
using korvane::test::write_text;
using korvane::update::describe;
using korvane::update::MinisignError;
using korvane::update::parse_minisign_key;
using korvane::update::parse_minisign_signature;
using korvane::update::verify_minisign;
namespace fs = std::filesystem;

namespace {

using Outcome = std::expected<void, MinisignError>;

// The installer is stored under this name before signing, so minisign writes it into the trusted
// comment, and check() expects it there unless told otherwise.
constexpr const char* kName = "KORVANE_0.2.0_x64-setup.exe";

std::string describe_outcome(const Outcome& outcome) {
  return outcome ? "verified" : describe(outcome.error());
}

// Key and signature as they come (Base64 of the file texts), checked against the file at `path`.
Outcome check(const std::string& key_base64, const std::string& signature_base64, const fs::path& path,
              const std::string& name = kName) {
  // The key is parsed first, so a malformed key is reported whatever the signature looks like.
  auto key = parse_minisign_key(key_base64);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_minisign_signature(signature_base64);
  if (!signature) return std::unexpected(signature.error());
  // Each check opens the file anew, so reading starts at its first byte however often the same
  // file is checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function with a result
  // cannot do.
  EXPECT_GE(fd, 0) << path;
  Outcome outcome = verify_minisign(*key, *signature, fd, name);
  ::close(fd);
  return outcome;
}

// Splits at newlines without giving an empty last entry for a final newline: "a\nb\n" and "a\nb"
// both give {"a", "b"}, and "" gives no lines. An empty line in the middle is kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Ends every line with a newline, the last one too, so it undoes lines_of exactly for a text that
// ends in one.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The signature text with its signature line's key id (bytes 2 to 9) replaced by `key_file`'s.
std::string with_key_id_of(const std::string& signature_text, const std::string& key_file_text) {
  auto decode = [](const std::string& b64) {
    // The Base64 length is more than the decoded bytes need (four characters give at most three
    // bytes); the real length is set afterwards.
    std::string bytes(b64.size(), '\0');
    size_t length = 0;
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64.data(),
                                b64.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    bytes.resize(length);
    return bytes;
  };
  auto lines = lines_of(signature_text);
  std::string signature = decode(lines.at(1));
  const std::string key = decode(lines_of(key_file_text).at(1));
  // The first two bytes, the algorithm, and everything from byte 10 on, the signature itself, stay
  // as they were. Only the claimed signer changes.
  signature.replace(2, 8, key.substr(2, 8));
  lines[1] = base64_of(signature);
  return join_lines(lines);
}

class MinisignTest : public testing::Test {
 protected:
  void SetUp() override {
    // sodium_init gives 0 the first time, 1 when it was already initialised, as in later tests of
    // the same process, and -1 on failure.
    ASSERT_EQ(sodium_init() >= 0, true);
    ours = make_minisign_pair(temp.path(), "ours");
    theirs = make_minisign_pair(temp.path(), "theirs");
    fs::create_directories(temp.path() / "signed");
    // The file needs its final name before it is signed, because the default trusted comment takes
    // the name from the path.
    installer = temp.path() / "signed" / kName;
    write_text(installer, std::string(200000, 'i') + "installer end");
    // Held as text, because a later minisign_sign of the installer in the same form writes to the
    // same .minisig path.
    prehashed = minisign_sign(ours.secret_file, installer);
    legacy = minisign_sign(ours.secret_file, installer, true);
    // minisign_sign gives an empty text when the tool fails. Stopping here keeps the test body
    // from running on signatures that do not exist.
    ASSERT_FALSE(prehashed.empty());
    ASSERT_FALSE(legacy.empty());
  }

  TempFolder temp;
  MinisignPair ours;
  MinisignPair theirs;
  fs::path installer;
  std::string prehashed;  // signature file texts for `installer` by our key
  std::string legacy;
};

TEST_F(MinisignTest, MinisignWritesTheFormsThisCodeReads) {
  // Base64 packs six bits to a character: 'E' with the top four bits of 'D' gives "RU", with those
  // of 'd' "RW". The low four bits of the second byte fall into the third character.
  EXPECT_EQ(lines_of(prehashed).at(1).substr(0, 2), "RU");  // "ED"
  EXPECT_EQ(lines_of(legacy).at(1).substr(0, 2), "RW");     // "Ed"
  // The installer lies in a subfolder, yet its bare name follows "file:" directly, so the comment
  // holds no path.
  EXPECT_NE(lines_of(prehashed).at(2).find(std::string("\tfile:") + kName), std::string::npos);
  // The context holds the key file's text without its final newline (the build strips it).
  std::string key_text = read_text(ours.public_file);
  ASSERT_TRUE(key_text.ends_with('\n'));
  key_text.pop_back();
  // The other tests use public_base64(), which keeps the final newline, so the key must parse both
  // with and without it.
  EXPECT_EQ(check(base64_of(key_text), base64_of(prehashed), installer), Outcome());
}

// Each refused row breaks one link and leaves the others whole, so that the expected error can
// come from one check only.
TEST_F(MinisignTest, OnlyTheKeysSignatureOfThisFileNamingItIsAccepted) {
  const fs::path tampered = temp.path() / "tampered";
  std::string bytes = read_text(installer);
  // Turns one 'i' into 'h' and leaves the length alone, so only the content can give the change
  // away.
  bytes[1000] ^= 1;
  write_text(tampered, bytes);

  // The same bytes under another name: minisign writes that name into the trusted comment.
  const fs::path renamed = temp.path() / "KORVANE_0.1.0_x64-setup.exe";
  fs::copy_file(installer, renamed);
  // This signature is valid for the installer too, as the bytes are equal; only the signed name
  // tells the two apart.
  const std::string other_name = minisign_sign(ours.secret_file, renamed);

  auto comment_changed = lines_of(prehashed);
  comment_changed[2] += "x";
  auto comment_swapped = lines_of(prehashed);
  // This comment names the right file, so the name check alone would let it pass. It is refused
  // because the signature on the last line covers the trusted comment.
  comment_swapped[2] = "trusted comment: timestamp:1\tfile:" + std::string(kName);

  const std::string by_them = minisign_sign(theirs.secret_file, installer);
  // With our key id in it, the signature gets past the id comparison and has to fail on the
  // cryptographic check instead.
  const std::string forged_id = with_key_id_of(by_them, read_text(ours.public_file));

  const std::string key = ours.public_base64();
  const std::string theirs_key = theirs.public_base64();
  struct Case {
    const char* name;
    std::string key;
    std::string signature_text;
    fs::path file;
    Outcome expected;
    // Rows that leave this out expect the installer's real name; two rows set it to ask for a name
    // the signature does not carry.
    std::string file_name = kName;
  };
  const Case cases[] = {
      {"prehashed", key, prehashed, installer, {}},
      {"legacy", key, legacy, installer, {}},
      {"prehashed, tampered file", key, prehashed, tampered, std::unexpected(MinisignError::bad_signature)},
      {"legacy, tampered file", key, legacy, tampered, std::unexpected(MinisignError::bad_signature)},
      {"trusted comment changed", key, join_lines(comment_changed), installer,
       std::unexpected(MinisignError::bad_trusted_comment)},
      {"trusted comment replaced", key, join_lines(comment_swapped), installer,
       std::unexpected(MinisignError::bad_trusted_comment)},
      {"signed under another name", key, other_name, installer, std::unexpected(MinisignError::other_file)},
      {"another name expected", key, prehashed, installer, std::unexpected(MinisignError::other_file),
       "KORVANE_0.2.1_x64-setup.exe"},
      {"a prefix of the name expected", key, prehashed, installer, std::unexpected(MinisignError::other_file),
       "KORVANE_0.2.0_x64-setup"},
      {"another key's signature", key, by_them, installer, std::unexpected(MinisignError::other_key)},
      {"another key's signature under our key id", key, forged_id, installer,
       std::unexpected(MinisignError::bad_signature)},
      {"our signature, their key", theirs_key, prehashed, installer,
       std::unexpected(MinisignError::other_key)},
  };
  for (const auto& c : cases) {
    // Outcomes are compared by their words, so a failing row prints the errors as text.
    EXPECT_EQ(describe_outcome(check(c.key, base64_of(c.signature_text), c.file, c.file_name)),
              describe_outcome(c.expected))
        << c.name;
  }
}

// Every comment here is really signed by our key, so the signatures hold and the file field alone
// decides. Fields are separated by tabs: after a space, "file:" is just part of the timestamp
// field. A second file field is refused even when it repeats the same name, and a trailing space
// counts as part of the name.
TEST_F(MinisignTest, TheFileFieldMustBeTheOneFileField) {
  struct Case {
    std::string comment;
    Outcome expected;
  };
  const std::string name = kName;
  const Case cases[] = {
      {"file:" + name, {}},
      {"timestamp:1\tfile:" + name + "\thashed", {}},
      {"timestamp:1", std::unexpected(MinisignError::other_file)},
      {"timestamp:1 file:" + name, std::unexpected(MinisignError::other_file)},
      {"file:" + name + "\tfile:" + name, std::unexpected(MinisignError::other_file)},
      {"file:" + name + " ", std::unexpected(MinisignError::other_file)},
  };
  for (const auto& c : cases) {
    const std::string text = minisign_sign(ours.secret_file, installer, false, c.comment);
    EXPECT_EQ(describe_outcome(check(ours.public_base64(), base64_of(text), installer)),
              describe_outcome(c.expected))
        << testing::PrintToString(c.comment);
  }
}

TEST_F(MinisignTest, MalformedKeysAndSignaturesAreRefused) {
  const std::string key_text = read_text(ours.public_file);
  const std::string key = base64_of(key_text);
  const std::string signature = base64_of(prehashed);
  auto sig_lines = lines_of(prehashed);
  auto key_lines = lines_of(key_text);
  // Takes the lines by value, so every row starts from the unaltered key or signature.
  auto replaced = [](std::vector<std::string> lines, size_t index, std::string line) {
    lines.at(index) = std::move(line);
    return join_lines(lines);
  };
  const std::string other_algorithm = [&] {
    auto l = sig_lines;
    // The third character's upper four bits are the low half of the second byte. 'X' is 23, or
    // 010111, so that half becomes 0101 and "ED" turns into "EE".
    l[1][2] = 'X';  // "RUX..." decodes to another second byte
    return join_lines(l);
  }();
  struct Case {
    const char* name;
    std::string key;
    std::string signature;
    MinisignError expected;
  };
  // The cuts remove multiples of four characters, so what is left is still valid Base64 and the
  // refusal must come from the content. A signature line cut to 60 characters, for instance,
  // decodes to 45 bytes instead of 74. In the key rows the signature is good, and in the signature
  // rows the key is.
  const Case cases[] = {
      {"key: empty", "", signature, MinisignError::malformed_key},
      {"key: not Base64", "not base64!", signature, MinisignError::malformed_key},
      // Twelve characters fewer: the key line loses some of its own.
      {"key: Base64 cut short", key.substr(0, key.size() - 12), signature, MinisignError::malformed_key},
      {"key: key line only", base64_of(key_lines[1]), signature, MinisignError::malformed_key},
      {"key: no untrusted comment", base64_of(replaced(key_lines, 0, "comment")), signature,
       MinisignError::malformed_key},
      {"key: key line cut", base64_of(replaced(key_lines, 1, key_lines[1].substr(0, 40))), signature,
       MinisignError::malformed_key},
      {"key: a third line", base64_of(key_text + "extra\n"), signature, MinisignError::malformed_key},
      {"key: not Ed", base64_of(replaced(key_lines, 1, "RV" + key_lines[1].substr(2))), signature,
       MinisignError::malformed_key},
      {"signature: empty", key, "", MinisignError::malformed_signature},
      {"signature: not Base64", key, "%%%%", MinisignError::malformed_signature},
      {"signature: Base64 cut short", key, signature.substr(0, signature.size() - 8),
       MinisignError::malformed_signature},
      {"signature: two lines", key, base64_of(sig_lines[0] + "\n" + sig_lines[1] + "\n"),
       MinisignError::malformed_signature},
      {"signature: no trusted comment prefix", key, base64_of(replaced(sig_lines, 2, sig_lines[2].substr(8))),
       MinisignError::malformed_signature},
      {"signature: signature line cut", key, base64_of(replaced(sig_lines, 1, sig_lines[1].substr(0, 60))),
       MinisignError::malformed_signature},
      {"signature: global signature cut", key, base64_of(replaced(sig_lines, 3, sig_lines[3].substr(0, 40))),
       MinisignError::malformed_signature},
      {"signature: another algorithm", key, base64_of(other_algorithm), MinisignError::malformed_signature},
      {"signature: the text not in Base64", key, prehashed, MinisignError::malformed_signature},
  };
  for (const auto& c : cases) {
    const Outcome outcome = check(c.key, c.signature, installer);
    EXPECT_EQ(describe_outcome(outcome), describe(c.expected)) << c.name;
  }
}

// With no bytes to read, both signature forms must still verify.
TEST_F(MinisignTest, AnEmptyFileIsSignedLikeAnyOther) {
  const fs::path empty = temp.path() / "signed" / "empty";
  write_text(empty, "");
  for (bool legacy_form : {false, true}) {
    const std::string text = minisign_sign(ours.secret_file, empty, legacy_form);
    EXPECT_EQ(describe_outcome(check(ours.public_base64(), base64_of(text), empty, "empty")), "verified")
        << legacy_form;
    // The expected name matches the signed one here, so the name check cannot be what refuses the
    // installer; its bytes must.
    EXPECT_EQ(describe_outcome(check(ours.public_base64(), base64_of(text), installer, "empty")),
              describe(MinisignError::bad_signature))
        << legacy_form;
  }
}

}  // namespace
