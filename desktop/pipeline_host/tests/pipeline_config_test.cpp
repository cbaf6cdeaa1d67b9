/*
 * Takes the pipeline's TOML configuration through its stages, from finding the file to the
 * settings of one model. parse_global_config turns text into entries, and read_config_file adds
 * the file access and remembers the folder, against which to_model_config then resolves relative
 * paths. effective_window_settings fills in and limits the window numbers, and resolve_config_path
 * picks the file to read. Errors are plain strings and are compared as text, so rewording a
 * message breaks these tests. Failures that a real disk does not give on demand are injected
 * through SimEnv.
 */
#include "taviscor/desktop/pipeline_host/pipeline_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "taviscor/platform/sim_env.hpp"
#include "taviscor/testing/temp_dir.hpp"

namespace taviscor::desktop::pipeline_host {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The shared temporary folder, and files written below it.
class TempDir : public taviscor::testing::TempDir {
 public:
  TempDir() : taviscor::testing::TempDir("pipeline-config") {}
  // Parent folders are created first because an output stream does not create them. The stream is
  // a temporary, so it is closed, and the content flushed, before the path is returned. Binary
  // mode keeps the bytes as given, which the test with the invalid UTF-8 byte depends on.
  fs::path write(const fs::path& relative, std::string_view content = "") const {
    const fs::path file = path() / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
};

TEST(PipelineConfigTest, ReadsEveryKey) {
  // Besides the known keys, the text holds some that no field receives (`unknown`, `extra`,
  // `not_in_schema`), and they must not fail the parse. `hold_threshold = 1` and the 2 in
  // `class_weights` are TOML integers, which float fields accept.
  auto config = parse_global_config(R"(
_onnx = { threads = 4 }
[sliding_window]
trigger_tokens = 10
window_tokens = 100
overlap_tokens = 20
unknown = "ignored"

[models.ner]
model_path = "ner/model.onnx"
tokenizer_path = "ner/tok.json"
decoder = "ner"
labels = ["O", "B-PER"]
block_threshold = 0.5
hold_threshold = 1
class_weights = [1.0, 2]
ner_threshold = 0.25
gliner_labels = [{ prompt = "person", entity_group = "PER", extra = 1 }, { prompt = "city", entity_group = "LOC" }]
gliner_max_length = 384
gliner_max_width = 12
not_in_schema = [1, 2]
)");
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->models.size(), 1U);
  const ModelConfigEntry& ner = config->models.at("ner");
  EXPECT_EQ(ner.model_path, "ner/model.onnx");
  EXPECT_EQ(ner.tokenizer_path, "ner/tok.json");
  EXPECT_EQ(ner.decoder, "ner");
  EXPECT_EQ(ner.labels, (std::vector<std::string>{"O", "B-PER"}));
  EXPECT_EQ(ner.block_threshold, 0.5F);
  EXPECT_EQ(ner.hold_threshold, 1.0F);
  EXPECT_EQ(ner.class_weights, (std::vector<float>{1.0F, 2.0F}));
  EXPECT_EQ(ner.ner_threshold, 0.25F);
  EXPECT_EQ(ner.gliner_labels, (std::vector<core::GlinerLabelEntry>{{"person", "PER"}, {"city", "LOC"}}));
  EXPECT_EQ(ner.gliner_max_length, 384U);
  EXPECT_EQ(ner.gliner_max_width, 12U);
  // An overlap of 20 is below the window of 100, so the three numbers come through unchanged.
  EXPECT_EQ(effective_window_settings(config->sliding_window), (WindowSettings{10, 100, 20}));
}

TEST(PipelineConfigTest, AbsentKeysTakeTheirDefaults) {
  auto config = parse_global_config("[models.rules]\ndecoder = \"heuristic-pi\"\n");
  ASSERT_TRUE(config) << config.error();
  const ModelConfigEntry& rules = config->models.at("rules");
  // An absent model_path reads as an empty string, while an absent tokenizer_path stays unset.
  // to_model_config relies on the difference: an empty model path stands for the configuration
  // folder itself.
  EXPECT_EQ(rules.model_path, "");
  EXPECT_FALSE(rules.tokenizer_path);
  EXPECT_TRUE(rules.labels.empty());
  // The `||` asks whether each optional holds a value, not what the value is, so a threshold
  // filled in as 0.0 would fail here too.
  EXPECT_FALSE(rules.block_threshold || rules.hold_threshold || rules.ner_threshold || rules.class_weights);
  EXPECT_TRUE(rules.gliner_labels.empty());
  EXPECT_FALSE(rules.gliner_max_length || rules.gliner_max_width);
  EXPECT_EQ(effective_window_settings(config->sliding_window), (WindowSettings{32, 512, 128}));

  // An empty `models` table is enough for a valid file, whereas leaving the key out is an error.
  // The integer given to `onnx` shows that the type of this key is not checked.
  auto empty = parse_global_config("models = {}\nonnx = 5\n");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->models.empty());
}

TEST(PipelineConfigTest, EffectiveWindowValuesClampZeroAndOverlap) {
  const struct {
    SlidingWindowConfigEntry entry;
    WindowSettings expected;
  } rows[] = {
      {{}, {32, 512, 128}},
      {{0, 0, std::nullopt}, {1, 1, 0}},
      {{std::nullopt, 100, 1000}, {32, 100, 99}},
      {{5, 8, 8}, {5, 8, 7}},
  };
  // Zero trigger and window values rise to 1, and the overlap is capped at one less than the
  // window. In the second row the default overlap of 128 meets a window of 1 and becomes 0; in the
  // third, 1000 meets 100 and becomes 99. An overlap equal to the window would leave the next
  // window starting where the last one did.
  for (const auto& row : rows) EXPECT_EQ(effective_window_settings(row.entry), row.expected);
}

TEST(PipelineConfigTest, RejectsBadFilesWithTheReadersText) {
  // Each message is a fragment of the error, so a row can pin just the part that matters. `_onnx`
  // and `onnx` are two spellings of one field, which is why giving both is a duplicate. "redefin"
  // is the stem shared by the errors for a repeated key and a repeated table.
  const struct {
    const char* text;
    const char* message;
  } rows[] = {
      {"", "missing field `models`"},
      {"[models.a]\nmodel_path = \"x\"\n", "missing field `decoder` for key `models.a`"},
      {"[models.a]\ndecoder = 5\n", "invalid type: integer, expected a string for key `models.a.decoder`"},
      {"models = 5\n", "invalid type: integer, expected a map for key `models`"},
      {"[models]\na = 5\n", "expected struct ModelConfigEntry for key `models.a`"},
      {"models = {}\nsliding_window = [1]\n",
       "expected struct SlidingWindowConfigEntry for key `sliding_window`"},
      {"models = {}\n[sliding_window]\nwindow_tokens = -1\n",
       "invalid value: integer `-1`, expected u64 for key `sliding_window.window_tokens`"},
      {"models = {}\n[sliding_window]\nwindow_tokens = 1.5\n",
       "expected u64 for key `sliding_window.window_tokens`"},
      {"[models.a]\ndecoder = \"ner\"\nlabels = [\"O\", 1]\n",
       "expected a string for key `models.a.labels[1]`"},
      {"[models.a]\ndecoder = \"ner\"\nblock_threshold = \"high\"\n",
       "expected f32 for key `models.a.block_threshold`"},
      {"[models.a]\ndecoder = \"ner\"\nclass_weights = 1.0\n", "expected a sequence of f32"},
      {"[models.a]\ndecoder = \"gliner\"\ngliner_labels = [5]\n",
       "expected struct GlinerLabelEntry for key `models.a.gliner_labels[0]`"},
      {"[models.a]\ndecoder = \"gliner\"\ngliner_labels = [{ prompt = \"p\" }]\n",
       "missing field `entity_group` for key `models.a.gliner_labels[0]`"},
      {"[models.a]\ndecoder = \"gliner\"\ngliner_labels = [{ entity_group = \"g\" }]\n",
       "missing field `prompt`"},
      {"[models.a]\ndecoder = \"gliner\"\ngliner_max_width = -3\n", "expected u64"},
      {"models = {}\n_onnx = 1\nonnx = 2\n", "duplicate field `_onnx`"},
      {"[models.a]\ndecoder = \"ner\"\ndecoder = \"ner\"\n", "redefin"},
      {"[models.a]\ndecoder = \"ner\"\n[models.a]\ndecoder = \"ner\"\n", "redefin"},
      {"[models.a\n", "line 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto config = parse_global_config(row.text);
    // The assertion must come before error() is read, since an expected that holds a value has no
    // error. It also ends the test, so rows after a wrongly accepted text do not run.
    ASSERT_FALSE(config);
    EXPECT_THAT(config.error(), HasSubstr(row.message));
  }
}

TEST(PipelineConfigTest, ReadErrorsCarryTheirPrefixes) {
  TempDir dir;
  auto missing = read_config_file(dir.path() / "absent.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to read config: No such file or directory");
  // The stray byte sits in a TOML comment, so the syntax around it is fine. The file is still
  // refused, and as a read error, not a parse error.
  auto not_utf8 = read_config_file(dir.write("bad.toml", "models = {}\n# \xff\n"));
  ASSERT_FALSE(not_utf8);
  EXPECT_THAT(not_utf8.error(), HasSubstr("Failed to read config: "));
  auto bad = read_config_file(dir.write("syntax.toml", "models = \n"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), HasSubstr("Failed to parse TOML: "));
  auto good = read_config_file(dir.write("ok.toml", "models = {}\n"));
  ASSERT_TRUE(good) << good.error();
  // The folder is the one that holds the file; callers hand it to to_model_config as the base for
  // relative paths.
  EXPECT_EQ(good->folder, dir.path());

  // The file is read through the environment, so a failed read shows.
  platform::SimEnv env({.root = dir.path()});
  // The same file was read successfully just above, so the error below can come only from the
  // injected failure.
  env.fail_next(platform::Op::read, EIO, "ok.toml");
  auto unreadable = read_config_file(dir.path() / "ok.toml", env);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "Failed to read config: Input/output error");
}

TEST(PipelineConfigTest, RelativePathsComeFromTheConfigurationFolder) {
  TempDir dir;
  const fs::path model = dir.write("models/ner/model.onnx");
  dir.write("models/ner/tokenizer.json", "{}");
  dir.write("tokenizers/other.json", "{}");
  // This one entry is changed step by step through the test, so each case inherits the fields the
  // earlier cases left behind. Moving a case means checking those fields again.
  ModelConfigEntry entry;
  entry.decoder = "ner";
  entry.model_path = "models/ner/model.onnx";

  auto beside = to_model_config("ner", entry, dir.path());
  ASSERT_TRUE(beside) << beside.error();
  EXPECT_EQ(beside->name, "ner");
  // The expected path is made canonical too, since the temporary folder may itself be reached
  // through a symbolic link.
  EXPECT_EQ(beside->model_path, fs::canonical(model));
  // With no tokenizer_path, tokenizer.json is taken from the folder of the resolved model file.
  EXPECT_EQ(beside->tokenizer_path, fs::canonical(model).parent_path() / "tokenizer.json");
  EXPECT_EQ(beside->labels, std::vector<std::string>{});  // present and empty
  EXPECT_FALSE(beside->gliner_labels);                    // the engine's built-in set

  entry.tokenizer_path = "tokenizers/other.json";
  entry.gliner_labels = {{"person", "PER"}};
  auto given = to_model_config("ner", entry, dir.path());
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->tokenizer_path, dir.path() / "tokenizers/other.json");
  EXPECT_EQ(given->gliner_labels, (std::vector<core::GlinerLabelEntry>{{"person", "PER"}}));

  entry.model_path = model.string();  // absolute: the folder is not used
  // A relative tokenizer path would now be looked up under the nonexistent folder. Clearing it
  // brings back the tokenizer beside the model.
  entry.tokenizer_path.reset();
  EXPECT_TRUE(to_model_config("ner", entry, "/nonexistent"));

  entry.model_path = "models/none.onnx";
  auto unresolved = to_model_config("ner", entry, dir.path());
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), "Failed to resolve model path \"" +
                                    (dir.path() / "models/none.onnx").string() +
                                    "\": No such file or directory");

  // The model path is valid again, so the error can only be about the tokenizer.
  entry.model_path = "models/ner/model.onnx";
  entry.tokenizer_path = "tokenizers/none.json";
  auto no_tokenizer = to_model_config("ner", entry, dir.path());
  ASSERT_FALSE(no_tokenizer);
  EXPECT_EQ(no_tokenizer.error(),
            "tokenizer.json not found at \"" + (dir.path() / "tokenizers/none.json").string() + "\"");

  // No model_path: the folder itself, made canonical.
  ModelConfigEntry bare;
  bare.decoder = "heuristic-pi";
  // The tokenizer is sought beside the model path. Here that path is the folder `models`, so
  // tokenizer.json has to lie one level above it.
  dir.write("tokenizer.json", "{}");
  auto folder_only = to_model_config("x", bare, dir.path() / "models");
  ASSERT_TRUE(folder_only) << folder_only.error();
  EXPECT_EQ(folder_only->model_path, fs::canonical(dir.path() / "models"));

  // The paths are resolved through the environment, so its failures show.
  platform::SimEnv env({.root = dir.path() / "sim"});
  // The entry still names the missing none.json, yet the error expected is the model's: the model
  // path is resolved before the tokenizer is looked for.
  env.fail_next(platform::Op::resolve, EACCES, "model.onnx");
  auto denied = to_model_config("ner", entry, dir.path(), env);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Failed to resolve model path \"" +
                                (dir.path() / "models/ner/model.onnx").string() + "\": Permission denied");
  entry.tokenizer_path = "tokenizers/other.json";
  // The tokenizer exists this time, but a failed stat counts as not found, and the message does
  // not carry the I/O error.
  env.fail_next(platform::Op::stat, EIO, "other.json");
  auto unseen = to_model_config("ner", entry, dir.path(), env);
  ASSERT_FALSE(unseen);
  EXPECT_EQ(unseen.error(),
            "tokenizer.json not found at \"" + (dir.path() / "tokenizers/other.json").string() + "\"");
}

TEST(PipelineConfigTest, FindsTheFileFromTheVariableThenTheResources) {
  TempDir dir;
  const fs::path from_env = dir.write("delivered/taviscor_pipeline.toml", "models = {}");
  const fs::path bundled = dir.write("resources/config/taviscor_pipeline.toml", "models = {}");
  // This returns a path without looking whether the file is there, so the existence check falls to
  // resolve_config_path. The case after `bundled` is removed depends on that.
  const auto resources = [&](std::string_view relative) -> std::optional<fs::path> {
    return dir.path() / "resources" / relative;
  };
  const auto no_resources = [](std::string_view) -> std::optional<fs::path> { return std::nullopt; };

  // White space around the variable's value is trimmed before the path is used.
  EXPECT_EQ(resolve_config_path({"  " + from_env.string() + "\t\n", resources}), from_env);
  // A variable that names a missing file is not an error; the search moves on to the resources.
  // Blank, unset and non-UTF-8 values end at the same place.
  EXPECT_EQ(resolve_config_path({(dir.path() / "absent.toml").string(), resources}), bundled);
  EXPECT_EQ(resolve_config_path({"   ", resources}), bundled);
  EXPECT_EQ(resolve_config_path({std::nullopt, resources}), bundled);
  EXPECT_EQ(resolve_config_path({std::string("\xff"), resources}), bundled);
  EXPECT_EQ(resolve_config_path({(dir.path() / "absent.toml").string(), no_resources}),
            std::unexpected(std::string(kConfigNotFound)));
  fs::remove(bundled);
  EXPECT_EQ(resolve_config_path({std::nullopt, resources}), std::unexpected(std::string(kConfigNotFound)));

  // The development copy comes last, and only when it exists.
  const fs::path development = dir.write("repo/config/taviscor_pipeline.toml", "models = {}");
  // The bundled file was removed above and is written again, so that all three candidates exist
  // and the order alone decides.
  dir.write("resources/config/taviscor_pipeline.toml", "models = {}");
  EXPECT_EQ(resolve_config_path({std::nullopt, resources, development}), bundled);
  EXPECT_EQ(resolve_config_path({from_env.string(), resources, development}), from_env);
  fs::remove(bundled);
  EXPECT_EQ(resolve_config_path({std::nullopt, resources, development}), development);
  // Whether a path exists is the environment's answer.
  platform::SimEnv env({.root = dir.path() / "sim"});
  // A stat that fails with "permission denied" makes the delivered file count as absent. The
  // bundled file is already gone, which leaves the development copy.
  env.fail_next(platform::Op::stat, EACCES, "delivered");
  EXPECT_EQ(resolve_config_path({from_env.string(), resources, development}, env), development);
  EXPECT_EQ(resolve_config_path({std::nullopt, no_resources, development}), development);
  EXPECT_EQ(resolve_config_path({std::nullopt, resources, dir.path() / "repo/absent.toml"}),
            std::unexpected(std::string(kConfigNotFound)));
}

// The repository's own configuration, which development mode falls back on,
// reads as a whole and names only models that load.
TEST(PipelineConfigTest, TheRepositoryConfigurationReads) {
  auto file = read_config_file(fs::path(TAVISCOR_SOURCE_DIR) / kConfigResource);
  ASSERT_TRUE(file) << file.error();
  for (const auto& [name, entry] : file->config.models) {
    auto model = to_model_config(name, entry, file->folder);
    // The tests above pass with an empty model.onnx, so success here means that the model and
    // tokenizer paths resolve, not that the model's content is usable. EXPECT lets the loop go on
    // and name each entry that fails.
    EXPECT_TRUE(model) << name << ": " << model.error();
  }
}

}  // namespace
}  // namespace taviscor::desktop::pipeline_host
