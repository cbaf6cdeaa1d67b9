/*
 * Tests the files a StorageLayout keeps for a delivery root: release state, journal, rollback
 * snapshot and active paths, along with the lock on the root. Most tests write raw text to a file
 * and load it, or save a value and compare the exact bytes, so the file format is fixed here as
 * much as the behaviour. The last two tests work as a pair: the parent starts this test program
 * again, filtered to the child test, kills it while it saves and checks that the file still loads
 * as one whole state.
 */
#include "taviscor/delivery/state.hpp"

#include <condition_variable>
#include <iostream>
#include <mutex>

#include <gtest/gtest.h>

#include "support/delivery_test_support.hpp"
#include "taviscor/platform/child_process.hpp"
#include "taviscor/platform/process_env.hpp"

namespace taviscor::delivery {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class StateFiles : public ::testing::Test {
 protected:
  // Must stay declared before layout_, which is built from its path; members are initialised in
  // declaration order.
  testing::TempDir dir_;
  StorageLayout layout_{dir_.path()};
};

// Covers what counts as a readable release state: unknown members and missing fields are accepted,
// broken JSON and wrong types are Json errors, and bytes that are not UTF-8 are an Io error.
TEST_F(StateFiles, ReleaseStateReadsByTheSharedRules) {
  // Nothing has been written yet, so a missing file loads as the default state and not as an
  // error.
  EXPECT_EQ(*layout_.load_release_state(), ReleaseState{});
  // nullopt means the text must load. A repeated component id is accepted while a repeated
  // release_id field is refused, and null is allowed for release_id but not for
  // installed_components.
  const std::pair<std::string, std::optional<DeliveryErrorKind>> cases[] = {
      {"{}", std::nullopt},
      {"{}\n\n", std::nullopt},
      {R"({"release_id": null, "x": {"deep": [1]}, "installed_components": {"a": {"id": "a", "version": "1", "y": 2}}})",
       std::nullopt},
      {R"({"installed_components": {"a": {"id": "a", "version": "1"}, "a": {"id": "a", "version": "2"}}})",
       std::nullopt},
      {"", DeliveryErrorKind::Json},
      {" \t\n", DeliveryErrorKind::Json},
      {"null", DeliveryErrorKind::Json},
      {"{} x", DeliveryErrorKind::Json},
      {R"({"installed_components": null})", DeliveryErrorKind::Json},
      {R"({"installed_components": {"a": {"id": "a"}}})", DeliveryErrorKind::Json},
      {R"({"release_id": "a", "release_id": "b"})", DeliveryErrorKind::Json},
      {"{\"release_id\": \"\xff\"}", DeliveryErrorKind::Io},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    write_file(layout_.release_state_path(), text);
    auto loaded = layout_.load_release_state();
    if (!error) {
      EXPECT_TRUE(loaded) << loaded.error().diagnostic();
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().kind, *error) << loaded.error().diagnostic();
    }
  }
  write_file(
      layout_.release_state_path(),
      R"({"installed_components": {"a": {"id": "a", "version": "1"}, "a": {"id": "a", "version": "2"}}})");
  // Of two entries with the same id the later one wins, here version 2.
  EXPECT_EQ(layout_.load_release_state()->installed_components.at("a").version, "2");

  fs::remove(layout_.release_state_path());
  // A directory in place of the file makes both reading and replacing it fail, whatever
  // permissions the test runs with.
  fs::create_directories(layout_.release_state_path());
  EXPECT_EQ(layout_.load_release_state().error().kind, DeliveryErrorKind::Io);
  EXPECT_EQ(layout_.save_release_state({}).error().kind, DeliveryErrorKind::Io);
}

TEST_F(StateFiles, SavesArePrettyOrderedAndRecreateTheFolder) {
  ASSERT_TRUE(layout_.save_release_state({}));
  EXPECT_EQ(read_file(layout_.release_state_path()),
            "{\n  \"release_id\": null,\n  \"bundle_version\": null,\n  \"installed_components\": {}\n}");

  // With the whole state folder gone, the next save has to create it again before it can write.
  fs::remove_all(layout_.state_dir());
  ReleaseState state;
  // The accented letter is expected as itself in the file, not as a JSON escape sequence.
  state.release_id = "r\u00e9l";
  // Inserted as z, then B, but written as B, then z: the order is by key, with upper case first,
  // so equal states give equal bytes.
  state.installed_components["z"] = {"z", "2.0.0"};
  state.installed_components["B"] = {"B", "1.0.0"};
  ASSERT_TRUE(layout_.save_release_state(state));
  EXPECT_EQ(read_file(layout_.release_state_path()),
            "{\n  \"release_id\": \"r\u00e9l\",\n  \"bundle_version\": null,\n  \"installed_components\": {\n"
            "    \"B\": {\n      \"id\": \"B\",\n      \"version\": \"1.0.0\"\n    },\n"
            "    \"z\": {\n      \"id\": \"z\",\n      \"version\": \"2.0.0\"\n    }\n  }\n}");
  EXPECT_EQ(*layout_.load_release_state(), state);
}

TEST_F(StateFiles, JournalAndSnapshotRoundTrip) {
  EXPECT_EQ(*layout_.load_journal(), JournalState{});
  // The repeated "b" collapses because the ids are kept in a set, and the save then writes a, b.
  // Fields left out here come back with their defaults.
  write_file(layout_.journal_path(),
             R"({"completed_action_ids": ["b", "a", "b"], "pending_asset_activation": true})");
  auto journal = layout_.load_journal();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->completed_action_ids, (std::set<std::string>{"a", "b"}));
  ASSERT_TRUE(layout_.save_journal(*journal));
  EXPECT_EQ(
      read_file(layout_.journal_path()),
      "{\n  \"active_plan_id\": null,\n  \"last_completed_step\": null,\n  \"pending_bundle_update\": "
      "false,\n"
      "  \"pending_asset_activation\": true,\n  \"completed_action_ids\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  // Leaving the flag out is fine, as above, but an explicit null is not a bool and is refused.
  write_file(layout_.journal_path(), R"({"pending_bundle_update": null})");
  EXPECT_EQ(layout_.load_journal().error().kind, DeliveryErrorKind::Json);

  // A missing snapshot is a success that holds nothing, so callers can tell it from a file that
  // cannot be read.
  EXPECT_FALSE(*layout_.load_rollback_snapshot());
  // The first text lacks the required fields; in the second the entry "c" has no destination.
  for (const char* bad : {"{}", R"({"release_id":"r","previous_release_state":{},"entries":{"c":{}}})"}) {
    write_file(layout_.rollback_snapshot_path(), bad);
    EXPECT_EQ(layout_.load_rollback_snapshot().error().kind, DeliveryErrorKind::Json);
  }
  write_file(layout_.rollback_snapshot_path(),
             R"({"release_id":"r","previous_release_state":{},"entries":{"c":{"destination":"/d"}},"x":1})");
  auto snapshot = layout_.load_rollback_snapshot();
  // Two layers are checked: the load succeeded, and it found a snapshot.
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ((*snapshot)->previous_release_state, ReleaseState{});
  EXPECT_EQ((*snapshot)->entries.at("c"), (RollbackEntry{"/d", std::nullopt}));

  RollbackSnapshot empty{"r", {}, {}};
  ASSERT_TRUE(layout_.save_rollback_snapshot(empty));
  EXPECT_NE(read_file(layout_.rollback_snapshot_path()).find("\"entries\": {}"), std::string::npos);
  EXPECT_EQ(**layout_.load_rollback_snapshot(), empty);
  EXPECT_TRUE(layout_.delete_rollback_snapshot());
  // Deleting again, with the file already gone, still counts as success.
  EXPECT_TRUE(layout_.delete_rollback_snapshot());
  // The child "x" makes this a directory with content, which a plain remove refuses.
  fs::create_directories(layout_.rollback_snapshot_path() / "x");
  EXPECT_EQ(layout_.delete_rollback_snapshot().error().kind, DeliveryErrorKind::Io);
}

TEST_F(StateFiles, ActivePathsGoWhereTheCallerOrTheVariableSays) {
  ActivePaths paths;
  EXPECT_EQ(paths.get("model_root"), nullptr);
  auto missing = paths.require("model_root");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), DeliveryError::path_not_found("model_root"));
  paths.paths["model_root"] = "/m";
  // Keys are matched with their exact case.
  EXPECT_EQ(paths.get("Model_Root"), nullptr);
  EXPECT_EQ(*paths.require("model_root"), fs::path("/m"));

  const fs::path explicit_file = dir_.path() / "deep" / "er" / "registry.json";
  const fs::path variable_file = dir_.path() / "from-variable.json";
  platform::set_env(kActivePathsPathVariable, variable_file.string());
  // The caller's file wins over the variable, and its missing parent folders are created.
  ASSERT_TRUE(layout_.save_active_paths(paths, explicit_file));
  EXPECT_TRUE(fs::exists(explicit_file));
  EXPECT_FALSE(fs::exists(variable_file));
  ASSERT_TRUE(layout_.save_active_paths(paths, std::nullopt));
  EXPECT_EQ(read_file(variable_file),
            "{\n  \"release_id\": null,\n  \"paths\": {\n    \"model_root\": \"/m\"\n  }\n}");
  // A value of nothing but whitespace counts as not set, so the default path applies.
  platform::set_env(kActivePathsPathVariable, " \t ");
  EXPECT_EQ(layout_.active_paths_file(std::nullopt), layout_.default_active_paths_path());
  // A value with other characters is used as it stands: the leading space stays part of the path.
  platform::set_env(kActivePathsPathVariable, " " + variable_file.string());
  EXPECT_EQ(layout_.active_paths_file(std::nullopt), fs::path(" " + variable_file.string()));
  platform::unset_env(kActivePathsPathVariable);
  ASSERT_TRUE(layout_.save_active_paths({}, std::nullopt));
  EXPECT_EQ(read_file(layout_.default_active_paths_path()), "{\n  \"release_id\": null,\n  \"paths\": {}\n}");

  EXPECT_EQ(read_active_paths(R"({"release_id": "r"})")->paths.size(), 0u);
  EXPECT_EQ(read_active_paths(R"({"paths": {"k": 1}})").error().kind, DeliveryErrorKind::Json);
}

TEST_F(StateFiles, OneHolderOfTheRootLockAtATime) {
  auto first = layout_.lock();
  ASSERT_TRUE(first) << first.error().diagnostic();
  // A second StorageLayout on the same directory meets the same lock, and is refused instead of
  // waiting for it.
  auto second = StorageLayout(dir_.path()).lock();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, DeliveryErrorKind::Io);
  {
    // Moving the lock into this inner scope releases it at the closing brace, which is what lets
    // the next call succeed.
    auto released = std::move(*first);
  }
  EXPECT_TRUE(layout_.lock());
}

// Gives every component the same version, so two states of different versions differ in each entry
// and a mixture of both would equal neither. A large count makes a longer write, which a kill is
// likelier to hit.
ReleaseState state_of_size(std::size_t components, const std::string& version) {
  ReleaseState state;
  state.release_id = "release-" + version;
  for (std::size_t i = 0; i < components; ++i) {
    const std::string id = "component-" + std::to_string(i);
    state.installed_components[id] = {id, version};
  }
  return state;
}

// Carries the directory to the child and also serves as its switch: without it the child test
// skips itself.
constexpr const char* kCrashRootVariable = "TAVISCOR_DELIVERY_TEST_CRASH_ROOT";

// Run only as the child of the test below: saves two states in turn until
// it is killed, after saying so once.
TEST(StateCrashChild, WritesUntilKilled) {
  const auto root = platform::get_env(kCrashRootVariable);
  if (!root) GTEST_SKIP() << "runs only as a child process";
  const StorageLayout layout{fs::path(*root)};
  const ReleaseState states[] = {state_of_size(3000, "1.0.0"), state_of_size(3000, "2.0.0")};
  for (std::size_t i = 0;; ++i) {
    // Even turns save 1.0.0 and odd ones 2.0.0. A failed save aborts, so the parent sees the
    // process end and does not wait for a line that never comes.
    if (!layout.save_release_state(states[i % 2])) std::abort();
    // Printed after the first save, so a complete file exists once the parent reads the line. endl
    // flushes it; otherwise it could stay in the buffer of the pipe.
    if (i == 0) std::cout << "writing" << std::endl;
  }
}

TEST(StateCrash, KillingAWriterLeavesTheOldOrTheNewFile) {
  testing::TempDir dir;
  const StorageLayout layout{dir.path()};
  const ReleaseState old_state = state_of_size(3000, "1.0.0");
  const ReleaseState new_state = state_of_size(3000, "2.0.0");
  auto environment = platform::env_snapshot();
  environment.push_back(std::string(kCrashRootVariable) + "=" + dir.path().string());
  // The rounds share one directory, so each later round starts from the file the last kill left
  // behind.
  for (int round = 0; round < 5; ++round) {
    // These must outlive the child, since its event callback uses them by reference; declared
    // first, they are destroyed last.
    std::mutex mutex;
    std::condition_variable seen;
    bool writing = false;
    bool ended = false;
    auto child = platform::spawn_child(
        {.program = fs::path(TAVISCOR_BINARY_DIR) / "delivery" / "taviscor_delivery_tests",
         .args = {"--gtest_filter=StateCrashChild.WritesUntilKilled"},
         .env = environment},
        [&](const platform::ChildEvent& event) {
          const bool started =
              event.kind == platform::ChildEvent::Kind::stdout_line && event.line == "writing";
          if (started || event.kind == platform::ChildEvent::Kind::terminated) {
            std::lock_guard lock(mutex);
            writing = writing || started;
            // Only two events reach this point, so one that is not the start line is the end of
            // the process.
            ended = ended || !started;
            seen.notify_all();
          }
        });
    ASSERT_TRUE(child);
    {
      std::unique_lock lock(mutex);
      // Waiting for either flag keeps the test from hanging when the child dies before its first
      // save.
      seen.wait(lock, [&] { return writing || ended; });
      ASSERT_TRUE(writing) << "the writer ended before it wrote";
    }
    ASSERT_TRUE(child->kill());
    // The file is read only after the child is gone, so no writer can change it during the load.
    child->wait();
    auto loaded = layout.load_release_state();
    ASSERT_TRUE(loaded) << loaded.error().diagnostic();
    EXPECT_TRUE(*loaded == old_state || *loaded == new_state);
  }
}

}  // namespace
}  // namespace taviscor::delivery
