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
  auto full = TaviscorStore::connect(url, {.env = &env});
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
