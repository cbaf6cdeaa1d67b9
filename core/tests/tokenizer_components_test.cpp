// One small description per component setting, compared with golden vectors
// from an independent implementation of the format (tools/tokenizer_golden).

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "taviscor/core/tokenizer/tokenizer.hpp"
#include "tokenizer/normalizers.hpp"

namespace taviscor::core::tokenizer {
namespace {

nlohmann::json components() {
  std::ifstream in(std::string(TAVISCOR_SOURCE_DIR) + "/core/tests/fixtures/tokenizer/components.golden.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

TEST(TokenizerComponents, EveryComponentMatchesReference) {
  const auto all = components();
  ASSERT_GE(all.size(), 40u);
  for (const auto& d : all) {
    SCOPED_TRACE(d["name"].get<std::string>());
    auto tok = Tokenizer::from_json(d["tokenizer"].dump(), d["name"].get<std::string>());
    ASSERT_TRUE(tok) << tok.error().message();
    for (const auto& c : d["cases"]) {
      const std::string text = c["text"].get<std::string>();
      SCOPED_TRACE(text);
      auto enc = tok->encode(text);
      ASSERT_TRUE(enc) << enc.error().message();
      EXPECT_EQ(enc->tokens, c["tokens"].get<std::vector<std::string>>());
      EXPECT_EQ(enc->ids, c["ids"].get<std::vector<std::uint32_t>>());
      std::vector<std::pair<std::size_t, std::size_t>> offsets;
      for (const auto& o : c["offsets"]) offsets.emplace_back(o[0].get<std::size_t>(), o[1].get<std::size_t>());
      EXPECT_EQ(enc->offsets, offsets);
      if (c.contains("normalized")) {
        std::string file = "test";
        auto n = parse_normalizer(d["tokenizer"]["normalizer"], JsonPath{&file, "normalizer"});
        ASSERT_TRUE(n);
        auto out = (*n)->normalize(NormalizedString::from_original(text, 0));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->text(), c["normalized"].get<std::string>());
      }
    }
  }
}

}  // namespace
}  // namespace taviscor::core::tokenizer
