#pragma once

// Reads of the machine's state that one run starts ahead of the steps that
// take them, so that the run waits on them side by side instead of one after
// another (each is a tool run or a helper exchange of some milliseconds).
// None changes anything, and a step of the run that changes what they
// looked at (a helper installed, anything removed) drops them. A step takes
// an answer that found the state in place (the secret kept, the CA trusted,
// Node.js pointed at the CA, the helper answering); otherwise it looks again
// itself, as without the lookup, except the Node CA step, which takes "not
// pointed there" too: what it does then (the helper's ConfigureNodeCa) is
// what it would do after its own look.

// The standard library comes first: Asio's configuration looks at it.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include "taviscor/delivery/state.hpp"
#include "taviscor/desktop/delivery_bridge/host.hpp"
#include "taviscor/desktop/delivery_bridge/host_actions.hpp"

namespace taviscor::desktop::delivery_bridge {

// One lookup's answer: given once from the thread that looked, taken once.
template <class T>
class AheadAnswer {
 public:
  explicit AheadAnswer(const asio::any_io_executor& executor) : channel_(executor, 1) {}

  void give(T answer) { (void)channel_.try_send(asio::error_code{}, std::move(answer)); }

  // Waits for the answer without holding a thread; none when it was taken
  // already.
  asio::awaitable<std::optional<T>> take() {
    if (taken_.exchange(true)) co_return std::nullopt;
    co_return co_await channel_.async_receive(asio::use_awaitable);
  }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, T)> channel_;
  std::atomic<bool> taken_{false};
};

struct AheadLookups {
  // The helper's answer to GetRendezvousSecret (none: no secret or no answer).
  std::shared_ptr<AheadAnswer<std::optional<std::string>>> rendezvous_secret;
  // Whether the CA at this path is trusted in the System keychain.
  std::string certificate_path;
  std::shared_ptr<AheadAnswer<bool>> certificate_trusted;
  // Whether the console user's Node.js is pointed at the CA at this path
  // (none: the CA file was missing or launchctl could not be run).
  std::string node_ca_path;
  std::shared_ptr<AheadAnswer<std::optional<bool>>> node_ca_configured;
  // Whether the helper answered one Ping.
  std::shared_ptr<AheadAnswer<bool>> helper_answered;
};

}  // namespace taviscor::desktop::delivery_bridge
