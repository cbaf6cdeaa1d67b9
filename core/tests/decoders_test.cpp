/*
 * Checks the softmax helper, NerDecoder and ClassifierDecoder on hand-made logits, so no model is
 * needed. The NER tests hand decode a flat Logits value with its shape, the byte range of each
 * token and the text, then compare groups, ranges, scores and the flag with values worked out by
 * hand. A table of label choices covers the rules for joining tokens into spans, while the later
 * tests write out their logits because the exact probabilities matter there. The classifier table
 * needs only logits, a threshold and a context.
 */
#include "pipelines/decoders.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace taviscor::core::pipelines {
namespace {

using Offsets = std::vector<std::pair<std::size_t, std::size_t>>;

TEST(Softmax, StableAndExact) {
  EXPECT_TRUE(softmax({}).empty());
  EXPECT_EQ(softmax({0.0F, 0.0F}), (std::vector<float>{0.5F, 0.5F}));
  // e^1000 overflows a float, so exponentiating the raw logits would give inf / inf, which is NaN.
  // The expected result needs a form that first shifts the logits, for example by their maximum.
  EXPECT_EQ(softmax({1000.0F, 0.0F}), (std::vector<float>{1.0F, 0.0F}));
}

// Logits [1, tokens, labels] where each token's chosen label has logit 5.
Logits pick(const std::vector<std::size_t>& chosen, std::size_t label_count) {
  Logits logits{{1, chosen.size(), label_count}, {}};
  for (auto j : chosen) {
    // The values lie token by token, so label c of token t is at t * label_count + c. With the six
    // labels below, a chosen label gets e^5 / (e^5 + 5), about 0.967.
    for (std::size_t c = 0; c < label_count; ++c) logits.values.push_back(c == j ? 5.0F : 0.0F);
  }
  return logits;
}

struct NerCase {
  const char* name;
  std::vector<std::size_t> chosen;  // index into kLabels per token
  Offsets offsets;
  std::vector<std::tuple<std::string, std::size_t, std::size_t>> expected;  // group, start, end
};

// The order matters because the cases name labels by index. E-PER is here for its prefix, which is
// neither B nor I.
const std::vector<std::string> kLabels = {"O", "B-PER", "I-PER", "B-LOC", "I-LOC", "E-PER"};

TEST(NerDecoder, GroupsTokensIntoSpans) {
  // "Jane Doe in Rome": Jane 0-4, Doe 5-8, in 9-11, Rome 12-16.
  const std::string text = "Jane Doe in Rome";
  // The empty ranges at both ends stand for special tokens, which cover no text and so must not
  // produce a span of their own.
  const Offsets words = {{0, 0}, {0, 4}, {5, 8}, {9, 11}, {12, 16}, {0, 0}};
  // In the first case tokens 1 and 2 get B-PER and I-PER, so 0-4 and 5-8 join into 0-8, blank
  // included. An E-PER token extends an open LOC span although its own type is PER. The last case
  // has seven tokens but six offsets: the seventh token chooses B-PER, yet without an offset it
  // adds nothing.
  const std::vector<NerCase> cases = {
      {"B then I of one type is one span", {0, 1, 2, 0, 0, 0}, words, {{"PER", 0, 8}}},
      {"B after B starts a second span", {0, 1, 1, 0, 0, 0}, words, {{"PER", 0, 4}, {"PER", 5, 8}}},
      {"I after O opens a span", {0, 0, 2, 0, 0, 0}, words, {{"PER", 5, 8}}},
      {"I of another type closes and opens", {0, 1, 4, 0, 0, 0}, words, {{"PER", 0, 4}, {"LOC", 5, 8}}},
      {"unknown prefix extends any open span", {0, 3, 5, 0, 0, 0}, words, {{"LOC", 0, 8}}},
      {"unknown prefix opens a span", {0, 0, 0, 0, 5, 0}, words, {{"PER", 12, 16}}},
      {"special tokens alone are dropped", {1, 0, 0, 0, 0, 1}, words, {}},
      {"special tokens inside add no span", {1, 2, 2, 0, 0, 0}, words, {{"PER", 0, 8}}},
      {"offsets past the tokens are ignored", {0, 1, 2, 0, 0, 0, 1}, words, {{"PER", 0, 8}}},
  };
  const NerDecoder decoder(kLabels, 0.9F);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EncodedText encoded{{}, {}, c.offsets};
    auto out = decoder.decode(pick(c.chosen, kLabels.size()), encoded, text, 0);
    ASSERT_TRUE(out.has_value());
    const auto& entities = out->entities()->entities;
    ASSERT_EQ(entities.size(), c.expected.size());
    for (std::size_t i = 0; i < entities.size(); ++i) {
      const auto& [group, start, end] = c.expected[i];
      EXPECT_EQ(entities[i].entity_group, group);
      EXPECT_EQ(entities[i].start, start);
      EXPECT_EQ(entities[i].end, end);
      EXPECT_EQ(entities[i].word, text.substr(start, end - start));
    }
  }
}

TEST(NerDecoder, ScoreIsMeanOfTokenProbabilitiesAndSpansSnapToCharacters) {
  // "aé b": é is bytes 1-2. Offsets inside é widen to the whole character.
  const std::string text = "a\xC3\xA9 b";
  const NerDecoder decoder({"O", "B-X", "I-X"}, 0.9F);
  // Token 0 is B-X with e^5 / (e^5 + 2), about 0.987, and token 1 is I-X with e^3 / (e^3 + 2),
  // about 0.909, so the joined span scores about 0.948. Its start, byte 2, is the second byte of é
  // and moves back to 1.
  Logits logits{{1, 2, 3}, {0.0F, 5.0F, 0.0F, 0.0F, 0.0F, 3.0F}};
  auto out = decoder.decode(logits, EncodedText{{}, {}, {{2, 3}, {3, 5}}}, text, 0);
  ASSERT_TRUE(out.has_value());
  const auto& entities = out->entities()->entities;
  ASSERT_EQ(entities.size(), 1U);
  EXPECT_EQ(entities[0].start, 1U);
  EXPECT_EQ(entities[0].end, 5U);
  const float p1 = softmax({0.0F, 5.0F, 0.0F})[1];
  const float p2 = softmax({0.0F, 0.0F, 3.0F})[2];
  EXPECT_FLOAT_EQ(entities[0].score, (p1 + p2) / 2.0F);

  // Here the end lies inside é: byte 2 moves forward to 3, so the word holds both bytes of the
  // character.
  auto widened =
      decoder.decode(Logits{{1, 1, 3}, {0.0F, 5.0F, 0.0F}}, EncodedText{{}, {}, {{0, 2}}}, text, 0);
  ASSERT_TRUE(widened.has_value());
  EXPECT_EQ(widened->entities()->entities.at(0).word, "a\xC3\xA9");
}

TEST(NerDecoder, FlagsAtThresholdButListsEveryEntity) {
  // Two labels O, B-X: a tie [0, 0] picks the last maximum (B-X, 0.5).
  const NerDecoder decoder({"O", "B-X"}, 0.9F);
  const std::string text = "aa bb";
  const EncodedText encoded{{}, {}, {{0, 2}, {3, 5}}};
  // The second token has odds of 19 to 1, so 0.95. The reported score is the mean of the two
  // entities, (0.5 + 0.95) / 2 = 0.725, which is below 0.9; the flag therefore has to come from
  // the stronger entity and not from the mean.
  auto both = decoder.decode(Logits{{1, 2, 2}, {0.0F, 0.0F, 0.0F, std::log(19.0F)}}, encoded, text, 0);
  ASSERT_TRUE(both.has_value());
  EXPECT_TRUE(both->flagged());
  EXPECT_NEAR(both->score(), 0.725F, 1e-6F);
  auto low = decoder.decode(Logits{{1, 1, 2}, {0.0F, 0.0F}}, encoded, text, 0);
  ASSERT_TRUE(low.has_value());
  EXPECT_FALSE(low->flagged());
  EXPECT_EQ(low->entities()->entities.size(), 1U);
  EXPECT_FLOAT_EQ(low->score(), 0.5F);

  // Without labels there is nothing to decode.
  auto none = NerDecoder({}, 0.9F).decode(Logits{{1, 1, 2}, {0.0F, 1.0F}}, encoded, text, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->entities()->entities.empty());
}

TEST(ClassifierDecoder, ThresholdContextAndNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> logits;
    float block_threshold;
    AuditContext context;
    bool flagged;
    float score;
  };
  // A flagged result scores the class 1 probability, an unflagged one the larger probability: odds
  // of 9 to 1 give 0.9 even when 0.95 is not reached. A single logit has a softmax of 1 and no
  // class 1, which counts as 0; that still reaches a threshold of 0, hence a flagged result with
  // score 0.
  const std::vector<Case> cases = {
      {"class 0 wins", {2.0F, 0.0F}, 0.95F, 0, false, 0.8807971F},
      {"class 1 past the threshold", {0.0F, 5.0F}, 0.95F, 0, true, 0.9933072F},
      {"context 4 lowers the threshold", {0.0F, std::log(9.0F)}, 0.95F, 4, true, 0.9F},
      {"other contexts keep it", {0.0F, std::log(9.0F)}, 0.95F, 0, false, 0.9F},
      {"one logit is never class 1", {3.0F}, 0.95F, 0, false, 1.0F},
      {"one logit with threshold 0 flags", {3.0F}, 0.0F, 0, true, 0.0F},
      {"NaN never flags", {nan, 0.0F}, 0.5F, 0, false, 0.0F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = ClassifierDecoder(c.block_threshold)
                   .decode(Logits{{1, c.logits.size()}, c.logits}, {}, "", c.context);
    ASSERT_TRUE(out.has_value());
    ASSERT_NE(out->classification(), nullptr);
    EXPECT_EQ(out->flagged(), c.flagged);
    EXPECT_NEAR(out->score(), c.score, 1e-6F);
  }
}

}  // namespace
}  // namespace taviscor::core::pipelines
