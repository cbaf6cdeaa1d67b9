/*
 * Pins down the text form of an audit result's metadata, a canonical JSON string that must not
 * exceed a byte cap. The first tests go from text that fits, to audit data cut at a character
 * boundary with its digest and length kept, to a small fallback object when cutting is not enough.
 * The direct writer is then held to that capped form over awkward input. The remaining tests cover
 * the digest, the UTF-8 cut and the reading of stored metadata back into display values.
 */
#include "taviscor/store/repos/audit_meta.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "taviscor/common/canonical_json.hpp"

namespace taviscor::store {
namespace {

using nlohmann::json;

constexpr std::size_t kCap = kMaxAuditResultMetaBytes;
// {"audit_data":"<n bytes>"} is n + 17 bytes long.
constexpr std::size_t kWrapper = 17;

// A byte of the form 10xxxxxx continues a UTF-8 character, so the cut lies on a boundary when the
// next byte of `whole` is not one. For é (C3 A9) cut after C3, the next byte gives A9 & C0 = 80
// and the answer is false. `whole` must itself be valid UTF-8, as that is not checked.
bool is_valid_utf8_prefix_of(std::string_view prefix, std::string_view whole) {
  if (!whole.starts_with(prefix)) return false;
  return prefix.size() == whole.size() || (static_cast<unsigned char>(whole[prefix.size()]) & 0xC0) != 0x80;
}

TEST(AuditMetaTest, TextWithinTheCapIsReturnedUnchanged) {
  // The letter needs no escape, so kCap - 17 of them give exactly kCap bytes, the longest text
  // that must pass untouched.
  const json exact = {{"audit_data", std::string(kCap - kWrapper, 'a')}};
  const std::string text = capped_audit_result_meta_json(exact);
  EXPECT_EQ(text.size(), kCap);
  EXPECT_EQ(text, common::canonical_json_string(exact));
  EXPECT_EQ(capped_audit_result_meta_json(json{{"b", 1}, {"a", nullptr}}), R"({"a":null,"b":1})");
}

TEST(AuditMetaTest, OversizedAuditDataIsCutOnACharacterBoundary) {
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"one byte over", std::string(kCap - kWrapper + 1, 'a')},
      {"100000 bytes", std::string(100000, 'x')},
      {"two-byte characters",
       [] {
         std::string s;
         for (int i = 0; i < 30000; ++i) s += "\xC3\xA9";  // é
         return s;
       }()},
      {"three and four-byte characters",
       [] {
         std::string s;
         // Each round adds three bytes and then four, 63000 in all, so the cut lands among
         // characters of mixed width.
         for (int i = 0; i < 9000; ++i) s += "\xE2\x82\xAC\xF0\x9F\x98\x80";  // € 😀
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = capped_audit_result_meta_json(json{{"confidence", 0.5}, {"audit_data", c.data}});
    EXPECT_LE(text.size(), kCap);
    const json back = json::parse(text);
    EXPECT_EQ(back["confidence"], 0.5);
    EXPECT_EQ(back["audit_data_truncated"], true);
    // Length and digest describe the whole input and not the kept prefix, so the data that was cut
    // can still be identified.
    EXPECT_EQ(back["audit_data_original_bytes"], c.data.size());
    EXPECT_EQ(back["audit_data_sha256"], sha256_hex(c.data));
    const std::string kept = back["audit_data"].get<std::string>();
    EXPECT_TRUE(is_valid_utf8_prefix_of(kept, c.data));
    EXPECT_GT(kept.size(), 0u);
    // Nearly the whole budget is used, not a needlessly short prefix.
    EXPECT_GT(text.size(), kCap - 64) << text.size();
  }

  // Text that grows sixfold when escaped runs the budget down to nothing:
  // the object keeps its digest and length, with an empty prefix.
  const std::string control(40000, '\x01');
  const json back = json::parse(capped_audit_result_meta_json(json{{"audit_data", control}}));
  EXPECT_EQ(back["audit_data"], "");
  EXPECT_EQ(back["audit_data_sha256"], sha256_hex(control));
}

TEST(AuditMetaTest, WhatCannotBeCutBecomesTheFallbackObject) {
  const std::string big(40000, 'z');
  const struct {
    const char* name;
    json value;
    bool cut_first;  // the audit data was cut before the fallback took over
  } cases[] = {
      {"other keys alone too large", json{{"audit_data", "small"}, {"other", big}}, true},
      {"no audit data", json{{"other", big}}, false},
      {"audit data that is no string", json{{"audit_data", json::array({big})}}, false},
      {"an array", json::array({big, big}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json expected_full = c.value;
    // Audit data that is a string is cut first, here down to nothing, and the fallback then
    // describes that cut object instead of the input. The length recorded for "small" is 5.
    if (c.cut_first) {
      expected_full["audit_data"] = "";
      expected_full["audit_data_original_bytes"] = 5;
      expected_full["audit_data_sha256"] = sha256_hex("small");
      expected_full["audit_data_truncated"] = true;
    }
    const std::string full = common::canonical_json_string(expected_full);
    const std::string text = capped_audit_result_meta_json(c.value);
    EXPECT_LE(text.size(), kCap);
    const json back = json::parse(text);
    ASSERT_TRUE(back.is_object());
    // The four keys are the ones checked below; no key of the input stays at the top level.
    EXPECT_EQ(back.size(), 4u);
    EXPECT_EQ(back["truncated"], true);
    EXPECT_EQ(back["original_bytes"], full.size());
    EXPECT_EQ(back["sha256"], sha256_hex(full));
    EXPECT_TRUE(full.starts_with(back["preview"].get<std::string>()));
  }
}

// The audit writer's metadata is written directly; it must be the very text
// the capped canonical form gives its object, at the cap and past it too.
TEST(AuditMetaTest, TheAuditPathsMetadataIsTheCappedObjectsText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The frame around the data, with an empty string and 0.5, takes 34 bytes, so kCap - 34 letters
  // make the finished text exactly kCap long.
  const std::string at_cap(kCap - std::string_view(R"({"audit_data":"","confidence":0.5})").size(), 'a');
  const struct {
    const char* name;
    std::optional<std::string> data;
    std::optional<double> confidence;
  } cases[] = {
      {"neither", std::nullopt, std::nullopt},
      {"widened score", "{}", static_cast<double>(0.87f)},
      {"whole and negative zero", "x", 1.0},
      {"negative zero", "x", -0.0},
      {"not finite", "x", nan},
      {"infinite", "", -inf},
      {"escapes and non-ASCII", "\"q\" \\ \n\t\x01 Zürich 東京 \x7f/", 1e-7},
      {"invalid UTF-8", std::string("a\xff\xc3(b"), 0.25},
      {"exactly at the cap", at_cap, 0.5},
      {"one byte past the cap", at_cap + "a", 0.5},
      {"far past the cap", std::string(3 * kCap, 'z'), 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference object spells out the rules: absent data is a null and not a missing key, and
    // a confidence that is absent, NaN or infinite becomes null, since JSON has no number for the
    // last two.
    json object = json::object();
    object["audit_data"] = c.data ? json(*c.data) : json(nullptr);
    object["confidence"] = c.confidence && std::isfinite(*c.confidence) ? json(*c.confidence) : json(nullptr);
    const std::string text = audit_result_meta_json(c.data, c.confidence);
    // For invalid UTF-8 the test prescribes no particular output, just that both ways of writing
    // treat it alike.
    EXPECT_EQ(text, capped_audit_result_meta_json(object));
    EXPECT_LE(text.size(), kCap);
  }
  EXPECT_EQ(audit_result_meta_json(std::nullopt, std::nullopt), R"({"audit_data":null,"confidence":null})");
  // A float 0.87 widened to double is not the double 0.87, and the text has to carry the widened
  // value in full.
  EXPECT_EQ(audit_result_meta_json("d", static_cast<double>(0.87f)),
            R"({"audit_data":"d","confidence":0.8700000047683716})");
  EXPECT_EQ(audit_result_meta_json(at_cap, 0.5).size(), kCap);
}

TEST(AuditMetaTest, Sha256AndUtf8Truncation) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const std::string text = "a\xC3\xA9\xE2\x82\xAC";  // a é €: boundaries at 0, 1, 3, 6
  // A limit inside a character falls back to the boundary before it: 2 would split é and keeps 1
  // byte, 4 and 5 would split € and keep 3. A limit past the end returns the whole text.
  const struct {
    std::size_t limit;
    std::string_view expected;
  } cases[] = {{0, ""},          {1, "a"},         {2, "a"},  {3, "a\xC3\xA9"},
               {4, "a\xC3\xA9"}, {5, "a\xC3\xA9"}, {6, text}, {100, text}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(truncate_utf8(text, c.limit), c.expected);
  }
}

// Metadata that is not a JSON object counts as if there were none, so the confidence falls to
// "0.00", while a decision passed beside it still holds. Numbers get two decimals and an exact tie
// goes to the even digit: 0.125 gives 0.12.
TEST(AuditMetaTest, ActivityMetaReadsConfidenceDataAndDecision) {
  const struct {
    const char* name;
    std::optional<std::string> meta;
    // Taken first when it is present; the decision in the metadata is used when this one is
    // absent.
    std::optional<std::string> fallback;
    std::string confidence;
    std::optional<std::string> audit_data;
    std::optional<std::string> decision;
  } cases[] = {
      {"number", R"({"confidence":0.5})", std::nullopt, "0.50", std::nullopt, std::nullopt},
      {"integer", R"({"confidence":1})", std::nullopt, "1.00", std::nullopt, std::nullopt},
      {"tie rounds to even", R"({"confidence":0.125})", std::nullopt, "0.12", std::nullopt, std::nullopt},
      {"string as it is", R"({"confidence":"high"})", std::nullopt, "high", std::nullopt, std::nullopt},
      {"boolean", R"({"confidence":true})", std::nullopt, "0.00", std::nullopt, std::nullopt},
      {"not JSON", "{nope", "allow", "0.00", std::nullopt, "allow"},
      {"not an object", "[1]", std::nullopt, "0.00", std::nullopt, std::nullopt},
      {"absent", std::nullopt, std::nullopt, "0.00", std::nullopt, std::nullopt},
      {"audit data", R"({"audit_data":"d"})", std::nullopt, "0.00", "d", std::nullopt},
      {"audit data no string", R"({"audit_data":5})", std::nullopt, "0.00", std::nullopt, std::nullopt},
      {"decision from the metadata", R"({"user_decision":"block"})", std::nullopt, "0.00", std::nullopt,
       "block"},
      {"fallback wins", R"({"user_decision":"block"})", "override_allow", "0.00", std::nullopt,
       "override_allow"},
      {"decision no string", R"({"user_decision":1})", std::nullopt, "0.00", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ActivityMeta meta = extract_activity_meta(c.meta, c.fallback);
    EXPECT_EQ(meta.confidence, c.confidence);
    EXPECT_EQ(meta.audit_data, c.audit_data);
    EXPECT_EQ(meta.user_decision, c.decision);
  }
}

}  // namespace
}  // namespace taviscor::store
