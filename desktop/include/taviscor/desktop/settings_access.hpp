#pragma once

// The shell's access to settings rows, over the store's settings repository.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "taviscor/store/store.hpp"

namespace taviscor::desktop {

// The value text of the setting `key`, or nothing without a row. Blocks.
[[nodiscard]] store::Result<std::optional<std::string>> read_setting_value(const store::TaviscorStore& store,
                                                                           std::string_view key);
// Writes the setting with its update time. Blocks.
[[nodiscard]] store::Result<void> write_setting(const store::TaviscorStore& store, std::string_view key,
                                                const nlohmann::json& value, std::int64_t updated_at_ms);

}  // namespace taviscor::desktop
