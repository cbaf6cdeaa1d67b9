// Loading, truncation, padding, added tokens and failures of the tokenizer,
// and the HfTokenizer wrapper as the pipelines call it.

#include "taviscor/core/tokenizer/tokenizer.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tokenizer_test_support.hpp"

#include "taviscor/core/tokenizer/hf_tokenizer.hpp"

namespace taviscor::core::tokenizer {
namespace {

// Exercises the tokenizer through both of its interfaces: HfTokenizer, which takes a token limit
// with each call, and Tokenizer, which takes explicit options. Most tests load a fixture, encode a
// text built so that the token count is known, and check exact positions in the result. Others
// edit the fixture's JSON first to give the file settings of its own. The rest look for properties
// that hold for any text, such as offsets on character boundaries, and for equal results across
// threads.
std::string fixture_path(const std::string& name) { return test_support::fixture_path(name + ".json"); }
nlohmann::json fixture_json(const std::string& name) { return test_support::read_fixture(name + ".json"); }

Tokenizer load(const std::string& name) {
  auto t = Tokenizer::from_file(fixture_path(name));
  EXPECT_TRUE(t) << t.error().message();
  return std::move(*t);
}

// Repeats ten words in order, joined by single spaces. In the BERT fixture each is one token, so
// `words(20)` encodes to 20 tokens plus the special ones.
std::string words(std::size_t n) {
  static const char* kWords[] = {"the",  "quick", "brown", "fox",    "jumps",
                                 "over", "lazy",  "dog",   "report", "friday"};
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += kWords[i % 10];
  }
  return out;
}

TEST(HfTokenizer, LimitCutsTheEndAndKeepsBothSpecialTokens) {
  auto hf = HfTokenizer::from_file(fixture_path("bert_wordpiece"));
  ASSERT_TRUE(hf) << hf.error().message();
  const std::string text = words(600);
  auto enc = hf->encode(text, 256);
  ASSERT_TRUE(enc) << enc.error().message();
  // The limit includes the special tokens: 254 words are kept between [CLS] and [SEP].
  ASSERT_EQ(enc->input_ids.size(), 256u);
  EXPECT_EQ(enc->input_ids.front(), *hf->token_to_id("[CLS]"));
  EXPECT_EQ(enc->input_ids.back(), *hf->token_to_id("[SEP]"));
  EXPECT_EQ(enc->attention_mask, std::vector<std::int64_t>(256, 1));
  EXPECT_EQ(enc->offsets.front(), (std::pair<std::size_t, std::size_t>{0, 0}));
  EXPECT_EQ(enc->offsets.back(), (std::pair<std::size_t, std::size_t>{0, 0}));
  // The first word, "the", covers bytes 0 to 3; index 0 is [CLS], which has an empty span.
  EXPECT_EQ(enc->offsets[1], (std::pair<std::size_t, std::size_t>{0, 3}));
  // Index 254 is the last word kept. It ends before the text does, so the cut was made at the end.
  EXPECT_LT(enc->offsets[254].second, text.size());
  // The same call again gives the same answer; a shorter limit gives its prefix.
  auto again = hf->encode(text, 256);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->input_ids, enc->input_ids);
  auto small = hf->encode(text, 128);
  ASSERT_TRUE(small);
  ASSERT_EQ(small->input_ids.size(), 128u);
  // The last id is left out, because the shorter encoding has [SEP] where the longer one goes on
  // with a word.
  EXPECT_TRUE(std::equal(small->input_ids.begin(), small->input_ids.end() - 1, enc->input_ids.begin()));
}

TEST(HfTokenizer, LimitZeroAppliesTheFileSettingsAndALimitReplacesThem) {
  auto j = fixture_json("bert_wordpiece");
  // Six tokens leave room for four words, and padding then fills up to ten. The two numbers differ
  // so that each rule can be seen in the result.
  j["truncation"] = {{"max_length", 6}, {"stride", 0}, {"strategy", "LongestFirst"}, {"direction", "Right"}};
  j["padding"] = {{"strategy", {{"Fixed", 10}}},
                  {"direction", "Right"},
                  {"pad_to_multiple_of", nullptr},
                  {"pad_id", 0},
                  {"pad_type_id", 0},
                  {"pad_token", "[PAD]"}};
  auto hf = HfTokenizer::from_json(j.dump());
  ASSERT_TRUE(hf) << hf.error().message();
  const std::string text = words(20);
  auto file_rules = hf->encode(text, 0);
  ASSERT_TRUE(file_rules);
  ASSERT_EQ(file_rules->input_ids.size(), 10u);
  // [SEP] is the last token before the four of padding, so truncation came first and kept it.
  EXPECT_EQ(file_rules->input_ids[5], *hf->token_to_id("[SEP]"));
  EXPECT_EQ(file_rules->attention_mask, (std::vector<std::int64_t>{1, 1, 1, 1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(file_rules->offsets[7], (std::pair<std::size_t, std::size_t>{0, 0}));
  // A limit above zero sets aside both the file's truncation and its padding, not just the length.
  auto limited = hf->encode(text, 256);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->input_ids.size(), 22u);  // 20 words and two special tokens, never padded
  EXPECT_EQ(limited->attention_mask, std::vector<std::int64_t>(22, 1));
  // A limit-0 call after a limited one still sees the file's own rules.
  auto again = hf->encode(text, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->input_ids, file_rules->input_ids);
}

TEST(HfTokenizer, PadIdIsThePadTokenOrZero) {
  auto bert = HfTokenizer::from_file(fixture_path("bert_wordpiece"));
  ASSERT_TRUE(bert);
  EXPECT_EQ(bert->pad_id(), *bert->token_to_id("[PAD]"));
  // The byte-level fixture calls its pad token "<pad>" (id 1): no "[PAD]" means 0.
  auto bpe = HfTokenizer::from_file(fixture_path("bytelevel_bpe"));
  ASSERT_TRUE(bpe);
  EXPECT_FALSE(bpe->token_to_id("[PAD]"));
  EXPECT_EQ(bpe->pad_id(), 0u);
  EXPECT_EQ(*bpe->token_to_id("<pad>"), 1u);
}

TEST(HfTokenizer, OffsetsAreBytesAndAddedTokensKeepTheirSpan) {
  auto hf = HfTokenizer::from_file(fixture_path("bert_wordpiece"));
  ASSERT_TRUE(hf);
  // The first word takes 2 + 1 + 2 = 5 bytes and the space one more, so [MASK] covers bytes 6 to
  // 12. Counted in characters it would start at 4.
  auto enc = hf->encode("\xC3\xA9t\xC3\xA9 [MASK] fox", 256);  // "été [MASK] fox"
  ASSERT_TRUE(enc);
  ASSERT_GE(enc->offsets.size(), 4u);
  EXPECT_EQ(enc->offsets[1], (std::pair<std::size_t, std::size_t>{0, 2}));  // "e" for the two-byte "é"
  const auto mask = *hf->token_to_id("[MASK]");
  const auto at = std::find(enc->input_ids.begin(), enc->input_ids.end(), mask) - enc->input_ids.begin();
  // If the token is missing, `at` equals the size, so this must come before it is used as an
  // index.
  ASSERT_LT(static_cast<std::size_t>(at), enc->input_ids.size());
  EXPECT_EQ(enc->offsets[static_cast<std::size_t>(at)], (std::pair<std::size_t, std::size_t>{6, 12}));
}

TEST(HfTokenizer, EncodePieceAddsNoSpecialTokens) {
  auto hf = HfTokenizer::from_file(fixture_path("bert_wordpiece"));
  ASSERT_TRUE(hf);
  auto ids = hf->encode_piece("<<ENT>>person");
  ASSERT_TRUE(ids);
  EXPECT_FALSE(ids->empty());
  EXPECT_EQ(std::count(ids->begin(), ids->end(), *hf->token_to_id("[CLS]")), 0);
  auto fox = hf->encode_piece("fox");
  ASSERT_TRUE(fox);
  // A known word gives exactly its own id, with nothing before or after it.
  EXPECT_EQ(*fox, (std::vector<std::int64_t>{*hf->token_to_id("fox")}));
}

// Each call encodes with its own limit, whatever other threads ask for.
TEST(HfTokenizer, ConcurrentCallersWithDifferentLimitsGetTheirOwnLimit) {
  auto hf = HfTokenizer::from_file(fixture_path("unigram_sp"));
  ASSERT_TRUE(hf);
  const std::string text = words(400);
  // Zero stands for the file's own settings, so that path runs beside the limited ones.
  const std::size_t limits[] = {16, 128, 256, 0};
  std::vector<std::vector<std::int64_t>> expected;
  // Filled before the threads start and then only read, so it needs no lock.
  for (std::size_t l : limits) expected.push_back(hf->encode(text, l)->input_ids);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it. The rest is captured by reference and
    // stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Shifts the limit by thread and by step, so that neighbouring threads tend to ask for
        // different ones. Thread 3 at step 2 takes 5 % 4 = 1, a limit of 128.
        const std::size_t k = static_cast<std::size_t>(t + i) % 4;
        auto enc = hf->encode(text, limits[k]);
        if (!enc || enc->input_ids != expected[k]) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Shows that the smallest limit really cut the text; otherwise equal results would prove little.
  EXPECT_EQ(expected[0].size(), 16u);
}

TEST(Tokenizer, TruncationAndPaddingOptions) {
  Tokenizer tok = load("bert_wordpiece");
  const std::string text = words(10);
  auto full = tok.encode(text);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->ids.size(), 12u);

  // Five tokens less two special ones leave three words. Cutting on the left keeps the last three,
  // at 8 to 10, between the special tokens at 0 and 11.
  Truncation left{.max_length = 5, .direction = Direction::left};
  auto cut = tok.encode(text, {.truncation = std::optional<Truncation>{left}});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->ids, (std::vector<std::uint32_t>{full->ids[0], full->ids[8], full->ids[9], full->ids[10],
                                                  full->ids[11]}));

  // Twelve tokens round up to 16, so four of padding go in front: indices 0 to 3 are padding and
  // the text's encoding starts at 4. The unusual id and type id show that the options are used.
  Padding pad{.direction = Direction::left, .pad_to_multiple_of = 8, .pad_id = 7, .pad_type_id = 1};
  auto padded = tok.encode(text, {.padding = std::optional<Padding>{pad}});
  ASSERT_TRUE(padded);
  ASSERT_EQ(padded->ids.size(), 16u);
  EXPECT_EQ(padded->ids[0], 7u);
  EXPECT_EQ(padded->type_ids[0], 1u);
  EXPECT_EQ(padded->attention_mask[3], 0u);
  EXPECT_EQ(padded->attention_mask[4], 1u);
  EXPECT_EQ(padded->special_tokens_mask[0], 1u);
  EXPECT_EQ(padded->tokens[0], "[PAD]");
  EXPECT_FALSE(padded->words[0]);

  // One token can't hold the two special ones, so encoding fails and returns no partial result.
  auto too_small = tok.encode(text, {.truncation = std::optional<Truncation>{Truncation{.max_length = 1}}});
  ASSERT_FALSE(too_small);
  EXPECT_EQ(too_small.error().kind, TokenizerErrorKind::encode);
  EXPECT_EQ(tok.num_special_tokens_to_add(), 2u);

  // The byte FF occurs nowhere in valid UTF-8.
  auto bad = tok.encode("ab\xFF");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, TokenizerErrorKind::encode);
  EXPECT_NE(bad.error().message().find("UTF-8"), std::string::npos);
}

TEST(Tokenizer, WordIndicesFollowPreTokenizedWords) {
  Tokenizer tok = load("bert_wordpiece");
  auto enc = tok.encode("unbelievably fox");
  ASSERT_TRUE(enc);
  ASSERT_GE(enc->words.size(), 4u);
  EXPECT_FALSE(enc->words.front());
  // Index 0 is [CLS], which belongs to no word. Indices 1 and 2 are pieces of the first word and
  // share its number, while the last token before [SEP] belongs to "fox".
  EXPECT_EQ(enc->words[1], enc->words[2]);
  EXPECT_NE(enc->words[enc->words.size() - 2], enc->words[1]);
}

// Every offset lies on character boundaries of the text, in order.
TEST(Tokenizer, RandomTextsGiveOffsetsOnCharacterBoundaries) {
  std::mt19937 rng(static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()));
  // Characters that normalizers may drop, join or expand, such as combining marks, a ligature,
  // Hangul and the zero-width joiner, beside a NUL, plain letters and parts of added tokens. The
  // space is listed twice to make it more frequent.
  const char32_t pool[] = {'a',    'Z',    ' ',     ' ',    '\t',   '.',   '9',    0xE9,   0x301,
                           0x327,  0x4E2D, 0x1F600, 0xFB01, 0xFF21, 0x130, 0x200D, 0x3000, 0xAC00,
                           0x1161, 0x0,    0x7F,    0xFEFF, '<',    '>',   0x2581};
  for (const char* name : {"bert_wordpiece", "unigram_sp", "bytelevel_bpe"}) {
    Tokenizer tok = load(name);
    for (int round = 0; round < 60; ++round) {
      std::string text;
      // From 0 to 39 characters, so the empty text comes up too.
      const int n = static_cast<int>(rng() % 40);
      for (int i = 0; i < n; ++i) {
        const char32_t c = pool[rng() % std::size(pool)];
        std::string utf8;
        // Writes the character as UTF-8 by hand, with one to four bytes by size. For example, 0xE9
        // takes the two-byte form: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
        if (c < 0x80) {
          utf8.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
          utf8 = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        } else if (c < 0x10000) {
          utf8 = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                  static_cast<char>(0x80 | (c & 0x3F))};
        } else {
          utf8 = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                  static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        }
        text += utf8;
      }
      SCOPED_TRACE(std::string(name) + ": " + text);
      auto enc = tok.encode(text);
      ASSERT_TRUE(enc) << enc.error().message();
      auto boundary = [&](std::size_t p) {
        // A position is a boundary at the end of the text or on a byte that does not have the form
        // 10xxxxxx, which marks the inside of a character.
        return p == text.size() || (p < text.size() && (static_cast<unsigned char>(text[p]) & 0xC0) != 0x80);
      };
      std::size_t last_start = 0;
      for (std::size_t i = 0; i < enc->offsets.size(); ++i) {
        const auto [s, e] = enc->offsets[i];
        // Special tokens have the span 0 to 0, so a closing one would break the order checked
        // below.
        if (enc->special_tokens_mask[i] == 1) continue;
        EXPECT_LE(s, e);
        EXPECT_LE(e, text.size());
        EXPECT_TRUE(boundary(s) && boundary(e)) << s << "," << e;
        // Equal starts are allowed, because one character can give several tokens with the same
        // span.
        EXPECT_GE(s, last_start);
        last_start = s;
      }
    }
  }
}

TEST(Tokenizer, OneMebibyteWordEncodes) {
  const std::string word(1 << 20, 'x');
  {
    Tokenizer tok = load("bert_wordpiece");  // longer than the word limit: one unknown token
    auto enc = tok.encode(word);
    ASSERT_TRUE(enc);
    // [CLS], one unknown token for the whole word, and [SEP].
    ASSERT_EQ(enc->ids.size(), 3u);
    EXPECT_EQ(enc->tokens[1], "[UNK]");
    EXPECT_EQ(enc->offsets[1], (std::pair<std::size_t, std::size_t>{0, word.size()}));
  }
  for (const char* name : {"unigram_sp", "bytelevel_bpe"}) {
    SCOPED_TRACE(name);
    Tokenizer tok = load(name);
    auto enc = tok.encode(word, {.add_special_tokens = false});
    ASSERT_TRUE(enc);
    ASSERT_FALSE(enc->offsets.empty());
    // The tokens tile the word without gaps.
    std::size_t pos = enc->offsets.front().first;
    // The position is unsigned, so this means the first token starts at byte 0.
    EXPECT_LE(pos, 0u);
    for (const auto& [s, e] : enc->offsets) {
      // A start beyond the previous end would be a gap; an overlap is tolerated. Together with the
      // final check this covers the word to its last byte.
      EXPECT_LE(s, pos);
      pos = e;
    }
    EXPECT_EQ(pos, word.size());
  }
}

TEST(Tokenizer, BothMergeFormsLoadTheSameModel) {
  auto j = fixture_json("bytelevel_bpe");
  auto pairs = Tokenizer::from_json(j.dump());
  ASSERT_TRUE(pairs);
  // The fixture stores each merge as a pair; this rewrites it as one text with a space between the
  // parts.
  for (auto& m : j["model"]["merges"]) m = m[0].get<std::string>() + " " + m[1].get<std::string>();
  auto text_form = Tokenizer::from_json(j.dump());
  ASSERT_TRUE(text_form) << text_form.error().message();
  const std::string text = "The quick brown fox jumps over the lazy dog 12345";
  // Equal ids show that both forms gave the same merges in the same order of rank, as far as this
  // text uses them.
  EXPECT_EQ(pairs->encode(text)->ids, text_form->encode(text)->ids);
}

}  // namespace
}  // namespace taviscor::core::tokenizer
