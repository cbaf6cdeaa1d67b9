#pragma once

// Runs one action of a plan against the host: looks up the registry path the
// kind needs (PathNotFound before any host call when it is missing) and calls
// the matching host operation; kinds without one succeed at once.

#include <memory>

#include <asio/awaitable.hpp>

#include "taviscor/delivery/host.hpp"
#include "taviscor/delivery/manifest.hpp"
#include "taviscor/delivery/state.hpp"
#include "taviscor/platform/env.hpp"

namespace taviscor::delivery {

struct ActionExecutionContext {
  ActivePaths active_paths;  // the caller's registry, as given
  std::shared_ptr<HostActions> host_actions;
  std::shared_ptr<SecretStore> secret_store;
  platform::Env* env = nullptr;  // the files the actions remove; nullptr: the real system
};

inline constexpr const char* kRendezvousSecretKey = "rendezvous_secret";

[[nodiscard]] asio::awaitable<Result<void>> execute_action(const ActionExecutionContext& context,
                                                           const ActionSpec& action);

}  // namespace taviscor::delivery
