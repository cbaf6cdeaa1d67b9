#pragma once

// The strict JSON reader's events, for a reader that builds a tree of its
// own instead of nlohmann's: one reader of untrusted JSON, whatever tree the
// caller keeps.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "taviscor/common/strict_json.hpp"

namespace taviscor::common {

// The events of one JSON document, for a reader that builds a tree of its
// own: members in document order, repeated names passed on for the reader to
// judge. Called in document order by `read_strict_json_events`.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  virtual void signed_integer(std::int64_t value) = 0;
  virtual void unsigned_integer(std::uint64_t value) = 0;
  virtual void floating(double value) = 0;
  virtual void string(std::string&& value) = 0;
  virtual void key(std::string&& name) = 0;  // before the member's value
  virtual void start_object() = 0;
  virtual void end_object() = 0;
  virtual void start_array() = 0;
  virtual void end_array() = 0;
};

// Reads one complete JSON document (white space around it allowed) with the
// checks of `parse_strict_json` but duplicate keys (syntax, valid UTF-8,
// nesting at most `max_depth`), handing its events to `events`. On an error
// the events seen so far describe an incomplete document.
[[nodiscard]] std::expected<void, JsonError> read_strict_json_events(std::string_view text,
                                                                     std::size_t max_depth,
                                                                     JsonEvents& events);

}  // namespace taviscor::common
