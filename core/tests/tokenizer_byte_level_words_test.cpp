// The byte-level split pattern is matched by a scanner of its own; its
// matches must be the regular expression engine's, character class for
// character class and alternative for alternative.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "taviscor/common/unicode.hpp"
#include "tokenizer/byte_level_words.hpp"
#include "tokenizer/regex.hpp"
#include "tokenizer_test_support.hpp"

namespace taviscor::core::tokenizer {
namespace {

// Checks the hand-written scanner against the regular expression engine by running both over the
// same text and comparing the two lists of begin and end positions. The tests build the pattern
// afresh and pass it, with their texts, to one comparing helper. The texts go from a sweep over
// code points, through short edge cases, to random mixtures of fixture texts. A last test checks
// that a different pattern is left to the engine.
Pattern byte_level_pattern() {
  // JsonPath takes the address of this string, so it is static and outlives both the returned
  // pattern and any error.
  static const std::string file = "<test>";
  auto p = Pattern::regex(kByteLevelPattern, JsonPath{&file, ""});
  EXPECT_TRUE(p) << p.error().message();
  return std::move(*p);
}

// A failed ASSERT leaves this helper, not the calling test, so a caller's loop goes on to its next
// text.
void expect_engine_matches(const Pattern& p, const std::string& text) {
  auto scanned = p.find_all(text);
  auto engine = p.TEST_find_all_by_engine(text);
  ASSERT_TRUE(scanned && engine);
  // Equal sizes come first, because the loop indexes both lists with the engine's count.
  ASSERT_EQ(scanned->size(), engine->size());
  for (std::size_t i = 0; i < engine->size(); ++i) {
    ASSERT_EQ((*scanned)[i], (*engine)[i])
        << "match " << i << ": \""
        << text.substr((*engine)[i].first, (*engine)[i].second - (*engine)[i].first) << "\"";
  }
}

// The characters around which the alternatives differ: the optional space,
// other white space, the apostrophe of the contractions, one of each class.
const char* const kContexts[] = {" ", "  ", "\n", " \n ", "'", "'s", "'re", "'LL", "a", "1", ".", "\t", ""};

TEST(ByteLevelWords, EveryCharacterInEveryContextMatchesAsTheEngineDoes) {
  const Pattern p = byte_level_pattern();
  // Without this check the pattern could fall back to the engine, and the test would compare the
  // engine with itself.
  ASSERT_TRUE(p.TEST_scanned_without_engine());
  // The planes with assigned characters, each code point between contexts,
  // so that its class decides which alternative takes it and where a run ends.
  std::string text;
  // Counts the characters added, to cycle through the 13 contexts. 'A' is number 65, and 65 % 13 =
  // 0, so a single space goes before it and the next context, two spaces, follows it.
  std::size_t k = 0;
  auto add = [&](char32_t c) {
    text += kContexts[k++ % std::size(kContexts)];
    common::append_utf8(text, c);
  };
  for (char32_t c = 0; c < 0x40000; ++c) {
    // Surrogates are not characters and have no valid UTF-8 form.
    if (c < 0xD800 || c > 0xDFFF) add(c);
  }
  for (char32_t c = 0xE0000; c < 0xE0200; ++c) add(c);
  expect_engine_matches(p, text);
}

TEST(ByteLevelWords, CasesAtTheEdgesOfTheAlternatives) {
  const Pattern p = byte_level_pattern();
  for (const char* text : {"",
                           " ",
                           "  ",
                           "a",
                           " a",
                           "  a",
                           "   a",
                           "\n a",
                           " \na",
                           "a ",
                           "a  ",
                           "a\n\n",
                           "\t\tb",
                           "'s",
                           "'S",
                           "'sx",
                           "'re'",
                           "''s",
                           "x's",
                           " 's",
                           "' s",
                           "'ll'd'm",
                           "'",
                           " '",
                           "'.",
                           "12ab",
                           " 12 ab",
                           "a1",
                           "$4,210",
                           " \xC2\xA0x",
                           "\xC2\xA0\xC2\xA0x",
                           "\xE3\x80\x80\xE6\x9D\xB1",
                           "e\xCC\x81",
                           " \xCC\x81",
                           "\xF0\x9F\x98\x80 \xF0\x9F\x98\x80",
                           "\xE2\x85\xA0\xE2\x85\xA1",
                           "x\xE2\x80\x8Dy",
                           "end  "}) {
    // An empty or blank text prints almost nothing here, so failures on those cases are told apart
    // by the match sizes.
    SCOPED_TRACE(text);
    expect_engine_matches(p, text);
  }
}

TEST(ByteLevelWords, MixedTextsMatchAsTheEngineDoes) {
  const Pattern p = byte_level_pattern();
  std::vector<std::string> pool;
  for (const auto& c : test_support::read_fixture("bytelevel_bpe.golden.json"))
    pool.push_back(c["text"].get<std::string>());
  // The seed is gtest's own, so a failing mixture can be made again by running with the same seed.
  std::mt19937 rng(static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()));
  for (int round = 0; round < 20; ++round) {
    std::string text;
    for (int i = 0; i < 50; ++i) {
      text += pool[rng() % pool.size()];
      text += kContexts[rng() % std::size(kContexts)];
    }
    expect_engine_matches(p, text);
  }
}

TEST(ByteLevelWords, OtherPatternsGoThroughTheEngine) {
  static const std::string file = "<test>";
  // Close to two of the usual alternatives but not the same pattern, so the scanner must not claim
  // it.
  auto p = Pattern::regex(R"( ?\p{L}+|\s+)", JsonPath{&file, ""});
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->TEST_scanned_without_engine());
}

}  // namespace
}  // namespace taviscor::core::tokenizer
