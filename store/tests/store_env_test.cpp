#include "taviscor/store/store.hpp"

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "store_test_support.hpp"
#include "taviscor/platform/sim_env.hpp"
#include "taviscor/store/migrations.hpp"
#include "temp_dir.hpp"

namespace taviscor::store {
namespace {

using testing::TempDir;

std::string bytes_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A full disk while the store opens (SQLite's own files included) is a clear
// error, and the database is left as it was: once there is room again it
// opens with every row.
TEST(StoreOnASimulatedDisk, AFullDiskAtOpenIsAClearErrorAndKeepsTheFile) {
  TempDir dir;
  platform::SimEnv env({.root = dir.path()});
  const auto file = dir.file("taviscor.db");
  ASSERT_TRUE(run_framework_migrations(file, &env).has_value());
  const std::string url = "sqlite:" + file.string();
  {
    auto store = TaviscorStore::connect(url, {.env = &env});
    ASSERT_TRUE(store.has_value()) << store.error().message();
    ASSERT_TRUE(store->migrate().has_value());
    auto connection = store->acquire();
    ASSERT_TRUE(connection.has_value());
    testing::exec(**connection, "CREATE TABLE kept (x); INSERT INTO kept VALUES (42)");
  }
  const std::string before = bytes_of(file);

  env.fail_always(platform::Op::write, ENOSPC);
  auto full = TaviscorStore::connect(url, {.env = &env, .file_faults = &env.file_faults()});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, StoreErrorKind::database);
  EXPECT_NE(full.error().detail.find("disk"), std::string::npos) << full.error().detail;
  EXPECT_EQ(bytes_of(file), before);

  env.clear_faults();
  auto reopened = TaviscorStore::connect(url, {.env = &env});
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  auto connection = reopened->acquire();
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(testing::query_rows(**connection, "SELECT x FROM kept"), std::vector<std::string>{"42"});
}

// A power cut loses what SQLite had not flushed, and only that. The store
// runs the log with synchronous NORMAL, so a commit reaches the disk at the
// next checkpoint: after the crash the store opens clean, the transaction
// committed before the checkpoint is whole, the one committed after it is
// gone whole (never in part), and the store goes on writing and keeping.
TEST(StoreOnASimulatedDisk, ACrashLosesOnlyWhatWasNotFlushed) {
  TempDir dir;
  platform::SimEnv env({.root = dir.path(), .track_unsynced = true});
  const std::string url = "sqlite:" + dir.file("taviscor.db").string();
  const PoolOptions options{.env = &env, .file_faults = &env.file_faults()};
  const auto rows = [](const TaviscorStore& store) {
    auto connection = store.acquire();
    EXPECT_TRUE(connection.has_value());
    EXPECT_EQ(testing::query_rows(**connection, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    return testing::query_rows(**connection, "SELECT n FROM kept ORDER BY n");
  };
  ASSERT_TRUE(run_framework_migrations(dir.file("taviscor.db"), &env).has_value());
  {
    auto store = TaviscorStore::connect(url, options);
    ASSERT_TRUE(store.has_value()) << store.error().detail;
    ASSERT_TRUE(store->migrate().has_value());
    {
      auto connection = store->acquire();
      ASSERT_TRUE(connection.has_value());
      testing::exec(**connection, "CREATE TABLE kept (n INTEGER NOT NULL)");
      testing::exec(**connection, "BEGIN; INSERT INTO kept VALUES (1); INSERT INTO kept VALUES (2); COMMIT");
    }
    ASSERT_TRUE(store->checkpoint_wal().has_value());
    {
      auto connection = store->acquire();
      ASSERT_TRUE(connection.has_value());
      testing::exec(**connection, "BEGIN; INSERT INTO kept VALUES (3); INSERT INTO kept VALUES (4); COMMIT");
    }
    EXPECT_EQ(rows(*store), (std::vector<std::string>{"1", "2", "3", "4"}));
    env.crash();
  }  // its connections close, and nothing they write reaches the disk
  env.restart();

  auto reopened = TaviscorStore::connect(url, options);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().detail;
  ASSERT_TRUE(reopened->migrate().has_value());
  EXPECT_EQ(rows(*reopened), (std::vector<std::string>{"1", "2"}));
  {
    auto connection = reopened->acquire();
    ASSERT_TRUE(connection.has_value());
    testing::exec(**connection, "INSERT INTO kept VALUES (5)");
  }
  ASSERT_TRUE(reopened->checkpoint_wal().has_value());
  EXPECT_EQ(rows(*reopened), (std::vector<std::string>{"1", "2", "5"}));
}

// A database folder that cannot be made is reported with the folder.
TEST(StoreOnASimulatedDisk, AFolderThatCannotBeMadeIsNamed) {
  TempDir dir;
  platform::SimEnv env({.root = dir.path()});
  env.fail_next(platform::Op::make_dir, ENOSPC);
  auto made = run_framework_migrations(dir.path() / "data" / "taviscor.db", &env);
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().detail.find((dir.path() / "data").string() + ": No space left on device"),
            std::string::npos)
      << made.error().detail;
}

}  // namespace
}  // namespace taviscor::store
