/*
 * Runs a function to completion on a new thread with a chosen stack size, while the caller blocks
 * in join. That wait is what lets the Job live on the caller's stack: the trampoline writes any
 * exception text into it, and it is read only after the join.
 */
#include "taviscor/platform/stack_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <optional>

namespace taviscor::platform {
namespace {

struct Job {
  std::function<void()> work;
  std::optional<std::string> thrown;
};

void* trampoline(void* arg) {
  auto* job = static_cast<Job*>(arg);
  // An exception must not leave a thread's start routine: it is carried back.
  try {
    job->work();
  } catch (const std::exception& e) {
    job->thrown = e.what();
  } catch (...) {
    job->thrown = "unknown exception";
  }
  return nullptr;
}

}  // namespace

std::expected<void, StackThreadError> run_on_thread_with_stack(std::size_t stack_bytes,
                                                               std::function<void()> work) {
  using Kind = StackThreadError::Kind;
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    return std::unexpected(StackThreadError{Kind::cannot_start, std::strerror(rc)});
  Job job{std::move(work), std::nullopt};
  // The system may refuse a size, for instance one below its minimum; creation is then skipped and
  // the code reported as cannot_start.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, trampoline, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(StackThreadError{Kind::cannot_start, std::strerror(rc)});
  pthread_join(thread, nullptr);
  if (job.thrown) return std::unexpected(StackThreadError{Kind::work_threw, *job.thrown});
  return {};
}

}  // namespace taviscor::platform
