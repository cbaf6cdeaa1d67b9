#include "taviscor/store/store.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "store_test_support.hpp"
#include "taviscor/store/migrations.hpp"
#include "taviscor/testing/system.hpp"
#include "temp_dir.hpp"

namespace taviscor::store {
namespace {

using testing::exec;
using testing::query_rows;
using testing::raw_connection;
using testing::TempDir;

std::uint32_t mode_of(const std::filesystem::path& p) {
  std::error_code ec;
  const auto status = std::filesystem::status(p, ec);
  if (ec) return 0;
  return static_cast<std::uint32_t>(status.permissions()) & 0777;
}

TEST(TaviscorStoreTest, EveryConnectionGetsTheSetUp) {
  TempDir dir;
  const auto file = dir.file("taviscor.db");
  ASSERT_TRUE(run_framework_migrations(file).has_value());
  auto store = TaviscorStore::connect("sqlite:" + file.string(), {.max_connections = 2});
  ASSERT_TRUE(store.has_value());
  auto a = store->acquire();
  auto b = store->acquire();  // a second, newly opened connection
  ASSERT_TRUE(a && b);
  for (auto* c : {&**a, &**b}) {
    EXPECT_EQ(query_rows(*c, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
    EXPECT_EQ(query_rows(*c, "PRAGMA busy_timeout"), std::vector<std::string>{"5000"});
    EXPECT_EQ(query_rows(*c, "PRAGMA synchronous"), std::vector<std::string>{"1"});     // NORMAL
    EXPECT_EQ(query_rows(*c, "PRAGMA cache_size"), std::vector<std::string>{"-8192"});  // 8 MiB
    EXPECT_EQ(query_rows(*c, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  }
}

TEST(TaviscorStoreTest, ConnectFailsWithoutCreatingOrOnABadFile) {
  TempDir dir;
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"missing file", "sqlite:" + dir.file("missing.db").string()},
      {"not a database", "sqlite:" + dir.file("garbage.db").string()},
      {"no sqlite prefix", dir.file("garbage.db").string()},
      {"empty path", "sqlite:"},
  };
  std::ofstream(dir.file("garbage.db")) << "this is not an SQLite database, not even close to one........";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = TaviscorStore::connect(c.url);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message(), "database operation failed");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
}

TEST(TaviscorStoreTest, ConnectMakesExistingFilesPrivate) {
  TempDir dir;
  const auto file = dir.file("taviscor.db");
  {
    // A file and side files left readable by others, say by an older build.
    auto c = raw_connection(file);
    exec(c, "PRAGMA journal_mode = WAL; CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);");
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ignored;
      std::filesystem::permissions(file.string() + suffix, std::filesystem::perms{0644}, ignored);
    }
    auto store = TaviscorStore::connect("sqlite:" + file.string() + "?mode=rwc");  // cut at "?"
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.string() + "-wal"), 0600u);
    EXPECT_EQ(mode_of(file.string() + "-shm"), 0600u);
  }
  auto memory = TaviscorStore::connect("sqlite::memory:");
  ASSERT_TRUE(memory.has_value());
  EXPECT_FALSE(std::filesystem::exists(":memory:"));
}

// The store writes on every path: a file it cannot write fails the opening
// with a clear detail, and no mode is widened to make it writable.
TEST(TaviscorStoreTest, ADatabaseThatCannotBeWrittenFailsOpeningAndKeepsItsMode) {
  for (const std::uint32_t mode : {0400u, 0440u, 0444u, 0500u}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const auto file = dir.file("taviscor.db");
    ASSERT_TRUE(run_framework_migrations(file).has_value());
    std::error_code ec;
    std::filesystem::permissions(file, static_cast<std::filesystem::perms>(mode), ec);
    ASSERT_FALSE(ec) << ec.message();
    auto store = TaviscorStore::connect("sqlite:" + file.string());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message(), "database operation failed");
    EXPECT_NE(store.error().detail.find("cannot be written"), std::string::npos) << store.error().detail;
    EXPECT_EQ(mode_of(file), mode & 0600);
  }

  // An immutable file, where the file system supports it and the process
  // may set the flag: SQLite would open it read-only without a word.
  TempDir dir;
  const auto file = dir.file("taviscor.db");
  ASSERT_TRUE(run_framework_migrations(file).has_value());
  const std::string quoted = "'" + file.string() + "'";
  if (std::system(("chattr +i " + quoted + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no immutable files here";
  }
  auto store = TaviscorStore::connect("sqlite:" + file.string());
  ASSERT_EQ(std::system(("chattr -i " + quoted).c_str()), 0);
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(store.error().detail.find("cannot be written"), std::string::npos) << store.error().detail;
}

// Another process (the sqlite3 tool here, the proxy sidecar in the field)
// must see what the store wrote while the store is open. Closing an
// ordinary descriptor of the database or its "-shm" file in this process
// would drop SQLite's locks, and the other process would take the database
// for unused and reset its write-ahead log.
TEST(TaviscorStoreTest, AnotherProcessSeesWritesWhileTheStoreIsOpen) {
  TempDir dir;
  const auto file = dir.file("taviscor.db");
  ASSERT_TRUE(run_framework_migrations(file).has_value());
  auto store = TaviscorStore::connect("sqlite:" + file.string());
  ASSERT_TRUE(store.has_value());
  {
    auto c = store->acquire();
    ASSERT_TRUE(c.has_value());
    exec(**c, "INSERT INTO settings (key, value, updated_at) VALUES ('probe', '\"seen\"', 1)");
  }
  const std::string command =
      "sqlite3 '" + file.string() + "' \"SELECT value FROM settings WHERE key = 'probe'\"";
  for (int round = 0; round < 2; ++round) {  // the second read follows the tool's own close
    const auto result = taviscor::testing::run_shell(command);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->status, 0);
    EXPECT_EQ(result->out, "\"seen\"\n") << "round " << round;
  }
  EXPECT_TRUE(std::filesystem::exists(file.string() + "-wal")) << "the log stays while the store is open";
}

TEST(TaviscorStoreTest, CopiesShareOnePool) {
  TempDir dir;
  const auto file = dir.file("taviscor.db");
  ASSERT_TRUE(run_framework_migrations(file).has_value());
  auto store = TaviscorStore::connect(
      "sqlite:" + file.string(), {.max_connections = 1, .acquire_timeout = std::chrono::milliseconds(10)});
  ASSERT_TRUE(store.has_value());
  const TaviscorStore copy = *store;
  EXPECT_EQ(copy.pool(), store->pool());
  auto held = store->acquire();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(copy.acquire().has_value());  // the one connection is lent out
}

// The read side reads on connections of its own: while a writer holds the
// pool's only connection inside an uncommitted write, a read answers at
// once with the last commit, and a read connection refuses to write.
TEST(TaviscorStoreTest, TheReaderReadsBesideTheWritersAndNeverWrites) {
  TempDir dir;
  const auto file = dir.file("taviscor.db");
  ASSERT_TRUE(run_framework_migrations(file).has_value());
  auto store = TaviscorStore::connect(
      "sqlite:" + file.string(), {.max_connections = 1, .acquire_timeout = std::chrono::milliseconds(10)});
  ASSERT_TRUE(store.has_value());
  const TaviscorStore reader = store->reader();
  EXPECT_NE(reader.pool(), store->pool());
  EXPECT_EQ(reader.reader().pool(), reader.pool());
  auto writer = store->acquire();
  ASSERT_TRUE(writer.has_value());
  exec(**writer, "INSERT INTO settings (key, value, updated_at) VALUES ('committed', '1', 1)");
  exec(**writer, "BEGIN IMMEDIATE");
  exec(**writer, "INSERT INTO settings (key, value, updated_at) VALUES ('pending', '2', 2)");
  auto read = reader.acquire();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(query_rows(**read, "SELECT key FROM settings WHERE key IN ('committed', 'pending')"),
            std::vector<std::string>{"committed"});
  EXPECT_FALSE(
      (*read)->execute_script("INSERT INTO settings (key, value, updated_at) VALUES ('read side', '3', 3)"));
  exec(**writer, "COMMIT");
}

// Without read connections, or in memory, the read side is the pool itself.
TEST(TaviscorStoreTest, TheReaderSharesThePoolWithoutReadConnections) {
  TempDir dir;
  const auto file = dir.file("taviscor.db");
  ASSERT_TRUE(run_framework_migrations(file).has_value());
  auto shared = TaviscorStore::connect("sqlite:" + file.string(), {.read_connections = 0});
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->reader().pool(), shared->pool());
  auto memory = TaviscorStore::connect("sqlite::memory:");
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(memory->reader().pool(), memory->pool());
}

}  // namespace
}  // namespace taviscor::store
