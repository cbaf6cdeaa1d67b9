// A program that panics on purpose, for the panic-hook tests.
//
//   panic_probe DSN MODE    MODE: "throw-in-thread", "panic", "int-payload",
//                           "after-runtime-reports" (three runtime failure
//                           reports, then a panic), "report-as-panic" (a
//                           reported failure, then exit 0)
//
// It installs a terminate handler of its own first (the "previous" handler,
// which prints a marker and exits with 42), then the panic hook, then panics.

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "taviscor/observability/crash_reporting.hpp"
#include "taviscor/observability/logger.hpp"
#include "taviscor/testing/system.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[2];
  using namespace taviscor::observability;
  configure_logger("taviscor_desktop");
  std::set_terminate([] { taviscor::testing::write_stderr_and_exit("previous handler reached\n", 42); });
  auto handle = Observability::init(startup_runtime_context("startup"), std::string(argv[1]));
  if (!handle) return 3;
  const bool first = Observability::install_panic_hook(*handle, "startup", "desktop.panic");
  const bool second = Observability::install_panic_hook(*handle, "startup", "desktop.other");
  std::fprintf(stderr, "installed %d %d\n", first, second);
  if (mode == "throw-in-thread") {
    std::thread([] { throw std::runtime_error("boom in worker 7"); }).join();
  } else if (mode == "panic") {
    panic("formatted panic 7");
  } else if (mode == "int-payload") {
    throw 42;
  } else if (mode == "after-runtime-reports") {
    TEST_set_builtin_crash_dsn(argv[1]);
    for (int i = 1; i <= 3; ++i) {
      report_runtime_failure("proxy", build_runtime_error("proxy.report_" + std::to_string(i),
                                                          "Report " + std::to_string(i), "detail", false));
    }
    panic("formatted panic 7");
  } else if (mode == "report-as-panic") {
    report_as_panic("Setup failed: formatted panic 7");
    return 0;
  }
  return 0;
}
