// A release interrupted by SIGKILL at any step of its activation, then read
// back offline and retried while its artefacts cannot be had: the last good
// release's files and state stay in place (or, killed after the new release
// was committed, the new one's), never a mix, and nothing is lost.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/delivery_test_support.hpp"
#include "taviscor/delivery/integrity.hpp"
#include "taviscor/delivery/state.hpp"
#include "taviscor/testing/child_process.hpp"

namespace taviscor::delivery {
namespace {

namespace fs = std::filesystem;
using testing::Json;
using testing::read_file;
using testing::write_file;

// What a folder holds, file by file (staging and backup leftovers aside).
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".delivery.tmp") || name.ends_with("delivery-backup")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    const std::string relative = it->path().lexically_relative(root).generic_string();
    out[relative] =
        it->is_directory() ? "dir" : "file:" + *compute_file_sha256(platform::default_env(), it->path());
  }
  return out;
}

struct Probe {
  int exit_code = -1;
  int signal = 0;
  std::string line;
};

Probe probe(const fs::path& root, const fs::path& manifest,
            std::optional<std::size_t> kill_at = std::nullopt) {
  std::vector<std::string> argv = {TAVISCOR_KILL_PROBE, root.string(), manifest.string(),
                                   (root / "paths.json").string()};
  if (kill_at) argv.push_back(std::to_string(*kill_at));
  const auto ran = taviscor::testing::run_child(argv, {});
  std::string line = ran.stderr_text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return {ran.exit_code, ran.signal, line};
}

// Release `n`: a file, a folder and another file, from `sources` (which
// need not exist: then the artefacts cannot be had).
Json release(int n, const fs::path& sources, const fs::path& digests_from) {
  auto component = [&](const char* id, const char* mode, unsigned order, const char* key,
                       const char* relative, std::vector<std::string> entries) {
    Json source = {{"url", "file://" + (sources / relative).string()}, {"size", 0}};
    if (!entries.empty()) {
      source["layout"] = "directory";
      source["entries"] = entries;
    }
    return Json{
        {"id", id},
        {"kind", "config"},
        {"version", "1.0." + std::to_string(n)},
        {"required", true},
        {"install_mode", mode},
        {"apply_order", order},
        {"logical_path", key},
        {"source", source},
        {"integrity", {{"sha256", *compute_path_sha256(platform::default_env(), digests_from / relative)}}}};
  };
  Json manifest = {
      {"manifest_version", 1},
      {"release_id", "release-" + std::to_string(n)},
      {"channel", "dev"},
      {"created_at", "2026-05-12T20:23:23Z"},
      {"manifest_key_id", "dev-local-2026-04"},
      {"release", {{"min_supported_app_version", "0.1.0"}}},
      {"components",
       {component("config-pack.pipeline", "atomic_file_replace", 200, "pipeline_config_path", "config.toml",
                  {}),
        component("model-pack.pi", "atomic_dir_swap", 210, "model_pi_path", "models/pi",
                  {"a.bin", "sub/b.bin"}),
        component("tool.probe", "atomic_file_replace", 220, "tool_path", "tool", {})}},
      {"actions",
       {{{"id", "activate-paths"}, {"apply_order", 300}, {"required", true}, {"kind", "activate_paths"}}}},
  };
  return Json{
      {"manifest", manifest},
      {"signature", {{"key_id", "dev-local-2026-04"}, {"algorithm", "ed25519"}, {"signature", "unsigned"}}}};
}

void write_sources(const fs::path& dir, int n) {
  const std::string g = std::to_string(n);
  write_file(dir / "config.toml", "config " + g + "\n");
  write_file(dir / "models/pi/a.bin", "model a " + g);
  write_file(dir / "models/pi/sub/b.bin", "model b " + g);
  write_file(dir / "tool", "tool " + g);
}

std::optional<std::string> installed_release(const fs::path& root) {
  return StorageLayout(root / "delivery").load_release_state()->release_id;
}

TEST(DeliveryCrash, AKillAtAnyStepOfActivationKeepsAWholeRelease) {
  testing::TempDir dir;
  write_sources(dir.path() / "src-1", 1);
  write_sources(dir.path() / "src-2", 2);
  const fs::path manifest_1 = dir.path() / "release-1.json";
  const fs::path manifest_2 = dir.path() / "release-2.json";
  const fs::path refused_2 = dir.path() / "release-2-refused.json";
  write_file(manifest_1, release(1, dir.path() / "src-1", dir.path() / "src-1").dump());
  write_file(manifest_2, release(2, dir.path() / "src-2", dir.path() / "src-2").dump());
  write_file(refused_2, release(2, dir.path() / "gone", dir.path() / "src-2").dump());

  // Release 1 installed.
  const fs::path base = dir.path() / "base";
  fs::create_directories(base);
  write_file(base / "paths.json",
             Json{{"pipeline_config_path", (base / "app/config/taviscor_pipeline.toml").string()},
                  {"model_pi_path", (base / "app/models/pi").string()},
                  {"tool_path", (base / "app/tools/tool").string()}}
                 .dump());
  const auto first = probe(base, manifest_1);
  ASSERT_EQ(first.exit_code, 0) << first.line;
  const auto tree_1 = tree_of(base / "app");

  // Release 2 installed without a kill: the number of steps to cut at.
  auto copy_of_base = [&](const std::string& name) {
    const fs::path root = dir.path() / name;
    fs::copy(base, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // The registry of paths names the copy's own folders.
    write_file(root / "paths.json",
               Json{{"pipeline_config_path", (root / "app/config/taviscor_pipeline.toml").string()},
                    {"model_pi_path", (root / "app/models/pi").string()},
                    {"tool_path", (root / "app/tools/tool").string()}}
                   .dump());
    return root;
  };
  const fs::path counted = copy_of_base("counted");
  const auto full = probe(counted, manifest_2);
  ASSERT_EQ(full.exit_code, 0) << full.line;
  const auto tree_2 = tree_of(counted / "app");
  ASSERT_NE(tree_1, tree_2);
  const std::size_t steps = std::stoul(full.line.substr(3));
  ASSERT_GT(steps, 6u);

  std::size_t kept_old = 0;
  for (std::size_t at = 1; at <= steps; ++at) {
    SCOPED_TRACE("killed before step " + std::to_string(at));
    const fs::path root = copy_of_base("kill-" + std::to_string(at));
    const auto killed = probe(root, manifest_2, at);
    ASSERT_EQ(killed.signal, 9) << killed.line;
    // Offline, the next start falls back on the installed release: what it
    // reads is one whole release, the one whose files are in place.
    const auto settled = probe(root, "-");
    ASSERT_EQ(settled.exit_code, 0) << settled.line;
    const auto settled_tree = tree_of(root / "app");
    // The last line: the recovery reports on the lines before it.
    const std::string said = settled.line.substr(settled.line.rfind('\n') + 1);
    if (said == "state release-2") {
      EXPECT_EQ(settled_tree, tree_2);
    } else {
      EXPECT_EQ(said, "state release-1");
      EXPECT_EQ(settled_tree, tree_1);
    }
    const auto retried = probe(root, refused_2);
    if (retried.exit_code == 0) {
      // Killed after release 2 was committed: it stands whole.
      EXPECT_EQ(installed_release(root), "release-2");
      EXPECT_EQ(tree_of(root / "app"), tree_2);
    } else {
      ++kept_old;
      EXPECT_EQ(installed_release(root), "release-1") << retried.line;
      EXPECT_EQ(tree_of(root / "app"), tree_1);
    }
    EXPECT_FALSE(*StorageLayout(root / "delivery").load_rollback_snapshot());
    EXPECT_FALSE(StorageLayout(root / "delivery").load_journal()->active_plan_id);
    // And once the artefacts can be had again, release 2 installs.
    const auto again = probe(root, manifest_2);
    EXPECT_EQ(again.exit_code, 0) << again.line;
    EXPECT_EQ(tree_of(root / "app"), tree_2);
  }
  EXPECT_GT(kept_old, steps / 2);
}

}  // namespace
}  // namespace taviscor::delivery
