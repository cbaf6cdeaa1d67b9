#pragma once

// The column table of a record, and the JSON form it gives.
//
// A record's table (`RowColumns<Record>`) names each of its fields once: the
// result column a query gives it (read by `read_row` in models.hpp, listed
// by `select_list`), and the key of its JSON form. `write_record_json`
// writes any record with a table as one JSON object, keys in table order:
// text as a string, bool as true/false, integers as numbers, a double as a
// number (one that is not finite as null), an absent optional as null (no
// key is ever left out), a vector as an array, and a field that is itself a
// record by its own table.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "taviscor/common/canonical_json.hpp"

namespace taviscor::store {

// One field of a record: the result column it is read from (and its JSON
// key), the member it fills, and the SQL expression that gives the column
// where it is not the table's own column of that name.
template <typename Record, typename Field>
struct Column {
  std::string_view name;
  Field Record::* member;
  std::string_view expression = {};
};

// The column table of a record: `static constexpr std::tuple columns{...}`
// of Column values, in the record's field order.
template <typename Record>
struct RowColumns;

template <typename Record>
concept HasColumns = requires { RowColumns<Record>::columns; };

namespace columns_detail {

template <typename T>
inline constexpr bool is_optional = false;
template <typename T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <typename T>
inline constexpr bool is_vector = false;
template <typename T>
inline constexpr bool is_vector<std::vector<T>> = true;

}  // namespace columns_detail

// One value as JSON, by its type (see the top of this file).
template <typename T>
void write_record_json(common::JsonWriter& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    out.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.boolean(value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    out.integer(value);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    out.unsigned_integer(value);
  } else if constexpr (std::is_same_v<T, double>) {
    out.number(value);
  } else if constexpr (columns_detail::is_optional<T>) {
    if (value) {
      write_record_json(out, *value);
    } else {
      out.null();
    }
  } else if constexpr (columns_detail::is_vector<T>) {
    out.begin_array();
    for (const auto& item : value) write_record_json(out, item);
    out.end_array();
  } else {
    static_assert(HasColumns<T>, "a record written as JSON needs a column table");
    out.begin_object();
    std::apply(
        [&](const auto&... column) {
          ((write_record_json(out.key(column.name), value.*(column.member))), ...);
        },
        RowColumns<T>::columns);
    out.end_object();
  }
}

// The compact JSON text of one value.
template <typename T>
[[nodiscard]] std::string record_json(const T& value) {
  common::JsonWriter out;
  write_record_json(out, value);
  return out.take();
}

}  // namespace taviscor::store
