#include "taviscor/desktop/audit_server/audit_write_queue.hpp"
#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"

#include <algorithm>
#include <iterator>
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
  pending_bytes_ += bytes;
  ++records_;
  bytes_ += bytes;
}

asio::awaitable<bool> AuditWriteQueue::push(store::RecordActivityAudit record) {
  const std::size_t bytes = queued_bytes(record);
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<runtime::OneShot<bool>> admitted;
  std::vector<std::vector<store::RecordActivityAudit>> written;  // freed here, after the lock
  {
    common::MutexLock lock(mutex_);
    written.swap(written_batches_);
    if (waiting_.empty() && fits(bytes)) {
      admit(std::move(record), bytes);
      co_return !std::exchange(writing_, true);
    }
    // Full: a writer is running (what fills the queue is being written), and
    // its release hands the room over.
    admitted = std::make_shared<runtime::OneShot<bool>>(executor);
    waiting_.push_back(Waiter{std::move(record), bytes, admitted});
  }
  written.clear();
  auto waiting = admitted->get();
  (void)co_await std::move(waiting);
  co_return false;
}

AuditWriteQueue::Batch AuditWriteQueue::take_batch() {
  Batch batch;
  // The room the senders queue into next, so that no push moves the records
  // queued before it to a larger array while holding the lock.
  batch.records.reserve(limits_.batch_records);
  std::vector<std::vector<store::RecordActivityAudit>> written;  // freed here, after the lock
  {
    common::MutexLock lock(mutex_);
    if (pending_.size() <= limits_.batch_records) {
      // Under load the writer finds about a batch queued: it takes the whole
      // queue in one swap, no record moved while the senders wait on the
      // lock.
      batch.records.swap(pending_);
      batch.bytes = std::exchange(pending_bytes_, 0);
    } else {
      const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(limits_.batch_records);
      std::move(pending_.begin(), end, std::back_inserter(batch.records));
      pending_.erase(pending_.begin(), end);
      for (const auto& record : batch.records) batch.bytes += queued_bytes(record);
      pending_bytes_ -= batch.bytes;
    }
    if (batch.records.empty()) {
      writing_ = false;
      // The writer ends: nothing waits on it, so it frees what is left.
      written.swap(written_batches_);
    }
  }
  return batch;
}

void AuditWriteQueue::release(Batch&& batch) {
  common::MutexLock lock(mutex_);
  records_ -= batch.records.size();
  bytes_ -= batch.bytes;
  // The records' texts were allocated on the senders' threads, and freeing
  // them on the writer's took it an eighth of its time under load (cold
  // memory, the allocator's locks shared with those threads): the next
  // sender frees them, outside the lock, or the writer once nothing is
  // queued.
  written_batches_.push_back(std::move(batch.records));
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
