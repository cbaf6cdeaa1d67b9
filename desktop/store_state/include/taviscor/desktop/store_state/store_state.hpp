#pragma once

// The store as a managed state, and its opening at start-up.

#include <filesystem>
#include <optional>

#include "taviscor/observability/error_envelope.hpp"
#include "taviscor/platform/webview/app.hpp"
#include "taviscor/store/store.hpp"

namespace taviscor::desktop::store_state {

struct StoreState {
  store::TaviscorStore store;
};

// Opens the store once per process: connect, migrate (with the foreign-key
// repair), register StoreState, import the older activity and monitoring
// tables. Each failure is the start-up envelope of its step. Blocks.
[[nodiscard]] std::optional<observability::ErrorEnvelope> initialize_store_state(
    const platform::webview::AppHandle& app, const std::filesystem::path& database_path);

}  // namespace taviscor::desktop::store_state
