/*
 * Reads JSON text into nlohmann values under stricter rules than the library's own, and compares,
 * converts and prints such values. Both parse functions go through parse_with, which screens the
 * raw text and then lets the library's parser drive StrictSax event by event. Scalars arrive in
 * put, containers in open and close, and place hangs each built value into the tree under root_. A
 * handler that returns false stops the parse and leaves its reason in error_.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <set>
#include <utility>
#include <vector>

namespace korvane::util {

namespace {

using nlohmann::json;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Builds the value like nlohmann's own DOM parser, but refuses a key the current object already
// has and nesting beyond the limit. Given `wanted`, it builds only those members of a top-level
// object and steps over everything else (see parse_strict_members).
class StrictSax {
 public:
  using Wanted = std::function<bool(std::string_view)>;
  // Only the pointer to `wanted` is kept, so the callable must outlive the parse. Null means that
  // every member is built and every repeated key is an error.
  StrictSax(std::size_t max_depth, const Wanted* wanted) : max_depth_(max_depth), wanted_(wanted) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
  bool string(json::string_t& v) { return put(std::move(v)); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Decides what happens to the value that follows: build it through slot_, step over it, or fail.
  // Keys inside a value being stepped over are not looked at, so their repeats pass.
  bool key(json::string_t& k) {
    if (skipping_) return true;
    json& object = *stack_.back();
    const bool top = stack_.size() == 1;
    if (wanted_ && top && !(*wanted_)(k)) {
      // Unwanted keys never enter the object, so contains() could not notice their repeats; this
      // set does.
      if (!skipped_keys_.insert(k).second) return repeated(k);
      skip_next_value();
      return true;
    }
    if (object.contains(k)) {
      if (!wanted_ || top) return repeated(k);
      // With `a` wanted, {"a":{"x":1,"x":2}} gives `a` an `x` that is discarded, and the parse
      // goes on after the 2. A third `x` ends up here again.
      object[k] = json(json::value_t::discarded);
      skip_next_value();
      return true;
    }
    // Inserts a null member that place overwrites when the value arrives. Adding members does not
    // move the others in nlohmann's default object, a std::map, so pointers into it stay valid.
    slot_ = &object[k];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool repeated(const std::string& k) {
    error_ = "repeated key \"" + k + "\"";
    return false;
  }
  void skip_next_value() {
    skipping_ = true;
    skip_depth_ = 0;
  }
  // Stores the value and returns its final address, which open pushes on stack_. Growing an array
  // may move its earlier elements, but those are already closed, so no pointer on the stack refers
  // to them.
  json* place(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool put(json value) {
    if (skipping_) {
      // At depth 0 the scalar is the whole value being stepped over, so building resumes; deeper
      // down it is just part of one.
      skipping_ = skip_depth_ > 0;
      return true;
    }
    place(std::move(value));
    return true;
  }
  bool open(json container) {
    if (skipping_) {
      ++skip_depth_;
      return true;
    }
    // Counts the containers already open: with a limit of 2, [[1]] passes and the third bracket of
    // [[[1]]] fails. Scalars never count.
    if (stack_.size() >= max_depth_) {
      error_ = "nesting too deep";
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    if (skipping_) {
      // Stepping over {"b":[1]} takes the depth to 1, 2, 1 and 0, and only the last close ends it.
      // Those containers were never pushed, so stack_ must not be popped for them.
      skipping_ = --skip_depth_ > 0;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  const Wanted* wanted_;
  json root_;
  std::vector<json*> stack_;
  json* slot_ = nullptr;
  // A value being stepped over, and how many of its containers are open. nlohmann's parser keeps
  // its own stack, so a dropped value of any depth costs no recursion here.
  bool skipping_ = false;
  std::size_t skip_depth_ = 0;
  std::set<std::string, std::less<>> skipped_keys_;
  std::string error_;
};

std::expected<nlohmann::json, std::string> parse_with(std::string_view text, std::size_t max_depth,
                                                      const StrictSax::Wanted* wanted) {
  if (text.starts_with(kBom)) return std::unexpected(std::string("byte-order mark"));
  // nlohmann takes a NUL byte for the end of the input; JSON allows none anywhere.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("NUL byte"));
  // Exceptions from the library or from the `wanted` callback come back as the error text instead
  // of reaching the caller.
  try {
    StrictSax sax(max_depth, wanted);
    if (!json::sax_parse(text, &sax, json::input_format_t::json, /*strict=*/true)) {
      return std::unexpected(sax.error().empty() ? std::string("invalid JSON") : sax.error());
    }
    return sax.take();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Compares two values that are neither arrays nor objects. nlohmann stores integers as signed or
// unsigned, so signs are compared first: -1 and 18446744073709551615 share the same 64 bits but
// differ, while a signed 5 equals an unsigned 5.
bool equal_leaf(const json& a, const json& b) {
  if (is_integer(a) || is_integer(b)) {
    if (!is_integer(a) || !is_integer(b)) return false;
    const bool a_neg = a.is_number_integer() && !a.is_number_unsigned() && a.get<int64_t>() < 0;
    const bool b_neg = b.is_number_integer() && !b.is_number_unsigned() && b.get<int64_t>() < 0;
    if (a_neg != b_neg) return false;
    if (a_neg) return a.get<int64_t>() == b.get<int64_t>();
    return a.get<uint64_t>() == b.get<uint64_t>();
  }
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  }
  // null, booleans, strings and binaries: nlohmann compares these by type and value.
  return a == b;
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text, std::size_t max_depth) {
  return parse_with(text, max_depth, nullptr);
}

std::expected<nlohmann::json, std::string> parse_strict_members(
    std::string_view text, const std::function<bool(std::string_view key)>& wanted, std::size_t max_depth) {
  return parse_with(text, max_depth, &wanted);
}

bool is_integer(const nlohmann::json& value) {
  return value.is_number_integer();
}

bool is_fraction(const nlohmann::json& value) {
  return value.is_number_float();
}

std::optional<int64_t> as_i64(const nlohmann::json& value) {
  // Must come before the is_number_integer test, which is also true for unsigned values:
  // 9223372036854775808 would otherwise be read as a negative number.
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

std::optional<uint64_t> as_u64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const int64_t i = value.get<int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<int32_t> as_i32(const nlohmann::json& value) {
  const auto i = as_i64(value);
  if (!i || *i < INT32_MIN || *i > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*i);
}

bool json_equal(const nlohmann::json& a, const nlohmann::json& b) {
  // An explicit stack, so that a deep value built in code cannot exhaust the thread's stack.
  std::vector<std::pair<const json*, const json*>> todo{{&a, &b}};
  while (!todo.empty()) {
    const auto [x, y] = todo.back();
    todo.pop_back();
    if (x->is_array()) {
      if (!y->is_array() || x->size() != y->size()) return false;
      for (std::size_t i = 0; i < x->size(); ++i) todo.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (x->is_object()) {
      if (!y->is_object() || x->size() != y->size()) return false;
      // With equal sizes and unique keys, finding each key of x in y proves that the key sets
      // match, so y needs no walk of its own.
      for (auto it = x->begin(); it != x->end(); ++it) {
        const auto other = y->find(it.key());
        if (other == y->end()) return false;
        todo.emplace_back(&it.value(), &*other);
      }
    } else if (y->is_structured() || !equal_leaf(*x, *y)) {
      return false;
    }
  }
  return true;
}

std::string dump_compact(const nlohmann::json& value) {
  try {
    // The replace handler deals with bad UTF-8; any other exception ends in the text "null", so
    // callers always get a string.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";
  }
}

// Splits the number into its digits and the position of the decimal point, then picks a layout:
// plain for exponents from -5 to 15, scientific outside that. So 1e15 gives "1000000000000000.0"
// but 1e16 gives "1e16", and 0.00001 stays plain while 0.000001 gives "1e-6".
std::string format_double(double value) {
  if (!std::isfinite(value)) return "null";
  // Shortest round-trip digits in scientific form, e.g. "-1.234e+05", then laid out by hand.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // std::from_chars accepts a minus sign but no plus sign.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int n = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (point > 0 && point <= 16) {
    // 320 arrives as "3.2e+02": digits "32", point 3, so one zero and ".0" are added. 12.5 has
    // digits "125" and point 2, and is split instead.
    if (n <= point) {
      out += digits;
      out.append(static_cast<std::size_t>(point - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else if (point <= 0 && point > -5) {
    // 0.025 arrives as "2.5e-02": point is -1, so one zero goes between "0." and "25".
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits.front();
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    // std::to_string writes the exponent without plus sign or padding, so "1e+21" becomes "1e21".
    out += 'e';
    out += std::to_string(exponent);
  }
  return out;
}

}  // namespace korvane::util
