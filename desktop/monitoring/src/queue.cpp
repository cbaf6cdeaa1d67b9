#include "taviscor/desktop/monitoring/queue.hpp"

#include <atomic>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "taviscor/runtime/sync.hpp"

namespace taviscor::desktop::monitoring {

// The channel carries the messages and, last, one empty item that marks the
// end. The channel's own close is not used: it throws away what is still
// buffered, and the writer must store every message taken before the end.
struct MonitoringQueue::State {
  State(asio::any_io_executor executor, std::size_t capacity)
      : executor(executor), channel(executor, capacity) {}

  asio::any_io_executor executor;
  runtime::BoundedChannel<std::optional<MonitoringEnvelope>> channel;
  std::atomic<std::size_t> senders{0};
};

MonitoringQueue::MonitoringQueue(asio::any_io_executor executor, std::size_t capacity)
    : state_(std::make_shared<State>(executor, capacity)) {}

MonitoringQueue::Sender::Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
  state_->senders.fetch_add(1);
}

MonitoringQueue::Sender::Sender(const Sender& other) : state_(other.state_) {
  if (state_) state_->senders.fetch_add(1);
}

MonitoringQueue::Sender::~Sender() {
  if (!state_ || state_->senders.fetch_sub(1) != 1) return;
  // The last sender: the end goes in behind every message sent before it,
  // waiting for room as long as the writer needs to make some.
  auto state = std::move(state_);
  asio::co_spawn(
      state->executor,
      [state]() -> asio::awaitable<void> {
        if (state->channel.try_send(std::nullopt)) co_return;
        const bool sent = co_await state->channel.send_within(std::nullopt, std::chrono::hours(24 * 365));
        (void)sent;
      },
      asio::detached);
}

asio::awaitable<bool> MonitoringQueue::Sender::offer(MonitoringEnvelope envelope,
                                                     std::chrono::milliseconds limit) const {
  auto sending = state_->channel.send_within(std::optional<MonitoringEnvelope>(std::move(envelope)), limit);
  co_return co_await std::move(sending);
}

asio::awaitable<std::optional<MonitoringEnvelope>> MonitoringQueue::Receiver::receive() {
  if (ended_) co_return std::nullopt;
  auto receiving = state_->channel.receive();
  auto item = co_await std::move(receiving);
  if (!item || !*item) {
    ended_ = true;
    co_return std::nullopt;
  }
  co_return std::move(**item);
}

std::optional<MonitoringEnvelope> MonitoringQueue::Receiver::try_receive() {
  if (ended_) return std::nullopt;
  auto item = state_->channel.try_receive();
  if (!item) return std::nullopt;
  if (!*item) {
    ended_ = true;
    return std::nullopt;
  }
  return std::move(**item);
}

}  // namespace taviscor::desktop::monitoring
