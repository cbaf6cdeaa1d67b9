// Encodings of the fixture tokenizers compared with golden vectors from an
// independent implementation of the format (tools/tokenizer_golden).

#include <string>

#include <gtest/gtest.h>

#include "taviscor/core/tokenizer/tokenizer.hpp"
#include "tokenizer_test_support.hpp"

namespace taviscor::core::tokenizer {
namespace {

using test_support::fixture_path;
using test_support::read_fixture;

// Runs one comparison for each fixture tokenizer named at the end. The name picks two files, the
// description and its golden cases, and each case is encoded twice, with and without special
// tokens.
class GoldenTest : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenTest, MatchesReferenceIdsTokensAndByteOffsets) {
  auto tok = Tokenizer::from_file(fixture_path(GetParam() + ".json"));
  ASSERT_TRUE(tok) << tok.error().message();
  const auto cases = read_fixture(GetParam() + ".golden.json");
  // Keeps a shortened golden file from passing unnoticed.
  ASSERT_GE(cases.size(), 20u);
  for (const auto& c : cases) {
    const std::string text = c["text"].get<std::string>();
    SCOPED_TRACE(text);
    auto enc = tok->encode(text);
    ASSERT_TRUE(enc) << enc.error().message();
    test_support::expect_golden(*enc, c);
    EXPECT_EQ(enc->type_ids, c["type_ids"].get<std::vector<std::uint32_t>>());
    EXPECT_EQ(enc->special_tokens_mask, c["special_tokens_mask"].get<std::vector<std::uint32_t>>());
    // The expected mask is all ones, because these encodings must hold no padding.
    EXPECT_EQ(enc->attention_mask, std::vector<std::uint32_t>(enc->ids.size(), 1));

    // Compares ids alone, so a fault in the model shows apart from one in adding special tokens.
    auto raw = tok->encode(text, {.add_special_tokens = false});
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(raw->ids, c["ids_without_special"].get<std::vector<std::uint32_t>>());
  }
}

// A further family needs both `<name>.json` and `<name>.golden.json` among the fixtures.
INSTANTIATE_TEST_SUITE_P(Families, GoldenTest,
                         ::testing::Values("bert_wordpiece", "unigram_sp", "bytelevel_bpe"));

}  // namespace
}  // namespace taviscor::core::tokenizer
