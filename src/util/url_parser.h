#pragma once
// The basic URL parser's state machine; parse_url (url.h) is its public face.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/url.h"

namespace korvane::util {

// Without state overrides (there are no setters). It reads the input byte by byte: every byte that
// steers it is ASCII, and non-ASCII bytes are only ever copied or percent-encoded, which gives the
// same result as reading code points.
class UrlParser {
 public:
  UrlParser(std::string_view input, const Url* base);
  std::expected<Url, UrlError> run();

 private:
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  int at(std::ptrdiff_t i) const;
  std::string_view remaining() const;          // after the pointer
  std::string_view rest_from_pointer() const;  // from the pointer on
  bool special() const;
  bool special_slash(int c) const;
  void shorten_path();
  void copy_authority_from_base();
  void reconsume_in(State state);       // the current byte again, in `state`
  bool begin_query_or_fragment(int c);  // for "?" and "#"; false for anything else
  void start_query();
  void start_fragment();

  // Each returns an error to stop, or nothing to go on.
  std::optional<UrlError> step(int c);
  std::optional<UrlError> authority(int c);
  std::optional<UrlError> host(int c);
  std::optional<UrlError> port(int c);
  std::optional<UrlError> file_host(int c);
  void file(int c);
  void path(int c);

  const std::string s_;
  const Url* const base_;
  Url url_;
  State state_ = State::scheme_start;
  std::ptrdiff_t p_ = 0;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

}  // namespace korvane::util
