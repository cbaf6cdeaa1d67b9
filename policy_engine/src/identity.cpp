#include "taviscor/policy_engine/identity.hpp"

#include <cstddef>

#include "taviscor/common/unicode.hpp"

namespace taviscor::policy_engine {
namespace {

bool is_ascii_separator(char c) { return c == '-' || c == '.' || c == ':' || c == '_'; }

bool is_identifier_piece(std::string_view piece) {
  if (piece == "*") return true;
  if (piece.empty()) return false;
  for (const char c : piece) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_host_label(std::string_view label) {
  if (label.empty() || label.front() == '-' || label.back() == '-') return false;
  for (const char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Splits at every "." (keeping empty pieces) and tells whether `valid`
// holds for every piece, stopping at the first that fails.
template <class Predicate>
bool all_dot_pieces(std::string_view text, Predicate valid) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) return valid(text.substr(start));
    if (!valid(text.substr(start, dot - start))) return false;
    start = dot + 1;
  }
}

}  // namespace

std::string normalize_dotted_identity(std::string_view text) {
  // White space is itself a separator, and separators before the first and
  // after the last written character produce nothing, so trimming the ends
  // first and dropping one trailing "." afterwards both fall out of the walk.
  std::string out;
  out.reserve(text.size());
  bool in_separator_run = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const common::DecodedChar d = common::decode_utf8(text, pos);
    const bool separator =
        d.valid && (common::is_white_space(d.code_point) ||
                    (d.code_point < 0x80 && is_ascii_separator(static_cast<char>(d.code_point))));
    if (separator) {
      in_separator_run = true;
    } else {
      // A run of separators becomes one "." once something has been written.
      if (in_separator_run && !out.empty()) out.push_back('.');
      in_separator_run = false;
      if (d.length == 1) {
        const char c = text[pos];
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      } else {
        out.append(text.substr(pos, d.length));
      }
    }
    pos += d.length;
  }
  return out;
}

bool is_dotted_identifier(std::string_view text) {
  if (text == "*") return true;
  std::size_t pieces = 0;
  const bool all_valid = all_dot_pieces(text, [&](std::string_view piece) {
    ++pieces;
    return is_identifier_piece(piece);
  });
  return all_valid && pieces >= 2;
}

bool is_literal_host(std::string_view text) {
  if (text.empty() || text.find('/') != std::string_view::npos) return false;
  if (text.find('.') == std::string_view::npos) return false;
  return all_dot_pieces(text, is_host_label);
}

}  // namespace taviscor::policy_engine
