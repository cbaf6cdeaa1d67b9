// Encodings of the fixture tokenizers compared with golden vectors from an
// independent implementation of the format (tools/tokenizer_golden).

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "taviscor/core/tokenizer/tokenizer.hpp"

namespace taviscor::core::tokenizer {
namespace {

std::string fixture(const std::string& name) {
  return std::string(TAVISCOR_SOURCE_DIR) + "/core/tests/fixtures/tokenizer/" + name;
}

nlohmann::json read_json(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

class GoldenTest : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenTest, MatchesReferenceIdsTokensAndByteOffsets) {
  auto tok = Tokenizer::from_file(fixture(GetParam() + ".json"));
  ASSERT_TRUE(tok) << tok.error().message();
  const auto cases = read_json(fixture(GetParam() + ".golden.json"));
  ASSERT_GE(cases.size(), 20u);
  for (const auto& c : cases) {
    const std::string text = c["text"].get<std::string>();
    SCOPED_TRACE(text);
    auto enc = tok->encode(text);
    ASSERT_TRUE(enc) << enc.error().message();
    EXPECT_EQ(enc->tokens, c["tokens"].get<std::vector<std::string>>());
    EXPECT_EQ(enc->ids, c["ids"].get<std::vector<std::uint32_t>>());
    EXPECT_EQ(enc->type_ids, c["type_ids"].get<std::vector<std::uint32_t>>());
    EXPECT_EQ(enc->special_tokens_mask, c["special_tokens_mask"].get<std::vector<std::uint32_t>>());
    std::vector<std::pair<std::size_t, std::size_t>> offsets;
    for (const auto& o : c["offsets"]) offsets.emplace_back(o[0].get<std::size_t>(), o[1].get<std::size_t>());
    EXPECT_EQ(enc->offsets, offsets);
    EXPECT_EQ(enc->attention_mask, std::vector<std::uint32_t>(enc->ids.size(), 1));

    auto raw = tok->encode(text, {.add_special_tokens = false});
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(raw->ids, c["ids_without_special"].get<std::vector<std::uint32_t>>());
  }
}

INSTANTIATE_TEST_SUITE_P(Families, GoldenTest, ::testing::Values("bert_wordpiece", "unigram_sp", "bytelevel_bpe"));

}  // namespace
}  // namespace taviscor::core::tokenizer
