#pragma once

// The audit path's hand-over to the store: decided exchanges wait here for
// the one background writer, which stores them in arrival order, many to a
// transaction. The queue is bounded, and an exchange counts against the bound
// until its transaction has committed: a sender that finds it full waits
// (and its reply with it) until the writer has made room. So however fast
// replies go out, a process killed at any moment has at most
// `max_records` replied exchanges that are not stored yet.
//
// Safe for concurrent use from any thread; `push` is awaited by the
// connection tasks, the writer side runs on one blocking-pool thread at a time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "taviscor/common/mutex.hpp"
#include "taviscor/common/thread_annotations.hpp"
#include "taviscor/runtime/sync.hpp"
#include "taviscor/store/repos/audit.hpp"

namespace taviscor::desktop::audit_server {

// The bounds are what a killed process may lose: well under a second of
// writing (store_bench's batched write: 512 exchanges take about 0.15 s at
// 1 KiB and 0.4 s at 10 KiB on a loaded machine).
struct AuditWriteLimits {
  // Exchanges queued or being written; a full queue holds senders back.
  std::size_t max_records = 512;
  // Their texts' bytes. An exchange larger than this is still taken when
  // nothing else waits, so no single request can be held back for ever.
  std::size_t max_bytes = std::size_t{16} << 20;
  // Exchanges per transaction: enough to spread its cost, few enough that
  // room comes back often.
  std::size_t batch_records = 256;
};

class AuditWriteQueue {
 public:
  explicit AuditWriteQueue(AuditWriteLimits limits = {}) : limits_(limits) {}
  AuditWriteQueue(const AuditWriteQueue&) = delete;
  AuditWriteQueue& operator=(const AuditWriteQueue&) = delete;

  // Queues `record`, first waiting (without blocking a thread) while the
  // queue is full or earlier senders wait. True when no writer is running:
  // the caller must start one, which then calls take_batch until it gives
  // nothing.
  [[nodiscard]] asio::awaitable<bool> push(store::RecordActivityAudit record);

  struct Batch {
    std::vector<store::RecordActivityAudit> records;
    std::size_t bytes = 0;
  };
  // Writer side: the next exchanges, in arrival order; they still count
  // against the bound. Empty when nothing is queued, and the writer then
  // ends (the next push starts another).
  [[nodiscard]] Batch take_batch();
  // Writer side: the batch is written (stored or failed); its room goes to
  // the senders waiting, in their order, and its records are the queue's,
  // to free.
  void release(Batch&& batch);
  // Writer side: true when nothing is queued beyond the batch being written
  // and nobody waits for room: the writer then gives its store connection
  // back before the release, so that nothing of it is in use once
  // wait_until_written has ended.
  [[nodiscard]] bool nothing_more() const;

  // Writer side: true when no checkpoint of the store's log runs beside the
  // writer; the caller then starts one and calls checkpoint_ended when it
  // has. Called before the batch's release, so that wait_until_written,
  // which waits for the checkpoint too, cannot end between the two.
  [[nodiscard]] bool checkpoint_starts();
  void checkpoint_ended();

  // At shutdown: blocks the calling thread until nothing is queued, being
  // written or waiting for room and no checkpoint runs, or until `within`
  // has passed, and gives
  // how many exchanges are still unwritten (0: all stored or failed). The
  // writer runs on the blocking pool: call this from a thread it does not
  // need, never from the runtime's workers.
  [[nodiscard]] std::size_t wait_until_written(std::chrono::milliseconds within) const;

  // The exchanges queued or being written, and the senders waiting (tests).
  [[nodiscard]] std::size_t TEST_size() const;
  [[nodiscard]] std::size_t TEST_waiting() const;

 private:
  struct Waiter {
    store::RecordActivityAudit record;
    std::size_t bytes = 0;
    std::shared_ptr<runtime::OneShot<bool>> admitted;
  };
  [[nodiscard]] bool fits(std::size_t bytes) const TAVISCOR_REQUIRES(mutex_);
  void admit(store::RecordActivityAudit record, std::size_t bytes) TAVISCOR_REQUIRES(mutex_);

  const AuditWriteLimits limits_;
  mutable common::Mutex mutex_;
  mutable std::condition_variable written_;  // notified when a batch is released
  std::vector<store::RecordActivityAudit> pending_ TAVISCOR_GUARDED_BY(mutex_);
  std::size_t pending_bytes_ TAVISCOR_GUARDED_BY(mutex_) = 0;  // the pending records' sizes
  // Released batches, freed by the next push or the ending writer.
  std::vector<std::vector<store::RecordActivityAudit>> written_batches_ TAVISCOR_GUARDED_BY(mutex_);
  std::deque<Waiter> waiting_ TAVISCOR_GUARDED_BY(mutex_);
  std::size_t records_ TAVISCOR_GUARDED_BY(mutex_) = 0;  // queued or being written
  std::size_t bytes_ TAVISCOR_GUARDED_BY(mutex_) = 0;
  bool writing_ TAVISCOR_GUARDED_BY(mutex_) = false;  // a writer is started
  bool checkpointing_ TAVISCOR_GUARDED_BY(mutex_) = false;
};

// The bytes an exchange counts for: its texts and a little for the rest.
[[nodiscard]] std::size_t queued_bytes(const store::RecordActivityAudit& record);

}  // namespace taviscor::desktop::audit_server
