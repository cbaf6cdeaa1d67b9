// Long texts are encoded in segments cut at word spaces; the result must be
// the encoding of the whole text, token for token and offset for offset,
// for every description: the fixtures and one per component setting.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "taviscor/core/tokenizer/tokenizer.hpp"
#include "tokenizer_test_support.hpp"

namespace taviscor::core::tokenizer {
namespace {

// A text of `pieces` from `pool` joined by assorted white space (or none),
// so that word spaces, runs of spaces, tabs, added tokens and non-ASCII text
// fall on every side of the possible cuts.
std::string mixed_text(const std::vector<std::string>& pool, std::size_t pieces, std::mt19937& rng) {
  static const char* kJoins[] = {" ", " ", " ", "  ", "\t", "\n", "", " a ", "x y", ". The "};
  std::string out;
  for (std::size_t i = 0; i < pieces; ++i) {
    out += pool[rng() % pool.size()];
    out += kJoins[rng() % std::size(kJoins)];
  }
  return out;
}

void expect_same_encoding(const Encoding& got, const Encoding& want) {
  EXPECT_EQ(got.ids, want.ids);
  EXPECT_EQ(got.tokens, want.tokens);
  EXPECT_EQ(got.offsets, want.offsets);
  EXPECT_EQ(got.words, want.words);
  EXPECT_EQ(got.type_ids, want.type_ids);
  EXPECT_EQ(got.special_tokens_mask, want.special_tokens_mask);
  EXPECT_EQ(got.attention_mask, want.attention_mask);
}

// Segments of 1 byte cut at every word space; larger ones at some.
void expect_segments_change_nothing(const Tokenizer& tok, const std::string& text) {
  auto whole = tok.TEST_encode_in_segments(text, 0);
  for (std::size_t segment : {1u, 3u, 40u, 500u}) {
    SCOPED_TRACE(segment);
    auto cut = tok.TEST_encode_in_segments(text, segment);
    if (!whole) {  // a model without an unknown token fails on the same text either way
      ASSERT_FALSE(cut);
      EXPECT_EQ(cut.error().message(), whole.error().message());
      continue;
    }
    ASSERT_TRUE(cut) << cut.error().message();
    expect_same_encoding(*cut, *whole);
    auto bare = tok.TEST_encode_in_segments(text, segment, {.add_special_tokens = false});
    auto bare_whole = tok.TEST_encode_in_segments(text, 0, {.add_special_tokens = false});
    ASSERT_TRUE(bare && bare_whole);
    expect_same_encoding(*bare, *bare_whole);
  }
}

const std::vector<std::string> kCommonPieces = {"Hello",
                                                "world.",
                                                "The quick brown fox",
                                                "Jean-Luc O'Neil's",
                                                "don't",
                                                "12.5%",
                                                "$4,210,000",
                                                "\xC3\xA9t\xC3\xA9",
                                                "e\xCC\x81",
                                                "\xE4\xB8\xAD\xE6\x96\x87",
                                                "\xF0\x9F\x98\x80",
                                                "\xE2\x96\x81x",
                                                "\xEF\xAC\x81",
                                                "##ing",
                                                "[CLS]",
                                                "[MASK]",
                                                "<ent>",
                                                "<s>",
                                                "Jumbo",
                                                "jumbo",
                                                "'s",
                                                "a.b",
                                                "~z",
                                                "\xE2\x80\x99",
                                                "Q3",
                                                "x\xE2\x80\x8D",
                                                "unbelievably"};

TEST(TokenizerSegments, FixturesAreSegmentedAndEncodeAsTheWhole) {
  std::mt19937 rng(static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()));
  for (const char* family : {"bert_wordpiece", "unigram_sp", "bytelevel_bpe"}) {
    SCOPED_TRACE(family);
    auto tok = Tokenizer::from_file(test_support::fixture_path(std::string(family) + ".json"));
    ASSERT_TRUE(tok) << tok.error().message();
    EXPECT_TRUE(tok->TEST_segmentable());
    std::vector<std::string> pool = kCommonPieces;
    for (const auto& c : test_support::read_fixture(std::string(family) + ".golden.json"))
      pool.push_back(c["text"].get<std::string>());
    for (int round = 0; round < 4; ++round) expect_segments_change_nothing(*tok, mixed_text(pool, 300, rng));
    // Through the default segment size of `encode`.
    const std::string text = mixed_text(pool, 6000, rng);
    auto whole = tok->TEST_encode_in_segments(text, 0);
    auto encoded = tok->encode(text);
    ASSERT_TRUE(whole && encoded);
    expect_same_encoding(*encoded, *whole);
  }
}

TEST(TokenizerSegments, EveryComponentSettingEncodesAsTheWhole) {
  std::mt19937 rng(static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()));
  std::size_t segmentable = 0;
  for (const auto& d : test_support::read_fixture("components.golden.json")) {
    SCOPED_TRACE(d["name"].get<std::string>());
    auto tok = Tokenizer::from_json(d["tokenizer"].dump(), d["name"].get<std::string>());
    ASSERT_TRUE(tok) << tok.error().message();
    if (!tok->TEST_segmentable()) continue;
    ++segmentable;
    std::vector<std::string> pool = kCommonPieces;
    for (const auto& c : d["cases"]) pool.push_back(c["text"].get<std::string>());
    for (int round = 0; round < 3; ++round) expect_segments_change_nothing(*tok, mixed_text(pool, 120, rng));
  }
  EXPECT_GE(segmentable, 15u);
}

}  // namespace
}  // namespace taviscor::core::tokenizer
