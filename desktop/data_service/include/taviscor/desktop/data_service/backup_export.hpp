#pragma once

// The conversations backup: every live event that belongs to a chat, grouped
// by chat id in time order, written as one JSON document into a private
// folder (mode 0700, owned by this user) as a file of mode 0600.
//
// The folder is the first of these that works: "backups" in the application
// data folder, "Downloads/taviscor-backups" in the home folder, and a fresh
// folder of a random name in the temporary folder (never a fixed name there:
// another user of the machine could have made it first).
//
// Document, UTF-8, two blanks of indent per level, every object's members in
// ascending byte order, no line end after the last brace:
//   {
//     "conversation_count": 1,
//     "conversations": {
//       "chat-1": [
//         { ...the event's stored JSON..., "_db_timestamp": 1700000000.123, "chat_id": "chat-1" }
//       ]
//     },
//     "exported_at": "2026-12-19T11:28:00.123+00:00",
//     "version": 1
//   }
// An event object gets `_db_timestamp` (its stored Unix ms / 1000.0) and,
// when it has none, `chat_id`; an event that is not an object is kept as it
// is. File name: "taviscor-conversations-%Y%m%d-%H%M%S.json" in UTC.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "taviscor/desktop/data_service/settings_commands.hpp"
#include "taviscor/platform/clock.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/store/repos/live.hpp"
#include "taviscor/store/views/read_model.hpp"

namespace taviscor::desktop::data_service {

// Where a backup may go; a base that cannot be found is left out.
struct BackupTargets {
  std::optional<std::filesystem::path> app_data_dir;  // "backups" inside it
  std::optional<std::filesystem::path> home_dir;      // "Downloads/taviscor-backups" inside it
  std::filesystem::path temp_dir;                     // a fresh private folder inside it
};

// UTC in RFC 3339: seconds, then 3, 6 or 9 fraction digits (the fewest that
// keep every non-zero digit; none for a whole second), then "+00:00".
[[nodiscard]] std::string rfc3339_utc(platform::TimePoint time);

// "taviscor-conversations-" + UTC "%Y%m%d-%H%M%S" + ".json".
[[nodiscard]] std::string backup_file_name(platform::TimePoint time);

// The document of the export query's rows (ordered by chat id, then time);
// rows whose stored JSON does not parse are left out.
[[nodiscard]] std::string conversations_backup_document(const std::vector<store::ConversationLogRow>& rows,
                                                        platform::TimePoint exported_at);

// Prunes expired live data, reads the conversations, writes the backup and
// answers the file's path, or the store's error text, or the last folder's
// failure ("Could not create backup directory <dir>: <reason>", "Could not
// write backup file <file>: <reason>"). Blocking.
[[nodiscard]] CommandAnswer export_conversations_backup(const store::views::ReadModel& reads,
                                                        platform::Env& env, const BackupTargets& targets);

}  // namespace taviscor::desktop::data_service
