/*
 * Renders compilation errors as text in two ways: debug_string gives a structured record,
 * user_text a sentence for the person who made the change. Both visit the error's variant, and an
 * error that wraps a SnapshotError leads to a second visit of the inner variant. Rule ids and
 * offending values reach the output through append_quoted in either rendering, while kinds and
 * dimensions come from the fixed tables as value names or as spoken wire texts.
 */
#include "taviscor/policy_engine/error.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <type_traits>

#include "taviscor/common/unicode.hpp"

namespace taviscor::policy_engine {
namespace {

void append_hex_escape(std::string& out, std::string_view prefix, unsigned value) {
  // A 32-bit value needs at most eight hex digits and the terminator, so snprintf never truncates
  // here and n is the exact digit count.
  char digits[16];
  const int n = std::snprintf(digits, sizeof digits, "%x", value);
  out.append(prefix);
  out.push_back('{');
  out.append(digits, static_cast<std::size_t>(n));
  out.push_back('}');
}

// Walks the text one decoded character at a time, so a multi-byte character is kept or escaped as
// a whole. The bytes a, quote, 0xFF come out as "a\"\x{ff}" with the outer quotes included.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const common::DecodedChar d = common::decode_utf8(text, pos);
    if (!d.valid) {
      // Bad bytes are escaped one at a time.
      append_hex_escape(out, "\\x", static_cast<unsigned char>(text[pos]));
      // Stepping a single byte lets decoding resume at the very next one, so a valid character
      // after a bad byte is still read as itself. The continue keeps d.length from being added as
      // well.
      ++pos;
      continue;
    } else {
      switch (d.code_point) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\n':
          out.append("\\n");
          break;
        case 0:
          out.append("\\0");
          break;
        default:
          if (d.code_point < 0x20 || (d.code_point >= 0x7F && d.code_point <= 0x9F)) {
            append_hex_escape(out, "\\u", static_cast<unsigned>(d.code_point));
          } else {
            out.append(text.substr(pos, d.length));
          }
      }
    }
    pos += d.length;
  }
  out.push_back('"');
}

// Writes `Name { field: value, ... }` one field at a time.
class Record {
 public:
  // Writes the opening at once and keeps a reference to the string, which must outlive the record.
  // No destructor closes the brace, so every chain has to finish with end().
  Record(std::string& out, std::string_view name) : out_(out) {
    out_.append(name);
    out_.append(" { ");
  }
  Record& text(std::string_view field, std::string_view value) {
    begin(field);
    append_quoted(out_, value);
    return *this;
  }
  // The value goes in unquoted, so this is for fixed enumeration names; text from a rule belongs
  // in text().
  Record& name(std::string_view field, std::string_view value_name) {
    begin(field);
    out_.append(value_name);
    return *this;
  }
  // An empty list is written as [].
  Record& dimensions(std::string_view field, const std::vector<MatchDimension>& values) {
    begin(field);
    out_.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out_.append(", ");
      out_.append(value_name(values[i]));
    }
    out_.push_back(']');
    return *this;
  }
  // Starts a field whose value the caller writes next.
  Record& nested(std::string_view field) {
    begin(field);
    return *this;
  }
  void end() { out_.append(" }"); }

 private:
  // The comma is written before each field but the first, so end() has no trailing one to remove.
  void begin(std::string_view field) {
    if (!first_) out_.append(", ");
    first_ = false;
    out_.append(field);
    out_.append(": ");
  }
  std::string& out_;
  bool first_ = true;
};

// Appends instead of returning a string, so that the same code can write a top-level error or one
// nested inside an open record.
void append_debug(std::string& out, const SnapshotError& error) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, SnapshotError::MissingDefaultEffect>) {
          Record(out, "MissingDefaultEffect").name("request_kind", value_name(e.request_kind)).end();
        } else if constexpr (std::is_same_v<E, SnapshotError::InvalidMatchForm>) {
          Record(out, "InvalidMatchForm")
              .text("rule_id", e.rule_id)
              .name("request_kind", value_name(e.request_kind))
              .dimensions("dimensions", e.dimensions)
              .end();
        } else if constexpr (std::is_same_v<E, SnapshotError::ConflictingRules>) {
          Record(out, "ConflictingRules")
              .text("first_rule_id", e.first_rule_id)
              .text("second_rule_id", e.second_rule_id)
              .end();
        } else {
          // A new alternative in the variant without a branch of its own stops the build here
          // instead of being rendered as InvalidIdentity.
          static_assert(std::is_same_v<E, SnapshotError::InvalidIdentity>);
          Record(out, "InvalidIdentity")
              .text("rule_id", e.rule_id)
              .name("dimension", value_name(e.dimension))
              .text("value", e.value)
              .end();
        }
      },
      error.variant);
}

}  // namespace

std::string debug_string(const SnapshotError& error) {
  std::string out;
  append_debug(out, error);
  return out;
}

std::string debug_string(const CompileSnapshotError& error) {
  std::string out;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, CompileSnapshotError::UnknownRequestKind>) {
          Record(out, "UnknownRequestKind").text("value", e.value).end();
        } else if constexpr (std::is_same_v<E, CompileSnapshotError::UnknownPolicyEffect>) {
          Record(out, "UnknownPolicyEffect").text("rule_id", e.rule_id).text("value", e.value).end();
        } else if constexpr (std::is_same_v<E, CompileSnapshotError::UnknownDefaultEffect>) {
          Record(out, "UnknownDefaultEffect")
              .name("request_kind", value_name(e.request_kind))
              .text("value", e.value)
              .end();
        } else {
          static_assert(std::is_same_v<E, CompileSnapshotError::Snapshot>);
          // The record needs a name here because the inner error is written to the same string
          // between nested() and end(). The result reads Snapshot { source: ConflictingRules { ...
          // } }.
          Record record(out, "Snapshot");
          record.nested("source");
          append_debug(out, e.source);
          record.end();
        }
      },
      error.variant);
  return out;
}

namespace {

// "mcp_tools_call" -> "MCP tools call".
std::string spoken(std::string_view wire) {
  std::string out;
  // The bound is <= and a missing "_" counts as the end of the text, so the last word is handled
  // too. For "mcp_server" the words end at 3 and 10; start then becomes 11, past the size of 10,
  // and the loop stops.
  for (std::size_t start = 0; start <= wire.size();) {
    const std::size_t end = std::min(wire.find('_', start), wire.size());
    const std::string_view word = wire.substr(start, end - start);
    if (!out.empty()) out += ' ';
    out += word == "mcp" ? std::string_view("MCP") : word;
    start = end + 1;
  }
  return out;
}

// "plain network requests", "MCP tools call requests".
std::string requests_of(RequestKind kind) {
  std::string text = spoken(wire_text(kind));
  // One kind's wire text already ends in "request". "plain network request" is cut from 21 to 13
  // characters before the plural is added, which avoids "request requests".
  if (text.ends_with(" request")) text.resize(text.size() - std::string_view(" request").size());
  return text + " requests";
}

// Quoted as the debug rendering quotes: one line whatever bytes it holds.
std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string rule_name(std::string_view id, std::string_view new_rule_id) {
  // An empty new_rule_id means none was given; without the first test, a rule with an empty id
  // would be called the new rule.
  if (!new_rule_id.empty() && id == new_rule_id) return "the new rule";
  return "rule " + quoted(id);
}

}  // namespace

// The sentence starts in lower case and has no final full stop, so a caller can place it after a
// prefix.
std::string user_text(const CompileSnapshotError& error, std::string_view new_rule_id) {
  return std::visit(
      [&](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, CompileSnapshotError::UnknownRequestKind>) {
          return "unknown request kind " + quoted(e.value);
        } else if constexpr (std::is_same_v<E, CompileSnapshotError::UnknownPolicyEffect>) {
          return rule_name(e.rule_id, new_rule_id) + " has the effect " + quoted(e.value) +
                 ", which is neither \"allow\" nor \"block\"";
        } else if constexpr (std::is_same_v<E, CompileSnapshotError::UnknownDefaultEffect>) {
          return "the default for " + requests_of(e.request_kind) + " is " + quoted(e.value) +
                 ", which is neither \"default_allow\" nor \"default_block\"";
        } else {
          static_assert(std::is_same_v<E, CompileSnapshotError::Snapshot>);
          return std::visit(
              [&](const auto& s) -> std::string {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, SnapshotError::MissingDefaultEffect>) {
                  return "no default is set for " + requests_of(s.request_kind);
                } else if constexpr (std::is_same_v<S, SnapshotError::InvalidMatchForm>) {
                  std::string dimensions;
                  for (const MatchDimension dimension : s.dimensions) {
                    if (!dimensions.empty()) dimensions += ", ";
                    dimensions += spoken(wire_text(dimension));
                  }
                  // A rule "r1" with app and mcp_tool on a plain network request gives: rule "r1"
                  // matches plain network requests on app, MCP tool, followed by the reason. A
                  // rule with no dimensions is said to match on nothing.
                  return rule_name(s.rule_id, new_rule_id) + " matches " + requests_of(s.request_kind) +
                         " on " + (dimensions.empty() ? std::string("nothing") : dimensions) +
                         ", which that kind of request cannot be matched on";
                } else if constexpr (std::is_same_v<S, SnapshotError::ConflictingRules>) {
                  // The refused rule is the subject, so the ids appear in the opposite order to
                  // the debug rendering. Either of them may turn out to be the new rule.
                  return rule_name(s.second_rule_id, new_rule_id) + " conflicts with " +
                         rule_name(s.first_rule_id, new_rule_id) +
                         ": both match the same requests with opposite effects";
                } else {
                  static_assert(std::is_same_v<S, SnapshotError::InvalidIdentity>);
                  // The quoted value is the normalised text, so it can differ from what the person
                  // typed.
                  return quoted(s.value) + " is not a valid " + spoken(wire_text(s.dimension)) + " in " +
                         rule_name(s.rule_id, new_rule_id);
                }
              },
              e.source.variant);
        }
      },
      error.variant);
}

}  // namespace taviscor::policy_engine
