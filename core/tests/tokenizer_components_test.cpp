// One small description per component setting, compared with golden vectors
// from an independent implementation of the format (tools/tokenizer_golden).

#include <string>

#include <gtest/gtest.h>

#include "taviscor/core/tokenizer/tokenizer.hpp"
#include "tokenizer/normalizers.hpp"
#include "tokenizer_test_support.hpp"

namespace taviscor::core::tokenizer {
namespace {

// Loads a tokenizer from each small description in the fixture, encodes its cases and compares
// them with the golden vectors. Where a case also gives the normalized text, the normalizer is
// parsed and run by itself, so a fault there shows apart from the later stages.
TEST(TokenizerComponents, EveryComponentMatchesReference) {
  const auto all = test_support::read_fixture("components.golden.json");
  // Guards against a cut or empty fixture, with which the loops would pass without testing much.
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
      test_support::expect_golden(*enc, c);
      // The key is optional, and reading a missing key from a const JSON value is undefined, so it
      // is asked for first.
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
