/*
 * Checks the export of stored conversations to a JSON file: its time and name formats, the exact
 * bytes of the document, and the choice and modes of the folder it lands in. The fixture puts the
 * candidate folders below one temporary root, and the tests fill the store with the base fixture's
 * helpers and then export on a clock that stands still, so path and content can be compared with
 * literals. Flows, events and whatever is to stand in the way have to be in place before
 * export_backup() runs.
 */
#include "taviscor/desktop/data_service/backup_export.hpp"

#include <re2/re2.h>
#include <filesystem>
#include <fstream>

#include "data_service_fixture.hpp"
#include "taviscor/platform/sim_env.hpp"
#include "taviscor/platform/user.hpp"
#include "taviscor/testing/system.hpp"

namespace taviscor::desktop::data_service::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

platform::TimePoint at_ns(std::int64_t ns) { return platform::TimePoint(std::chrono::nanoseconds(ns)); }

// The fraction takes three, six or nine digits, the fewest that hold it, and is dropped at zero:
// 123'000 ns are 123 microseconds and give .000123, while 100'000'001 ns need all nine digits.
TEST(BackupFormat, TimesInUtc) {
  constexpr std::int64_t kSecond = 1772892300LL * 1'000'000'000;
  const std::pair<std::int64_t, std::string> cases[] = {
      {kSecond, "2026-03-07T14:05:00+00:00"},
      {kSecond + 123'000'000, "2026-03-07T14:05:00.123+00:00"},
      {kSecond + 123'000, "2026-03-07T14:05:00.000123+00:00"},
      {kSecond + 100'000'001, "2026-03-07T14:05:00.100000001+00:00"},
      {0, "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(rfc3339_utc(at_ns(ns)), text);
  // The name cuts the fraction off instead of rounding it: one nanosecond before 14:05:01 still
  // gives 140500.
  EXPECT_EQ(backup_file_name(at_ns(kSecond + 999'999'999)), "taviscor-conversations-20260307-140500.json");
}

// The folders lie below a temporary root; the simulated environment gives
// the manual clock (the file operations act on the paths as given), and the
// store's reads run on the fixture's clock at the same instant.
class BackupExportTest : public DataServiceTest {
 protected:
  // The base runs first because it sets dir_. The environment is built here and not with the
  // member, since its options need root_.
  void SetUp() override {
    DataServiceTest::SetUp();
    root_ = dir_ + "/root";
    fs::create_directories(root_ + "/tmp");
    env_.emplace(platform::SimEnvOptions{
        .root = root_, .manual_clock = true, .start = platform::TimePoint(std::chrono::milliseconds(kNow))});
  }
  // `relative` below the root.
  std::string real(const fs::path& relative) const { return root_ + relative.string(); }
  CommandAnswer export_backup(BackupTargets targets) {
    return export_conversations_backup(reads(), *env_, targets);
  }
  // real() joins plain strings, because appending an absolute fs::path with the slash operator
  // would discard the root. Only /tmp exists after SetUp; the other folders are for the export to
  // create.
  BackupTargets targets() const {
    return {.app_data_dir = real("/data"), .home_dir = real("/home/u"), .temp_dir = real("/tmp")};
  }
  // Looks at the entry itself and not through a link, and keeps only the nine permission bits.
  static std::uint32_t mode_of(const std::string& path) {
    return static_cast<std::uint32_t>(fs::symlink_status(path).permissions()) & 0777;
  }

  // Two conversations, and every kind of event the export leaves out.
  void conversations() {
    const std::string a = flow("fa", "chat-a", kNow);
    // 2877 ms before kNow is 1772892297.123 in seconds, the first _db_timestamp in kDocument.
    event("a1", a, "host_signal", kNow - 2877, R"({"n":1})");
    // An array has no members to fill in, so it is exported as it stands, without timestamp, app
    // or context.
    event("a2", a, "host_signal", kNow - 1000, R"([1,2])");
    event("a3", a, "host_signal", kNow, R"({"n":3})");
    event("a4", a, "host_signal", kNow - 100, "not json");
    const std::string b = flow("fb", "chat-b", kNow);
    // The event keeps its own chat_id, "other", but is filed under chat-b, the chat of its flow.
    event("b1", b, "host_signal", kNow - 500, R"({"chat_id":"other","n":4})");
    // From here on nothing reaches the document: an empty chat, no chat, an app registered under
    // the kind "host", and a flow one millisecond past the five minutes that live data is kept.
    event("x1", flow("empty-chat", std::string(), kNow), "host_signal", kNow, R"({"n":5})");
    event("x2", flow("no-chat", std::nullopt, kNow), "host_signal", kNow, R"({"n":6})");
    event("x3", flow("odd-app", "chat-c", kNow, "odd-app", "host"), "host_signal", kNow, R"({"n":7})");
    event("x4", flow("expired", "chat-d", kNow - 300'001), "host_signal", kNow - 300'001, R"({"n":8})");
  }

  std::string root_;
  std::optional<platform::SimEnv> env_;
};

// Compared byte for byte: members sorted by name, two spaces of indentation, seconds with a
// decimal even when whole, and no newline at the end. Within a chat the events run from oldest to
// newest.
const char* const kDocument = R"({
  "conversation_count": 2,
  "conversations": {
    "chat-a": [
      {
        "_db_timestamp": 1772892297.123,
        "app_name": "chat-app",
        "chat_id": "chat-a",
        "context": {
          "chat_id": "chat-a",
          "host": "api.example.com"
        },
        "n": 1
      },
      [
        1,
        2
      ],
      {
        "_db_timestamp": 1772892300.0,
        "app_name": "chat-app",
        "chat_id": "chat-a",
        "context": {
          "chat_id": "chat-a",
          "host": "api.example.com"
        },
        "n": 3
      }
    ],
    "chat-b": [
      {
        "_db_timestamp": 1772892299.5,
        "app_name": "chat-app",
        "chat_id": "other",
        "context": {
          "chat_id": "chat-b",
          "host": "api.example.com"
        },
        "n": 4
      }
    ]
  },
  "exported_at": "2026-03-07T14:05:00+00:00",
  "version": 1
})";

TEST_F(BackupExportTest, TheBackupHoldsExactlyTheConversationsPrivately) {
  conversations();
  auto answer = export_backup(targets());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, real("/data/backups/taviscor-conversations-20260307-140500.json"));
  EXPECT_EQ(taviscor::testing::read_file(answer->get<std::string>()), kDocument);
  EXPECT_EQ(mode_of(real("/data/backups")), 0700u);
  EXPECT_EQ(mode_of(answer->get<std::string>()), 0600u);
  EXPECT_EQ(count("live_monitoring"), 5) << "the expired flow is pruned first";

  // The flows stay, which shows that a chat without events gets no entry. The clock has not moved,
  // so the file name is the same as before and nothing of the longer first document may remain in
  // it.
  sql("DELETE FROM live_events");
  answer = export_backup(targets());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(taviscor::testing::read_file(answer->get<std::string>()),
            "{\n  \"conversation_count\": 0,\n  \"conversations\": {},\n  \"exported_at\": "
            "\"2026-03-07T14:05:00+00:00\",\n  \"version\": 1\n}");
}

TEST_F(BackupExportTest, APlantedLinkChangesNothingOutside) {
  conversations();
  fs::create_directories(real("/data/backups"));
  fs::permissions(real("/data/backups"), fs::perms(0755));
  {
    std::ofstream(real("/outside.txt")) << "keep";
  }
  const std::string name = "/data/backups/taviscor-conversations-20260307-140500.json";
  // The fixed clock makes the file name known beforehand, so the link can wait at exactly the path
  // the export writes. Text written through it would land in outside.txt.
  fs::create_symlink(real("/outside.txt"), real(name));

  auto answer = export_backup(targets());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, real(name));
  EXPECT_EQ(taviscor::testing::read_file(real("/outside.txt")), "keep");
  // The status of the entry itself is needed here: asked by path alone, is_regular_file would
  // follow a link and be true for outside.txt as well.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real(name))));
  EXPECT_EQ(taviscor::testing::read_file(real(name)), kDocument);
  EXPECT_EQ(mode_of(real(name)), 0600u);
  EXPECT_EQ(mode_of(real("/data/backups")), 0700u) << "an existing folder of ours is narrowed";
}

TEST_F(BackupExportTest, EachFolderThatFailsGivesWayToTheNext) {
  conversations();
  // A file where the first folder would be: the Downloads folder takes it.
  fs::create_directories(real("/data"));
  {
    std::ofstream(real("/data/backups")) << "in the way";
  }
  auto answer = export_backup(targets());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, real("/home/u/Downloads/taviscor-backups/taviscor-conversations-20260307-140500.json"));
  EXPECT_EQ(mode_of(real("/home/u/Downloads/taviscor-backups")), 0700u);

  // A link in place of the second folder is not followed: a fresh folder of
  // its own in the temporary folder takes it.
  fs::remove_all(real("/home/u/Downloads/taviscor-backups"));
  fs::create_directories(real("/elsewhere"));
  // Creating the link throws if the path exists, hence the removal of the folder the first export
  // made. The file at /data/backups still blocks the first choice.
  fs::create_directory_symlink(real("/elsewhere"), real("/home/u/Downloads/taviscor-backups"));
  answer = export_backup(targets());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const std::string path = answer->get<std::string>();
  ASSERT_TRUE(path.starts_with(real("/tmp/"))) << path;
  EXPECT_TRUE(RE2::FullMatch(path.substr(real("/tmp/").size()),
                             R"(taviscor-backups-[0-9a-f]{16}/taviscor-conversations-20260307-140500\.json)"))
      << path;
  EXPECT_EQ(mode_of(fs::path(path).parent_path()), 0700u);
  EXPECT_EQ(taviscor::testing::read_file(path), kDocument);
  EXPECT_TRUE(fs::is_empty(real("/elsewhere")));
  // The file name is the same on the standing clock, so two different paths mean two different
  // folders.
  auto again = export_backup(targets());
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *answer) << "never the same folder in the temporary folder";

  // Nothing works: the answer is the temporary folder's failure, tried last.
  {
    std::ofstream(real("/blocked")) << "a file";
  }
  // The first folder is still blocked by a file, the second drops out without a home, and the
  // third would lie below a regular file, which the system reports as "Not a directory".
  auto failed = export_backup(
      {.app_data_dir = real("/data"), .home_dir = std::nullopt, .temp_dir = real("/blocked/tmp")});
  ASSERT_FALSE(failed.has_value());
  // The expected text ends at the hyphen because the 16 hex digits after it differ from run to
  // run.
  EXPECT_TRUE(failed.error().starts_with("Could not create backup directory " +
                                         real("/blocked/tmp/taviscor-backups-")))
      << failed.error();
  EXPECT_NE(failed.error().find("Not a directory"), std::string::npos) << failed.error();
}

// Another user's folder never receives the file, and keeps its mode.
// Giving a folder to another user needs root.
TEST_F(BackupExportTest, AFolderOfAnotherUserIsRefused) {
  if (platform::real_user_id() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  conversations();
  fs::create_directories(real("/data/backups"));
  // The export narrows a folder of its own to 0700, so a mode that is still 0755 at the end shows
  // that this one was left alone.
  fs::permissions(real("/data/backups"), fs::perms(0755));
  ASSERT_TRUE(taviscor::testing::set_owner_no_follow(real("/data/backups"), 4242, 4242));
  // Root could write to the folder whatever its mode, so the refusal has to come from the owner.
  // Without a home the temporary folder is next in line.
  auto answer =
      export_backup({.app_data_dir = real("/data"), .home_dir = std::nullopt, .temp_dir = real("/tmp")});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->get<std::string>().starts_with(real("/tmp/taviscor-backups-"))) << *answer;
  EXPECT_TRUE(fs::is_empty(real("/data/backups")));
  EXPECT_EQ(mode_of(real("/data/backups")), 0755u);
}

}  // namespace
}  // namespace taviscor::desktop::data_service::testing
