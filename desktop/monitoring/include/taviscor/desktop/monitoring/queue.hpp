#pragma once

// The monitoring queue: the only hand-over between the monitoring
// connections (many senders) and the one monitoring writer. Bounded; a
// sender waits a limited time for room and is told when its message was not
// taken. The queue ends for the writer once every sender handle is gone and
// the messages sent before that have been received: nothing sent is lost by
// the end.
//
//   MonitoringQueue queue(executor, 2000);
//   auto sender = queue.sender();                      // copy per connection
//   bool taken = co_await sender.offer(envelope, 500ms);
//   auto receiver = queue.receiver();                  // exactly one
//   while (auto next = co_await receiver.receive()) ...

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace taviscor::desktop::monitoring {

// One queued monitoring message.
struct MonitoringEnvelope {
  std::string message_id;  // the entry's "message_id"
  nlohmann::json payload;  // the whole decoded entry, an object
};

class MonitoringQueue {
 public:
  struct State;

  // A sending handle. Copies count as senders of their own; the queue ends
  // once the last one is destroyed. Safe to use from any thread.
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state);
    Sender(const Sender& other);
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender();

    // Waits at most `limit` for room; false when the message was not taken.
    [[nodiscard]] asio::awaitable<bool> offer(MonitoringEnvelope envelope,
                                              std::chrono::milliseconds limit) const;

   private:
    std::shared_ptr<State> state_;
  };

  // The receiving end, for one task.
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // The next message; nothing once the queue has ended.
    [[nodiscard]] asio::awaitable<std::optional<MonitoringEnvelope>> receive();
    // A message that is ready now, without waiting.
    [[nodiscard]] std::optional<MonitoringEnvelope> try_receive();
    // True once the end was received: no message follows.
    [[nodiscard]] bool ended() const { return ended_; }

   private:
    std::shared_ptr<State> state_;
    bool ended_ = false;
  };

  MonitoringQueue(asio::any_io_executor executor, std::size_t capacity);

  // The first sender and the receiver. Ask for each once; copy the sender.
  [[nodiscard]] Sender sender() const { return Sender(state_); }
  [[nodiscard]] Receiver receiver() const { return Receiver(state_); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace taviscor::desktop::monitoring
