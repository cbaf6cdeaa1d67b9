#include "manifest/document.hpp"

#include <algorithm>
#include <sstream>
#include <tuple>

#include <toml++/toml.h>

#include "taviscor/common/strict_json_events.hpp"

namespace taviscor::delivery::manifest_doc {

namespace {

constexpr std::size_t kMaxDepth = 512;

// Builds the tree from the strict reader's events, keeping members in
// document order and repeated names for the record reader to judge.
class TreeBuilder final : public common::JsonEvents {
 public:
  Value root;

  void null() override { put(Value{}); }
  void boolean(bool value) override {
    Value v;
    v.type = Value::Type::boolean;
    v.boolean = value;
    put(std::move(v));
  }
  void signed_integer(std::int64_t value) override {
    Value v;
    v.type = Value::Type::signed_integer;
    v.signed_integer = value;
    put(std::move(v));
  }
  void unsigned_integer(std::uint64_t value) override {
    Value v;
    v.type = Value::Type::unsigned_integer;
    v.unsigned_integer = value;
    put(std::move(v));
  }
  void floating(double value) override {
    Value v;
    v.type = Value::Type::floating;
    v.floating = value;
    put(std::move(v));
  }
  void string(std::string&& value) override {
    Value v;
    v.type = Value::Type::string;
    v.text = std::move(value);
    put(std::move(v));
  }
  void start_object() override { open(Value::Type::object); }
  void key(std::string&& name) override { pending_keys_.back() = std::move(name); }
  void end_object() override { close(); }
  void start_array() override { open(Value::Type::array); }
  void end_array() override { close(); }

 private:
  void open(Value::Type type) {
    Value v;
    v.type = type;
    stack_.push_back(std::move(v));
    pending_keys_.emplace_back();
  }
  void close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    pending_keys_.pop_back();
    put(std::move(done));
  }
  void put(Value value) {
    if (stack_.empty()) {
      root = std::move(value);
      return;
    }
    Value& parent = stack_.back();
    if (parent.type == Value::Type::array) {
      parent.items.push_back(std::move(value));
    } else {
      parent.members.emplace_back(std::move(pending_keys_.back()), std::move(value));
    }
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
  if (auto read = common::read_strict_json_events(text, kMaxDepth, builder); !read) {
    return std::unexpected(std::move(read).error().message);
  }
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
