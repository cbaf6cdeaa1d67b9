#include "taviscor/policy_engine/error.hpp"

#include <cstdio>
#include <string_view>
#include <type_traits>

#include "taviscor/common/unicode.hpp"

namespace taviscor::policy_engine {
namespace {

void append_hex_escape(std::string& out, std::string_view prefix, unsigned value) {
  char digits[16];
  const int n = std::snprintf(digits, sizeof digits, "%x", value);
  out.append(prefix);
  out.push_back('{');
  out.append(digits, static_cast<std::size_t>(n));
  out.push_back('}');
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const common::DecodedChar d = common::decode_utf8(text, pos);
    if (!d.valid) {
      // Bad bytes are escaped one at a time.
      append_hex_escape(out, "\\x", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    } else {
      switch (d.code_point) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\t': out.append("\\t"); break;
        case '\r': out.append("\\r"); break;
        case '\n': out.append("\\n"); break;
        case 0: out.append("\\0"); break;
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
  Record(std::string& out, std::string_view name) : out_(out) {
    out_.append(name);
    out_.append(" { ");
  }
  Record& text(std::string_view field, std::string_view value) {
    begin(field);
    append_quoted(out_, value);
    return *this;
  }
  Record& name(std::string_view field, std::string_view value_name) {
    begin(field);
    out_.append(value_name);
    return *this;
  }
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
  void begin(std::string_view field) {
    if (!first_) out_.append(", ");
    first_ = false;
    out_.append(field);
    out_.append(": ");
  }
  std::string& out_;
  bool first_ = true;
};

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
          Record record(out, "Snapshot");
          record.nested("source");
          append_debug(out, e.source);
          record.end();
        }
      },
      error.variant);
  return out;
}

}  // namespace taviscor::policy_engine
