#pragma once
// Strict JSON reading and the number rules the readers rely on. nlohmann::json on its own takes
// the last of two equal keys, skips a byte-order mark, stops at a NUL byte and says 1 == 1.0;
// every reader of outside data goes through here instead.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvane::util {

// Deeper nesting is refused so that no later walk over a value recurses without bound.
inline constexpr std::size_t json_max_depth = 128;

// One JSON value, with only JSON white space (space, tab, LF, CR) around it. Fails on a
// byte-order mark, a repeated key in any object, a NUL byte, trailing content and nesting deeper
// than `max_depth`. The error is a short description.
std::expected<nlohmann::json, std::string> parse_strict(std::string_view text,
                                                        std::size_t max_depth = json_max_depth);

// For a reader that takes some members of a top-level object and skips the rest whatever they
// hold. Fails as parse_strict does, and on a key repeated at the top; builds only the members
// `wanted` names (each element of a top-level array), within `max_depth`. The other members are
// checked as JSON and dropped however deep they nest and whatever keys they repeat. A key
// repeated inside a built value leaves that member discarded (`is_discarded()`), so that a reader
// refuses it where it needs the member and ignores it where it ignores the member.
std::expected<nlohmann::json, std::string> parse_strict_members(
    std::string_view text, const std::function<bool(std::string_view key)>& wanted,
    std::size_t max_depth = json_max_depth);

// A number written without fraction or exponent ("1", "-3"); "1.0" and "1e2" are fractions.
bool is_integer(const nlohmann::json& value);
bool is_fraction(const nlohmann::json& value);
// An integer that fits the type; nullopt for fractions, other types and out-of-range values.
std::optional<int64_t> as_i64(const nlohmann::json& value);
std::optional<uint64_t> as_u64(const nlohmann::json& value);
std::optional<int32_t> as_i32(const nlohmann::json& value);

// Same type and same value. Numbers are equal only when both are integers of the same value or
// both are fractions of the same value. Texts byte for byte, arrays element by element, objects
// member by member.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

// Compact text; invalid UTF-8 in strings is replaced by U+FFFD instead of throwing.
std::string dump_compact(const nlohmann::json& value);

// A double as the shortest text that reads back as the same value, with a fractional part for
// whole numbers ("320.0", "0.1", "1e21", "-2.5e-7"). Non-finite values give "null".
std::string format_double(double value);

}  // namespace korvane::util
