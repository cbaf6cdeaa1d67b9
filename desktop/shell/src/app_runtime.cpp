#include "taviscor/desktop/shell/app_runtime.hpp"

namespace taviscor::desktop {

runtime::Runtime& app_runtime() {
  // Never destroyed: tasks may still hold its executor while the process
  // exits, and joining them there could wait on work that never ends.
  static runtime::Runtime* instance = new runtime::Runtime({.worker_threads = 4, .blocking_threads = 16});
  return *instance;
}

}  // namespace taviscor::desktop
