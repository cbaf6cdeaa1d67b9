/*
 * Runs GlinerPipeline on small test models and checks the path from text to entities: splitting
 * into words, building the model input, reading the logits and choosing spans. Most tests load a
 * model folder through the load helper and call audit or token_offsets. Two tests reach single
 * steps directly: one builds a pipeline around an inline tokenizer to inspect build_sequence, the
 * other passes hand-made logits to decode_gliner_logits. The rest cover default settings, limits
 * and the exact texts of errors.
 */
#include "pipelines/gliner_pipeline.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/test_models.hpp"
#include "taviscor/core/core.hpp"
#include "taviscor/core/gliner_config.hpp"

namespace taviscor::core::pipelines {
namespace {

using test_support::model_config;
using test_support::test_models_dir;

const std::vector<GlinerLabelEntry> kLabels = {{"name", "PERSON"}, {"city", "CITY"}};

// Returns null after a recorded failure, so callers assert on the pointer before using it. The
// cache is local and gone when this returns, so the pipeline has to stay usable without it.
std::shared_ptr<const GlinerPipeline> load(const std::string& folder,
                                           std::optional<std::vector<GlinerLabelEntry>> labels = kLabels) {
  auto config = model_config("gliner", folder, "gliner");
  config.gliner_labels = std::move(labels);
  EngineCache cache;
  auto pipeline = GlinerPipeline::load(config, cache);
  EXPECT_TRUE(pipeline.has_value()) << pipeline.error().full_message();
  return pipeline ? *pipeline : nullptr;
}

// Success becomes the text "<ok>", so a call that should have failed shows up as a plain mismatch
// instead of reading an error that is not there.
std::string audit_error(const GlinerPipeline& pipeline, std::string_view text) {
  auto out = pipeline.audit(text, 256, 0);
  return out ? std::string("<ok>") : out.error().full_message();
}

TEST(GlinerPipeline, SplitsWordsAtHyphensAndPunctuation) {
  auto pipeline = load("gliner_layout_words_first");
  ASSERT_NE(pipeline, nullptr);
  const std::string text = "Jean-Luc O'Neil, 42";
  auto words = pipeline->token_model().split_text_words(text, 256);
  std::vector<std::string> texts;
  for (const auto& w : words) {
    texts.push_back(w.text);
    EXPECT_EQ(text.substr(w.start, w.end - w.start), w.text);
  }
  // A hyphen between word characters keeps "Jean-Luc" whole, whereas the apostrophe and the comma
  // become words of their own.
  EXPECT_EQ(texts, (std::vector<std::string>{"Jean-Luc", "O", "'", "Neil", ",", "42"}));
  // The underscore joins as well, and é counts as a letter although it takes two bytes, which
  // leaves two words.
  EXPECT_EQ(pipeline->token_model().split_text_words("snake_case x\xC3\xA9y", 256).size(), 2U);
  // The second argument caps the number of words: the first three of six are kept.
  EXPECT_EQ(pipeline->token_model().split_text_words(text, 3).size(), 3U);

  // The model marks O ' Neil as a name: the word is rebuilt with blanks.
  auto out = pipeline->audit(text, 256, 0);
  ASSERT_TRUE(out.has_value()) << out.error().full_message();
  ASSERT_EQ(out->entities()->entities.size(), 1U);
  const Entity& name = out->entities()->entities[0];
  // The word has 8 characters but the range 9-15 covers only 6 bytes, so the range, not the word's
  // length, locates the entity in the text.
  EXPECT_EQ(name.word, "O ' Neil");
  EXPECT_EQ(name.start, 9U);
  EXPECT_EQ(name.end, 15U);
}

TEST(GlinerPipeline, BothLogitsLayoutsGiveTheSameEntities) {
  const std::string text = "Jane Doe lives in Paris";
  std::vector<std::vector<Entity>> found;
  for (const char* folder : {"gliner_layout_words_first", "gliner_layout_planes_first"}) {
    SCOPED_TRACE(folder);
    auto pipeline = load(folder);
    ASSERT_NE(pipeline, nullptr);
    auto out = pipeline->audit(text, 256, 0);
    ASSERT_TRUE(out.has_value()) << out.error().full_message();
    EXPECT_TRUE(out->flagged());
    found.push_back(out->entities()->entities);
  }
  // Comparing the whole entity lists lets the checks below look at the first result only and still
  // hold for both layouts.
  ASSERT_EQ(found[0], found[1]);
  // "Doe" alone is also a weaker CITY span; it overlaps the person and loses.
  ASSERT_EQ(found[0].size(), 2U);
  EXPECT_EQ(found[0][0].entity_group, "PERSON");
  EXPECT_EQ(found[0][0].word, "Jane Doe");
  EXPECT_EQ(found[0][0].start, 0U);
  EXPECT_EQ(found[0][0].end, 8U);
  EXPECT_EQ(found[0][1].entity_group, "CITY");
  EXPECT_EQ(found[0][1].word, "Paris");
}

TEST(GlinerPipeline, RunsInsideTheEngine) {
  auto config = model_config("gliner", "gliner_layout_words_first", "gliner");
  config.gliner_labels = kLabels;
  auto core = Core::load_from_configs(std::span(&config, 1));
  ASSERT_TRUE(core.has_value()) << core.error().detailed();
  auto results = (*core)->audit_all("Jane Doe lives in Paris", 256, 0);
  const auto& out = results.at("gliner");
  ASSERT_TRUE(out.has_value()) << out.error().detailed();
  EXPECT_EQ(out->entities()->entities.size(), 2U);
  // Passing 1 here does not cut the result to one word: both ranges come back. In
  // GlinerPipeline::token_offsets, by contrast, the second argument caps the list.
  auto words = (*core)->token_offsets("gliner", "Jane Doe", 1);
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(*words, (std::vector<ByteRange>{{0, 4}, {5, 8}}));
}

TEST(GlinerPipeline, MisshapenOutputsFailWithTheirTexts) {
  struct Case {
    const char* folder;
    std::string error;
  };
  // "Jane Doe" is two words; two labels.
  const std::vector<Case> cases = {
      {"gliner_rank3", "unexpected GLiNER logits rank: [1, 2, 6]"},
      {"gliner_two_planes", "unexpected GLiNER logits shape: [1, 2, 2, 2], words=2, classes=2"},
      {"gliner_no_logits", "GLiNER logits output missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto pipeline = load(c.folder);
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(audit_error(*pipeline, "Jane Doe"), c.error);
  }
}

TEST(GlinerPipeline, NoWordsStillRunsTheModel) {
  auto pipeline = load("gliner_layout_words_first");
  ASSERT_NE(pipeline, nullptr);
  // Blank text has no words either, so both inputs must give a valid, unflagged result with score
  // 0 and not an error.
  for (const char* text : {"", " \t\n "}) {
    SCOPED_TRACE(testing::PrintToString(text));
    auto out = pipeline->audit(text, 256, 0);
    ASSERT_TRUE(out.has_value()) << out.error().full_message();
    EXPECT_TRUE(out->entities()->entities.empty());
    EXPECT_FALSE(out->flagged());
    EXPECT_EQ(out->score(), 0.0F);
  }
  // A shape check still applies with zero words.
  auto rank3 = load("gliner_rank3");
  ASSERT_NE(rank3, nullptr);
  // The 0 in the reported shape is the word count, which shows that the model did run and that its
  // output was checked even though there was nothing to decode.
  EXPECT_EQ(audit_error(*rank3, ""), "unexpected GLiNER logits rank: [1, 0, 6]");
}

TEST(GlinerPipeline, WordAndSequenceLimits) {
  auto pipeline = load("gliner_layout_words_first");
  ASSERT_NE(pipeline, nullptr);
  std::string many;
  for (int i = 0; i < 1000; ++i) many += i == 0 ? "word" : " word";
  auto offsets = pipeline->token_offsets(many, 256);
  ASSERT_TRUE(offsets.has_value());
  ASSERT_EQ(offsets->size(), 256U);
  // Each word takes four bytes and a blank, so word i starts at 5 * i. The last of 256 words has
  // index 255 and covers bytes 1275 to 1279.
  EXPECT_EQ(offsets->back(), (ByteRange{255 * 5, 255 * 5 + 4}));
  EXPECT_TRUE(pipeline->audit(many, 256, 0).has_value());
  // The built-in word maximum (384) caps a larger limit.
  EXPECT_EQ(pipeline->token_offsets(many, many.size() + 32)->size(), 384U);

  // One hyphen-joined word of 1,199 tokens would pass the sequence limit:
  // the words stop before it, and the model still runs on what fits.
  std::string blob = "Jane ";
  // The hyphens make all the x's one word under the splitting rule, so it has to be kept or
  // dropped as a whole.
  for (int i = 0; i < 600; ++i) blob += "x-";
  blob += "x Doe";
  auto cut = pipeline->token_offsets(blob, 256);
  ASSERT_TRUE(cut.has_value());
  // "Doe" is missing too, although it is short: the list ends at the first word that does not fit
  // and does not skip past it.
  EXPECT_EQ(*cut, (std::vector<ByteRange>{{0, 4}}));
  auto out = pipeline->audit(blob, 256, 0);
  ASSERT_TRUE(out.has_value()) << out.error().full_message();
}

// A tokenizer that marks word starts (Metaspace, prepended to the first
// piece only): a prompt encoded on its own starts a word, one glued to
// "<<ENT>>" would not.
constexpr std::string_view kWordStartTokenizer = R"({
  "version": "1.0", "truncation": null, "padding": null,
  "added_tokens": [
    {"id": 0, "content": "[CLS]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 1, "content": "[SEP]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 2, "content": "[PAD]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 3, "content": "<<ENT>>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": false},
    {"id": 4, "content": "<<SEP>>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": false}],
  "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": false,
                 "strip_accents": false, "lowercase": false},
  "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first", "split": true},
  "post_processor": null, "decoder": null,
  "model": {"type": "WordLevel", "unk_token": "[UNK]", "vocab": {
    "[CLS]": 0, "[SEP]": 1, "[PAD]": 2, "<<ENT>>": 3, "<<SEP>>": 4,
    "\u2581name": 5, "name": 6, "\u2581city": 7, "city": 8, "\u2581Jane": 9, "\u2581x": 10, "[UNK]": 11}}
})";

// The vocabulary lists "name" and "city" both with and without the word-start mark, under
// different ids. A label encoded in the wrong way therefore shows up as 6 or 8 in place of 5 or 7.
TEST(GlinerPipeline, InputLayoutFollowsThePromptPiecesAndWordNumbers) {
  auto tokenizer = tokenizer::HfTokenizer::from_json(kWordStartTokenizer);
  ASSERT_TRUE(tokenizer.has_value()) << tokenizer.error().message();
  TokenLevelModel model;
  // The model is put together by hand, without a model file, because build_sequence needs only the
  // tokenizer, the ids and the word pattern. The ids set below must match the vocabulary above.
  model.tokenizer = std::make_shared<const tokenizer::HfTokenizer>(std::move(*tokenizer));
  model.cls_id = 0;
  model.sep_id = 1;
  model.pad_id = 2;
  // The second branch takes any single character that is not a blank. That is why the control
  // character in the text below counts as a word.
  auto pattern = heuristics::RulePattern::compile("gliner-word", R"(\w+(?:[-_]\w+)*|\S)");
  ASSERT_TRUE(pattern.has_value());
  model.word_pattern = std::move(*pattern);
  const GlinerPipeline pipeline(std::move(model), kLabels, 0.5F);

  // Three words; the control character is a word whose encoding is empty
  // (the normalizer removes it), so it writes nothing but takes number 2.
  auto seq = pipeline.build_sequence("Jane \x07 x", 256);
  ASSERT_TRUE(seq.has_value()) << seq.error().full_message();
  ASSERT_EQ(seq->words.size(), 3U);
  // [CLS] <<ENT>> ▁name <<ENT>> ▁city <<SEP>> ▁Jane ▁x [SEP]
  EXPECT_EQ(seq->input_ids, (std::vector<std::int64_t>{0, 3, 5, 3, 7, 4, 9, 10, 1}));
  EXPECT_EQ(seq->attention_mask, (std::vector<std::int64_t>(9, 1)));
  // Words are numbered from 1 because 0 marks tokens that belong to no word of the text. The jump
  // from 1 to 3 keeps "x" tied to its place in seq->words; closing the gap would assign its logits
  // to the control character.
  EXPECT_EQ(seq->words_mask, (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 1, 3, 0}));

  // Without words: [CLS], the 2C + 1 prompt pieces, [SEP].
  seq = pipeline.build_sequence("", 256);
  ASSERT_TRUE(seq.has_value());
  EXPECT_EQ(seq->input_ids, (std::vector<std::int64_t>{0, 3, 5, 3, 7, 4, 1}));
  EXPECT_EQ(seq->words_mask, (std::vector<std::int64_t>(7, 0)));
}

TEST(GlinerDecode, ThresholdEqualityPassesAndOverlapsResolveByScore) {
  const std::vector<GlinerWord> words = {{"a", 0, 1}, {"b", 2, 3}};
  const std::vector<GlinerLabelEntry> labels = {{"x", "X"}, {"y", "Y"}};
  // [1, W, C, 3]: logit 0 is probability 0.5 exactly, the threshold.
  Logits logits{{1, 2, 2, 3}, std::vector<float>(12, -9.0F)};
  // Writes the three logits of word w and label c. For w = 1 and c = 1 they are at indices 9, 10
  // and 11.
  auto set = [&](std::size_t w, std::size_t c, float start, float end, float inside) {
    logits.values[(w * 2 + c) * 3 + 0] = start;
    logits.values[(w * 2 + c) * 3 + 1] = end;
    logits.values[(w * 2 + c) * 3 + 2] = inside;
  };
  set(0, 0, 0.0F, -9.0F, 0.0F);  // X: "a b", inside 0.5 each
  set(1, 0, -9.0F, 0.0F, 0.0F);
  set(1, 1, 4.0F, 4.0F, 4.0F);  // Y: "b", stronger, overlaps X
  // X runs from word 0 to word 1 and passes with exactly 0.5. Y covers word 1 with about 0.98, so
  // it wins the overlap and X is dropped entirely, not shortened.
  auto out = decode_gliner_logits(logits, words, labels, 0.5F);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->entities()->entities.size(), 1U);
  EXPECT_EQ(out->entities()->entities[0].entity_group, "Y");

  set(1, 1, -9.0F, -9.0F, -9.0F);
  out = decode_gliner_logits(logits, words, labels, 0.5F);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->entities()->entities.size(), 1U);
  EXPECT_EQ(out->entities()->entities[0].word, "a b");
  EXPECT_EQ(out->entities()->entities[0].score, 0.5F);
  EXPECT_EQ(out->score(), 0.5F);

  // An inside value under the threshold ends every span through that word.
  logits.values[(1 * 2 + 0) * 3 + 2] = -0.01F;
  out = decode_gliner_logits(logits, words, labels, 0.5F);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->entities()->entities.empty());
}

TEST(GlinerPipeline, ConfigurationFallsBackOnTheDefaults) {
  EngineCache cache;
  const GlinerConfig& defaults = GLINER_DEFAULTS();
  // Equal addresses show that both calls return the same object, so holding a reference to it is
  // fine.
  EXPECT_EQ(&defaults, &GLINER_DEFAULTS());
  ASSERT_EQ(defaults.labels.size(), 23U);
  EXPECT_EQ(defaults.labels.front(), (GlinerLabelEntry{"name", "PERSON"}));
  // An entry from the middle is checked along with the first and last, which catches a shifted or
  // reordered list that still has 23 entries.
  EXPECT_EQ(defaults.labels[15], (GlinerLabelEntry{"bank account", "ACCOUNTNUM"}));
  EXPECT_EQ(defaults.labels.back(), (GlinerLabelEntry{"policy number", "POLICYNUM"}));
  EXPECT_EQ(defaults.threshold, 0.4F);
  EXPECT_EQ(defaults.max_length, 384U);

  struct Case {
    const char* name;
    std::optional<std::vector<GlinerLabelEntry>> labels;
    std::optional<float> threshold;
    std::optional<std::size_t> max_length;
    std::size_t label_count;
    float expected_threshold;
    std::size_t expected_words;
  };
  // Each setting falls back by itself: own labels still get the default threshold and word
  // maximum. An empty label list counts as not given and yields the 23 defaults, while the
  // threshold and maximum set beside it are kept.
  const std::vector<Case> cases = {
      {"nothing given", std::nullopt, std::nullopt, std::nullopt, 23, 0.4F, 384},
      {"own labels only", kLabels, std::nullopt, std::nullopt, 2, 0.4F, 384},
      {"empty labels", std::vector<GlinerLabelEntry>{}, 0.7F, 10, 23, 0.7F, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = model_config("g", "gliner_layout_words_first", "gliner");
    config.gliner_labels = c.labels;
    config.ner_threshold = c.threshold;
    config.gliner_max_length = c.max_length;
    auto pipeline = GlinerPipeline::load(config, cache);
    ASSERT_TRUE(pipeline.has_value()) << pipeline.error().full_message();
    EXPECT_EQ((*pipeline)->labels().size(), c.label_count);
    EXPECT_EQ((*pipeline)->threshold(), c.expected_threshold);
    EXPECT_EQ((*pipeline)->token_model().max_words, c.expected_words);
  }
}

TEST(GlinerPipeline, LoadErrorsHaveTheirTexts) {
  EngineCache cache;
  const auto dir = std::filesystem::path(TAVISCOR_BINARY_DIR) / "gliner_scratch";
  std::filesystem::create_directories(dir);
  auto description =
      nlohmann::json::parse(std::ifstream(test_models_dir() / "gliner_rank3" / "tokenizer.json"));
  for (const char* token : {"[CLS]", "[SEP]"}) {
    SCOPED_TRACE(token);
    // Each round starts from a fresh copy, so only one token is missing at a time and the error
    // can name just that one.
    auto without = description;
    without["model"]["vocab"].erase(token);
    auto& added = without["added_tokens"];
    // The token is also listed among the added tokens, so removing it from the vocabulary alone
    // could leave it known to the tokenizer. The loop stops right after erasing because the erase
    // invalidates the iterator.
    for (auto it = added.begin(); it != added.end(); ++it) {
      if ((*it)["content"] == token) {
        added.erase(it);
        break;
      }
    }
    const auto path = dir / (std::string("no") + token + ".json");
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before load reads it.
    std::ofstream(path) << without.dump();
    auto config = model_config("g", "gliner_rank3", "gliner");
    config.tokenizer_path = path;
    auto pipeline = GlinerPipeline::load(config, cache);
    ASSERT_FALSE(pipeline.has_value());
    EXPECT_EQ(pipeline.error().full_message(), std::string("GLiNER tokenizer missing ") + token + " token");
  }
  auto missing = model_config("g", "gliner_rank3", "gliner");
  missing.model_path = dir / "absent.onnx";
  auto pipeline = GlinerPipeline::load(missing, cache);
  ASSERT_FALSE(pipeline.has_value());
  // The outer message names only the model path; the reason for the failure is in the cause, which
  // therefore must be present.
  EXPECT_EQ(pipeline.error().message,
            "Failed to load GLiNER model from \"" + missing.model_path.string() + "\"");
  ASSERT_NE(pipeline.error().cause, nullptr);
}

}  // namespace
}  // namespace taviscor::core::pipelines
