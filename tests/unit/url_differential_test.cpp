// Runs every input of tests/unit/data/url-corpus.txt through parse_url and through the WHATWG URL of
// a real node (tests/unit/url_reference.mjs) and demands the same outcome, component by component.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/url.h"

namespace {

using korvane::util::parse_url;
using korvane::util::Url;

const std::string kSourceDir = KORVANE_SOURCE_DIR;
const std::string kCorpus = kSourceDir + "/tests/unit/data/url-corpus.txt";
const std::string kReference = kSourceDir + "/tests/unit/url_reference.mjs";

// Corpus lines (as written in the file) where node and this parser are known to differ, and why.
// Each of them is still checked: it must be in the corpus and must still differ, so an entry here
// goes once the difference does.
const std::map<std::string, std::string> kKnownDifferences = {
    // libidn2 checks IDN labels by IDNA2008; the URL rules run UTS #46, which keeps symbols and
    // emoji and has CheckHyphens off. Both refusals are libidn2's.
    {"https://\\u{2603}.example/", "IDNA2008 disallows U+2603, UTS #46 keeps it"},
    {"https://xn--n3h.example/", "the A-label of U+2603, disallowed by IDNA2008 likewise"},
    {"https://-\\u{fc}.example/", "IDNA2008 hyphen rule applied to an IDN label"},
    // libidn2 misses the bidi rule that an RTL label must not mix European and Arabic-Indic
    // digits (RFC 5893 rule 4); UTS #46 with CheckBidi refuses the label, and so does node.
    {"https://\\u{627}\\u{6f1}\\u{661}/", "libidn2 lacks bidi rule 4"},
    // Here node (its URL as of v20) is the one that departs from the standard:
    // an A-label that decodes to plain ASCII is an error in UTS #46 since Unicode 15.1;
    {"https://xn--ab-.example/", "node accepts an A-label that decodes to ASCII"},
    // an LTR label must not hold an R character (RFC 5893 rule 5, part of CheckBidi);
    {"https://a\\u{5d0}.example/", "node skips the bidi rule"},
    // ".." at the root of a non-special path leaves the path "/" (path state: shorten, then
    // append an empty segment), as "." does; node drops the path.
    {"foo://host/..", "node drops the path of a non-special URL for a root \"..\""},
};

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct PipeClose {
  void operator()(FILE* f) const { pclose(f); }
};

// Runs node over the corpus; one JSON record a line. Fails the test when node cannot run or exits
// with an error (a malformed corpus line, for one).
std::vector<nlohmann::json> run_reference() {
  const std::string command = "node " + shell_quote(kReference) + " " + shell_quote(kCorpus);
  FILE* raw = popen(command.c_str(), "r");
  EXPECT_NE(raw, nullptr) << "cannot start: " << command;
  if (!raw) return {};
  std::unique_ptr<FILE, PipeClose> pipe(raw);
  std::string output;
  char chunk[4096];
  size_t n = 0;
  while ((n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0) output.append(chunk, n);
  const int status = pclose(pipe.release());
  EXPECT_EQ(status, 0) << command << " failed";

  std::vector<nlohmann::json> records;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    auto record = nlohmann::json::parse(output.substr(start, end - start), nullptr, false);
    EXPECT_FALSE(record.is_discarded()) << "bad reference line: " << output.substr(start, end - start);
    if (!record.is_discarded()) records.push_back(std::move(record));
    start = end + 1;
  }
  return records;
}

// The corpus lines that are entries, counted here without the reference's help.
std::vector<std::string> corpus_entries() {
  std::ifstream in(kCorpus);
  EXPECT_TRUE(in.good()) << "cannot read " << kCorpus;
  std::vector<std::string> entries;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with("# ") || line.starts_with("@")) continue;
    entries.push_back(line);
  }
  return entries;
}

// This parser's view of a URL in the shape of node's URL getters.
nlohmann::json as_reference(const Url& url) {
  nlohmann::json pairs = nlohmann::json::array();
  for (const auto& [name, value] : url.query_pairs()) pairs.push_back({name, value});
  const auto query = url.query().value_or("");
  const auto fragment = url.fragment().value_or("");
  return {
      {"href", url.href()},
      {"protocol", std::string(url.scheme()) + ":"},
      {"username", url.username()},
      {"password", url.password()},
      {"hostname", url.host().value_or("")},
      {"port", url.port() ? std::to_string(*url.port()) : ""},
      {"pathname", url.path()},
      {"search", query.empty() ? "" : "?" + std::string(query)},
      {"hash", fragment.empty() ? "" : "#" + std::string(fragment)},
      {"origin", url.origin().value_or("null")},
      {"pairs", pairs},
  };
}

// Empty when this parser agrees with the reference record; otherwise what differs.
std::string compare(const nlohmann::json& record) {
  std::unique_ptr<Url> base;
  if (record["base"].is_string()) {
    auto parsed = parse_url(record["base"].get<std::string>());
    if (!parsed) return "base does not parse: " + std::string(url_error_name(parsed.error()));
    base = std::make_unique<Url>(std::move(*parsed));
  }
  const auto mine = parse_url(record["input"].get<std::string>(), base.get());
  const bool node_ok = record["ok"].get<bool>();
  if (node_ok != mine.has_value()) {
    return node_ok ? "node parses it to " + record["href"].get<std::string>() +
                         ", here: " + std::string(url_error_name(mine.error()))
                   : "node refuses it, here: " + mine->href();
  }
  if (!mine) return "";
  std::string diff;
  const nlohmann::json view = as_reference(*mine);
  for (const auto& [key, value] : view.items()) {
    if (record[key] != value)
      diff += " " + key + ": node " + record[key].dump() + ", here " + value.dump() + ";";
  }
  // The serialization must read back as itself.
  const auto again = parse_url(mine->href());
  if (!again || again->href() != mine->href()) diff += " href does not read back as itself;";
  return diff;
}

TEST(UrlDifferential, CorpusMatchesNodeWhatwgUrl) {
  const auto entries = corpus_entries();
  const auto records = run_reference();
  ASSERT_EQ(records.size(), entries.size()) << "node did not report every corpus entry";

  std::set<std::string> excluded_seen;
  std::string failures;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    const std::string raw = record["raw"].get<std::string>();
    ASSERT_EQ(raw, entries[i]);
    const std::string where = "line " + std::to_string(record["line"].get<int>()) + " " + raw + ":";
    const std::string diff = compare(record);
    if (const auto known = kKnownDifferences.find(raw); known != kKnownDifferences.end()) {
      excluded_seen.insert(raw);
      if (diff.empty())
        failures += where + " listed as a known difference (" + known->second + ") but agrees\n";
      continue;
    }
    if (!diff.empty()) failures += where + " " + diff + "\n";
  }
  for (const auto& [raw, why] : kKnownDifferences) {
    if (!excluded_seen.contains(raw)) failures += "known difference not in the corpus: " + raw + "\n";
  }
  EXPECT_TRUE(failures.empty()) << failures;
}

// Every prefix of every corpus input (cut at any byte, so also inside UTF-8 sequences and escapes)
// parses without fault, and whatever parses serializes to an href that reads back as itself.
TEST(UrlDifferential, EveryPrefixOfTheCorpusReadsBackAsItself) {
  const auto records = run_reference();
  ASSERT_FALSE(records.empty());
  std::string failures;
  for (const auto& record : records) {
    std::optional<Url> base;
    if (record["base"].is_string()) base = parse_url(record["base"].get<std::string>()).value();
    const std::string input = record["input"].get<std::string>();
    for (size_t n = 0; n <= input.size(); ++n) {
      const auto url = parse_url(std::string_view(input).substr(0, n), base ? &*base : nullptr);
      if (!url) continue;
      const auto again = parse_url(url->href());
      if (!again || again->href() != url->href())
        failures += nlohmann::json(input.substr(0, n)).dump() + "\n";
    }
  }
  EXPECT_TRUE(failures.empty()) << failures;
}

}  // namespace
