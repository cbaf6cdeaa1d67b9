#pragma once

// A document tree shared by the JSON and the TOML reader of the manifest.
// Objects keep their members in document order, repeated names included, so
// the record reader can refuse a repeated field, skip unknown members whatever
// they hold, and let a later entry of a name-keyed map replace an earlier one.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taviscor/delivery/error.hpp"

namespace taviscor::delivery::manifest_doc {

enum class Syntax { json, toml };

struct Member;

struct Value {
  enum class Type {
    null,
    boolean,
    signed_integer,
    unsigned_integer,
    floating,
    string,
    array,
    object,
    date_time
  };
  Type type = Type::null;
  bool boolean = false;
  std::int64_t signed_integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;  // string contents; for date_time its TOML text
  std::vector<Value> items;
  // Members of their own type, not pairs: a std::pair of Value cannot be
  // instantiated while Value is incomplete (clang refuses it; g++ 12 lets
  // it pass).
  std::vector<Member> members;
};

// One member of an object: its name and value.
struct Member {
  std::string first;
  Value second;
};

// Reads one JSON document through the strict reader; trailing characters other than white space, bad
// syntax and ill-formed UTF-8 are errors. Nesting is limited to 512 levels.
[[nodiscard]] std::expected<Value, std::string> parse_json_document(std::string_view text);

// Reads one TOML document into its root table; members ordered by their
// position in the text.
[[nodiscard]] std::expected<Value, std::string> parse_toml_document(std::string_view text);

// How a value is named in a reader's message: `string "abc"`, `integer -1`,
// `map`, ...
[[nodiscard]] std::string describe(const Value& value);

}  // namespace taviscor::delivery::manifest_doc
