// The telemetry state files on arbitrary bytes: the first byte picks the
// retry queue ("queue.json") or the registration ("registration.json"), the
// rest is the file. A file that loads must save and load back to the same
// records; one that does not is refused with a text, never a crash.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "taviscor/desktop/telemetry/client.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/testing/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace taviscor::desktop::telemetry;

const fs::path& state_dir() {
  static const fs::path dir = taviscor::testing::make_temp_dir("telemetry-fuzz");
  return dir;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  taviscor::platform::Env& env = taviscor::platform::default_env();
  const bool queue = data[0] % 2 == 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const fs::path file = state_dir() / (queue ? "queue.json" : "registration.json");
  if (!env.write_file_atomic(file, text, 0600)) fail("cannot write the input file");
  if (queue) {
    FileTelemetryQueueStore store(env, state_dir());
    auto loaded = store.load_batches();
    if (!loaded) return 0;
    if (!store.save_batches(*loaded)) fail("a loaded queue cannot be saved");
    auto again = store.load_batches();
    if (!again || *again != *loaded) fail("a saved queue does not load back to itself");
  } else {
    FileTelemetryRegistrationStore store(env, state_dir());
    auto loaded = store.load_registration();
    if (!loaded || !*loaded) return 0;
    if (!store.save_registration(**loaded)) fail("a loaded registration cannot be saved");
    auto again = store.load_registration();
    if (!again || *again != *loaded) fail("a saved registration does not load back to itself");
  }
  return 0;
}
