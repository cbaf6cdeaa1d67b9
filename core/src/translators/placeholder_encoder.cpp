/*
 * Replaces the entity spans of a text with numbered placeholders built from a template. Spans are
 * first filtered, trimmed and sorted; one pass from left to right then copies the text between
 * them and drops each span that overlaps one already kept.
 */
#include "taviscor/core/translators/placeholder_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "taviscor/common/unicode.hpp"

namespace taviscor::core {
namespace {

// The label is a view into the entity, so spans and the counters keyed by it must not outlive the
// entities.
struct Span {
  std::string_view label;
  std::size_t start;
  std::size_t end;
};

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U; }

// Whether `offset` starts a character of `text` (or is its end).
bool on_boundary(std::string_view text, std::size_t offset) {
  // The end is tested first, so that text[offset] is never read past the last byte.
  return offset == text.size() || (offset < text.size() && !is_continuation_byte(text[offset]));
}

bool space_at(std::string_view text, std::size_t offset, std::size_t* length) {
  const common::DecodedChar decoded = common::decode_utf8(text, offset);
  *length = decoded.valid ? decoded.length : 1;
  // Bytes that do not decode are not white space, so trimming stops at them.
  return decoded.valid && common::is_white_space(decoded.code_point);
}

// The span without White_Space at its ends; start == end when nothing is left.
void trim(std::string_view text, std::size_t& start, std::size_t& end) {
  std::size_t length = 0;
  while (start < end && space_at(text, start, &length)) start += length;
  while (end > start) {
    std::size_t last = end - 1;
    while (last > start && is_continuation_byte(text[last])) --last;
    // The character found must reach exactly to `end`. For U+3000 in bytes 7 to 9, `last` goes
    // back to 7, and 7 + 3 = 10 matches; a stray continuation byte after a space does not match
    // and is kept.
    if (!space_at(text, last, &length) || last + length != end) break;
    end = last;
  }
}

void replace_all(std::string& body, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t at = 0;
  while ((at = body.find(from, at)) != std::string::npos) {
    body.replace(at, from.size(), to);
    // Continuing after the inserted text keeps a `to` that contains `from` from looping forever.
    at += to.size();
  }
}

}  // namespace

std::string encode_placeholders(std::string_view text, std::span<const Entity> entities,
                                const PlaceholderEncoderOptions& options) {
  std::vector<Span> spans;
  spans.reserve(entities.size());
  for (const Entity& entity : entities) {
    if (entity.score < 0.0F) continue;  // false for NaN: such a score is kept
    std::size_t start = entity.start;
    std::size_t end = entity.end;
    if (end > text.size() || end <= start) continue;
    if (!on_boundary(text, start) || !on_boundary(text, end)) continue;
    // Trimmed white space stays outside the placeholder and is copied as ordinary text.
    trim(text, start, end);
    if (start >= end) continue;
    spans.push_back({entity.entity_group, start, end});
  }
  // At equal starts the longer span comes first and wins; for identical spans the stable sort lets
  // the earlier entity win. Of [0,4), [0,9) and [6,12), only [0,9) is kept.
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end > b.end;
  });

  std::string out;
  out.reserve(text.size());
  std::unordered_map<std::string_view, std::size_t> counters;
  std::size_t copied_to = 0;  // end of the last kept span
  for (const Span& span : spans) {
    if (span.start < copied_to) continue;
    out.append(text.substr(copied_to, span.start - copied_to));
    // A new label starts at 0, so its first id is 1. Counting after the overlap test means dropped
    // spans use up no number.
    const std::size_t id = ++counters[span.label];
    std::string body = options.body_template;
    replace_all(body, "{namespace}", options.name_space);
    replace_all(body, "{label}", span.label);
    replace_all(body, "{id}", std::to_string(id));
    out.append(options.opening_mark).append(body).append(options.closing_mark);
    copied_to = span.end;
  }
  out.append(text.substr(copied_to));
  return out;
}

}  // namespace taviscor::core
