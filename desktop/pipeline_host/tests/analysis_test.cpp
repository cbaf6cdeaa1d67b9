/*
 * Pins down the path from raw model results to one verdict: results become an outcome, long texts
 * are cut into byte windows, and the outcomes of the windows are merged into one for the whole
 * text. The JSON form of an outcome is checked in both directions, strict on reading and fixed in
 * key order on writing. Small builders supply entities, outcomes and result maps, so most cases
 * are rows of a table run through one loop.
 */
#include "taviscor/desktop/pipeline_host/analysis.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace taviscor::desktop::pipeline_host {
namespace {
using core::Entity;
using core::PipelineOutput;
using ::testing::HasSubstr;

// The default score and word serve cases that check offsets and groups; tests about scores or
// matched text pass their own.
Entity entity(std::string group, std::size_t start, std::size_t end, float score = 0.9F,
              std::string word = "w") {
  return Entity{std::move(group), score, std::move(word), start, end};
}

// Leaves the content unset, so a test that expects content must fill it in. An unknown verdict
// makes value() throw, which fails the test instead of yielding a wrong expectation.
AnalysisOutcome outcome(std::string verdict, std::vector<ReasonDetail> reasons, float score) {
  return AnalysisOutcome{parse_verdict(verdict).value(), std::nullopt, std::move(reasons), score};
}

TEST(AnalysisOutcomeJsonTest, WritesCompactJsonInKeyOrderAndReadsItBack) {
  const AnalysisOutcome written{Verdict::block,
                                "mail a@b.c",
                                {ReasonDetail::sensitive({entity("EMAIL", 5, 10, 0.95F, "a@b.c")}),
                                 ReasonDetail::injection("Blocked by Classifier: pi")},
                                0.95F};
  const std::string text = outcome_to_json_text(written);
  // The comparison is on the whole text, so a changed key order or an added blank fails here even
  // though the JSON would mean the same.
  EXPECT_EQ(text, R"({"verdict":"block","content":"mail a@b.c","reasons":[{"type":"sensitive","entities":[)"
                  R"({"entity_group":"EMAIL","score":0.95,"word":"a@b.c","start":5,"end":10}]},)"
                  R"({"type":"injection","message":"Blocked by Classifier: pi"}],"score":0.95})");
  EXPECT_EQ(outcome_from_json_text(text), written);

  // Unset content leaves its key out altogether instead of writing null, and a zero score still
  // appears as 0.0.
  const AnalysisOutcome no_content = outcome("allow", {ReasonDetail::injection("No threats detected")}, 0.0F);
  EXPECT_EQ(
      outcome_to_json_text(no_content),
      R"({"verdict":"allow","reasons":[{"type":"injection","message":"No threats detected"}],"score":0.0})");
  // Reading is lenient in four ways: keys may come in any order, null content counts as unset, an
  // integer score is accepted and the unknown key x is ignored.
  EXPECT_EQ(outcome_from_json_text(R"({"score":0,"reasons":[],"content":null,"verdict":"allow","x":1})"),
            outcome("allow", {}, 0.0F));
}

TEST(AnalysisOutcomeJsonTest, ReadsStrictly) {
  // Each row breaks one thing in the input and names a fragment of the error expected for it.
  // Fragments such as reasons[0].type also check that the message leads to the nested place.
  const struct {
    const char* text;
    const char* error;
  } rows[] = {
      {R"({"reasons":[],"score":1})", "missing field `verdict`"},
      {R"({"verdict":"allow","score":1})", "missing field `reasons`"},
      {R"({"verdict":"allow","reasons":[]})", "missing field `score`"},
      {R"({"verdict":"allow","reasons":[],"score":"1"})", "field `score`"},
      {R"({"verdict":1,"reasons":[],"score":1})", "field `verdict`"},
      // A verdict outside the two is refused with its text, never read as "allow".
      {R"({"verdict":"alow","reasons":[],"score":1})", "unknown variant `alow`, expected `allow` or `block`"},
      {R"({"verdict":"Block","reasons":[],"score":1})", "unknown variant `Block`"},
      {R"({"verdict":"allow","content":5,"reasons":[],"score":1})", "field `content`"},
      {R"({"verdict":"allow","reasons":{},"score":1})", "field `reasons`"},
      {R"({"verdict":"allow","reasons":[{"message":"m"}],"score":1})", "missing field `reasons[0].type`"},
      {R"({"verdict":"allow","reasons":[{"type":"other"}],"score":1})", "unknown variant `other`"},
      {R"({"verdict":"allow","reasons":[{"type":"injection"}],"score":1})", "reasons[0].message"},
      {R"({"verdict":"allow","reasons":[{"type":"sensitive","entities":[{"entity_group":"X"}]}],"score":1})",
       "reasons[0].entities"},
      {R"({"verdict":"allow","verdict":"block","reasons":[],"score":1})", "duplicate"},
      {R"({"verdict":"allow","reasons":[{"type":"injection","message":"a","message":"b"}],"score":1})",
       "duplicate"},
      {R"([1])", "AnalysisOutcome"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto read = outcome_from_json_text(row.text);
    // Asserted, not just expected, because error() may not be called on a result that holds a
    // value.
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error(), HasSubstr(row.error));
  }
}

// Builds the result map from a plain list of pairs, which lets a row spell out its models inline.
// The names are copied, the results moved.
core::AuditResults results(
    std::vector<std::pair<std::string, std::expected<PipelineOutput, core::CoreError>>> rows) {
  core::AuditResults out;
  for (auto& [name, result] : rows) out.emplace(name, std::move(result));
  return out;
}

// The rows fix the rules for one pass: the score is the highest seen, flagged or not, while the
// verdict and reasons come from flagged results. An unflagged classifier at 0.9 therefore gives
// "allow" with score 0.9. A flagged classifier leaves its own reason alone in the list, so the PER
// entity found beside it is missing.
TEST(OnePassOutcomeTest, ReadsEachShapeOfResult) {
  using Classification = PipelineOutput::Classification;
  using Entities = PipelineOutput::Entities;
  const struct {
    const char* name;
    core::AuditResults results;
    AnalysisOutcome expected;
  } rows[] = {
      {"nothing found", {}, outcome("allow", {ReasonDetail::injection("No threats detected")}, 0.0F)},
      {"an unflagged classifier raises the score only", results({{"pi", Classification{false, 0.9F}}}),
       outcome("allow", {ReasonDetail::injection("No threats detected")}, 0.9F)},
      {"a flagged classifier blocks and drops the entities",
       results({{"pi", Classification{true, 0.99F}}, {"ner", Entities{{entity("PER", 0, 4)}, true, 0.8F}}}),
       outcome("block", {ReasonDetail::injection("Blocked by Classifier: pi")}, 0.99F)},
      {"flagged entities each get a reason; unflagged ones none",
       results({{"ner", Entities{{entity("PER", 0, 4), entity("LOC", 5, 9)}, true, 0.7F}}}),
       outcome(
           "block",
           {ReasonDetail::sensitive({entity("PER", 0, 4)}), ReasonDetail::sensitive({entity("LOC", 5, 9)})},
           0.7F)},
      {"unflagged entities contribute nothing whatever their scores",
       results({{"ner", Entities{{entity("PER", 0, 4, 1.0F)}, false, 0.3F}}}),
       outcome("allow", {ReasonDetail::injection("No threats detected")}, 0.3F)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = outcome_from_results("Jane here", row.results);
    ASSERT_TRUE(read) << read.error();
    AnalysisOutcome expected = row.expected;
    // The input text comes back as the content in every case, so it is set once here and not in
    // each row.
    expected.content = "Jane here";
    EXPECT_EQ(*read, expected);
  }
}

// With 0.96 and 0.97 both flagged, the score is the higher one, yet a single reason is given.
TEST(OnePassOutcomeTest, TwoFlaggedClassifiersGiveOneReasonAndModelErrorsEndThePass) {
  auto two = outcome_from_results("t", results({{"pi_a", PipelineOutput::Classification{true, 0.96F}},
                                                {"pi_b", PipelineOutput::Classification{true, 0.97F}}}));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->reasons.size(), 1U);
  // Either name is accepted, so the test does not depend on the order in which the result map is
  // walked.
  EXPECT_THAT(two->reasons[0].message,
              testing::AnyOf("Blocked by Classifier: pi_a", "Blocked by Classifier: pi_b"));
  EXPECT_FLOAT_EQ(two->score, 0.97F);

  // An error from one model makes the whole pass fail; it is not turned into an "allow" or "block"
  // outcome.
  auto failed =
      outcome_from_results("t", results({{"ner", std::unexpected(core::CoreError::pipeline_execution(
                                                     "ner", "audit_all", {"boom", nullptr}))}}));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("Audit failed for ner: PipelineExecution"));
}

// The matched word is a recognisable address, and the exact list of lines shows that it reaches
// none of them. The score is rounded to two places, 0.876 to 0.88, and 0-18 is the byte range of
// the 18 characters. The order of the lines is left open.
TEST(OnePassOutcomeTest, LogLinesCarryGroupsScoresAndOffsetsButNoMatchedText) {
  std::vector<std::string> lines;
  auto read = outcome_from_results(
      "secret@example.com",
      results(
          {{"ner",
            PipelineOutput::Entities{{entity("EMAIL", 0, 18, 0.876F, "secret@example.com")}, true, 0.876F}},
           {"pi", PipelineOutput::Classification{true, 0.99F}}}),
      [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(read);
  EXPECT_THAT(lines,
              testing::UnorderedElementsAre("NER Output [ner]: Found 1 entities", "  -> EMAIL | 0.88 | 0-18",
                                            "Verdict Output [pi]: blocked"));
}

TEST(ByteWindowsTest, CutsWindowsFromTokenOffsets) {
  // Token i covers bytes [2i, 2i + 1): one letter and a blank.
  const auto tokens = [](std::size_t n, bool specials = false) {
    std::vector<core::ByteRange> out;
    // Zero-width ranges stand at both ends, as a tokenizer gives for its special tokens; they must
    // not count towards the window size.
    if (specials) out.emplace_back(0, 0);
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(2 * i, 2 * i + 1);
    if (specials) out.emplace_back(2 * n, 2 * n);
    return out;
  };
  // Takes first and last token, both included. span_of(0, 3) is {0, 7}, since token 3 covers bytes
  // 6 to 7 with the end left out.
  const auto span_of = [](std::size_t first, std::size_t last) {
    return ByteWindow{2 * first, 2 * last + 1};
  };
  // A window starts window minus overlap tokens after the one before. For 512 and 128 the step is
  // 384, giving starts 0, 384 and 768, and the last window is cut short at token 999. For 7 tokens
  // with 4 and 1 the second window already reaches token 6, so no third one follows. With overlap
  // 3 in a window of 3 the step would be 0; it is raised to 1 so that the cutting ends.
  const struct {
    const char* name;
    std::vector<core::ByteRange> offsets;
    std::size_t window;
    std::size_t overlap;
    std::vector<ByteWindow> expected;
  } rows[] = {
      {"no offsets", {}, 4, 1, {}},
      {"window 0", tokens(3), 0, 0, {}},
      {"only empty spans", {{0, 0}, {3, 3}}, 4, 1, {}},
      {"fits one window", tokens(4, true), 4, 1, {span_of(0, 3)}},
      {"1000 tokens, 512 and 128",
       tokens(1000),
       512,
       128,
       {span_of(0, 511), span_of(384, 895), span_of(768, 999)}},
      {"last window ends exactly at n", tokens(7), 4, 1, {span_of(0, 3), span_of(3, 6)}},
      {"overlap not below the window steps by one", tokens(4), 3, 3, {span_of(0, 2), span_of(1, 3)}},
      {"window 1", tokens(3), 1, 0, {span_of(0, 0), span_of(1, 1), span_of(2, 2)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(build_byte_windows_from_offsets(row.offsets, row.window, row.overlap), row.expected);
  }
}

TEST(MergeChunkOutcomesTest, MergesVerdictsScoresMessagesAndEntities) {
  // One blocking window blocks the whole, and the score is the highest, 0.9. "No threats detected"
  // disappears from a blocked result and message z, seen twice, stays once. Entities count as the
  // same when group, range and word agree: PER keeps 0.8 over 0.7, while LOC "xy" and "xz" at 2 to
  // 4 both stay.
  const std::vector<AnalysisOutcome> windows = {
      outcome("allow", {ReasonDetail::injection("No threats detected")}, 0.2F),
      outcome("block",
              {ReasonDetail::injection("Blocked by Classifier: z"),
               ReasonDetail::sensitive({entity("PER", 10, 14, 0.7F, "Jane")})},
              0.9F),
      outcome("block",
              {ReasonDetail::injection("Blocked by Classifier: a"),
               ReasonDetail::injection("Blocked by Classifier: z"),
               // the same entity seen again in the overlap, with a higher score
               ReasonDetail::sensitive({entity("PER", 10, 14, 0.8F, "Jane")}),
               // equal score: the first one seen stays (its word tells them apart)
               ReasonDetail::sensitive({entity("LOC", 2, 4, 0.5F, "xy")})},
              0.4F),
      outcome("block",
              {ReasonDetail::sensitive({entity("LOC", 2, 4, 0.5F, "xy")}),
               ReasonDetail::sensitive({entity("LOC", 2, 4, 0.6F, "xz")}),
               ReasonDetail::sensitive({entity("AAA", 50, 52, 0.1F)})},
              0.1F),
  };
  const AnalysisOutcome merged = merge_chunk_outcomes("whole text", windows);
  // The merged order does not follow the windows: messages come first, sorted, then entities by
  // group, so AAA at 50 stands before LOC at 2.
  const AnalysisOutcome expected{Verdict::block,
                                 "whole text",
                                 {ReasonDetail::injection("Blocked by Classifier: a"),
                                  ReasonDetail::injection("Blocked by Classifier: z"),
                                  ReasonDetail::sensitive({entity("AAA", 50, 52, 0.1F)}),
                                  ReasonDetail::sensitive({entity("LOC", 2, 4, 0.5F, "xy")}),
                                  ReasonDetail::sensitive({entity("LOC", 2, 4, 0.6F, "xz")}),
                                  ReasonDetail::sensitive({entity("PER", 10, 14, 0.8F, "Jane")})},
                                 0.9F};
  EXPECT_EQ(merged, expected);

  // When no window blocks, the repeated message is reduced to one and the score is still the
  // maximum, 0.3.
  const std::vector<AnalysisOutcome> quiet = {
      outcome("allow", {ReasonDetail::injection("No threats detected")}, 0.0F),
      outcome("allow", {ReasonDetail::injection("No threats detected")}, 0.3F)};
  EXPECT_EQ(merge_chunk_outcomes("t", quiet),
            (AnalysisOutcome{Verdict::allow, "t", {ReasonDetail::injection("No threats detected")}, 0.3F}));
}

TEST(MergeChunkOutcomesTest, ShiftingSaturates) {
  AnalysisOutcome shifted = outcome("block", {ReasonDetail::sensitive({entity("X", 1, 2)})}, 1.0F);
  // Start 1 lands exactly on the maximum, while end 2 would pass it by one and wrap to 0, placing
  // the end before the start. It must stop at the maximum instead.
  shift_entities(shifted, std::numeric_limits<std::size_t>::max() - 1);
  EXPECT_EQ(shifted.reasons[0].entities[0].start, std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(shifted.reasons[0].entities[0].end, std::numeric_limits<std::size_t>::max());
}

}  // namespace
}  // namespace taviscor::desktop::pipeline_host
