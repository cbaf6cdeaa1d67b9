// Starts the helper's logging and crash reporting as the helper does, then
// panics on a worker thread, for the helper's crash-reporting test.
#include <thread>

#include "taviscor/helper/crash_reporting.hpp"
#include "taviscor/observability/logger.hpp"

int main() {
  namespace obs = taviscor::observability;
  obs::configure_logger("taviscor_helper");
  const auto crash_reporting =
      taviscor::helper::start_helper_crash_reporting(obs::process_logger_config().production);
  obs::log_info(std::string("Helper panic hook ") +
                (crash_reporting.panic_hook_installed ? "installed" : "not installed"));
  std::thread([] { obs::panic("helper probe panic"); }).join();
  return 0;
}
