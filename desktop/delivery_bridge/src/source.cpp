#include "taviscor/desktop/delivery_bridge/source.hpp"

#include <nlohmann/json.hpp>

#include "taviscor/delivery/fetcher.hpp"
#include "taviscor/delivery/manifest_source.hpp"
#include "taviscor/desktop/delivery_bridge/host_actions.hpp"
#include "taviscor/observability/logger.hpp"
#include "taviscor/platform/process_env.hpp"
#include "taviscor/platform/replace_file.hpp"

namespace taviscor::desktop::delivery_bridge {
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

struct TemplateComponent {
  const char* id;
  const char* kind;
  const char* version;
  const char* install_mode;
  unsigned apply_order;
  const char* logical_path;
  const char* source;
  std::vector<std::string> entries;  // empty: a file
};

// The built-in development template, for a machine without the development
// release: its artefacts lie nowhere, so a fetch of it fails in the engine
// (sizes and digests are zero).
std::string built_in_manifest_template() {
  const std::vector<TemplateComponent> components = {
      {"config-pack.pipeline",
       "config",
       "2026.4.25-dev.20260425t092002z",
       "atomic_file_replace",
       200,
       "pipeline_config_path",
       "config/taviscor_pipeline.toml",
       {}},
      {"config-pack.mitm-worker.ai-extract-req-patterns",
       "config",
       "2026.5.11-dev.20260511t145128z",
       "atomic_file_replace",
       220,
       "mitm_worker_ai_extract_req_patterns_path",
       "services/desktop-proxy/mitm_worker/config/ai_extract_req_patterns.yaml",
       {}},
      {"config-pack.mitm-worker.ai-extract-res-patterns",
       "config",
       "2026.5.12-dev.20260512t202323z",
       "atomic_file_replace",
       230,
       "mitm_worker_ai_extract_res_patterns_path",
       "services/desktop-proxy/mitm_worker/config/ai_extract_res_patterns.yaml",
       {}},
      {"config-pack.mitm-worker.ai-extract-sse-patterns",
       "config",
       "2026.5.11-dev.20260511t145128z",
       "atomic_file_replace",
       240,
       "mitm_worker_ai_extract_sse_patterns_path",
       "services/desktop-proxy/mitm_worker/config/ai_extract_sse_patterns.yaml",
       {}},
      {"config-pack.mitm-worker.ai-extract-tool-pattern",
       "config",
       "2026.4.29-dev.20260429t075309z",
       "atomic_file_replace",
       250,
       "mitm_worker_ai_extract_tool_pattern_path",
       "services/desktop-proxy/mitm_worker/config/ai_extract_tool_pattern.yaml",
       {}},
      {"config-pack.mitm-worker.ai-extract-chatid-patterns",
       "config",
       "2026.4.16-dev.20260416t132307z",
       "atomic_file_replace",
       260,
       "mitm_worker_ai_extract_chatid_patterns_path",
       "services/desktop-proxy/mitm_worker/config/ai_extract_chatid_patterns.yaml",
       {}},
      {"model-pack.pi-classifier-ml",
       "model",
       "2026.4.11-dev.20260411t153550z",
       "atomic_dir_swap",
       270,
       "model_pi_classifier_ml_path",
       "models/converted/pi-classifier-ml",
       {"config.json", "model.onnx", "special_tokens_map.json", "tokenizer_config.json", "tokenizer.json"}},
      {"model-pack.pii-ner",
       "model",
       "2026.4.5-dev.20260405t083522z",
       "atomic_dir_swap",
       280,
       "model_pii_ner_path",
       "models/converted/pii-ner",
       {"gliner_config.json", "model.onnx", "special_tokens_map.json", "tokenizer_config.json",
        "tokenizer.json"}},
  };
  Json component_list = Json::array();
  for (const auto& c : components) {
    Json source = {{"url", std::string("file://{{repo_root}}/") + c.source}, {"size", 0}};
    if (!c.entries.empty()) {
      source["layout"] = "directory";
      source["entries"] = c.entries;
    }
    Json component = {{"id", c.id},
                      {"kind", c.kind},
                      {"version", c.version},
                      {"required", true},
                      {"install_mode", c.install_mode},
                      {"apply_order", c.apply_order},
                      {"target_slot", "active"},
                      {"logical_path", c.logical_path}};
    if (std::string_view(c.kind) == "model") component["depends_on"] = Json::array({"config-pack.pipeline"});
    component["source"] = std::move(source);
    component["integrity"] = {{"sha256", std::string(64, '0')}};
    component_list.push_back(std::move(component));
  }
  const std::pair<const char*, unsigned> actions[] = {
      {"ensure_app_log_dir", 10},       {"ensure_logger", 20},   {"ensure_taviscor_helper", 30},
      {"ensure_rendezvous_secret", 40}, {"ensure_mitm_ca", 60},  {"ensure_network_extension", 70},
      {"ensure_node_ca_setup", 80},     {"activate_paths", 300}, {"healthcheck", 310},
  };
  const char* action_ids[] = {"ensure-app-log-dir",       "ensure-logger",  "ensure-helper",
                              "ensure-rendezvous-secret", "ensure-mitm-ca", "ensure-network-extension",
                              "ensure-node-ca-setup",     "activate-paths", "healthcheck"};
  Json action_list = Json::array();
  for (std::size_t i = 0; i < std::size(actions); ++i) {
    Json action = {{"id", action_ids[i]},
                   {"apply_order", actions[i].second},
                   {"required", true},
                   {"kind", actions[i].first}};
    if (std::string_view(actions[i].first) == "ensure_logger") action["app_name"] = "taviscor_desktop";
    if (std::string_view(actions[i].first) == "ensure_taviscor_helper")
      action["expected_version"] = "{{helper_version}}";
    action_list.push_back(std::move(action));
  }
  const Json manifest = {
      {"manifest_version", 1},
      {"release_id", "dev-local-2026-05-12-202323"},
      {"channel", "dev"},
      {"created_at", "2026-05-12T20:23:23Z"},
      {"manifest_key_id", "dev-local-2026-04"},
      {"release",
       {{"min_supported_app_version", "0.1.0"},
        {"requires_device_enrollment", false},
        {"notes", "Local filesystem DEV manifest generated from current repository assets"}}},
      {"components", component_list},
      {"actions", action_list},
  };
  const Json envelope = {
      {"manifest", manifest},
      {"signature",
       {{"key_id", "dev-local-2026-04"},
        {"algorithm", "ed25519"},
        {"signature", "DEV-LOCAL-UNSIGNED-PLACEHOLDER-000000"}}},
  };
  return envelope.dump(2);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

delivery::RunMode run_mode_of(const DeliveryHost& host) {
  return host.production ? delivery::RunMode::production : delivery::RunMode::development;
}

std::expected<void, std::string> make_state_dir(platform::Env& env, const DeliveryPaths& paths) {
  if (auto made = env.make_dirs(paths.manifest_path.parent_path()); !made) {
    return std::unexpected("Failed to create delivery state dir: " + made.error().message());
  }
  return {};
}

std::expected<void, std::string> write_active_paths(platform::Env& env, const DeliveryPaths& paths) {
  // The engine stamps the file with the release it installed. A preparation
  // that finds the same paths there leaves it (stamp and all): the
  // execution that follows writes it again with the plan's release, so an
  // intact installation's flows rewrite nothing.
  if (auto info = env.stat(paths.active_paths_path); info && info->type == platform::FileType::regular) {
    if (auto held = env.read_file(paths.active_paths_path)) {
      if (auto parsed = delivery::read_active_paths(*held);
          parsed && parsed->paths == paths.active_paths.paths)
        return {};
    }
  }
  Json document = {
      {"release_id", paths.active_paths.release_id ? Json(*paths.active_paths.release_id) : Json(nullptr)},
      {"paths", Json::object()}};
  for (const auto& [key, value] : paths.active_paths.paths) document["paths"][key] = value;
  std::string text;
  try {
    text = document.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string("Failed to serialize resolved active_paths: ") + error.what());
  }
  // Written by every flow's preparation, which writes it again before the
  // engine reads it: a copy lost to a power cut costs nothing, so it is not
  // flushed (the engine's own save of it after a release is).
  if (auto written = platform::replace_file_when_changed(env, paths.active_paths_path, text, 0644,
                                                         platform::Flush::ordered);
      !written) {
    return std::unexpected("Failed to write resolved active_paths: " + written.error().message());
  }
  return {};
}

// The host adapters every engine of one flow shares.
delivery::DeliveryEngineBuilder& with_desktop_host(delivery::DeliveryEngineBuilder& builder,
                                                   const std::shared_ptr<const DeliveryHost>& host,
                                                   std::optional<std::string> manifest_url,
                                                   const std::shared_ptr<HelperAnswers>& answers) {
  return builder.with_host_actions(std::make_shared<DesktopHostActions>(host, answers))
      .with_secret_store(std::make_shared<DesktopSecretStore>(host, answers))
      .with_bundle_updater(std::make_shared<DesktopBundleUpdater>(host, std::move(manifest_url)))
      .with_env(host->env.get())
      // Two flows never interleave their executions on one root: the second
      // waits for the first.
      .with_lock_wait(std::chrono::minutes(10));
}

}  // namespace

std::string_view to_string(CdnMode mode) {
  switch (mode) {
    case CdnMode::LocalFilesystem:
      return "LocalFilesystem";
    case CdnMode::CdnDev:
      return "CdnDev";
    case CdnMode::CdnProd:
      return "CdnProd";
  }
  return "CdnProd";
}

CdnMode cdn_mode(bool production) {
  const auto value = platform::get_env("TAVISCOR_DELIVERY_MODE");
  if (value == "cdn-local") return CdnMode::LocalFilesystem;
  if (value == "cdn-dev") return CdnMode::CdnDev;
  if (value == "cdn-prod") return CdnMode::CdnProd;
  return production ? CdnMode::CdnProd : CdnMode::LocalFilesystem;
}

std::string resolved_dev_manifest(const std::optional<fs::path>& dev_release_dir) {
  std::string text;
  bool found = false;
  if (dev_release_dir) {
    if (auto read = platform::default_env().read_file(*dev_release_dir / kDevManifestFile)) {
      text = std::move(*read);
      found = true;
    }
  }
  if (!found) text = built_in_manifest_template();
  replace_all(text, "{{repo_root}}", dev_release_dir ? dev_release_dir->string() : std::string());
  replace_all(text, "{{helper_version}}", kDeliveredHelperVersion);
  return text;
}

std::string manifest_url(const DeliverySources& sources, CdnMode mode) {
  if (mode == CdnMode::CdnDev) return sources.dev_base_url + "/manifests/dev/latest";
  return sources.prod_base_url + "/manifests/prod/latest";
}

std::expected<void, std::string> materialize_dev_active_paths_only(const DeliveryPaths& paths) {
  platform::Env& env = platform::default_env();
  if (auto made = make_state_dir(env, paths); !made) return made;
  return write_active_paths(env, paths);
}

std::expected<PreparedDelivery, std::string> prepare_delivery_engine(
    const std::shared_ptr<const DeliveryHost>& host) {
  auto paths = resolve_delivery_paths(host->app.path(), host->sources.dev_release_dir);
  if (!paths) return std::unexpected(paths.error());
  platform::Env& env = *host->env;
  const CdnMode mode = cdn_mode(host->production);
  const auto blocking =
      host->runtime ? std::optional<asio::any_io_executor>(host->runtime->blocking_pool().get_executor())
                    : std::nullopt;
  // Extra trust for the development server's certificate, never in production.
  const std::string ca_file = host->production ? std::string() : host->sources.ca_file;

  if (auto made = make_state_dir(env, *paths); !made) return std::unexpected(made.error());
  if (mode == CdnMode::LocalFilesystem) {
    const std::string manifest = resolved_dev_manifest(host->sources.dev_release_dir);
    if (auto written = platform::replace_file_when_changed(env, paths->manifest_path, manifest, 0644);
        !written) {
      return std::unexpected("Failed to write resolved manifest: " + written.error().message());
    }
  }
  if (auto written = write_active_paths(env, *paths); !written) return std::unexpected(written.error());

  delivery::DeliveryEngineBuilder builder(paths->delivery_root, paths->active_paths_path);
  if (mode == CdnMode::LocalFilesystem) {
    builder.with_manifest_backend(std::make_shared<delivery::FilesystemManifestBackend>(
        paths->manifest_path, delivery::ManifestSourceOptions{.development_mode = true,
                                                              .caller_run_mode = run_mode_of(*host),
                                                              .blocking_executor = blocking,
                                                              .env = &env}));
    builder.with_artifact_fetcher(std::make_shared<delivery::FilesystemArtifactFetcher>(
        delivery::FilesystemFetcherOptions{.blocking_executor = blocking, .env = &env}));
    auto answers = std::make_shared<HelperAnswers>();
    with_desktop_host(builder, host, std::nullopt, answers);
    auto engine = builder.build();
    if (!engine) return std::unexpected("Failed to build delivery engine: " + engine.error().diagnostic());
    return PreparedDelivery{.paths = std::move(*paths),
                            .engine = std::move(*engine),
                            .mode = mode,
                            .answers = std::move(answers)};
  }

  const std::string url = manifest_url(host->sources, mode);
  observability::log_info("[Delivery] CDN mode \u2014 manifest: " + url);
  delivery::ManifestSourceOptions manifest_options{.development_mode = mode == CdnMode::CdnDev,
                                                   .caller_run_mode = run_mode_of(*host),
                                                   .blocking_executor = blocking};
  manifest_options.http.ca_file = ca_file;
  builder.with_manifest_backend(std::make_shared<delivery::HttpManifestBackend>(url, manifest_options));
  // Artefacts only over HTTPS, in both modes.
  delivery::HttpFetcherOptions fetch_options{.development_mode = false,
                                             .caller_run_mode = run_mode_of(*host),
                                             .blocking_executor = blocking,
                                             .env = &env};
  fetch_options.http.ca_file = ca_file;
  builder.with_artifact_fetcher(std::make_shared<delivery::HttpArtifactFetcher>(fetch_options));
  auto answers = std::make_shared<HelperAnswers>();
  with_desktop_host(builder, host, url, answers);
  auto engine = builder.build();
  if (!engine) return std::unexpected("Failed to build CDN delivery engine: " + engine.error().diagnostic());
  return PreparedDelivery{
      .paths = std::move(*paths), .engine = std::move(*engine), .mode = mode, .answers = std::move(answers)};
}

bool has_valid_offline_state(const delivery::ReleaseState& state, const delivery::ActivePaths& paths) {
  if (!state.release_id) return false;
  for (const char* key : {"pipeline_config_path", "mitm_worker_config_dir"}) {
    const std::string* path = paths.get(key);
    std::error_code ec;
    if (path == nullptr || !fs::exists(*path, ec)) return false;
  }
  return true;
}

}  // namespace taviscor::desktop::delivery_bridge

#ifndef TAVISCOR_DEV_RELEASE_DIR
#define TAVISCOR_DEV_RELEASE_DIR ""
#endif

namespace taviscor::desktop::delivery_bridge {

DeliverySources DeliverySources::from_env(bool production) {
  DeliverySources sources;
  if (production) return sources;
  // The development release of the build that made this program, unless
  // the environment names another.
  const auto release = platform::get_env("TAVISCOR_DEV_RELEASE_DIR");
  const std::string dir = release && !release->empty() ? *release : std::string(TAVISCOR_DEV_RELEASE_DIR);
  if (!dir.empty()) sources.dev_release_dir = fs::path(dir);
  if (auto base = platform::get_env("TAVISCOR_DELIVERY_DEV_BASE_URL"); base && !base->empty())
    sources.dev_base_url = *base;
  if (auto ca = platform::get_env("TAVISCOR_DELIVERY_CA_FILE"); ca && !ca->empty()) sources.ca_file = *ca;
  return sources;
}

}  // namespace taviscor::desktop::delivery_bridge
