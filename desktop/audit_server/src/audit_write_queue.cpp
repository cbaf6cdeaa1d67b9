#include "taviscor/desktop/audit_server/audit_write_queue.hpp"
#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"

#include <utility>

#include <asio/this_coro.hpp>

namespace taviscor::desktop::audit_server {

std::size_t queued_bytes(const store::RecordActivityAudit& record) {
  constexpr std::size_t kFixed = 256;  // ids, names and numbers
  const auto size = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
  const std::size_t prepared = record.prepared ? record.prepared->result_meta_json.size() : 0;
  return kFixed + size(record.input_text) + size(record.audit_data) + size(record.output_text) +
         record.source_application.size() + record.destination_host.size() + prepared;
}

bool AuditWriteQueue::fits(std::size_t bytes) const {
  if (records_ == 0) return true;
  return records_ < limits_.max_records && bytes_ + bytes <= limits_.max_bytes;
}

void AuditWriteQueue::admit(store::RecordActivityAudit record, std::size_t bytes) {
  pending_.push_back(std::move(record));
  pending_bytes_.push_back(bytes);
  ++records_;
  bytes_ += bytes;
}

asio::awaitable<bool> AuditWriteQueue::push(store::RecordActivityAudit record) {
  const std::size_t bytes = queued_bytes(record);
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<runtime::OneShot<bool>> admitted;
  {
    common::MutexLock lock(mutex_);
    if (waiting_.empty() && fits(bytes)) {
      admit(std::move(record), bytes);
      co_return !std::exchange(writing_, true);
    }
    // Full: a writer is running (what fills the queue is being written), and
    // its release hands the room over.
    admitted = std::make_shared<runtime::OneShot<bool>>(executor);
    waiting_.push_back(Waiter{std::move(record), bytes, admitted});
  }
  auto waiting = admitted->get();
  (void)co_await std::move(waiting);
  co_return false;
}

AuditWriteQueue::Batch AuditWriteQueue::take_batch() {
  Batch batch;
  common::MutexLock lock(mutex_);
  while (!pending_.empty() && batch.records.size() < limits_.batch_records) {
    batch.records.push_back(std::move(pending_.front()));
    batch.bytes += pending_bytes_.front();
    pending_.pop_front();
    pending_bytes_.pop_front();
  }
  if (batch.records.empty()) writing_ = false;
  return batch;
}

void AuditWriteQueue::release(const Batch& batch) {
  common::MutexLock lock(mutex_);
  records_ -= batch.records.size();
  bytes_ -= batch.bytes;
  while (!waiting_.empty() && fits(waiting_.front().bytes)) {
    Waiter waiter = std::move(waiting_.front());
    waiting_.pop_front();
    admit(std::move(waiter.record), waiter.bytes);
    waiter.admitted->set(true);
  }
  written_.notify_all();
}

std::size_t AuditWriteQueue::wait_until_written(std::chrono::milliseconds within) const {
  common::MutexLock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + within;
  // A checkpoint of the log still running would use the store after its
  // owner has gone.
  while ((records_ + waiting_.size() != 0 || checkpointing_) && lock.wait_until(written_, deadline)) {
  }
  return records_ + waiting_.size();
}

bool AuditWriteQueue::nothing_more() const {
  common::MutexLock lock(mutex_);
  return pending_.empty() && waiting_.empty();
}

bool AuditWriteQueue::checkpoint_starts() {
  common::MutexLock lock(mutex_);
  return !std::exchange(checkpointing_, true);
}

void AuditWriteQueue::checkpoint_ended() {
  common::MutexLock lock(mutex_);
  checkpointing_ = false;
  written_.notify_all();
}

std::size_t AuditWriteQueue::TEST_size() const {
  common::MutexLock lock(mutex_);
  return records_;
}

std::size_t AuditWriteQueue::TEST_waiting() const {
  common::MutexLock lock(mutex_);
  return waiting_.size();
}

}  // namespace taviscor::desktop::audit_server
