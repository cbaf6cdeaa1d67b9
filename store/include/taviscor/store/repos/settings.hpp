#pragma once

// The settings repository: key-value settings of the desktop application,
// the rows of `settings`. Values are JSON texts in canonical form (compact,
// object members in byte order of their names): the JSON string "protect"
// is stored as the 9 characters "protect" with its quotation marks. Any key
// and any JSON value are accepted; the meaning of keys belongs to the
// application's configuration.
//
// Holds a store handle and nothing else; usable from any thread. Every call
// blocks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "taviscor/store/error.hpp"
#include "taviscor/store/models.hpp"
#include "taviscor/store/store.hpp"

namespace taviscor::store {

namespace inputs {

struct UpsertSetting {
  std::string key;
  nlohmann::json value;
  std::int64_t updated_at = 0;  // Unix ms of the write
};

}  // namespace inputs

using inputs::UpsertSetting;

class SettingsRepo {
 public:
  explicit SettingsRepo(TaviscorStore store) : store_(std::move(store)) {}

  // Inserts or replaces the setting and returns it as read back: value the
  // stored JSON text, updated_at the decimal text of the given milliseconds.
  [[nodiscard]] Result<SettingRow> upsert(const UpsertSetting& input) const;

  // The setting, or none when the key was never written. A row seeded by
  // the schema reads with updated_at as SQLite's "YYYY-MM-DD HH:MM:SS" text.
  [[nodiscard]] Result<std::optional<SettingRow>> get(std::string_view key) const;

  // Every setting, by key ascending.
  [[nodiscard]] Result<std::vector<SettingRow>> list() const;

 private:
  TaviscorStore store_;
};

}  // namespace taviscor::store
