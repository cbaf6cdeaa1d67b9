// Malformed and hostile descriptions fail with an error that names the file
// and the field; none crashes.

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tokenizer_test_support.hpp"

#include "taviscor/common/encoding.hpp"
#include "taviscor/core/tokenizer/tokenizer.hpp"
#include "taviscor/platform/sim_env.hpp"
#include "taviscor/testing/temp_dir.hpp"
#include "tokenizer/precompiled.hpp"

namespace taviscor::core::tokenizer {
namespace {

// Starts from intact fixtures, damages a copy and loads it, so that a failure comes from the
// damage alone. The first tests make one chosen fault at a time and check the error's kind and the
// field it names. The later ones damage character maps and whole descriptions at random, where
// loading may succeed or fail but must not crash. In between, tests cover files, raw JSON text,
// repeated keys and the limits on padding.
nlohmann::json fixture_json(const std::string& name) { return test_support::read_fixture(name + ".json"); }

// One fault: `edit` damages a copy of the fixture, and the load must then fail with `kind` and a
// message containing `field`.
struct BadCase {
  const char* name;
  std::function<void(nlohmann::json&)> edit;
  TokenizerErrorKind kind;
  const char* field;  // expected in the message
};

// A well-formed name of a component that is not known gives `unsupported`; a missing field or a
// value of the wrong form gives `invalid`.
TEST(TokenizerErrors, MalformedFieldsAreNamed) {
  const std::vector<BadCase> cases = {
      {"no model", [](auto& j) { j.erase("model"); }, TokenizerErrorKind::invalid, "model: missing"},
      {"unknown normalizer", [](auto& j) { j["normalizer"] = {{"type", "Shout"}}; },
       TokenizerErrorKind::unsupported, "normalizer.type"},
      {"normalizer without type", [](auto& j) { j["normalizer"] = nlohmann::json::object(); },
       TokenizerErrorKind::invalid, "normalizer.type"},
      {"unknown pre-tokenizer", [](auto& j) { j["pre_tokenizer"] = {{"type", "Chop"}}; },
       TokenizerErrorKind::unsupported, "pre_tokenizer.type"},
      {"bad split behaviour",
       [](auto& j) {
         // The pattern is valid here, so the behaviour is the one thing left to refuse.
         j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "Sideways"}};
       },
       TokenizerErrorKind::invalid, "pre_tokenizer.behavior"},
      {"pattern that does not compile",
       [](auto& j) {
         // The reverse of the case above: a valid behaviour with a pattern whose group is never
         // closed.
         j["pre_tokenizer"] = {
             {"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}, {"behavior", "Isolated"}};
       },
       TokenizerErrorKind::invalid, "pre_tokenizer.pattern.Regex"},
      {"negative id", [](auto& j) { j["model"]["vocab"]["fox"] = -3; }, TokenizerErrorKind::invalid,
       "model.vocab.fox"},
      {"string id", [](auto& j) { j["model"]["vocab"]["fox"] = "3"; }, TokenizerErrorKind::invalid,
       "model.vocab.fox"},
      {"unk token outside vocabulary", [](auto& j) { j["model"]["unk_token"] = "<nope>"; },
       TokenizerErrorKind::invalid, "model.unk_token"},
      {"unknown model", [](auto& j) { j["model"]["type"] = "Magic"; }, TokenizerErrorKind::unsupported,
       "model.type"},
      {"template with an undefined token",
       [](auto& j) { j["post_processor"]["special_tokens"].erase("[SEP]"); }, TokenizerErrorKind::invalid,
       "post_processor.special_tokens"},
      {"template ids and tokens differ",
       [](auto& j) { j["post_processor"]["special_tokens"]["[CLS]"]["ids"] = {1, 2}; },
       TokenizerErrorKind::invalid, "post_processor.special_tokens.[CLS]"},
      {"added token without id", [](auto& j) { j["added_tokens"][0].erase("id"); },
       TokenizerErrorKind::invalid, "added_tokens[0].id"},
      {"empty added token", [](auto& j) { j["added_tokens"][1]["content"] = ""; },
       TokenizerErrorKind::invalid, "added_tokens[1].content"},
      {"bad truncation", [](auto& j) { j["truncation"] = {{"max_length", 8}, {"strategy", "Middle"}}; },
       TokenizerErrorKind::invalid, "truncation.strategy"},
      {"bad padding", [](auto& j) { j["padding"] = {{"strategy", {{"Fixed", "ten"}}}}; },
       TokenizerErrorKind::invalid, "padding.strategy.Fixed"},
      {"hostile padding length", [](auto& j) { j["padding"] = {{"strategy", {{"Fixed", 4000000000u}}}}; },
       TokenizerErrorKind::invalid, "padding.strategy.Fixed"},
      {"not an object", [](auto& j) { j = nlohmann::json::array({1, 2}); }, TokenizerErrorKind::invalid,
       "not a JSON object"},
  };
  const auto base = fixture_json("bert_wordpiece");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that faults do not add up.
    auto j = base;
    c.edit(j);
    auto t = Tokenizer::from_json(j.dump(), "models/x/tokenizer.json");
    // Stops the test when a description loads, since there is no error to look at below.
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, c.kind);
    EXPECT_NE(t.error().message().find("models/x/tokenizer.json"), std::string::npos) << t.error().message();
    EXPECT_NE(t.error().message().find(c.field), std::string::npos) << t.error().message();
  }
}

TEST(TokenizerErrors, ModelSpecificFields) {
  auto bpe = fixture_json("bytelevel_bpe");
  // A merge written as text has two parts, so three are refused, and the message gives the index
  // of the entry.
  bpe["model"]["merges"][3] = "a b c";
  auto t = Tokenizer::from_json(bpe.dump());
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message().find("model.merges[3]"), std::string::npos);
  // Replaces the bad entry from above. This one has the right form, so loading gets as far as
  // looking up its parts in the vocabulary.
  bpe["model"]["merges"][3] = nlohmann::json::array({"zzz", "q"});
  t = Tokenizer::from_json(bpe.dump());
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message().find("not in the vocabulary"), std::string::npos);

  auto uni = fixture_json("unigram_sp");
  // A vocabulary entry with a token but no score.
  uni["model"]["vocab"][5] = nlohmann::json::array({"x"});
  t = Tokenizer::from_json(uni.dump());
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message().find("model.vocab[5]"), std::string::npos);
  // Read again, because entry 5 of the earlier copy is broken and would fail first.
  uni = fixture_json("unigram_sp");
  uni["model"]["unk_id"] = 100000;
  EXPECT_FALSE(Tokenizer::from_json(uni.dump()));
  uni = fixture_json("unigram_sp");
  // The blank and the exclamation mark are outside the base64 alphabet. The message must lead
  // through the nested list to the normalizer at index 0.
  uni["normalizer"]["normalizers"][0]["precompiled_charsmap"] = "not base64!";
  t = Tokenizer::from_json(uni.dump());
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message().find("normalizer.normalizers[0].precompiled_charsmap"), std::string::npos);
}

TEST(TokenizerErrors, FilesAndJsonText) {
  auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, TokenizerErrorKind::io);
  EXPECT_NE(missing.error().message().find("/nonexistent/tokenizer.json"), std::string::npos);

  // The file is read through the environment: a failed read is an io error
  // with the system's text, never a parse of what was not read.
  taviscor::testing::TempDir dir;
  const auto file = dir.file("tokenizer.json");
  // The temporary stream closes at the end of this statement, so the text is in the file before it
  // is read. It is valid JSON, so an io error can't come from parsing it.
  std::ofstream(file) << "{}";
  platform::SimEnv env({.root = dir.path()});
  // Makes the next read through `env` fail with EIO; the file itself is there and readable.
  env.fail_next(platform::Op::read, EIO);
  auto unreadable = Tokenizer::from_file(file, env);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, TokenizerErrorKind::io);
  EXPECT_NE(unreadable.error().message().find(std::generic_category().message(EIO)), std::string::npos)
      << unreadable.error().message();

  // In turn: text that breaks off, bytes that are not UTF-8, no text at all, and brackets that
  // balance but nest 100000 deep, which must be refused for their depth.
  for (const std::string& text : {std::string("{\"model\": "), std::string("\xFF\xFE{}"), std::string(""),
                                  std::string(100000, '[') + std::string(100000, ']')}) {
    auto t = Tokenizer::from_json(text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, TokenizerErrorKind::json);
  }
}

// A repeated key keeps its last value, as the format's other readers do;
// nesting and UTF-8 are still checked.
TEST(TokenizerErrors, RepeatedKeysKeepTheLastValue) {
  // Both `padding` and the vocabulary entry "a" appear twice. The two ids of "a" are 1 and 2, so
  // the encoded id shows which one was kept.
  const std::string description =
      R"({"version": "1.0", "truncation": null, "padding": null, "padding": null, "added_tokens": [],
          "normalizer": null, "pre_tokenizer": {"type": "WhitespaceSplit"}, "post_processor": null,
          "decoder": null,
          "model": {"type": "WordLevel", "vocab": {"[UNK]": 0, "a": 1, "a": 2}, "unk_token": "[UNK]"}})";
  auto t = Tokenizer::from_json(description);
  ASSERT_TRUE(t) << t.error().message();
  EncodeOptions options;
  options.add_special_tokens = false;
  auto encoding = t->encode("a", options);
  ASSERT_TRUE(encoding);
  EXPECT_EQ(encoding->ids, (std::vector<std::uint32_t>{2}));
}

// A description may pad to many tokens, or with a long padding token, but
// not both: the padding texts of one encoding stay within a fixed budget.
TEST(TokenizerErrors, PaddingIsCappedInTokensAndBytes) {
  const auto base = fixture_json("bert_wordpiece");
  struct Case {
    nlohmann::json strategy;
    std::optional<std::uint64_t> multiple;
    std::size_t token_bytes;
    // Whether loading must succeed; a refusal must be of kind `invalid`.
    bool loads;
  };
  // 1 << 20 tokens of 5 bytes make about 5 MB and load, while the same number at 4000 bytes would
  // be about 4 GB. One token more is refused even with the short text. Padding to a multiple
  // counts too: a multiple of 1 << 20 can add nearly that many tokens, but a multiple of 8 adds at
  // most 7, or 28000 bytes.
  const Case cases[] = {
      {{{"Fixed", 1u << 20}}, std::nullopt, 5, true},
      {{{"Fixed", 1u << 20}}, std::nullopt, 4000, false},
      {{{"Fixed", (1u << 20) + 1}}, std::nullopt, 5, false},
      {"BatchLongest", 1u << 20, 4000, false},
      {"BatchLongest", 8, 4000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strategy.dump() + " " + std::to_string(c.token_bytes));
    auto j = base;
    // Replaces the whole padding object, so nothing from the fixture's own settings stays behind.
    j["padding"] = {{"strategy", c.strategy},
                    {"direction", "Right"},
                    {"pad_id", 0},
                    {"pad_type_id", 0},
                    {"pad_token", std::string(c.token_bytes, 'p')}};
    if (c.multiple) j["padding"]["pad_to_multiple_of"] = *c.multiple;
    auto t = Tokenizer::from_json(j.dump(), "tokenizer.json");
    EXPECT_EQ(t.has_value(), c.loads) << (t ? "" : t.error().message());
    if (!t) {
      EXPECT_EQ(t.error().kind, TokenizerErrorKind::invalid);
    }
  }
}

// A corrupt character map may refuse to load or map characters oddly, but
// never reads outside its data.
TEST(TokenizerErrors, CorruptCharacterMapsNeverCrash) {
  const auto base = fixture_json("unigram_sp");
  const std::string encoded = base["normalizer"]["normalizers"][0]["precompiled_charsmap"].get<std::string>();
  const std::string blob = *common::base64_decode(encoded);
  std::mt19937 rng(static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()));
  std::string file = "map";
  const JsonPath at{&file, "precompiled_charsmap"};
  // Mixes characters of one to four bytes, among them full-width letters, a ligature, a combining
  // accent and a control character.
  const std::string probe = "Ｆｕｌｌ ﬁ ½ e\xCC\x81 \xE2\x84\xA2 Straße \x01 😀";
  for (int round = 0; round < 200; ++round) {
    std::string b = blob;
    // One round in four cuts the map to a random shorter length, possibly zero. The others keep
    // the length and overwrite 64 bytes at random places, some perhaps twice.
    if (round % 4 == 0) {
      b.resize(rng() % b.size());
    } else {
      for (int k = 0; k < 64; ++k) b[rng() % b.size()] = static_cast<char>(rng());
    }
    auto map = CharsMap::parse(b, at);
    // Refusing a damaged map is a correct outcome; the lookups below are for those that still
    // load.
    if (!map) continue;
    // Steps by bytes, not characters, so many lookups start inside a character or end within one.
    // Lengths run from 1 to 6, and substr shortens them at the end of the text.
    for (std::size_t i = 0; i < probe.size(); ++i) {
      (void)map->lookup(std::string_view(probe).substr(i, 1 + rng() % 6));
    }
  }
  std::string header_lies = blob;
  // Changes one byte near the start and leaves the rest intact. Unlike in the random rounds, this
  // map has to be refused.
  header_lies[3] = '\x7F';
  EXPECT_FALSE(CharsMap::parse(header_lies, at));
}

// Replaces one randomly chosen value of `j` by a value of another kind.
void mutate(nlohmann::json& j, std::mt19937& rng) {
  nlohmann::json* node = &j;
  // Goes down at most six levels and stops at a plain value or an empty container, so the
  // remainder below never divides by zero.
  for (int depth = 0; depth < 6 && (node->is_object() || node->is_array()) && !node->empty(); ++depth) {
    // Stops early one time in three, even at the top, so the whole description can be replaced as
    // well as a leaf.
    if (rng() % 3 == 0) break;
    auto it = node->begin();
    // Object iterators can't jump, so std::advance walks to the chosen entry.
    std::advance(it, static_cast<long>(rng() % node->size()));
    node = &*it;
  }
  switch (rng() % 8) {
    case 0:
      *node = nullptr;
      break;
    case 1:
      *node = -1;
      break;
    // 2 to the power 32, one more than a 32-bit id can hold.
    case 2:
      *node = 4294967296ull;
      break;
    case 3:
      *node = "";
      break;
    // Non-ASCII characters followed by an open bracket and an open group, which does not compile
    // if it lands in a regular expression.
    case 4:
      *node = "\xC4\xA0\xE2\x96\x81[(";
      break;
    case 5:
      *node = nlohmann::json::array();
      break;
    case 6:
      *node = nlohmann::json::object();
      break;
    // A fraction, for the places where an integer or a text is expected.
    default:
      *node = 1.5;
      break;
  }
}

// Descriptions with random values swapped in load or fail; whatever loads encodes.
TEST(TokenizerErrors, MutatedDescriptionsNeverCrash) {
  std::mt19937 rng(static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()));
  const std::string text = "Hello [MASK] wörld, 😀 e\xCC\x81 12345 the <ent> jumbo   end";
  for (const char* name : {"bert_wordpiece", "bytelevel_bpe", "unigram_sp"}) {
    const auto base = fixture_json(name);
    for (int round = 0; round < 40; ++round) {
      auto j = base;
      // Later changes may fall on or above earlier ones, so a description ends up with one to
      // three of them.
      for (int k = 0; k < 3; ++k) mutate(j, rng);
      auto t = Tokenizer::from_json(j.dump(), name);
      if (!t) {
        EXPECT_FALSE(t.error().message().empty());
        continue;
      }
      auto enc = t->encode(text);
      // Encoding may fail as well, for instance when the unknown token was lost; if it succeeds,
      // ids and offsets must still pair up.
      if (enc) {
        EXPECT_EQ(enc->ids.size(), enc->offsets.size());
      }
    }
  }
}

}  // namespace
}  // namespace taviscor::core::tokenizer
