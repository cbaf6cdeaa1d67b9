// The layout, the source choice, the engine set-up's files, offline
// validity and the shared reports.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "taviscor/desktop/delivery_bridge/paths.hpp"
#include "taviscor/desktop/delivery_bridge/runtime_state.hpp"
#include "taviscor/desktop/delivery_bridge/source.hpp"
#include "taviscor/desktop/delivery_bridge/testing/simulated_mac.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/testing/child_process.hpp"

namespace taviscor::desktop::delivery_bridge {
namespace {

namespace fs = std::filesystem;

// The placeholder must open the value and be followed by its end or a slash: "{{home}}/x/y"
// becomes "/base" plus "/x/y", while "{{home}}x" is not taken as the placeholder with a tail.
TEST(DeliveryLayout, PlaceholdersApplyOnlyAtTheStartOfAValue) {
  const fs::path dir = "/base";
  struct Case {
    const char* value;
    // Empty when the placeholder does not apply. A plain absolute path gives the same answer, so
    // an empty result is not an error in itself.
    std::optional<std::string> resolved;
  };
  const Case cases[] = {
      {"{{home}}", "/base"},       {"{{home}}/x/y", "/base/x/y"},
      {"{{home}}x", std::nullopt}, {"/abs/{{home}}/x", std::nullopt},
      {"/abs/path", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_base_directory_placeholder(c.value, "{{home}}", dir), c.resolved) << c.value;
  }
}

// Resolves the layout twice, once without a release folder, which selects the built-in template,
// and once with the development release's folder. A path added to one template and not to the
// other fails here.
TEST(DeliveryLayout, TheBuiltInTemplateResolvesBelowTheApplicationsFolders) {
  testing::SimulatedMac mac;
  auto paths = resolve_delivery_paths(mac.app().path(), std::nullopt);
  ASSERT_TRUE(paths.has_value()) << paths.error();
  const fs::path data = *mac.app().path().app_data_dir();
  EXPECT_EQ(paths->delivery_root, data / "delivery");
  EXPECT_EQ(paths->manifest_path, data / "delivery/state/dev.manifest.resolved.json");
  EXPECT_EQ(paths->active_paths_path, data / "delivery/state/dev.active_paths.resolved.json");
  // Two keys, one file: the proxy's CA and the certificate given to Node must resolve to the same
  // path.
  EXPECT_EQ(*paths->active_paths.get("mitm_ca_path"), *paths->active_paths.get("node_ca_cert_path"));
  EXPECT_EQ(*paths->active_paths.get("helper_bundle_path"),
            (*mac.app().path().resource_dir() / "resources/taviscor-helper").string());
  // The release's own template is the same layout.
  auto released = resolve_delivery_paths(mac.app().path(), testing::SimulatedMac::dev_release_dir());
  ASSERT_TRUE(released.has_value());
  // Equal sizes matter as much as the loop below. The loop looks up the built-in keys alone and
  // would not notice an extra key in the release's template.
  EXPECT_EQ(released->active_paths.paths.size(), paths->active_paths.paths.size());
  for (const auto& [key, value] : paths->active_paths.paths)
    EXPECT_EQ(*released->active_paths.get(key), value) << key;
}

// Case and blanks count, so "CDN-DEV" and " cdn-dev" are treated like an unset variable. The
// fallback then depends on the build: the production source for a production build, local files
// for a development one. An exact name wins in both.
TEST(DeliverySource, OnlyTheExactNamesChooseASource) {
  struct Case {
    std::optional<std::string> value;
    // Expected results of cdn_mode(true) and cdn_mode(false).
    CdnMode production, development;
  };
  const Case cases[] = {
      {"cdn-local", CdnMode::LocalFilesystem, CdnMode::LocalFilesystem},
      {"cdn-dev", CdnMode::CdnDev, CdnMode::CdnDev},
      {"cdn-prod", CdnMode::CdnProd, CdnMode::CdnProd},
      {"CDN-DEV", CdnMode::CdnProd, CdnMode::LocalFilesystem},
      {" cdn-dev", CdnMode::CdnProd, CdnMode::LocalFilesystem},
      {std::nullopt, CdnMode::CdnProd, CdnMode::LocalFilesystem},
  };
  for (const auto& c : cases) {
    if (c.value) {
      platform::set_env("TAVISCOR_DELIVERY_MODE", *c.value);
    } else {
      platform::unset_env("TAVISCOR_DELIVERY_MODE");
    }
    EXPECT_EQ(cdn_mode(true), c.production) << c.value.value_or("unset");
    EXPECT_EQ(cdn_mode(false), c.development) << c.value.value_or("unset");
  }
  platform::unset_env("TAVISCOR_DELIVERY_MODE");
}

TEST(DeliverySource, WithoutAReleaseTheLocalManifestNamesNothingThatExists) {
  testing::SimulatedMac mac;
  platform::set_env("TAVISCOR_DELIVERY_MODE", "cdn-local");
  mac.host()->sources.dev_release_dir.reset();
  auto prepared = prepare_delivery_engine(mac.host());
  // Cleared before the first ASSERT, which returns from the test on failure and would leave the
  // mode set for the tests after it.
  platform::unset_env("TAVISCOR_DELIVERY_MODE");
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  const std::string manifest = taviscor::testing::read_file(prepared->paths.manifest_path.string());
  EXPECT_NE(manifest.find("\"file:///config/taviscor_pipeline.toml\""), std::string::npos);
  EXPECT_EQ(manifest.find("{{"), std::string::npos);
  auto plan = mac.runtime().block_on(prepared->engine->fetch_release_plan());
  ASSERT_TRUE(plan.has_value()) << plan.error().diagnostic();
  auto run =
      mac.runtime().block_on(prepared->engine->execute_release_plan(**plan, prepared->paths.active_paths));
  // The run must fail before the helper is put in place.
  EXPECT_FALSE(run.has_value());
  EXPECT_FALSE(mac.helper_installed());
}

// A preparation writes the layout's registry unless the file names the same
// paths already: the release the engine stamped it with then stays, so an
// intact installation's flows rewrite nothing.
TEST(DeliverySource, APreparationKeepsARegistryOfTheSamePaths) {
  testing::SimulatedMac mac;
  platform::set_env("TAVISCOR_DELIVERY_MODE", "cdn-local");
  auto first = prepare_delivery_engine(mac.host());
  ASSERT_TRUE(first.has_value()) << first.error();
  const fs::path file = first->paths.active_paths_path;
  // Reads the file anew on each call, so the comparisons below see what is on disk and not what
  // the engine holds in memory.
  const auto read = [&] { return *delivery::read_active_paths(taviscor::testing::read_file(file.string())); };
  EXPECT_EQ(read(), first->paths.active_paths);

  // Differs from the layout's registry in the release alone. If the next preparation wrote the
  // file again, "installed-release" would be lost and the comparison would fail.
  delivery::ActivePaths stamped = first->paths.active_paths;
  stamped.release_id = "installed-release";
  ASSERT_TRUE(first->engine->layout().save_active_paths(stamped, file));
  auto again = prepare_delivery_engine(mac.host());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(read(), stamped);

  // Other paths (or a file that is no registry): the layout's, written whole.
  delivery::ActivePaths other = stamped;
  // One differing path is enough to have the whole file replaced. The stamped release goes with
  // it, since the result must equal the first registry again.
  other.paths["pipeline_config_path"] = "/elsewhere/taviscor_pipeline.toml";
  ASSERT_TRUE(first->engine->layout().save_active_paths(other, file));
  ASSERT_TRUE(prepare_delivery_engine(mac.host()).has_value());
  EXPECT_EQ(read(), first->paths.active_paths);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next preparation reads it.
  std::ofstream(file) << "not json";
  ASSERT_TRUE(prepare_delivery_engine(mac.host()).has_value());
  platform::unset_env("TAVISCOR_DELIVERY_MODE");
  EXPECT_EQ(read(), first->paths.active_paths);
}

// The development manifest is unsigned: a production build does not take it
// from local files.
TEST(DeliverySource, ProductionRefusesTheLocalDevelopmentManifest) {
  testing::SimulatedMac mac;
  platform::set_env("TAVISCOR_DELIVERY_MODE", "cdn-local");
  // The name "cdn-local" is honoured in a production build too, so preparing still succeeds. The
  // refusal comes when the manifest is fetched, as InvalidManifest.
  mac.host()->production = true;
  auto prepared = prepare_delivery_engine(mac.host());
  platform::unset_env("TAVISCOR_DELIVERY_MODE");
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  auto plan = mac.runtime().block_on(prepared->engine->fetch_release_plan());
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().kind, delivery::DeliveryErrorKind::InvalidManifest) << plan.error().diagnostic();
}

// Adds the requirements step by step: with no release and no files the answer is no, with a
// release and the pipeline file it is still no, and the worker's folder finally makes it yes.
TEST(DeliverySource, AStoredReleaseServesOfflineOnlyWithItsConfigurationInPlace) {
  const auto dir = taviscor::testing::make_temp_dir("offline");
  delivery::ActivePaths paths;
  paths.paths["pipeline_config_path"] = dir + "/taviscor_pipeline.toml";
  paths.paths["mitm_worker_config_dir"] = dir + "/mitm_worker";
  delivery::ReleaseState state;
  EXPECT_FALSE(has_valid_offline_state(state, paths));
  state.release_id = "r1";
  std::ofstream(dir + "/taviscor_pipeline.toml") << "models = {}\n";
  EXPECT_FALSE(has_valid_offline_state(state, paths));
  fs::create_directories(dir + "/mitm_worker");
  EXPECT_TRUE(has_valid_offline_state(state, paths));
}

// An object's members are laid over the standard ones, so its "stage" replaces
// "fetch_release_plan" while "detail" stays. Any other value, such as the string "note", cannot be
// merged and goes under "extra_context".
TEST(DeliveryReports, StepFailureDetailsTakeTheExtraMembers) {
  auto with_object = delivery_step_failure("delivery_bootstrap", "fetch_release_plan", "Failed", "boom",
                                           observability::ErrorClass::operational, true,
                                           nlohmann::json{{"stage", "override"}, {"release_id", "r1"}});
  EXPECT_EQ(with_object.code, "desktop.delivery.step_failed");
  EXPECT_EQ(with_object.context, "delivery_bootstrap");
  EXPECT_TRUE(with_object.retryable);
  EXPECT_TRUE(with_object.is_user_visible);
  EXPECT_EQ(*with_object.details,
            (nlohmann::json{{"stage", "override"}, {"detail", "boom"}, {"release_id", "r1"}}));
  auto with_text =
      delivery_step_failure("delivery_reset", "paths", "Failed", "d", observability::ErrorClass::user_facing,
                            false, nlohmann::json("note"));
  EXPECT_EQ(*with_text.details,
            (nlohmann::json{{"stage", "paths"}, {"detail", "d"}, {"extra_context", "note"}}));
}

// The assessment itself asks for nothing, but the helper needs applying (the third argument), so
// the line's final requires_apply is true. The forced flag is the fourth argument and stays false.
TEST(DeliveryReports, TheAssessmentLineNamesEveryReason) {
  delivery::ReleaseAssessment assessment;
  assessment.release_id = "r1";
  assessment.requires_apply = false;
  assessment.components = {"a", "model-pack.pii-ner"};
  assessment.reasons = {{"a", delivery::ApplyReason::MissingInstall},
                        {"model-pack.pii-ner", delivery::ApplyReason::IntegrityMismatch}};
  EXPECT_EQ(assessment_line("startup", assessment, true, false),
            "[Delivery] startup assessment: release=r1, assessment_requires_apply=false, "
            "helper_requires_apply=true, "
            "forced_apply=false, requires_apply=true, components=[a, model-pack.pii-ner], "
            "reasons=[a:MissingInstall, model-pack.pii-ner:IntegrityMismatch]");
}

}  // namespace
}  // namespace taviscor::desktop::delivery_bridge
