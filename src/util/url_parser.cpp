/*
 * Parses URL text into a Url or a UrlError with a state machine that takes one byte per step. The
 * constructor cleans the input; run then moves p_ over it and hands each byte, or kEof past the
 * end, to step, which acts on state_ and passes the longer states to their own methods. The states
 * share buffer_, which gathers the piece being read, and url_, which fills up as pieces are
 * completed. A state that meets a byte meant for the next state moves p_ back, so that the loop's
 * increment lands on that byte again.
 */
#include "util/url_parser.h"

#include "util/host_parser.h"
#include "util/percent_encoding.h"

namespace korvane::util {

namespace {

// Bytes reach the states as 0 to 255, so -1 cannot be mistaken for one, not even for a NUL byte.
constexpr int kEof = -1;

bool is_ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// An encoded dot counts as a dot in either letter case, so "%2E" is treated like ".".
bool is_single_dot(std::string_view s) {
  return s == "." || iequals(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// "c:" or "c|"; a normalized one is "c:" only.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// The drive letter has to be the whole segment: "c:/x" and "c|" match, "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go from everywhere.
std::string preprocess(std::string_view input) {
  // The comparison needs unsigned char: where char is signed, a non-ASCII byte would be negative
  // and be trimmed as a control.
  size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out += input[i];
  }
  return scrub_utf8(out);
}

}  // namespace

// The input is copied into s_, but base is kept as a pointer and must stay valid until run
// returns.
UrlParser::UrlParser(std::string_view input, const Url* base) : s_(preprocess(input)), base_(base) {}

// Both ends are open: an index before the start or past the end gives kEof. The cast keeps byte
// 0xFF from turning into -1.
int UrlParser::at(std::ptrdiff_t i) const {
  return i >= 0 && static_cast<size_t>(i) < s_.size() ? static_cast<unsigned char>(s_[i]) : kEof;
}

std::string_view UrlParser::remaining() const {
  const size_t from = static_cast<size_t>(p_ + 1);
  return from < s_.size() ? std::string_view(s_).substr(from) : std::string_view{};
}

std::string_view UrlParser::rest_from_pointer() const {
  const size_t from = static_cast<size_t>(p_);
  return from < s_.size() ? std::string_view(s_).substr(from) : std::string_view{};
}

bool UrlParser::special() const {
  return is_special_scheme(url_.scheme_);
}

bool UrlParser::special_slash(int c) const {
  return c == '/' || (c == '\\' && special());
}

void UrlParser::shorten_path() {
  auto& path = url_.segments_;
  // A file URL keeps its drive: with only "c:" left, ".." removes nothing. On an empty path ".."
  // has no effect either.
  if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
  if (!path.empty()) path.pop_back();
}

// Reads base_ unchecked. The relative states, its only callers, are entered only with a base.
void UrlParser::copy_authority_from_base() {
  url_.username_ = base_->username_;
  url_.password_ = base_->password_;
  url_.host_ = base_->host_;
  url_.port_ = base_->port_;
}

// The decrement cancels the loop's increment. It works at the end of the input too, where the next
// state then receives kEof.
void UrlParser::reconsume_in(State state) {
  state_ = state;
  --p_;
}

bool UrlParser::begin_query_or_fragment(int c) {
  if (c == '?') {
    start_query();
  } else if (c == '#') {
    start_fragment();
  } else {
    return false;
  }
  return true;
}

void UrlParser::start_query() {
  url_.query_ = std::string();
  state_ = State::query;
}

void UrlParser::start_fragment() {
  url_.fragment_ = std::string();
  state_ = State::fragment;
}

std::expected<Url, UrlError> UrlParser::run() {
  for (p_ = 0;; ++p_) {
    const int c = at(p_);
    if (auto error = step(c)) return std::unexpected(*error);
    // Tested after the step, on p_ as the step left it, so a state that stepped back from kEof
    // gets another round. An index of -1 also reads as kEof but means that reading goes on at byte
    // 0, hence the second condition.
    if (at(p_) == kEof && p_ >= 0) break;
  }
  url_.serialize();
  // Moves the result out, so a parser is good for one run.
  return std::move(url_);
}

std::optional<UrlError> UrlParser::step(int c) {
  switch (state_) {
    case State::scheme_start:
      if (is_ascii_alpha(c)) {
        buffer_ += ascii_lower(static_cast<char>(c));
        state_ = State::scheme;
      } else {
        reconsume_in(State::no_scheme);
      }
      break;

    case State::scheme:
      if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer_ += ascii_lower(static_cast<char>(c));
      } else if (c == ':') {
        url_.scheme_ = std::move(buffer_);
        // A moved-from string has no guaranteed content, and the next state expects an empty
        // buffer.
        buffer_.clear();
        if (url_.scheme_ == "file") {
          state_ = State::file;
        } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
          state_ = State::special_relative_or_authority;
        } else if (special()) {
          state_ = State::special_authority_slashes;
        } else if (remaining().starts_with('/')) {
          state_ = State::path_or_authority;
          // Skips the slash that remaining() just saw; the next state looks at the byte after it.
          ++p_;
        } else {
          url_.opaque_path_ = true;
          // The opaque_path state appends to segments_[0], so that element must exist first.
          url_.segments_.assign(1, std::string());
          state_ = State::opaque_path;
        }
      } else {
        buffer_.clear();
        state_ = State::no_scheme;
        // What was read is no scheme, as in "a/b", so reading starts over: the loop's increment
        // turns -1 into 0.
        p_ = -1;
      }
      break;

    case State::no_scheme:
      // Nothing can be resolved against an opaque path such as "mailto:a", except a lone fragment,
      // which keeps the base's path and query.
      if (!base_ || (base_->opaque_path_ && c != '#')) return UrlError::missing_scheme;
      if (base_->opaque_path_) {
        url_.scheme_ = base_->scheme_;
        url_.segments_ = base_->segments_;
        url_.opaque_path_ = true;
        url_.query_ = base_->query_;
        start_fragment();
      } else {
        reconsume_in(base_->scheme_ != "file" ? State::relative : State::file);
      }
      break;

    case State::special_relative_or_authority:
      if (c == '/' && remaining().starts_with('/')) {
        state_ = State::special_authority_ignore_slashes;
        ++p_;
      } else {
        reconsume_in(State::relative);
      }
      break;

    case State::path_or_authority:
      if (c == '/') {
        state_ = State::authority;
      } else {
        reconsume_in(State::path);
      }
      break;

    case State::relative:
      // Has to come first, because special_slash looks at url_.scheme_.
      url_.scheme_ = base_->scheme_;
      if (special_slash(c)) {
        state_ = State::relative_slash;
      } else {
        copy_authority_from_base();
        url_.segments_ = base_->segments_;
        url_.query_ = base_->query_;
        // An empty reference keeps the base's path and query, "#" keeps both and adds a fragment,
        // and "?" replaces the query.
        if (!begin_query_or_fragment(c) && c != kEof) {
          // Any other byte starts a new path in place of the last segment: "c" against "/a/b?q"
          // gives "/a/c".
          url_.query_.reset();
          shorten_path();
          reconsume_in(State::path);
        }
      }
      break;

    case State::relative_slash:
      if (special() && (c == '/' || c == '\\')) {
        state_ = State::special_authority_ignore_slashes;
      } else if (c == '/') {
        state_ = State::authority;
      } else {
        copy_authority_from_base();
        reconsume_in(State::path);
      }
      break;

    case State::special_authority_slashes:
      state_ = State::special_authority_ignore_slashes;
      if (c == '/' && remaining().starts_with('/')) {
        ++p_;
      } else {
        --p_;
      }
      break;

    case State::special_authority_ignore_slashes:
      if (c != '/' && c != '\\') {
        reconsume_in(State::authority);
      }
      break;

    case State::authority:
      return authority(c);
    case State::host:
      return host(c);
    case State::port:
      return port(c);
    case State::file:
      file(c);
      break;

    case State::file_slash:
      if (c == '/' || c == '\\') {
        state_ = State::file_host;
      } else {
        if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base_->segments_.empty() &&
              is_normalized_windows_drive_letter(base_->segments_[0])) {
            url_.segments_.push_back(base_->segments_[0]);
          }
        }
        reconsume_in(State::path);
      }
      break;

    case State::file_host:
      return file_host(c);

    case State::path_start:
      if (special()) {
        state_ = State::path;
        if (c != '/' && c != '\\') --p_;
      } else if (c == '?') {
        start_query();
      } else if (c == '#') {
        start_fragment();
      } else if (c != kEof) {
        state_ = State::path;
        if (c != '/') --p_;
      }
      break;

    case State::path:
      path(c);
      break;

    case State::opaque_path:
      if (!begin_query_or_fragment(c) && c != kEof) {
        const char ch = static_cast<char>(c);
        percent_encode_into(url_.segments_[0], std::string_view(&ch, 1), EncodeSet::c0_control);
      }
      break;

    case State::query:
      if (c == '#' || c == kEof) {
        // Encoded in one go at the end of the query. The dereference holds because start_query,
        // the only way into this state, has set query_.
        percent_encode_into(*url_.query_, buffer_, special() ? EncodeSet::special_query : EncodeSet::query);
        buffer_.clear();
        if (c == '#') start_fragment();
      } else {
        buffer_ += static_cast<char>(c);
      }
      break;

    case State::fragment:
      if (c != kEof) {
        const char ch = static_cast<char>(c);
        percent_encode_into(*url_.fragment_, std::string_view(&ch, 1), EncodeSet::fragment);
      }
      break;
  }
  return std::nullopt;
}

std::optional<UrlError> UrlParser::authority(int c) {
  if (c == '@') {
    // The earlier "@" was part of the credentials after all: in "a@b@h" the host is h and the user
    // name "a%40b".
    if (at_sign_seen_) buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    for (const char ch : buffer_) {
      // Only the first colon separates name and password; later ones belong to the password. The
      // flag is a member so that it also holds after a further "@".
      if (ch == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      percent_encode_into(password_token_seen_ ? url_.password_ : url_.username_, std::string_view(&ch, 1),
                          EncodeSet::userinfo);
    }
    buffer_.clear();
  } else if (c == kEof || special_slash(c) || c == '?' || c == '#') {
    if (at_sign_seen_ && buffer_.empty()) return UrlError::host_missing;
    p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::host;
  } else {
    buffer_ += static_cast<char>(c);
  }
  return std::nullopt;
}

std::optional<UrlError> UrlParser::host(int c) {
  // A colon inside brackets belongs to the address, as in "[::1]".
  if (c == ':' && !inside_brackets_) {
    if (buffer_.empty()) return UrlError::host_missing;
    auto parsed = parse_host(buffer_, special());
    if (!parsed) return parsed.error();
    url_.host_ = std::move(*parsed);
    buffer_.clear();
    state_ = State::port;
  } else if (c == kEof || special_slash(c) || c == '?' || c == '#') {
    // Leaves the delimiter for path_start, which has to see it.
    --p_;
    // A non-special URL may have an empty host ("foo:///x"); a special one may not.
    if (special() && buffer_.empty()) return UrlError::host_missing;
    auto parsed = parse_host(buffer_, special());
    if (!parsed) return parsed.error();
    url_.host_ = std::move(*parsed);
    buffer_.clear();
    state_ = State::path_start;
  } else {
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_ += static_cast<char>(c);
  }
  return std::nullopt;
}

std::optional<UrlError> UrlParser::port(int c) {
  if (is_ascii_digit(c)) {
    buffer_ += static_cast<char>(c);
  } else if (c == kEof || special_slash(c) || c == '?' || c == '#') {
    if (!buffer_.empty()) {
      uint32_t value = 0;
      for (const char d : buffer_) {
        value = value * 10 + static_cast<uint32_t>(d - '0');
        // Checked after each digit, so value never exceeds 655359 and cannot overflow, however
        // many digits follow.
        if (value > 65535) return UrlError::invalid_port;
      }
      if (default_port(url_.scheme_) == value) {
        url_.port_.reset();
      } else {
        url_.port_ = static_cast<uint16_t>(value);
      }
      buffer_.clear();
    }
    reconsume_in(State::path_start);
  } else {
    return UrlError::invalid_port;
  }
  return std::nullopt;
}

void UrlParser::file(int c) {
  // Set here because a relative reference arrives through no_scheme with the scheme still empty.
  url_.scheme_ = "file";
  url_.host_ = std::string();
  if (c == '/' || c == '\\') {
    state_ = State::file_slash;
  } else if (base_ && base_->scheme_ == "file") {
    url_.host_ = base_->host_;
    url_.segments_ = base_->segments_;
    url_.query_ = base_->query_;
    if (!begin_query_or_fragment(c) && c != kEof) {
      url_.query_.reset();
      if (!starts_with_windows_drive_letter(rest_from_pointer())) {
        shorten_path();
      } else {
        url_.segments_.clear();
      }
      reconsume_in(State::path);
    }
  } else {
    reconsume_in(State::path);
  }
}

std::optional<UrlError> UrlParser::file_host(int c) {
  if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
    --p_;
    if (is_windows_drive_letter(buffer_)) {
      // "file://c:/x": the drive letter is the first path segment, not a host. The buffer is
      // kept for the path state.
      state_ = State::path;
    } else if (buffer_.empty()) {
      url_.host_ = std::string();
      state_ = State::path_start;
    } else {
      auto parsed = parse_host(buffer_, true);
      if (!parsed) return parsed.error();
      if (*parsed == "localhost") parsed->clear();
      url_.host_ = std::move(*parsed);
      buffer_.clear();
      state_ = State::path_start;
    }
  } else {
    buffer_ += static_cast<char>(c);
  }
  return std::nullopt;
}

void UrlParser::path(int c) {
  if (c == kEof || special_slash(c) || c == '?' || c == '#') {
    const bool slash = special_slash(c);
    if (is_double_dot(buffer_)) {
      shorten_path();
      // Dots at the end of the path leave a trailing slash: "/a/b/.." becomes the segments "a" and
      // "", that is "/a/". Before a slash nothing is added, since another segment follows.
      if (!slash) url_.segments_.emplace_back();
    } else if (is_single_dot(buffer_)) {
      if (!slash) url_.segments_.emplace_back();
    } else {
      // Only the first segment of a file path can be a drive; "c|" is stored as "c:", the form
      // shorten_path looks for.
      if (url_.scheme_ == "file" && url_.segments_.empty() && is_windows_drive_letter(buffer_))
        buffer_[1] = ':';
      url_.segments_.push_back(std::move(buffer_));
    }
    buffer_.clear();
    if (c == '?') start_query();
    if (c == '#') start_fragment();
  } else {
    const char ch = static_cast<char>(c);
    // Segments are encoded while they are gathered, so the dot and drive checks above see encoded
    // text.
    percent_encode_into(buffer_, std::string_view(&ch, 1), EncodeSet::path);
  }
}

}  // namespace korvane::util
