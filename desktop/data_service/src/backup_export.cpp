#include "taviscor/desktop/data_service/backup_export.hpp"

#include <chrono>
#include <cstdio>
#include <string_view>

#include "taviscor/common/encoding.hpp"
#include "taviscor/common/utc_time.hpp"
#include "taviscor/platform/user.hpp"
#include "taviscor/store/repos/live.hpp"

namespace taviscor::desktop::data_service {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string system_text(const platform::EnvError& error) {
  return error.detail.empty() ? platform::errno_text(error.code) : error.detail;
}

// The folder, created 0700 when missing and narrowed to 0700 when it is
// ours; refused when it is a link, not a folder, or another user's.
std::expected<void, std::string> private_folder(platform::Env& env, const fs::path& dir) {
  const auto refuse = [&](const std::string& reason) {
    return std::unexpected("Could not create backup directory " + dir.string() + ": " + reason);
  };
  const auto owned_folder = [&](const platform::FileInfo& info) -> std::expected<void, std::string> {
    if (info.type == platform::FileType::symlink) return refuse("it is a symbolic link");
    if (info.type != platform::FileType::directory) return refuse("it is not a folder");
    if (info.owner != platform::real_user_id()) return refuse("the folder belongs to another user");
    return {};
  };
  // Checked before the mode is touched, and again after: a folder that
  // someone else made or swapped in never receives the file.
  if (auto before = env.stat(dir); before) {
    if (auto owned = owned_folder(*before); !owned) return owned;
  }
  if (auto made = env.make_private_dir(dir, 0700); !made) return refuse(system_text(made.error()));
  auto after = env.stat(dir);
  if (!after) return refuse(system_text(after.error()));
  return owned_folder(*after);
}

// A fresh folder of a random name in the shared temporary folder.
std::expected<fs::path, std::string> fresh_temp_folder(platform::Env& env, const fs::path& temp_dir) {
  unsigned char suffix[8];
  if (auto drawn = env.random_bytes(suffix); !drawn) {
    return std::unexpected("Could not create backup directory in " + temp_dir.string() + ": " +
                           system_text(drawn.error()));
  }
  fs::path dir = temp_dir / ("taviscor-backups-" + common::hex_encode(suffix));
  if (env.exists(dir))
    return std::unexpected("Could not create backup directory " + dir.string() + ": it exists");
  if (auto made = private_folder(env, dir); !made) return std::unexpected(made.error());
  return dir;
}

}  // namespace

std::string rfc3339_utc(platform::TimePoint time) { return common::rfc3339_utc_shortest(time); }

std::string backup_file_name(platform::TimePoint time) {
  const common::UtcFields parts = common::utc_fields(time);
  char text[64];
  std::snprintf(text, sizeof text, "taviscor-conversations-%04d%02u%02u-%02ld%02ld%02lld.json",
                static_cast<int>(parts.date.year()), static_cast<unsigned>(parts.date.month()),
                static_cast<unsigned>(parts.date.day()), static_cast<long>(parts.time.hours().count()),
                static_cast<long>(parts.time.minutes().count()),
                static_cast<long long>(parts.time.seconds().count()));
  return text;
}

std::string conversations_backup_document(const std::vector<store::ConversationLogRow>& rows,
                                          platform::TimePoint exported_at) {
  // nlohmann::json keeps object members in a std::map: ascending byte order
  // of the names at every level, as the format wants.
  nlohmann::json conversations = nlohmann::json::object();
  for (const store::ConversationLogRow& row : rows) {
    auto mapped = store::legacy_monitoring_log_json(row);
    if (!mapped) continue;
    nlohmann::json value = std::move(mapped->value);
    if (value.is_object()) {
      value["_db_timestamp"] = static_cast<double>(mapped->timestamp) / 1000.0;
      if (!value.contains("chat_id")) value["chat_id"] = mapped->chat_id;
    }
    nlohmann::json& conversation = conversations[mapped->chat_id];
    if (conversation.is_null()) conversation = nlohmann::json::array();
    conversation.push_back(std::move(value));
  }
  nlohmann::json document = nlohmann::json::object();
  document["conversation_count"] = conversations.size();
  document["conversations"] = std::move(conversations);
  document["exported_at"] = rfc3339_utc(exported_at);
  document["version"] = 1;
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

CommandAnswer export_conversations_backup(const store::views::ReadModel& reads, platform::Env& env,
                                          const BackupTargets& targets) {
  if (auto pruned = reads.prune_live_data(); !pruned)
    return std::unexpected(std::string(pruned.error().message()));
  auto rows = store::LiveRepo(reads.store()).conversation_log_rows();
  if (!rows) return std::unexpected(std::string(rows.error().message()));
  const std::string document = conversations_backup_document(*rows, env.wall_clock().now());
  const std::string file_name = backup_file_name(env.wall_clock().now());

  std::string last_error = "no backup folder could be found";
  const auto write_into = [&](const fs::path& dir) -> std::optional<std::string> {
    const fs::path file = dir / file_name;
    // Written beside and renamed over the name, created 0600 without
    // following links: a link planted at the name is replaced, never followed.
    if (auto written = env.write_file_atomic(file, document, 0600); !written) {
      last_error = "Could not write backup file " + file.string() + ": " + system_text(written.error());
      return std::nullopt;
    }
    return file.string();
  };
  std::vector<fs::path> fixed;
  if (targets.app_data_dir) fixed.push_back(*targets.app_data_dir / "backups");
  if (targets.home_dir) fixed.push_back(*targets.home_dir / "Downloads" / "taviscor-backups");
  for (const fs::path& dir : fixed) {
    if (auto folder = private_folder(env, dir); !folder) {
      last_error = folder.error();
      continue;
    }
    if (auto written = write_into(dir)) return Json(*written);
  }
  auto temp = fresh_temp_folder(env, targets.temp_dir);
  if (!temp) return std::unexpected(temp.error());
  if (auto written = write_into(*temp)) return Json(*written);
  return std::unexpected(last_error);
}

}  // namespace taviscor::desktop::data_service
