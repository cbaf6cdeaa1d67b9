/*
 * Checks that the JSON and MessagePack readers refuse repeated keys, invalid UTF-8, excess depth
 * and bad syntax, each under its own error kind, and that options adjust those rules. JSON text
 * also goes through a direct reader and nlohmann's parser, and expect_same_as_library holds both
 * and the public entry point to the same answer. expect_same_as_reference does the like for
 * MessagePack. These helpers run over fixed rows and their truncations, and over damaged or stored
 * inputs. An event-based reader is checked by writing its events back as text.
 */
#include "taviscor/common/strict_json.hpp"
#include "taviscor/common/strict_json_events.hpp"

#include "taviscor/common/canonical_json.hpp"

#include <bit>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace taviscor::common {
namespace {

using nlohmann::json;

// nested(3) is "[[[]]]": each unit of depth is one array level, so the limits below can be hit
// exactly. The depth must be at least 1 for valid JSON, as 0 gives an empty text.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictJson, ReadsOrdinaryDocuments) {
  auto v = parse_strict_json(R"( {"a": [1, -2, 3.5, "x\u00e9", true, null], "b": {"c": {}}} )");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ((*v)["a"][1], -2);
  EXPECT_EQ((*v)["a"][3], "x\xc3\xa9");
  EXPECT_TRUE((*v)["b"]["c"].is_object());
}

TEST(StrictJson, RefusesBadDocumentsWithTheirKind) {
  struct Row {
    std::string text;
    JsonErrorKind kind;
  };
  // Keys are compared within one object: in the third row the k of the first element does not
  // count, but the second element repeats its own.
  const std::vector<Row> rows = {
      {R"({"a": 1, "a": 2})", JsonErrorKind::duplicate_key},
      {R"({"o": {"k": 1, "j": 2, "k": 3}})", JsonErrorKind::duplicate_key},
      {R"([{"k": 1}, {"k": 1, "k": 1}])", JsonErrorKind::duplicate_key},
      {"{\"a\": \"\xff\"}", JsonErrorKind::invalid_utf8},
      {"{\"\xc0\xaf\": 1}", JsonErrorKind::invalid_utf8},
      {"\"\xed\xa0\x80\"", JsonErrorKind::invalid_utf8},  // a UTF-16 surrogate
      {R"("\ud800")", JsonErrorKind::invalid_utf8},       // a lone surrogate escape
      {R"("\udc00\ud800")", JsonErrorKind::invalid_utf8},
      {R"({"a": 1} x)", JsonErrorKind::syntax},
      {R"({"a": })", JsonErrorKind::syntax},
      {"", JsonErrorKind::syntax},
      {nested(1025), JsonErrorKind::too_deep},
      {nested(100000), JsonErrorKind::too_deep},
  };
  for (const auto& row : rows) {
    // The cut keeps the trace short, as one row is 200000 characters long.
    SCOPED_TRACE(row.text.substr(0, 40));
    auto v = parse_strict_json(row.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind, row.kind);
    EXPECT_FALSE(v.error().message.empty());
  }
}

TEST(StrictJson, DepthLimitIsInclusive) {
  EXPECT_TRUE(parse_strict_json(nested(1024)).has_value());
  // Depth counts open containers, the outer one included, so the two objects make 2. In the next
  // line the empty array is a third level and is refused though it holds nothing.
  EXPECT_TRUE(parse_strict_json(R"({"a":{"b":1}})", {.max_depth = 2}).has_value());
  EXPECT_FALSE(parse_strict_json(R"({"a":{"b":[]}})", {.max_depth = 2}).has_value());
}

TEST(StrictJson, SkippedMembersAreReadForSyntaxOnlyAndKeptAsNull) {
  std::vector<std::vector<std::string>> asked;
  // The path is copied because a span does not own its strings. path.back() relies on a path that
  // is never empty: it ends in the member being asked about.
  const StrictJsonOptions options{.skip_member = [&](std::span<const std::string> path) {
    asked.emplace_back(path.begin(), path.end());
    return path.back() == "skip";
  }};
  auto v = parse_strict_json(R"({"a":{"skip":{"k":[1,{"skip":2}]},"b":"x"},"skip":"t","l":[{"skip":3}]})",
                             options);
  ASSERT_TRUE(v.has_value()) << v.error().message;
  // nlohmann's json sorts object keys, so "b" is dumped before "skip" though it was read after it;
  // the list of asked paths keeps the reading order.
  EXPECT_EQ(v->dump(), R"({"a":{"b":"x","skip":null},"l":[{"skip":3}],"skip":null})");
  // Asked for members reached through objects only, with the keys on the way;
  // nothing inside a skipped value is asked about.
  EXPECT_EQ(asked,
            (std::vector<std::vector<std::string>>{{"a"}, {"a", "skip"}, {"a", "b"}, {"skip"}, {"l"}}));

  // A skipped JSON value may nest without limit, where a kept one may not.
  const StrictJsonOptions skip_x{
      .skip_member = [](std::span<const std::string> path) { return path.back() == "x"; }};
  auto deep = parse_strict_json(R"({"x":)" + nested(100000) + R"(,"y":1})", skip_x);
  ASSERT_TRUE(deep.has_value()) << deep.error().message;
  EXPECT_EQ(deep->dump(), R"({"x":null,"y":1})");
  // Skipping goes by name: y is kept, so its 1025 arrays count. The three lines after this show
  // that a skipped x is still checked for repeated keys, syntax and UTF-8.
  EXPECT_EQ(parse_strict_json(R"({"y":)" + nested(1025) + "}", skip_x).error().kind, JsonErrorKind::too_deep);
  EXPECT_EQ(parse_strict_json(R"({"x":1,"x":2})", skip_x).error().kind, JsonErrorKind::duplicate_key);
  EXPECT_EQ(parse_strict_json(R"({"x":[1,}]})", skip_x).error().kind, JsonErrorKind::syntax);
  EXPECT_EQ(parse_strict_json("{\"x\":[\"\xff\"]}", skip_x).error().kind, JsonErrorKind::invalid_utf8);

  // MessagePack keeps the limit inside skipped values: its reader recurses.
  std::vector<std::uint8_t> packed = {0x82, 0xa1, 'x'};
  packed.insert(packed.end(), 1022, 0x91);  // with the map and the binary value's own level: 1024
  // A one-byte binary value fills the innermost array, then come the key "y" and 1. The second
  // member is read correctly only if the reader leaves the skipped value at the right byte.
  packed.insert(packed.end(), {0xc4, 0x01, 0x00, 0xa1, 'y', 0x01});
  auto kept = parse_strict_msgpack(packed, skip_x);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(kept->dump(), R"({"x":null,"y":1})");
  // Offset 3 lies just past the map byte and the key "x", so the added array wraps the skipped
  // value and raises the depth from 1024 to 1025.
  packed.insert(packed.begin() + 3, 0x91);
  EXPECT_EQ(parse_strict_msgpack(packed, skip_x).error().kind, JsonErrorKind::too_deep);
}

// Same type and value all the way down; floats by their bits, so -0.0 and
// 0.0 differ, and an unsigned 5 is not a signed 5.
bool identical(const json& a, const json& b) {
  // nlohmann's == converts between number types, so 5 and 5.0 would compare equal; the type test
  // has to come first. It also lets the branches below look at a alone.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Equal sizes make it enough to check i against its end. Both objects iterate in sorted key
    // order, so equal objects line up pair by pair.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !identical(i.value(), j.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!identical(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) {
    return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
  }
  // What is left, such as strings, booleans and integers of one signedness, compares exactly.
  return a == b;
}

// The direct JSON reader against nlohmann's parser under the same checks:
// whatever the direct one reads, the other reads the same way, and the
// reader callers get answers exactly as the other does, errors included.
// Returns whether the direct reader took the text.
bool expect_same_as_library(const std::string& text, const StrictJsonOptions& options = {}) {
  // The text can hold invalid UTF-8, on which dump throws by default; the replace handler
  // substitutes such bytes, and the true argument escapes non-ASCII characters in the trace.
  SCOPED_TRACE(testing::Message() << "text: "
                                  << json(text).dump(-1, ' ', true, json::error_handler_t::replace));
  const auto direct = TEST_read_json_directly(text, options);
  const auto library = TEST_parse_strict_json_by_library(text, options);
  const auto read = parse_strict_json(text, options);
  // A direct reader that declines gives no verdict on the text, so only its successes are
  // compared. EXPECT with an if stands in for ASSERT, which cannot be used in a function that
  // returns a value.
  if (direct) {
    EXPECT_TRUE(library.has_value()) << library.error().message;
    if (library) {
      EXPECT_TRUE(identical(*direct, *library)) << direct->dump() << " vs " << library->dump();
    }
  }
  // Both must first agree on success; the branches below then compare values or errors, and a
  // disagreement reaches neither of them.
  EXPECT_EQ(read.has_value(), library.has_value());
  if (read && library) {
    EXPECT_TRUE(identical(*read, *library)) << read->dump() << " vs " << library->dump();
  } else if (!read && !library) {
    EXPECT_EQ(read.error().kind, library.error().kind);
    EXPECT_EQ(read.error().byte_offset, library.error().byte_offset);
    EXPECT_EQ(read.error().message, library.error().message);
  }
  return direct.has_value();
}

TEST(StrictJson, ReadsEveryFormLikeTheLibrary) {
  struct Row {
    std::string text;
    bool direct;  // whether the direct reader takes it (the rest it leaves to the library)
  };
  // 18446744073709551616 is 2^64 and -9223372036854775809 is one below the signed 64-bit minimum,
  // so nlohmann reads both as floating point, and the direct reader has to choose the same type
  // for identical to hold. The row before them has the outermost values that stay integers.
  const std::vector<Row> rows = {
      {R"({"a":[1,-2,3.5,"x",true,false,null],"b":{"c":{}},"d":[]})", true},
      {" \t\r\n[ 1 , { } , [ ] ]\n ", true},
      {"\xEF\xBB\xBF{\"bom\":1}", true},
      {R"(["\"\\\/\b\f\n\r\t", "\u0000\u001f\u00e9\u20AC\uffFF"])", true},
      {R"(["\ud83d\ude00", "\uD834\uDD1E", "a\u00e9b"])", true},  // surrogate pairs
      {"[\"Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"]", true},
      {R"([0, -0, 0.0, -0.0, 1e0, 1E+2, 1e-2, 2.5E-3, 123456789, -123456789])", true},
      {R"([9223372036854775807, -9223372036854775808, 18446744073709551615])", true},
      {R"([18446744073709551616, -9223372036854775809, 1e308, 5e-324, 1.7976931348623157e308])", true},
      {R"({"k":1,"k":2})", false},  // repeated key: refused by default
      {R"([1e400])", false},        // not finite
      {R"([1e-400, 123456789012345678901234567890e-340])", false},
      {R"("\ud800")", false},
      {R"("\udc00")", false},
      {R"("\ud800\u0041")", false},
      {R"("\ud800x")", false},
      {R"("\x")", false},
      {R"("\u12g4")", false},
      {"\"a\tb\"", false},  // a raw control character
      {"\"\xC0\xAF\"", false},
      {"\"\xED\xA0\x80\"", false},
      {"\"\xF4\x90\x80\x80\"", false},
      {"\"\xE2\x82\"", false},
      {"\xEF\xBB{}", false},
      {" \xEF\xBB\xBF{}", false},
      {R"([01])", false},
      {R"([1.])", false},
      {R"([.5])", false},
      {R"([-])", false},
      {R"([1e])", false},
      {R"([+1])", false},
      {R"([1,])", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({1:2})", false},
      {R"([tru])", false},
      {R"([nulll])", false},
      {R"([true false])", false},
      {R"({"a":1}})", false},
      {R"([1]])", false},
      {R"({"a":1])", false},
      {std::string("[1]\0", 4), false},
      {"\v[]", false},
      {"", false},
      {"   ", false},
      {R"(/* no comments */ [])", false},
  };
  for (const auto& row : rows) {
    // The direct flag is a claim about the whole row; the results for its truncations are not
    // compared with it.
    EXPECT_EQ(expect_same_as_library(row.text), row.direct) << row.text;
    // Every truncation of a row answers as the library does.
    for (std::size_t n = 0; n < row.text.size(); ++n) expect_same_as_library(row.text.substr(0, n));
  }
  // The checks of the builder hold on the direct road as well.
  EXPECT_TRUE(expect_same_as_library(R"({"k":1,"k":[2]})", {.duplicate_keys = DuplicateKeys::keep_last}));
  // A document that fails a builder check counts as not taken by the direct reader, so these
  // return false, while the helper still requires the library's kind, offset and message from the
  // public reader.
  EXPECT_FALSE(expect_same_as_library(nested(1025)));
  EXPECT_FALSE(expect_same_as_library(R"({"a":{"b":[]}})", {.max_depth = 2}));
  const StrictJsonOptions skip_x{
      .skip_member = [](std::span<const std::string> path) { return path.back() == "x"; }};
  // The 5000 arrays may exceed the limit of 1024 because they are skipped; the inner x is skipped
  // through a longer path, {"y", "x"}.
  EXPECT_TRUE(expect_same_as_library(R"({"x":)" + nested(5000) + R"(,"y":{"x":[1,"2"]}})", skip_x));
}

// Random damage to a document, seeded by GoogleTest's seed
// (--gtest_random_seed replays a failure).
TEST(StrictJson, ReadsDamagedDocumentsLikeTheLibrary) {
  const std::string base =
      "{\"a\":[1,-2.5e3,\"x\\u00e9\\ud83d\\ude00\",true,null],\"b\":{\"c\":\"Z\xC3\xBC\xE6\x9D\xB1\"},\"d\":"
      "0}";
  // JSON punctuation, digits, letters of the literals and single bytes of multi-byte characters,
  // so that damage often leaves nearly valid text rather than noise.
  const std::string alphabet = "{}[]\",:\\u0123456789-+.eEtrfalsn \t\n\x01\x80\xC3\xBC\xED\xA0\xF0\x9F\x98";
  // The standard fixes the number sequence of mt19937. Taking remainders, instead of library
  // distributions whose results may differ between implementations, makes one seed give the same
  // documents everywhere.
  std::mt19937 random(static_cast<std::uint32_t>(testing::UnitTest::GetInstance()->random_seed()));
  std::size_t direct = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = base;
    const int damages = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < damages; ++i) {
      // The position may equal text.size(): insertion then appends, while deletion and replacement
      // leave the text as it is, since no character stands at that index.
      const std::size_t at = random() % (text.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          text.insert(at, 1, c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
          break;
      }
    }
    if (expect_same_as_library(text)) ++direct;
  }
  // At least one round must be taken by the direct reader, or its values would never have been
  // compared in this test.
  EXPECT_GT(direct, 0u);
}

TEST(StrictJson, SameKeyInSiblingObjectsIsFine) {
  // The name k occurs three times but in three different objects, and neither a sibling nor a
  // nested object makes it a repeat.
  auto v = parse_strict_json(R"([{"k": 1}, {"k": 2, "x": {"k": 3}}])");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)[1]["x"]["k"], 3);
}

// A peer's or an older version's document: the last of repeated keys wins,
// whatever either value is; the other checks stay.
TEST(StrictJson, KeepLastReadsRepeatedKeysAsTheirLastValue) {
  const StrictJsonOptions keep_last{.duplicate_keys = DuplicateKeys::keep_last};
  // The later value replaces the whole earlier one and nothing is merged: in the second row the
  // object under "a" gives way to [2]. The rule holds at inner levels too, as x in the third row
  // shows.
  const std::pair<const char*, const char*> rows[] = {
      {R"({"host":"h.example","note":1,"note":2})", R"({"host":"h.example","note":2})"},
      {R"({"a":{"b":[1,{"c":1}]},"a":[2]})", R"({"a":[2]})"},
      {R"({"a":1,"a":{"x":1,"x":{"y":3}}})", R"({"a":{"x":{"y":3}}})"},
      {R"([{"k":1,"k":null,"j":0,"k":"z"}])", R"([{"j":0,"k":"z"}])"},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    auto v = parse_strict_json(text, keep_last);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(v->dump(), expected);
    EXPECT_EQ(parse_strict_json(text).error().kind, JsonErrorKind::duplicate_key)
        << "the default stays strict";
  }
  EXPECT_EQ(parse_strict_json("{\"a\":1,\"a\":\"\xff\"}", keep_last).error().kind,
            JsonErrorKind::invalid_utf8);
  // The object and the two arrays make 3 levels against a limit of 2. The deep value sits under
  // the repeated key, so a replacement gets the same depth check as a first value.
  EXPECT_EQ(
      parse_strict_json(R"({"a":1,"a":[[]]})", {.max_depth = 2, .duplicate_keys = DuplicateKeys::keep_last})
          .error()
          .kind,
      JsonErrorKind::too_deep);
  EXPECT_EQ(parse_strict_json(nested(1025), keep_last).error().kind, JsonErrorKind::too_deep);

  // A map of two entries, both with the key "a", holding 1 and then 2.
  // StrictMsgpack.ReadsAndRefuses has the same bytes refused under the default options.
  const std::vector<std::uint8_t> dup = {0x82, 0xa1, 'a', 0x01, 0xa1, 'a', 0x02};
  auto m = parse_strict_msgpack(dup, keep_last);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->dump(), R"({"a":2})");
}
// Writes the events back as compact text, so a test can compare them whole.
class EventText final : public JsonEvents {
 public:
  std::string text;
  void null() override { value("null"); }
  void boolean(bool v) override { value(v ? "true" : "false"); }
  // The i and u prefixes tell signed from unsigned events, which digits alone would not: 1 arrives
  // as u1 and -2 as i-2.
  void signed_integer(std::int64_t v) override { value("i" + std::to_string(v)); }
  void unsigned_integer(std::uint64_t v) override { value("u" + std::to_string(v)); }
  void floating(double v) override { value("f" + std::to_string(v)); }
  // Quotes mark a value while key() adds a colon, so a string b and a member name b differ in the
  // text.
  void string(std::string&& v) override { value("'" + v + "'"); }
  void key(std::string&& name) override { value(name + ":"); }
  void start_object() override { value("{"); }
  void end_object() override { value("}"); }
  void start_array() override { value("["); }
  void end_array() override { value("]"); }

 private:
  // The handlers all append through here; the first part gets no leading space and later ones get
  // one, so the result can be matched as a whole.
  void value(const std::string& part) { text += text.empty() ? part : " " + part; }
};

TEST(StrictJsonEvents, KeepDocumentOrderAndRepeatedNames) {
  EventText events;
  // The repeated name b is accepted and both of its events appear, so a receiver that needs unique
  // names has to check for itself.
  ASSERT_TRUE(read_strict_json_events(R"({"b": 1, "a": [-2, 0.5], "b": "x", "c": {"d": null}})", 8, events));
  // std::to_string prints a double with six decimals, hence f0.500000.
  EXPECT_EQ(events.text, "{ b: u1 a: [ i-2 f0.500000 ] b: 'x' c: { d: null } }");
}

TEST(StrictJsonEvents, RefuseWhatTheStrictReaderRefuses) {
  struct Case {
    std::string text;
    std::size_t max_depth;
    std::optional<JsonErrorKind> kind;  // none: read
  };
  const Case cases[] = {
      {nested(4), 4, std::nullopt},
      {nested(5), 4, JsonErrorKind::too_deep},
      {R"({"a": 1} x)", 8, JsonErrorKind::syntax},
      {R"({"a": })", 8, JsonErrorKind::syntax},
      {"[\"\xC3\x28\"]", 8, JsonErrorKind::invalid_utf8},
      {R"(["\ud800"])", 8, JsonErrorKind::invalid_utf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EventText events;
    auto read = read_strict_json_events(c.text, c.max_depth, events);
    // ASSERT ends the test on a mismatch, because error() below may only be called on a failed
    // read.
    ASSERT_EQ(read.has_value(), !c.kind.has_value());
    if (!c.kind) continue;
    EXPECT_EQ(read.error().kind, *c.kind);
    // The message names the place, never the document's text.
    EXPECT_EQ(read.error().message.find('x'), std::string::npos);
  }
}

TEST(StrictMsgpack, ReadsAndRefuses) {
  // json::binary gives the three bytes the binary type; a plain list would become an array, and
  // the is_binary check below would fail.
  json doc = {{"req_id", "r1"}, {"n", 7}, {"bin", json::binary({1, 2, 3})}};
  const std::vector<std::uint8_t> good = json::to_msgpack(doc);
  auto v = parse_strict_msgpack(good);
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ((*v)["n"], 7);
  EXPECT_TRUE((*v)["bin"].is_binary());

  // fixmap of 2 with the key "a" twice.
  const std::vector<std::uint8_t> dup = {0x82, 0xa1, 'a', 0x01, 0xa1, 'a', 0x02};
  auto d = parse_strict_msgpack(dup);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, JsonErrorKind::duplicate_key);

  // a one-byte string 0xff.
  const std::vector<std::uint8_t> bad_text = {0xa1, 0xff};
  auto u = parse_strict_msgpack(bad_text);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().kind, JsonErrorKind::invalid_utf8);

  // 5000 nested one-element arrays: refused before the reader recurses deeper.
  std::vector<std::uint8_t> deep(5000, 0x91);
  // The closing nil completes the value, so depth is the only reason left to refuse it.
  deep.push_back(0xc0);
  auto t = parse_strict_msgpack(deep);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind, JsonErrorKind::too_deep);

  // The map announces two entries but the input ends after the first key, which counts as a syntax
  // error.
  const std::vector<std::uint8_t> truncated = {0x82, 0xa1, 'a'};
  EXPECT_EQ(parse_strict_msgpack(truncated).error().kind, JsonErrorKind::syntax);
}

// The strict reader keeps the bytes of an ext value, not its type number.
void clear_subtypes(json& value) {
  // nlohmann's reader stores the ext type number as a subtype, and its writer turns that back into
  // an ext value, so the byte comparison below would differ without this step. The value is
  // changed in place, through nested arrays and objects.
  if (value.is_binary()) value.get_binary().clear_subtype();
  if (value.is_structured()) {
    for (auto& child : value) clear_subtypes(child);
  }
}

// nlohmann's own MessagePack reader is the reference: wherever the strict
// reader's checks (repeated keys, depth, UTF-8) do not apply, both read the
// same value, and refuse the same bytes at the same position.
void expect_same_as_reference(const std::vector<std::uint8_t>& bytes, const std::string& name) {
  SCOPED_TRACE(name);
  const auto read = parse_strict_msgpack(bytes);
  std::optional<json> reference;
  std::size_t reference_byte = 0;
  // Strict mode makes nlohmann refuse trailing bytes too. Without an exception reference_byte
  // stays 0, but reference is then set, and that alone fails the syntax branch below.
  try {
    reference = json::from_msgpack(bytes, /*strict=*/true);
  } catch (const json::parse_error& e) {
    reference_byte = e.byte;
  }
  // Refusals of other kinds are not compared, because nlohmann's reader accepts repeated keys. The
  // ASSERT guards the dereference of reference that follows.
  if (read) {
    ASSERT_TRUE(reference.has_value());
    clear_subtypes(*reference);
    // Compared as bytes: NaN is not equal to itself as a value.
    EXPECT_EQ(json::to_msgpack(*read), json::to_msgpack(*reference));
  } else if (read.error().kind == JsonErrorKind::syntax) {
    EXPECT_FALSE(reference.has_value());
    EXPECT_EQ(read.error().byte_offset, reference_byte);
  }
}

TEST(StrictMsgpack, ReadsEveryFormLikeTheReference) {
  using Bytes = std::vector<std::uint8_t>;
  // Several rows announce more elements or bytes than follow, up to a count of 0xffffffff; where
  // the strict reader calls this a syntax error, its position has to be the one nlohmann reports.
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"fixints", {0x93, 0x00, 0x7f, 0xff}},
      {"nil, false, true", {0x93, 0xc0, 0xc2, 0xc3}},
      {"unsigned 8..64", {0x94, 0xcc, 0xff, 0xcd, 0x01, 0x00, 0xce, 0x00, 0x01, 0x00,
                          0x00, 0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"signed 8..64", {0x94, 0xd0, 0x80, 0xd1, 0xff, 0x00, 0xd2, 0x80, 0x00, 0x00,
                        0x00, 0xd3, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"float 32 and 64",
       {0x92, 0xca, 0x3f, 0xc0, 0x00, 0x00, 0xcb, 0x40, 0x09, 0x21, 0xfb, 0x54, 0x44, 0x2d, 0x18}},
      {"float NaN", {0xca, 0x7f, 0xc0, 0x00, 0x00}},
      {"str 8, 16, 32",
       {0x93, 0xd9, 0x02, 'h', 'i', 0xda, 0x00, 0x01, 'x', 0xdb, 0x00, 0x00, 0x00, 0x03, 0xc3, 0xa9, 'z'}},
      {"empty strings", {0x92, 0xa0, 0xd9, 0x00}},
      {"bin 8, 16, 32", {0x93, 0xc4, 0x01, 0x2a, 0xc5, 0x00, 0x00, 0xc6, 0x00, 0x00, 0x00, 0x02, 0x01, 0x02}},
      {"ext 8, 16, 32",
       {0x93, 0xc7, 0x01, 0x05, 0x2a, 0xc8, 0x00, 0x00, 0xff, 0xc9, 0x00, 0x00, 0x00, 0x01, 0x80, 0x07}},
      {"fixext 1..16",
       {0x95, 0xd4, 0x01, 0xaa, 0xd5, 0x02, 1, 2, 0xd6, 0x03, 1, 2, 3, 4, 0xd7, 0x04, 1,  2,  3,  4,  5,
        6,    7,    8,    0xd8, 0x05, 1,    2, 3, 4,    5,    6, 7, 8, 9, 10,   11,   12, 13, 14, 15, 16}},
      {"array 16 and 32", {0x92, 0xdc, 0x00, 0x01, 0xc0, 0xdd, 0x00, 0x00, 0x00, 0x00}},
      {"map 16 and 32",
       {0x92, 0xde, 0x00, 0x01, 0xa1, 'k', 0x01, 0xdf, 0x00, 0x00, 0x00, 0x01, 0xd9, 0x01, 'q', 0x90}},
      {"nested maps", {0x82, 0xa1, 'a', 0x81, 0xa1, 'b', 0x91, 0xa1, 'c', 0xa1, 'd', 0x80}},
      {"never-used byte", {0x92, 0x01, 0xc1}},
      {"key that is no string", {0x81, 0x01, 0x02}},
      {"key that is binary", {0x81, 0xc4, 0x01, 'a', 0x02}},
      {"trailing byte", {0x90, 0x00}},
      {"empty input", {}},
      {"string past the end", {0xd9, 0x05, 'a', 'b'}},
      {"length past the end", {0xdb, 0x00, 0x00}},
      {"ext without subtype", {0xc7, 0x01}},
      {"fixext past the end", {0xd8, 0x01, 1, 2}},
      {"array past the end", {0xdd, 0xff, 0xff, 0xff, 0xff, 0xc0}},
      {"map without its key", {0x81}},
      {"map without its value", {0x81, 0xa1, 'k'}},
      {"huge string length", {0xdb, 0xff, 0xff, 0xff, 0xff, 'a'}},
  };
  for (const auto& [name, bytes] : cases) {
    expect_same_as_reference(bytes, name);
    // Every truncation of a case ends early at the same place in both.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      // The cut stays short of the full size, since the whole case has just been compared; a cut
      // at 0 is the empty input.
      expect_same_as_reference(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)),
                               name + " cut at " + std::to_string(n));
    }
  }
}

TEST(StrictMsgpack, ReadsTheFuzzSeedsLikeTheReference) {
  // TAVISCOR_SOURCE_DIR has to be defined by the build, since the seeds are read from the source
  // tree at run time. A missing directory makes the iterator throw, which fails the test.
  const std::filesystem::path corpus =
      std::filesystem::path(TAVISCOR_SOURCE_DIR) / "common/fuzz/corpus/strict_msgpack";
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // With parentheses this could be parsed as a function declaration, so the braces matter.
    // Stream iterators do not convert to bytes, hence the range constructor is chosen and not a
    // list of two elements.
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    expect_same_as_reference(bytes, entry.path().filename().string());
    ++seeds;
  }
  // An empty corpus would otherwise pass without comparing anything.
  EXPECT_GT(seeds, 0u);
}

TEST(StrictMsgpack, BinaryValuesCountTheLevelTheirJsonFormTakes) {
  // A binary value inside 1023 arrays is written as JSON 1024 levels deep,
  // which the JSON reader still accepts; one array more and it would not.
  for (const std::size_t arrays : {std::size_t{1023}, std::size_t{1024}}) {
    // 0x91 opens an array of one element, so this nests that many levels, and the binary value
    // appended next fills the innermost.
    std::vector<std::uint8_t> bytes(arrays, 0x91);
    bytes.insert(bytes.end(), {0xc4, 0x01, 0x2a});
    auto read = parse_strict_msgpack(bytes);
    if (arrays == 1023) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      // Writing the accepted value as JSON and reading it back ties the two limits together: 1023
      // arrays plus one level for the binary value make 1024.
      EXPECT_TRUE(parse_strict_json(canonical_json_string(*read)).has_value());
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, JsonErrorKind::too_deep);
    }
  }
  // At the top a binary value is one level, like the array it becomes.
  StrictJsonOptions flat;
  flat.max_depth = 1;
  EXPECT_TRUE(parse_strict_msgpack(std::vector<std::uint8_t>{0xc4, 0x01, 0x2a}, flat).has_value());
  // The array is one level and the binary value inside it a second, which is over the limit of 1.
  EXPECT_FALSE(parse_strict_msgpack(std::vector<std::uint8_t>{0x91, 0xc4, 0x01, 0x2a}, flat).has_value());
}

}  // namespace
}  // namespace taviscor::common
