#include "taviscor/sidecar/policy_subscription.hpp"

#include "taviscor/protocol/message_value.hpp"
#include "taviscor/sidecar/frame_client.hpp"

namespace taviscor::sidecar {

std::expected<void, std::string> subscribe_policy(
    platform::Env& env, const std::filesystem::path& socket, const PolicySubscriptionOptions& options,
    const std::function<bool(const PolicySnapshotFrame&)>& on_frame) {
  auto client = FrameClient::connect(env, socket, options.timeout);
  if (!client) return std::unexpected(client.error());
  for (std::size_t index = 0;; ++index) {
    auto payload = client->read_frame();
    if (!payload) return std::unexpected(payload.error());
    if (!*payload) return {};  // the application ended the subscription
    auto value = protocol::decode_message_value(**payload);
    if (!value) return std::unexpected("frame " + std::to_string(index) + ": " + value.error());
    const auto type = value->find("type");
    const auto snapshot = value->find("snapshot");
    if (!value->is_object() || type == value->end() || *type != "policy_engine_snapshot" ||
        snapshot == value->end() || !snapshot->is_object()) {
      return std::unexpected("frame " + std::to_string(index) + ": not a policy_engine_snapshot envelope");
    }
    PolicySnapshotFrame frame{
        .index = index, .payload = std::move(**payload), .snapshot = std::move(*snapshot)};
    if (!on_frame(frame)) return {};
  }
}

}  // namespace taviscor::sidecar
