// The delivery engine's state files on arbitrary bytes: the first byte picks
// the release state, the journal, the rollback snapshot or the active paths
// registry; the rest is the file. A file that loads must save and load back
// to the same record; one that does not is refused, never a crash.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "taviscor/delivery/state.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/testing/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace taviscor::delivery;

const StorageLayout& layout() {
  static const StorageLayout made(fs::path(taviscor::testing::make_temp_dir("delivery-state-fuzz")));
  return made;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Loads, saves and loads again through `load` and `save`.
template <typename Load, typename Save>
void round_trip(const fs::path& file, const std::string& text, Load load, Save save) {
  taviscor::platform::Env& env = taviscor::platform::default_env();
  if (!env.make_dirs(file.parent_path()) || !env.write_file_atomic(file, text, 0600))
    fail("cannot write the input");
  auto loaded = load();
  if (!loaded) return;
  if (!save(*loaded)) fail("a loaded file cannot be saved");
  auto again = load();
  if (!again || *again != *loaded) fail("a saved file does not load back to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const StorageLayout& l = layout();
  switch (data[0] % 4) {
    case 0:
      round_trip(
          l.release_state_path(), text, [&] { return l.load_release_state(); },
          [&](const ReleaseState& s) { return l.save_release_state(s); });
      break;
    case 1:
      round_trip(
          l.journal_path(), text, [&] { return l.load_journal(); },
          [&](const JournalState& j) { return l.save_journal(j); });
      break;
    case 2:
      round_trip(
          l.rollback_snapshot_path(), text, [&] { return l.load_rollback_snapshot(); },
          [&](const std::optional<RollbackSnapshot>& s) {
            return s ? l.save_rollback_snapshot(*s) : l.delete_rollback_snapshot();
          });
      break;
    default:
      if (auto paths = read_active_paths(text)) {
        const fs::path file = l.state_dir() / "fuzz_active_paths.json";
        if (!l.save_active_paths(*paths, file)) fail("read active paths cannot be saved");
        auto again = read_active_paths(taviscor::testing::read_file(file.string()));
        if (!again || *again != *paths) fail("saved active paths do not read back to themselves");
      }
      break;
  }
  return 0;
}
