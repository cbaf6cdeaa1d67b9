// Delivery engine benchmarks:
//  - assessment of a 50-component plan over an installed tree of about 2 GB
//    (45 model folders of sparse files, never hashed, and 5 configuration
//    files, hashed as the assessment does);
//  - execution of a plan of 20 files and 3 archives from the local stand-in
//    delivery endpoint (each iteration installs a new release).

#include <benchmark/benchmark.h>

#include <archive.h>
#include <archive_entry.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <random>

#include "stand_in_server.hpp"
#include "support/run_task.hpp"
#include "taviscor/delivery/engine.hpp"
#include "taviscor/delivery/integrity.hpp"

namespace {

namespace fs = std::filesystem;
using namespace taviscor::delivery;
using taviscor::delivery::testing::run;

// The random suffix keeps runs from sharing a tree. The caller owns the folder and removes it
// after its timing loop.
fs::path temp_root(const std::string& name) {
  std::random_device random;
  fs::path root =
      fs::temp_directory_path() / ("taviscor-delivery-bench-" + name + "-" + std::to_string(random()));
  fs::create_directories(root);
  return root;
}

// Creates missing parent folders first, so callers can name nested paths directly. An empty
// `bytes` still creates the file, which the sparse shards rely on before they are resized.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The URL is a placeholder: the assessment benchmark keeps it, while the execution benchmark
// replaces the version and the URL and adds a size and a hash.
ComponentSpec spec(std::string id, ComponentKind kind, std::uint32_t order, std::string logical) {
  ComponentSpec c;
  c.id = std::move(id);
  c.kind = kind;
  c.apply_order = order;
  c.version = *taviscor::common::parse_semver("1.0.0");
  c.logical_path = std::move(logical);
  c.source.url = "file:///unused";
  return c;
}

// Times only the assessment. The tree, the plan and the saved state are built once and agree with
// each other, so every iteration should find nothing to apply.
void BM_AssessFiftyComponentsOverTwoGigabytes(benchmark::State& state) {
  const fs::path root = temp_root("assess");
  ActivePaths paths;
  ReleasePlan plan{"bench", {}};
  ReleaseState installed;
  for (int i = 0; i < 50; ++i) {
    const bool config = i < 5;
    const std::string id = (config ? "config-" : "model-") + std::to_string(i);
    const fs::path dest = root / "installed" / id;
    auto c =
        spec(id, config ? ComponentKind::config : ComponentKind::model, static_cast<std::uint32_t>(i), id);
    if (config) {
      write(dest, std::string(256 << 10, static_cast<char>('a' + i)));  // 256 KiB each
      // Hashed from the file just written, so the plan's digest matches what is on disk.
      c.integrity.sha256 = *compute_file_sha256(taviscor::platform::default_env(), dest);
    } else {
      // 12u << 20 is 12,582,912 bytes; four shards make 48 MiB a model, and 45 models 2,160 MiB.
      for (int f = 0; f < 4; ++f) {  // 45 x 4 x 12 MiB sparse files: about 2 GB
        write(dest / ("shard-" + std::to_string(f)), "");
        fs::resize_file(dest / ("shard-" + std::to_string(f)), 12u << 20);
      }
    }
    // The path, the installed version and the plan's component share one id. The version here must
    // equal the one `spec` sets, or plan and installed state would disagree.
    paths.paths[id] = dest.string();
    installed.installed_components[id] = {id, "1.0.0"};
    plan.operations.emplace_back(c);
  }
  auto engine = *DeliveryEngineBuilder(root / "delivery", std::nullopt).build();
  // Saved before the loop, because the assessment call itself is given only the plan and the
  // paths.
  if (!engine->layout().save_release_state(installed)) state.SkipWithError("state");
  for (auto _ : state) {
    auto assessment = run(engine->assess_release_plan(plan, paths));
    if (!assessment || assessment->requires_apply) state.SkipWithError("unexpected assessment");
    benchmark::DoNotOptimize(assessment);
  }
  fs::remove_all(root);
}
BENCHMARK(BM_AssessFiftyComponentsOverTwoGigabytes)->Unit(benchmark::kMillisecond);

// Builds the archive in memory. Each file repeats one letter chosen by index plus seed: with seed
// 21, file 0 holds 'v' and file 5 wraps round to 'a'.
std::string tar_gz(int files, std::size_t bytes_each, int seed) {
  std::string out;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_open(
      writer, &out, nullptr,
      [](archive*, void* user, const void* data, std::size_t size) -> la_ssize_t {
        // Returning the full size tells libarchive that the whole block was taken. `out` must stay
        // alive until the writer is closed, since closing can call this again.
        static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
      },
      nullptr);
  for (int i = 0; i < files; ++i) {
    const std::string body(bytes_each, static_cast<char>('a' + (i + seed) % 26));
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, ("data/file-" + std::to_string(i)).c_str());
    // The size goes into the tar header, ahead of the data, so it must be set before the header is
    // written.
    archive_entry_set_size(entry, static_cast<la_int64_t>(body.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_write_header(writer, entry);
    archive_write_data(writer, body.data(), body.size());
    archive_entry_free(entry);
  }
  // Closing flushes the remaining blocks and the end of the gzip stream into `out`, which is
  // complete only after this.
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

void BM_ExecuteTwentyFilesAndThreeArchives(benchmark::State& state) {
  const fs::path root = temp_root("execute");
  taviscor::tools::StandInServer server;
  if (!server.start()) {
    state.SkipWithError("stand-in server");
    return;
  }
  // Downloads and unpacking on a blocking pool, as the application runs them,
  // so the components of the batch are staged side by side.
  asio::thread_pool pool(8);
  HttpFetcherOptions fetch{.development_mode = true, .caller_run_mode = RunMode::development};
  fetch.blocking_executor = pool.get_executor();
  auto engine = *DeliveryEngineBuilder(root / "delivery", std::nullopt)
                     .with_artifact_fetcher(std::make_shared<HttpArtifactFetcher>(fetch))
                     .build();
  ActivePaths paths;
  for (int i = 0; i < 23; ++i)
    paths.paths["c" + std::to_string(i)] = (root / "app" / ("c" + std::to_string(i))).string();
  // Raised before use, so the first plan is release-1 with components at 1.0.1. The destinations
  // stay the same, so a new version is what gives each iteration work.
  int release = 0;
  for (auto _ : state) {
    // Making, hashing and publishing the bodies stays out of the measured time.
    state.PauseTiming();
    ++release;
    ReleasePlan plan{"release-" + std::to_string(release), {}};
    for (int i = 0; i < 23; ++i) {
      const std::string id = "c" + std::to_string(i);
      auto c =
          spec(id, i < 20 ? ComponentKind::config : ComponentKind::model, static_cast<std::uint32_t>(i), id);
      c.version = *taviscor::common::parse_semver("1.0." + std::to_string(release));
      const std::string path = "/" + std::to_string(release) + "/" + id + (i < 20 ? ".bin" : ".tar.gz");
      std::string body;
      if (i < 20) {
        body = std::string(64 << 10, static_cast<char>('a' + (i + release) % 26));
        c.integrity.sha256 = sha256_hex(body);
      } else {
        body = tar_gz(50, 16 << 10, i + release);
        // An archive's digest comes from unpacking it, not from hashing its compressed bytes as
        // for the plain files. The probe folder is emptied first so that files of the previous
        // archive cannot mix in.
        const fs::path probe = root / "probe";
        fs::remove_all(probe);
        c.integrity.sha256 = *unpack_tar_gz(taviscor::platform::default_env(), body, probe, {});
      }
      server.serve(path, body);
      c.source.url = server.base_url() + path;
      // For an archive this is the compressed size, the number of bytes served.
      c.source.size = body.size();
      plan.operations.emplace_back(c);
    }
    state.ResumeTiming();
    auto summary = run(engine->execute_release_plan(plan, paths));
    // All 20 files and 3 archives must be applied, or the time would cover less work.
    if (!summary || summary->applied_components.size() != 23) state.SkipWithError("execution failed");
  }
  server.stop();
  // Waits for outstanding pool work before the tree it may use is removed.
  pool.join();
  fs::remove_all(root);
}
BENCHMARK(BM_ExecuteTwentyFilesAndThreeArchives)->Unit(benchmark::kMillisecond);

}  // namespace
