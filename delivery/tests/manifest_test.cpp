#include "taviscor/delivery/manifest.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "manifest/document.hpp"
#include "manifest/reader.hpp"
#include "support/delivery_test_support.hpp"

namespace taviscor::delivery {
namespace {

using testing::Json;

Result<ReleaseManifest> read_json(const std::string& text) {
  auto document = manifest_doc::parse_json_document(text);
  if (!document) return std::unexpected(DeliveryError::json(document.error()));
  auto manifest = manifest_doc::read_release_manifest(*document, manifest_doc::Syntax::json);
  if (!manifest) return std::unexpected(DeliveryError::json(manifest.error()));
  return std::move(*manifest);
}

Json& component(Json& m, std::size_t i = 0) { return m["components"][i]; }

struct ReadCase {
  std::string name;
  std::function<void(Json&)> change;
  std::string error;  // a part of the reader's message; empty: reads
};

TEST(ManifestReading, JsonRecordsFollowOneSetOfRules) {
  const ReadCase cases[] = {
      {"base", [](Json&) {}, ""},
      {"no components or actions", [](Json& m) { m.erase("components"), m.erase("actions"); }, ""},
      {"components null", [](Json& m) { m["components"] = nullptr; },
       "invalid type: null, expected a sequence"},
      {"unknown keys anywhere",
       [](Json& m) {
         m["x"] = {{"a", Json::array({1, 2})}};
         m["release"]["y"] = Json::array();
         component(m)["z"] = 1;
         component(m)["source"]["z"] = nullptr;
         component(m)["integrity"]["z"] = true;
         m["actions"][0]["z"] = "z";
       },
       ""},
      {"keys are case-sensitive",
       [](Json& m) {
         m["Release_ID"] = m["release_id"];
         m.erase("release_id");
       },
       "missing field `release_id`"},
      {"manifest_version 1.0", [](Json& m) { m["manifest_version"] = 1.0; }, "invalid type: floating point"},
      {"manifest_version -1", [](Json& m) { m["manifest_version"] = -1; },
       "invalid value: integer `-1`, expected u32"},
      {"manifest_version quoted", [](Json& m) { m["manifest_version"] = "1"; }, "invalid type: string \"1\""},
      {"version with two numbers", [](Json& m) { m["release"]["min_supported_app_version"] = "0.1"; },
       "invalid semantic version \"0.1\""},
      {"version with v", [](Json& m) { component(m)["version"] = "v1.0.0"; },
       "invalid semantic version \"v1.0.0\""},
      {"pre-release version", [](Json& m) { component(m)["version"] = "2026.4.25-dev.20260425t092002z"; },
       ""},
      {"notes null", [](Json& m) { m["release"]["notes"] = nullptr; }, ""},
      {"enrollment null", [](Json& m) { m["release"]["requires_device_enrollment"] = nullptr; },
       "invalid type: null, expected a boolean"},
      {"required missing", [](Json& m) { component(m).erase("required"); },
       "missing field `required` at components[0]"},
      {"version and required missing",
       [](Json& m) { component(m).erase("required"), component(m).erase("version"); },
       "missing field `version`"},
      {"kind in capitals", [](Json& m) { component(m)["kind"] = "Config"; },
       "unknown variant `Config`, expected one of `app_bundle`, `config`, `model`, `auxiliary_tool`"},
      {"layout dir", [](Json& m) { component(m, 1)["source"]["layout"] = "dir"; },
       "unknown variant `dir`, expected one of `file`, `directory`"},
      {"apply_order max", [](Json& m) { component(m)["apply_order"] = 4294967295u; }, ""},
      {"apply_order too big", [](Json& m) { component(m)["apply_order"] = 4294967296u; }, "invalid value"},
      {"apply_order fraction", [](Json& m) { component(m)["apply_order"] = 200.0; },
       "invalid type: floating point"},
      {"size u64 max", [](Json& m) { component(m)["source"]["size"] = 18446744073709551615u; }, ""},
      {"optional nulls",
       [](Json& m) {
         component(m)["target_slot"] = nullptr;
         component(m)["logical_path"] = nullptr;
         component(m)["source"]["signature_url"] = nullptr;
         component(m)["bundle"] = nullptr;
       },
       ""},
      {"depends_on null", [](Json& m) { component(m)["depends_on"] = nullptr; }, "invalid type: null"},
      {"entries null", [](Json& m) { component(m, 1)["source"]["entries"] = nullptr; }, "invalid type: null"},
      {"platform lacks size and sha256",
       [](Json& m) {
         component(m)["bundle"] = {{"platforms", {{"mac", {{"url", "u"}, {"signature_url", "s"}}}}}};
       },
       "missing field `size`"},
      {"positional component of eleven",
       [](Json& m) {
         component(m) = Json::array({"c",
                                     "config",
                                     "1.0.0",
                                     true,
                                     "atomic_file_replace",
                                     5,
                                     nullptr,
                                     nullptr,
                                     Json::array(),
                                     {{"url", "u"}, {"size", 1}},
                                     {{"sha256", "ab"}}});
       },
       ""},
      {"positional component of nine",
       [](Json& m) {
         component(m) = Json::array(
             {"c", "config", "1.0.0", true, "atomic_file_replace", 5, nullptr, nullptr, Json::array()});
       },
       "invalid length 9, expected struct ComponentSpec with 12 elements"},
      {"positional source, integrity and release",
       [](Json& m) {
         component(m)["source"] = Json::array({"u", nullptr, 3});
         component(m)["integrity"] = Json::array({"ab"});
         m["release"] = Json::array({"0.1.0"});
       },
       ""},
      {"positional integrity empty", [](Json& m) { component(m)["integrity"] = Json::array(); },
       "invalid length 0, expected struct IntegritySpec with 1 element"},
      {"positional release empty", [](Json& m) { m["release"] = Json::array(); },
       "expected struct ReleaseSpec with 3 elements"},
      {"source is a string", [](Json& m) { component(m)["source"] = "u"; },
       "expected struct ComponentSource"},
      {"action kind first",
       [](Json& m) {
         m["actions"][0] = Json::parse(
             R"({"kind":"ensure_mitm_ca","id":"a","apply_order":11,"required":true,"app_name":"x","settings":1})");
       },
       ""},
      {"action kind by index", [](Json& m) { m["actions"][0]["kind"] = 3; }, ""},
      {"action kind index 19", [](Json& m) { m["actions"][0]["kind"] = 19; }, "variant index 0 <= i < 19"},
      {"action kind hyphens", [](Json& m) { m["actions"][0]["kind"] = "ensure-app-log-dir"; },
       "unknown variant `ensure-app-log-dir`, expected one of `ensure_app_log_dir`, `ensure_logger`"},
      {"action without required", [](Json& m) { m["actions"][0].erase("required"); },
       "missing field `required`"},
      {"action without id and kind",
       [](Json& m) { m["actions"][0].erase("id"), m["actions"][0].erase("kind"); }, "missing field `id`"},
      {"action without kind", [](Json& m) { m["actions"][0].erase("kind"); }, "missing field `kind`"},
      {"logger without app_name", [](Json& m) { m["actions"][0]["kind"] = "ensure_logger"; },
       "missing field `app_name`"},
      {"helper without version", [](Json& m) { m["actions"][0]["kind"] = "ensure_taviscor_helper"; },
       "missing field `expected_version`"},
      {"remove_path without logical_path", [](Json& m) { m["actions"][0]["kind"] = "remove_path"; },
       "missing field `logical_path`"},
      {"remove helper needs nothing", [](Json& m) { m["actions"][0]["kind"] = "remove_taviscor_helper"; },
       ""},
      {"settings empty",
       [](Json& m) {
         m["actions"][0]["kind"] = "apply_settings", m["actions"][0]["settings"] = Json::array();
       },
       ""},
      {"settings pair",
       [](Json& m) {
         m["actions"][0]["kind"] = 8,
         m["actions"][0]["settings"] = Json::parse(R"([["proxy_mode","extension"]])");
       },
       ""},
      {"settings single",
       [](Json& m) {
         m["actions"][0]["kind"] = "apply_settings",
         m["actions"][0]["settings"] = Json::parse(R"([["proxy_mode"]])");
       },
       "struct SettingOp with 2 elements"},
      {"settings boolean value",
       [](Json& m) {
         m["actions"][0]["kind"] = "apply_settings",
         m["actions"][0]["settings"] = Json::parse(R"([{"key":"k","value":true}])");
       },
       "invalid type: boolean `true`"},
      {"action as array", [](Json& m) { m["actions"][0] = Json::array({"a", 1, true}); },
       "expected struct ActionSpec"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Json manifest = testing::base_manifest("dev-local-2026-04");
    row.change(manifest);
    auto read = read_json(manifest.dump());
    if (row.error.empty()) {
      EXPECT_TRUE(read.has_value()) << read.error().detail;
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, DeliveryErrorKind::Json);
      EXPECT_NE(read.error().detail.find(row.error), std::string::npos) << read.error().detail;
    }
  }
}

TEST(ManifestReading, RepeatedFieldsRefuseAndRepeatedPlatformNamesReplace) {
  const std::string base = testing::base_manifest("k").dump();
  const std::string twice = R"({"release_id":"a",)" + base.substr(1);
  auto read = read_json(twice);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().detail.find("duplicate field `release_id`"), std::string::npos);

  std::string action_twice = base;
  const std::string kind = R"("kind":"activate_paths")";
  action_twice.replace(action_twice.find(kind), kind.size(), kind + "," + kind);
  read = read_json(action_twice);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().detail.find("duplicate field `kind`"), std::string::npos);

  // Unknown members may repeat; a platform name given twice keeps the later entry.
  Json m = testing::base_manifest("k");
  std::string text = m.dump();
  const std::string at = R"("apply_order":200,)";
  text.replace(
      text.find(at), at.size(),
      at +
          R"("x":1,"x":2,"bundle":{"platforms":{"mac":{"url":"a","signature_url":"s","size":1,"sha256":"h"},)"
          R"("Linux":[ "b","s",2,"h"],"mac":{"url":"c","signature_url":"s","size":3,"sha256":"h"}}},)");
  read = read_json(text);
  ASSERT_TRUE(read) << read.error().detail;
  const auto& platforms = read->components[0].bundle->platforms;
  ASSERT_EQ(platforms.size(), 2u);
  EXPECT_EQ(platforms.begin()->first, "Linux");
  EXPECT_EQ(platforms.at("mac").url, "c");
}

TEST(ManifestReading, ActionsReadWithTheirPayloads) {
  Json m = testing::base_manifest("k");
  m["actions"] = Json::parse(R"([
    {"id":"l","apply_order":1,"required":true,"kind":"ensure_logger","app_name":"taviscor_desktop"},
    {"id":"s","apply_order":2,"required":false,"kind":"apply_settings","settings":[{"key":"a","value":"1"},["a","2"]]},
    {"id":"r","apply_order":3,"required":true,"kind":18,"logical_path":"old"}])");
  auto read = read_json(m.dump());
  ASSERT_TRUE(read) << read.error().detail;
  ASSERT_EQ(read->actions.size(), 3u);
  EXPECT_EQ(read->actions[0].kind.tag, ActionKindTag::EnsureLogger);
  EXPECT_EQ(read->actions[0].kind.app_name, "taviscor_desktop");
  EXPECT_EQ(read->actions[1].kind.settings, (std::vector<SettingOp>{{"a", "1"}, {"a", "2"}}));
  EXPECT_FALSE(read->actions[1].required);
  EXPECT_EQ(read->actions[2].kind.tag, ActionKindTag::RemovePath);
  EXPECT_EQ(read->actions[2].kind.logical_path, "old");
}

TEST(ManifestReading, TomlFormReadsLikeJson) {
  const std::string toml = R"(
manifest_version = 1
release_id = "rel-1"
channel = "dev"
created_at = "2026-05-12T20:23:23Z"
manifest_key_id = "dev-local-2026-04"
release = ["0.1.0"]

[[components]]
id = "config-pack.pipeline"
kind = "config"
version = "1.0.0"
required = true
install_mode = "atomic_file_replace"
apply_order = 200
logical_path = "pipeline_config_path"
source = { url = "https://cdn.example/pipeline.toml", size = 10 }
[components.integrity]
sha256 = "0000000000000000000000000000000000000000000000000000000000000000"

[[components]]
id = "model-pack.pi"
kind = "model"
version = "1.0.0"
required = true
install_mode = "atomic_dir_swap"
apply_order = 270
logical_path = "model_pi_path"
integrity = { sha256 = "1111111111111111111111111111111111111111111111111111111111111111" }
[components.source]
url = "https://cdn.example/pi/"
size = 20
layout = "directory"
entries = ["config.json", "model.onnx"]

[[actions]]
id = "ensure-app-log-dir"
apply_order = 10
required = true
kind = "ensure_app_log_dir"

[[actions]]
kind = "activate_paths"
id = "activate-paths"
apply_order = 300
required = true
)";
  auto from_toml = read_manifest_toml(toml);
  ASSERT_TRUE(from_toml) << from_toml.error().detail;
  Json m = testing::base_manifest("dev-local-2026-04");
  auto from_json = read_json(m.dump());
  ASSERT_TRUE(from_json);
  EXPECT_EQ(*from_toml, *from_json);
  EXPECT_EQ(canonical_manifest_bytes(*from_toml), canonical_manifest_bytes(*from_json));

  const std::pair<std::string, std::string> failures[] = {
      {"", "missing field `manifest_version`"},
      {"manifest_version = 1\nrelease_id = 1\n", "invalid type: integer `1`, expected a string"},
      {"manifest_version = 1.0\n", "invalid type: floating point"},
      {"manifest_version = 1\nrelease_id = \"r\"\nchannel = \"c\"\ncreated_at = 2026-05-12T20:23:23Z\n",
       "invalid type: date-time"},
      {"manifest_version = 1\nmanifest_version = 1\n", "line 2"},
      {toml + "\n[[actions]]\nid = \"x\"\napply_order = 400\nrequired = true\nkind = 8\n",
       "invalid type: integer `8`, expected variant identifier"},
      {toml + "\n[[components]]\nid = \"x\"\n", "missing field `kind`"},
  };
  for (const auto& [text, error] : failures) {
    SCOPED_TRACE(error);
    auto read = read_manifest_toml(text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, DeliveryErrorKind::TomlDe);
    EXPECT_NE(read.error().detail.find(error), std::string::npos) << read.error().detail;
  }
}

// ---- validation ----

ComponentSpec config_component(std::string id, std::uint32_t order) {
  ComponentSpec c;
  c.id = std::move(id);
  c.kind = ComponentKind::config;
  c.install_mode = InstallMode::atomic_file_replace;
  c.apply_order = order;
  c.source.url = "https://cdn.example/c";
  c.integrity.sha256 = std::string(64, 'a');
  return c;
}

ComponentSpec directory_component(std::string id, std::uint32_t order, std::vector<std::string> entries) {
  ComponentSpec c = config_component(std::move(id), order);
  c.kind = ComponentKind::model;
  c.install_mode = InstallMode::atomic_dir_swap;
  c.logical_path = "model_path";
  c.source.layout = ComponentSourceLayout::directory;
  c.source.entries = std::move(entries);
  return c;
}

ComponentSpec app_bundle(std::string id, std::uint32_t order) {
  ComponentSpec c = config_component(std::move(id), order);
  c.kind = ComponentKind::app_bundle;
  c.install_mode = InstallMode::delegate_shell_updater;
  return c;
}

ReleaseManifest manifest_of(std::vector<ComponentSpec> components, std::vector<ActionSpec> actions = {}) {
  ReleaseManifest m;
  m.manifest_version = 1;
  m.release_id = "rel";
  m.components = std::move(components);
  m.actions = std::move(actions);
  return m;
}

ActionSpec action(std::uint32_t order) {
  ActionSpec a;
  a.id = "a";
  a.apply_order = order;
  return a;
}

TEST(ManifestValidation, EachRuleReportsItsText) {
  const auto with_target = [](BundlePlatformSpec target, std::string key = "mac") {
    ComponentSpec c = app_bundle("app", 1);
    c.bundle = BundleSpec{{}, {{key, target}}};
    return manifest_of({c});
  };
  const BundlePlatformSpec complete{"u", "s", 5, "h"};
  auto blank_url = complete;
  blank_url.url = "   ";
  auto blank_signature = complete;
  blank_signature.signature_url = "";
  auto blank_sha = complete;
  blank_sha.sha256 = "\t";
  auto zero_size = complete;
  zero_size.size = 0;

  auto version_two = manifest_of({config_component("a", 1), config_component("a", 1)});
  version_two.manifest_version = 2;
  auto blank_release = manifest_of({});
  blank_release.release_id = "   ";
  auto padded_release = manifest_of({});
  padded_release.release_id = "  r";
  auto unicode_blank = manifest_of({});
  unicode_blank.release_id = "\u3000\u00a0";

  auto app_wrong_mode = app_bundle("app", 1);
  app_wrong_mode.install_mode = InstallMode::atomic_file_replace;
  app_wrong_mode.source.url = "";
  auto config_with_bad_targets = config_component("c", 1);
  config_with_bad_targets.bundle = BundleSpec{{}, {{"", zero_size}}};
  auto no_url = config_component("c", 1);
  no_url.source.url = " ";
  auto file_with_entries = config_component("c", 1);
  file_with_entries.source.entries = {"a"};
  auto directory_missing_path = directory_component("d", 1, {});
  directory_missing_path.logical_path.reset();
  directory_missing_path.install_mode = InstallMode::atomic_file_replace;
  auto directory_wrong_mode = directory_component("d", 1, {"a"});
  directory_wrong_mode.install_mode = InstallMode::atomic_file_replace;
  auto no_sha = config_component("c", 1);
  no_sha.integrity.sha256 = "";

  const std::pair<ReleaseManifest, std::string> cases[] = {
      {manifest_of({}), ""},
      {version_two, "unsupported manifest version 2 (this build supports version 1)"},
      {blank_release, "release_id must not be empty"},
      {unicode_blank, "release_id must not be empty"},
      {padded_release, ""},
      {manifest_of({config_component("", 1), config_component("", 2)}), "duplicate component id: "},
      {manifest_of({config_component("a", 200)}, {action(10), action(200)}), "duplicate apply_order: 200"},
      {manifest_of({config_component("a", 5), config_component("b", 5)}), "duplicate apply_order: 5"},
      {manifest_of({app_bundle("x", 1), app_bundle("y", 2)}), "manifest may contain at most one app_bundle"},
      {manifest_of({app_bundle("x", 1), app_bundle("y", 2)}, {action(1)}), "duplicate apply_order: 1"},
      {manifest_of({app_wrong_mode}), "app_bundle must use delegate_shell_updater"},
      {with_target(complete), ""},
      {with_target(complete, " "), "component app contains an empty app bundle target"},
      {with_target(blank_url), "component app target mac missing url"},
      {with_target(blank_signature), "component app target mac missing signature_url"},
      {with_target(blank_sha), "component app target mac missing sha256"},
      {with_target(zero_size), "component app target mac must have a non-zero size"},
      {manifest_of({config_with_bad_targets}), ""},
      {manifest_of({no_url}), "component c missing source url"},
      {manifest_of({file_with_entries}), "component c uses file layout but defines directory entries"},
      {manifest_of({directory_missing_path}),
       "component d uses directory layout but is missing logical_path"},
      {manifest_of({directory_wrong_mode}),
       "component d uses directory layout but install_mode is not atomic_dir_swap"},
      {manifest_of({directory_component("d", 1, {})}),
       "component d uses directory layout but has no entries"},
      {manifest_of({directory_component("d", 1, {"config.json", "./config.json"})}),
       "directory entry must not contain '.' segments: ./config.json"},
      {manifest_of({directory_component("d", 1, {"a/./b", "a/b"})}),
       "component d contains duplicate directory entry: a/b"},
      {manifest_of({directory_component("d", 1, {"a//b", "a/b/"})}),
       "component d contains duplicate directory entry: a/b"},
      {manifest_of({directory_component("d", 1, {"models/../x"})}),
       "directory entry must not escape its destination: models/../x"},
      {manifest_of({directory_component("d", 1, {"a/.."})}),
       "directory entry must not escape its destination: a/.."},
      {manifest_of({directory_component("d", 1, {"/etc/x"})}), "directory entry must be relative: /etc/x"},
      {manifest_of({directory_component("d", 1, {" "})}), "directory entry must not be empty"},
      {manifest_of({directory_component("d", 1, {"a/", ".DS_Store", " b "})}), ""},
      {manifest_of({no_sha}), "component c missing sha256"},
  };
  for (const auto& [manifest, error] : cases) {
    SCOPED_TRACE(error);
    auto valid = validate_manifest(manifest);
    if (error.empty()) {
      EXPECT_TRUE(valid) << valid.error().detail;
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().kind, DeliveryErrorKind::InvalidManifest);
      EXPECT_EQ(valid.error().detail, error);
    }
  }
  EXPECT_EQ(*validate_directory_entry("a/"), "a");
  EXPECT_EQ(*validate_directory_entry("a/./b//c/."), "a/b/c");
}

// ---- canonical bytes ----

TEST(CanonicalBytes, DefaultsAreWrittenAndAbsentMembersFollowTheirRule) {
  Json m = testing::base_manifest("k");
  m["release"]["notes"] = "Local filesystem DEV manifest generated from current repository assets";
  m["components"].erase(1);
  m["components"][0].erase("logical_path");
  m["actions"] = Json::parse(
      R"([{"kind":"ensure_logger","app_name":"taviscor_desktop","id":"ensure-logger","required":true,"apply_order":20}])");
  EXPECT_EQ(
      testing::canonical_of(m),
      R"({"manifest_version":1,"release_id":"rel-1","channel":"dev","created_at":"2026-05-12T20:23:23Z",)"
      R"("manifest_key_id":"k","release":{"min_supported_app_version":"0.1.0","requires_device_enrollment":false,)"
      R"("notes":"Local filesystem DEV manifest generated from current repository assets"},)"
      R"("components":[{"id":"config-pack.pipeline","kind":"config","version":"1.0.0","required":true,)"
      R"("install_mode":"atomic_file_replace","apply_order":200,"target_slot":null,"depends_on":[],)"
      R"("source":{"url":"https://cdn.example/pipeline.toml","signature_url":null,"size":10,"layout":"file",)"
      R"("entries":[]},"integrity":{"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},)"
      R"("bundle":null}],)"
      R"("actions":[{"id":"ensure-logger","apply_order":20,"required":true,"kind":"ensure_logger",)"
      R"("app_name":"taviscor_desktop"}]})");

  m["components"][0]["bundle"] = Json::object();
  EXPECT_NE(testing::canonical_of(m).find(R"("bundle":{"includes":[]}})"), std::string::npos);
}

}  // namespace
}  // namespace taviscor::delivery
