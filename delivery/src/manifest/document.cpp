#include "manifest/document.hpp"

#include <algorithm>
#include <sstream>
#include <tuple>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

namespace taviscor::delivery::manifest_doc {

namespace {

constexpr std::size_t kMaxDepth = 512;

// Builds the tree from nlohmann's event reader, which checks syntax, numbers
// and UTF-8 but, unlike its own tree, keeps nothing about member order or
// repeated names.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  std::string error;

  bool null() override { return put(Value{}); }
  bool boolean(bool value) override {
    Value v;
    v.type = Value::Type::boolean;
    v.boolean = value;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t value) override {
    Value v;
    v.type = Value::Type::signed_integer;
    v.signed_integer = value;
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t value) override {
    Value v;
    v.type = Value::Type::unsigned_integer;
    v.unsigned_integer = value;
    return put(std::move(v));
  }
  bool number_float(number_float_t value, const string_t&) override {
    Value v;
    v.type = Value::Type::floating;
    v.floating = value;
    return put(std::move(v));
  }
  bool string(string_t& value) override {
    Value v;
    v.type = Value::Type::string;
    v.text = std::move(value);
    return put(std::move(v));
  }
  bool binary(binary_t&) override {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(Value::Type::object); }
  bool key(string_t& name) override {
    pending_keys_.back() = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Type::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  bool open(Value::Type type) {
    if (stack_.size() >= kMaxDepth) {
      error = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    Value v;
    v.type = type;
    stack_.push_back(std::move(v));
    pending_keys_.emplace_back();
    return true;
  }
  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    pending_keys_.pop_back();
    return put(std::move(done));
  }
  bool put(Value value) {
    if (stack_.empty()) {
      root = std::move(value);
      return true;
    }
    Value& parent = stack_.back();
    if (parent.type == Value::Type::array) {
      parent.items.push_back(std::move(value));
    } else {
      parent.members.emplace_back(std::move(pending_keys_.back()), std::move(value));
    }
    return true;
  }

  std::vector<Value> stack_;
  std::vector<std::string> pending_keys_;
};

Value from_toml(const toml::node& node);

Value from_toml_table(const toml::table& table) {
  Value out;
  out.type = Value::Type::object;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, const toml::key*, const toml::node*>> ordered;
  for (const auto& [key, node] : table) {
    ordered.emplace_back(key.source().begin.line, key.source().begin.column, &key, &node);
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  for (const auto& [line, column, key, node] : ordered) {
    out.members.emplace_back(std::string(key->str()), from_toml(*node));
  }
  return out;
}

Value from_toml(const toml::node& node) {
  Value out;
  if (const auto* table = node.as_table()) return from_toml_table(*table);
  if (const auto* array = node.as_array()) {
    out.type = Value::Type::array;
    for (const auto& item : *array) out.items.push_back(from_toml(item));
    return out;
  }
  if (const auto* text = node.as_string()) {
    out.type = Value::Type::string;
    out.text = text->get();
  } else if (const auto* integer = node.as_integer()) {
    out.type = Value::Type::signed_integer;
    out.signed_integer = integer->get();
  } else if (const auto* floating = node.as_floating_point()) {
    out.type = Value::Type::floating;
    out.floating = floating->get();
  } else if (const auto* boolean = node.as_boolean()) {
    out.type = Value::Type::boolean;
    out.boolean = boolean->get();
  } else {
    std::ostringstream text;
    if (const auto* v = node.as_date_time())
      text << *v;
    else if (const auto* d = node.as_date())
      text << *d;
    else if (const auto* t = node.as_time())
      text << *t;
    out.type = Value::Type::date_time;
    out.text = text.str();
  }
  return out;
}

}  // namespace

std::expected<Value, std::string> parse_json_document(std::string_view text) {
  // nlohmann skips a leading byte-order mark; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(std::string("expected value at line 1 column 1"));
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                   true);
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
  if (!ok) return std::unexpected(builder.error.empty() ? std::string("malformed JSON") : builder.error);
  return std::move(builder.root);
}

std::expected<Value, std::string> parse_toml_document(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return from_toml_table(table);
  } catch (const toml::parse_error& ex) {
    std::ostringstream message;
    message << ex.description() << " at line " << ex.source().begin.line << " column "
            << ex.source().begin.column;
    return std::unexpected(message.str());
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
}

std::string describe(const Value& value) {
  switch (value.type) {
    case Value::Type::null:
      return "null";
    case Value::Type::boolean:
      return std::string("boolean `") + (value.boolean ? "true" : "false") + "`";
    case Value::Type::signed_integer:
      return "integer `" + std::to_string(value.signed_integer) + "`";
    case Value::Type::unsigned_integer:
      return "integer `" + std::to_string(value.unsigned_integer) + "`";
    case Value::Type::floating: {
      std::ostringstream text;
      text << value.floating;
      return "floating point `" + text.str() + "`";
    }
    case Value::Type::string: {
      // Long texts are cut: the message names the value, it does not carry it.
      constexpr std::size_t kShown = 64;
      if (value.text.size() <= kShown) return "string \"" + value.text + "\"";
      return "string \"" + value.text.substr(0, kShown) + "...\"";
    }
    case Value::Type::array:
      return "sequence";
    case Value::Type::object:
      return "map";
    case Value::Type::date_time:
      return "date-time `" + value.text + "`";
  }
  return "value";
}

}  // namespace taviscor::delivery::manifest_doc
