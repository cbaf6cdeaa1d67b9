#pragma once

// Compact JSON text in one exact, reproducible form.
//
// Two users share the pieces here:
//  - the store keeps JSON columns (rule matches, setting values, metadata) as
//    canonical text: compact, every object's members in ascending byte order
//    of their names (`canonical_json_string`);
//  - signed documents write their records' members in declared order
//    (`compact_json_in_order`, or `JsonWriter` member by member) and must
//    produce the very same bytes for strings and numbers.
//
// The form:
//  - no white space anywhere;
//  - strings: `"` and `\` escaped with a backslash; U+0008, U+000C, U+000A,
//    U+000D, U+0009 as \b \f \n \r \t; every other character below U+0020 as
//    \u00 plus two lower-case hex digits; everything else (solidus, U+007F,
//    non-ASCII) as its UTF-8 bytes. Invalid UTF-8 is replaced by U+FFFD;
//  - integers as plain decimal digits;
//  - doubles with the fewest significant digits that read back to the same
//    value: plain notation with at least one fractional digit when the decimal
//    exponent k (10^(k-1) <= |x| < 10^k) satisfies -5 < k <= 16 (100.0,
//    0.0001), else exponent notation (1e-6, 1e16, 1.5e22); zero as 0.0 or
//    -0.0; a value that is not finite as null.
//
// nlohmann's own dump writes doubles differently (1e+16, 1e-06), so nothing
// here calls it for numbers.
//
// All functions are pure and thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace taviscor::common {

// Appends `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

// Appends an integer in plain decimal digits.
void append_json_integer(std::string& out, std::int64_t value);
void append_json_unsigned(std::string& out, std::uint64_t value);

// Appends a double in the shortest round-trip form described above.
void append_json_double(std::string& out, double value);

// The canonical text of `value`: compact, object members sorted by the bytes
// of their names, arrays in order.
[[nodiscard]] std::string canonical_json_string(const nlohmann::json& value);
[[nodiscard]] std::string canonical_json_string(const nlohmann::ordered_json& value);

// Compact text of `value` that keeps every object's members in the order the
// value holds them (the declared order of a signed record).
[[nodiscard]] std::string compact_json_in_order(const nlohmann::ordered_json& value);

// Writes compact JSON member by member, in the order the caller gives, with
// the same string and number forms. Commas are placed automatically. The
// caller keeps the structure balanced; `take()` returns the text.
// One writer per thread; not shared.
class JsonWriter {
 public:
  JsonWriter() { out_.reserve(128); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The next value is the member `name` of the open object.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& unsigned_integer(std::uint64_t value);
  JsonWriter& number(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // A whole value in canonical form (sorted object members).
  JsonWriter& value(const nlohmann::json& value);

  [[nodiscard]] const std::string& text() const { return out_; }
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  // One entry per open container: true once it holds an element.
  std::vector<bool> has_element_;
  bool after_key_ = false;
};

}  // namespace taviscor::common
