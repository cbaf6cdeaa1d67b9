/*
 * Writes JSON as compact text in one fixed spelling, so equal values give equal bytes. The append
 * functions each add one kind of value to the end of a string, and append_value walks a whole
 * document through them, recursing once per nesting level. The canonical functions sort object
 * members at every depth, while compact_json_in_order keeps the order of the document. JsonWriter
 * builds text call by call instead: it sets the commas itself but relies on the caller for the
 * order of keys, values and closing calls.
 */
#include "taviscor/common/canonical_json.hpp"
#include "taviscor/common/encoding.hpp"
#include "taviscor/common/shortest_number.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "taviscor/common/unicode.hpp"

namespace taviscor::common {
namespace {

// U+FFFD in UTF-8, written in place of each ill-formed sequence so that the output stays valid
// UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

template <typename Json>
void append_value(std::string& out, const Json& value, bool sort_members) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    // A discarded value has no text of its own and is written like null.
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      append_json_integer(out, value.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      append_json_unsigned(out, value.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      append_json_double(out, value.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      append_json_string(out, value.template get_ref<const typename Json::string_t&>());
      return;
    case nlohmann::json::value_t::binary: {
      // JSON has no bytes; written as an array of byte values.
      out += '[';
      bool first = true;
      // Only the bytes are written; a subtype set on the value does not show in the text.
      for (const auto byte : value.get_binary()) {
        if (!first) out += ',';
        first = false;
        append_json_unsigned(out, byte);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_value(out, element, sort_members);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      // Holds views of the names and pointers to the members, so sorting moves no JSON values.
      // Both point into `value`, which must stay unchanged during the walk.
      std::vector<std::pair<std::string_view, const Json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) {
        members.emplace_back(it.key(), &it.value());
      }
      // ordered_json iterates in insertion order, so without this sort the same members added in
      // another order would give other text.
      if (sort_members) {
        // string_view compares with char_traits<char>, which orders by
        // unsigned byte value: a prefix comes first, 'Z' before 'a'.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
      }
      out += '{';
      bool first = true;
      for (const auto& [name, member] : members) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, name);
        out += ':';
        append_value(out, *member, sort_members);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of characters written as they are (printable ASCII but the quote
    // and the backslash) goes out in one piece.
    std::size_t plain = i;
    while (plain < text.size()) {
      const auto p = static_cast<unsigned char>(text[plain]);
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(text.data() + i, plain - i);
      i = plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            append_hex_byte(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const DecodedChar decoded = decode_utf8(text, i);
    if (decoded.valid) {
      out.append(text.substr(i, decoded.length));
    } else {
      out += kReplacement;
    }
    // Ill-formed input also advances by the decoded length, which must therefore be at least 1 or
    // the loop would not end.
    i += decoded.length;
  }
  out += '"';
}

void append_json_integer(std::string& out, std::int64_t value) {
  // Room for the longest value, the 20 characters of -9223372036854775808, so to_chars cannot
  // fail. It writes no terminating zero; r.ptr marks the end.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_json_unsigned(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// Widens a float by way of its shortest decimal text, so 0.1f gives the double 0.1 where a plain
// cast gives 0.10000000149011612.
double shortest_double(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  const std::string text = fmt::format("{}", value);
  return std::strtod(text.c_str(), nullptr);
}

void append_json_double(std::string& out, double value) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a minus sign but not a plus, and would leave the exponent at 0 for "+05".
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int n = static_cast<int>(digits.size());
  const int k = exponent + 1;  // 10^(k-1) <= |x| < 10^k
  // Values from 1e-5 up to, but not including, 1e16 are written without an exponent.
  if (k > -5 && k <= 16) {
    // 0.00012 has digits "12" and k = -3: "0.", three zeros, then "12".
    if (k <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-k), '0');
      out += digits;
    } else if (k >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(k - n), '0');
      out += ".0";
    } else {
      // 123.45 has digits "12345" and k = 3, so the point goes after the third digit.
      out.append(digits, 0, static_cast<std::size_t>(k));
      out += '.';
      out.append(digits, static_cast<std::size_t>(k));
    }
    return;
  }
  // Exponent form with neither a plus sign nor padding zeros: 1e16 gives "1e16" and 2.5e-7 gives
  // "2.5e-7".
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  append_json_integer(out, k - 1);
}

std::string canonical_json_string(const nlohmann::json& value) {
  std::string out;
  out.reserve(128);
  append_value(out, value, true);
  return out;
}

std::string canonical_json_string(const nlohmann::ordered_json& value) {
  std::string out;
  out.reserve(128);
  append_value(out, value, true);
  return out;
}

// Like the canonical form but with members in insertion order at every depth.
std::string compact_json_in_order(const nlohmann::ordered_json& value) {
  std::string out;
  out.reserve(128);
  append_value(out, value, false);
  return out;
}

// Runs before each key or value. has_element_ has one flag per open container, telling whether a
// comma is due. A value right after its key takes none, as the key already counted the member. At
// the top level nothing is separated.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_element_.empty()) {
    if (has_element_.back()) out_ += ',';
    has_element_.back() = true;
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  // Pushed after before_value, which has to mark this object as an element of its parent, not of
  // itself.
  has_element_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  // The caller must close containers in the reverse order of opening, since the kind of the open
  // one is not recorded.
  out_ += '}';
  if (!has_element_.empty()) has_element_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  has_element_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  if (!has_element_.empty()) has_element_.pop_back();
  return *this;
}

// Must be followed by exactly one value or container, which clears after_key_.
JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  before_value();
  append_json_integer(out_, value);
  return *this;
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  append_json_unsigned(out_, value);
  return *this;
}

JsonWriter& JsonWriter::number(double value) {
  before_value();
  append_json_double(out_, value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

// Embeds a whole document with sorted members, even though the objects written call by call keep
// the order of the calls.
JsonWriter& JsonWriter::value(const nlohmann::json& value) {
  before_value();
  append_value(out_, value, true);
  return *this;
}

}  // namespace taviscor::common
