/*
 * Pins down how entities travel through JSON and how overlapping ones are thinned out. The JSON
 * tests compare exact text, then read it back, and feed in malformed input. The deduplication
 * tests build small span lists and check which survive and in what order: higher score first, then
 * longer span, then input order, with survivors sorted by start.
 */
#include "taviscor/core/types.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace taviscor::core {
namespace {

Entity entity(std::size_t start, std::size_t end, float score, std::string group = "X") {
  return Entity{std::move(group), score, "w", start, end};
}

TEST(EntityJsonTest, WritesTheFiveKeysInOrderAndReadsThemBack) {
  const Entity iban{"IBAN", 1.0F, "DE89", 10, 14};
  const auto json = entity_to_json(iban);
  // The order matters here: nlohmann's default object sorts its keys and would put "end" first.
  EXPECT_EQ(json.dump(), R"({"entity_group":"IBAN","score":1.0,"word":"DE89","start":10,"end":14})");
  auto back = entity_from_json(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, iban);
  // Reading ignores key order and unknown keys, and takes the integer 1 as a score.
  auto reordered = entity_from_json(nlohmann::json::parse(
      R"({"end":14,"extra":[1],"word":"DE89","start":10,"score":1,"entity_group":"IBAN"})"));
  ASSERT_TRUE(reordered);
  EXPECT_EQ(*reordered, iban);
}

TEST(EntityJsonTest, WritesTheShortestDecimalOfTheScore) {
  // Widening 0.95F to double and printing that would give 0.949999988079071.
  EXPECT_EQ(entity_to_json(Entity{"PER", 0.95F, "Jane", 0, 4}).dump(),
            R"({"entity_group":"PER","score":0.95,"word":"Jane","start":0,"end":4})");
}

TEST(EntityJsonTest, RejectsMissingOrMistypedKeys) {
  // Offsets must be non-negative integers, so -1 and 1.5 are refused, and a non-object gives an
  // empty result rather than an exception.
  const char* bad[] = {
      R"({"score":1.0,"word":"w","start":0,"end":1})",
      R"({"entity_group":"X","word":"w","start":0,"end":1})",
      R"({"entity_group":"X","score":"1","word":"w","start":0,"end":1})",
      R"({"entity_group":"X","score":1.0,"start":0,"end":1})",
      R"({"entity_group":"X","score":1.0,"word":"w","start":-1,"end":1})",
      R"({"entity_group":"X","score":1.0,"word":"w","start":0,"end":1.5})",
      R"([1,2])",
  };
  for (const char* text : bad) EXPECT_FALSE(entity_from_json(nlohmann::json::parse(text))) << text;
}

TEST(DeduplicateTest, KeepsTheHigherScoreThenOrdersByStart) {
  // 3-8 wins with 0.95 and removes 0-5, since 3 < 5; 8-10 only touches it and stays.
  const auto kept =
      deduplicate_entities_by_span({entity(0, 5, 0.9F), entity(3, 8, 0.95F), entity(8, 10, 0.5F)});
  ASSERT_EQ(kept.size(), 2U);
  EXPECT_EQ(kept[0].start, 3U);
  EXPECT_EQ(kept[1].start, 8U);
}

TEST(DeduplicateTest, PrefersLongerSpansAtEqualScoreAndKeepsInputOrderOfTies) {
  auto kept = deduplicate_entities_by_span({entity(0, 2, 0.5F, "short"), entity(0, 4, 0.5F, "long")});
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_EQ(kept[0].entity_group, "long");
  kept = deduplicate_entities_by_span({entity(0, 4, 0.5F, "first"), entity(2, 6, 0.5F, "second")});
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_EQ(kept[0].entity_group, "first");
  // Equal starts after the walk keep the order of the sort.
  kept = deduplicate_entities_by_span({entity(3, 3, 0.4F, "empty"), entity(3, 5, 0.9F, "span")});
  ASSERT_EQ(kept.size(), 2U);
  EXPECT_EQ(kept[0].entity_group, "span");
  EXPECT_EQ(kept[1].entity_group, "empty");
}

TEST(DeduplicateTest, OrdersScoresByTheirTotalOrder) {
  // Ordinary < is false both ways for NaN, so it cannot rank these scores. The total order runs
  // negative NaN, -0.0, 1.0, positive NaN.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto kept = deduplicate_entities_by_span({entity(0, 4, 1.0F, "one"), entity(0, 4, nan, "nan"),
                                                  entity(0, 4, -0.0F, "minus_zero"),
                                                  entity(0, 4, std::copysign(nan, -1.0F), "negative_nan")});
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_EQ(kept[0].entity_group, "nan");
  // The two zeros compare equal with ==, which would leave the tie to input order and keep
  // "minus".
  const auto zeros = deduplicate_entities_by_span({entity(0, 4, -0.0F, "minus"), entity(0, 4, 0.0F, "plus")});
  EXPECT_EQ(zeros[0].entity_group, "plus");
}

TEST(DeduplicateTest, TouchingSpansBothStayAndEmptySpansObeyTheOverlapRule) {
  auto kept = deduplicate_entities_by_span({entity(0, 5, 0.9F), entity(5, 9, 0.8F)});
  EXPECT_EQ(kept.size(), 2U);
  // An empty span strictly inside a kept span overlaps it; one at its edge does not.
  kept = deduplicate_entities_by_span({entity(2, 6, 0.9F), entity(4, 4, 0.8F), entity(6, 6, 0.7F)});
  // 4-4 lies within 2-6 and goes; 6-6 starts where that span ends and stays.
  ASSERT_EQ(kept.size(), 2U);
  EXPECT_EQ(kept[1].start, 6U);
}

}  // namespace
}  // namespace taviscor::core
