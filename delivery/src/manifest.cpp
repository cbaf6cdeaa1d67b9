#include "taviscor/delivery/manifest.hpp"

#include <set>

#include "manifest/document.hpp"
#include "manifest/reader.hpp"
#include "taviscor/common/canonical_json.hpp"
#include "taviscor/common/text.hpp"

namespace taviscor::delivery {

std::string_view to_string(ComponentKind kind) {
  switch (kind) {
    case ComponentKind::app_bundle:
      return "app_bundle";
    case ComponentKind::config:
      return "config";
    case ComponentKind::model:
      return "model";
    case ComponentKind::auxiliary_tool:
      return "auxiliary_tool";
  }
  return "config";
}

std::string_view to_string(InstallMode mode) {
  switch (mode) {
    case InstallMode::delegate_shell_updater:
      return "delegate_shell_updater";
    case InstallMode::atomic_dir_swap:
      return "atomic_dir_swap";
    case InstallMode::atomic_file_replace:
      return "atomic_file_replace";
  }
  return "atomic_file_replace";
}

std::string_view to_string(ComponentSourceLayout layout) {
  return layout == ComponentSourceLayout::directory ? "directory" : "file";
}

std::string_view to_string(ActionKindTag tag) {
  switch (tag) {
    case ActionKindTag::EnsureAppLogDir:
      return "ensure_app_log_dir";
    case ActionKindTag::EnsureLogger:
      return "ensure_logger";
    case ActionKindTag::EnsureRendezvousSecret:
      return "ensure_rendezvous_secret";
    case ActionKindTag::EnsureMitmCa:
      return "ensure_mitm_ca";
    case ActionKindTag::EnsureTaviscorHelper:
      return "ensure_taviscor_helper";
    case ActionKindTag::EnsureNetworkExtension:
      return "ensure_network_extension";
    case ActionKindTag::EnsureNodeCaSetup:
      return "ensure_node_ca_setup";
    case ActionKindTag::EnrollDevice:
      return "enroll_device";
    case ActionKindTag::ApplySettings:
      return "apply_settings";
    case ActionKindTag::ActivatePaths:
      return "activate_paths";
    case ActionKindTag::Healthcheck:
      return "healthcheck";
    case ActionKindTag::RemoveAppLogDir:
      return "remove_app_log_dir";
    case ActionKindTag::RemoveLogger:
      return "remove_logger";
    case ActionKindTag::RemoveRendezvousSecret:
      return "remove_rendezvous_secret";
    case ActionKindTag::RemoveMitmCa:
      return "remove_mitm_ca";
    case ActionKindTag::RemoveTaviscorHelper:
      return "remove_taviscor_helper";
    case ActionKindTag::RemoveNetworkExtension:
      return "remove_network_extension";
    case ActionKindTag::RemoveNodeCaSetup:
      return "remove_node_ca_setup";
    case ActionKindTag::RemovePath:
      return "remove_path";
  }
  return "ensure_app_log_dir";
}

Result<ReleaseManifest> read_manifest_toml(std::string_view text) {
  auto document = manifest_doc::parse_toml_document(text);
  if (!document) return std::unexpected(DeliveryError::toml_de(std::move(document).error()));
  auto manifest = manifest_doc::read_release_manifest(*document, manifest_doc::Syntax::toml);
  if (!manifest) return std::unexpected(DeliveryError::toml_de(std::move(manifest).error()));
  return std::move(*manifest);
}

Result<ReleaseManifest> read_manifest_json(std::string_view text) {
  auto document = manifest_doc::parse_json_document(text);
  if (!document) return std::unexpected(DeliveryError::json(std::move(document).error()));
  auto manifest = manifest_doc::read_release_manifest(*document, manifest_doc::Syntax::json);
  if (!manifest) return std::unexpected(DeliveryError::json(std::move(manifest).error()));
  return std::move(*manifest);
}

// ---- validation ----

namespace {

DeliveryError invalid(std::string text) { return DeliveryError::invalid_manifest(std::move(text)); }

Result<void> validate_component(const ComponentSpec& component, std::set<std::string>& ids,
                                std::set<std::uint32_t>& orders, std::size_t& app_bundles) {
  const std::string& id = component.id;
  if (!ids.insert(id).second) return std::unexpected(invalid("duplicate component id: " + id));
  if (!orders.insert(component.apply_order).second) {
    return std::unexpected(invalid("duplicate apply_order: " + std::to_string(component.apply_order)));
  }
  if (component.kind == ComponentKind::app_bundle) {
    if (component.install_mode != InstallMode::delegate_shell_updater) {
      return std::unexpected(invalid("app_bundle must use delegate_shell_updater"));
    }
    ++app_bundles;
    if (component.bundle) {
      for (const auto& [key, target] : component.bundle->platforms) {
        const std::string prefix = "component " + id + " target " + key;
        if (common::is_blank(key)) {
          return std::unexpected(invalid("component " + id + " contains an empty app bundle target"));
        }
        if (common::is_blank(target.url)) return std::unexpected(invalid(prefix + " missing url"));
        if (common::is_blank(target.signature_url))
          return std::unexpected(invalid(prefix + " missing signature_url"));
        if (common::is_blank(target.sha256)) return std::unexpected(invalid(prefix + " missing sha256"));
        if (target.size == 0) return std::unexpected(invalid(prefix + " must have a non-zero size"));
      }
    }
  }
  const ComponentSource& source = component.source;
  if (common::is_blank(source.url))
    return std::unexpected(invalid("component " + id + " missing source url"));
  if (source.layout == ComponentSourceLayout::file && !source.entries.empty()) {
    return std::unexpected(invalid("component " + id + " uses file layout but defines directory entries"));
  }
  if (source.layout == ComponentSourceLayout::directory) {
    if (!component.logical_path) {
      return std::unexpected(
          invalid("component " + id + " uses directory layout but is missing logical_path"));
    }
    if (component.install_mode != InstallMode::atomic_dir_swap) {
      return std::unexpected(
          invalid("component " + id + " uses directory layout but install_mode is not atomic_dir_swap"));
    }
    if (source.entries.empty()) {
      return std::unexpected(invalid("component " + id + " uses directory layout but has no entries"));
    }
    std::set<std::string> entries;
    for (const auto& entry : source.entries) {
      auto normalized = validate_directory_entry(entry);
      if (!normalized) return std::unexpected(std::move(normalized).error());
      if (!entries.insert(*normalized).second) {
        return std::unexpected(
            invalid("component " + id + " contains duplicate directory entry: " + *normalized));
      }
    }
  }
  if (common::is_blank(component.integrity.sha256)) {
    return std::unexpected(invalid("component " + id + " missing sha256"));
  }
  return {};
}

}  // namespace

Result<void> validate_manifest(const ReleaseManifest& manifest) {
  if (manifest.manifest_version != kSupportedManifestVersion) {
    return std::unexpected(invalid("unsupported manifest version " +
                                   std::to_string(manifest.manifest_version) +
                                   " (this build supports version 1)"));
  }
  if (common::is_blank(manifest.release_id)) return std::unexpected(invalid("release_id must not be empty"));
  std::set<std::string> ids;
  std::set<std::uint32_t> orders;
  std::size_t app_bundles = 0;
  for (const auto& component : manifest.components) {
    if (auto checked = validate_component(component, ids, orders, app_bundles); !checked) return checked;
  }
  for (const auto& action : manifest.actions) {
    if (!orders.insert(action.apply_order).second) {
      return std::unexpected(invalid("duplicate apply_order: " + std::to_string(action.apply_order)));
    }
  }
  if (app_bundles > 1) return std::unexpected(invalid("manifest may contain at most one app_bundle"));
  return {};
}

Result<std::string> validate_directory_entry(std::string_view entry) {
  const std::string text(entry);
  if (common::is_blank(entry)) return std::unexpected(invalid("directory entry must not be empty"));
  if (entry.front() == '/') return std::unexpected(invalid("directory entry must be relative: " + text));
  std::string normalized;
  std::size_t start = 0;
  bool first = true;
  while (start <= entry.size()) {
    const std::size_t slash = entry.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? entry.size() : slash;
    const std::string_view segment = entry.substr(start, end - start);
    if (segment == "." && first) {
      return std::unexpected(invalid("directory entry must not contain '.' segments: " + text));
    }
    if (segment == "..")
      return std::unexpected(invalid("directory entry must not escape its destination: " + text));
    if (!segment.empty() && segment != ".") {
      if (!normalized.empty()) normalized += '/';
      normalized += segment;
    }
    first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return normalized;
}

// ---- canonical bytes ----

namespace {

using common::JsonWriter;

void write_text_list(JsonWriter& out, const std::vector<std::string>& list) {
  out.begin_array();
  for (const auto& text : list) out.string(text);
  out.end_array();
}

void write_optional_text(JsonWriter& out, const std::optional<std::string>& text) {
  if (text)
    out.string(*text);
  else
    out.null();
}

void write_component(JsonWriter& out, const ComponentSpec& c) {
  out.begin_object();
  out.key("id").string(c.id);
  out.key("kind").string(to_string(c.kind));
  out.key("version").string(c.version.to_string());
  out.key("required").boolean(c.required);
  out.key("install_mode").string(to_string(c.install_mode));
  out.key("apply_order").unsigned_integer(c.apply_order);
  out.key("target_slot");
  write_optional_text(out, c.target_slot);
  if (c.logical_path) out.key("logical_path").string(*c.logical_path);
  out.key("depends_on");
  write_text_list(out, c.depends_on);
  out.key("source").begin_object();
  out.key("url").string(c.source.url);
  out.key("signature_url");
  write_optional_text(out, c.source.signature_url);
  out.key("size").unsigned_integer(c.source.size);
  out.key("layout").string(to_string(c.source.layout));
  out.key("entries");
  write_text_list(out, c.source.entries);
  out.end_object();
  out.key("integrity").begin_object().key("sha256").string(c.integrity.sha256).end_object();
  out.key("bundle");
  if (!c.bundle) {
    out.null();
  } else {
    out.begin_object();
    out.key("includes");
    write_text_list(out, c.bundle->includes);
    if (!c.bundle->platforms.empty()) {
      out.key("platforms").begin_object();
      for (const auto& [key, target] : c.bundle->platforms) {
        out.key(key).begin_object();
        out.key("url").string(target.url);
        out.key("signature_url").string(target.signature_url);
        out.key("size").unsigned_integer(target.size);
        out.key("sha256").string(target.sha256);
        out.end_object();
      }
      out.end_object();
    }
    out.end_object();
  }
  out.end_object();
}

void write_action(JsonWriter& out, const ActionSpec& a) {
  out.begin_object();
  out.key("id").string(a.id);
  out.key("apply_order").unsigned_integer(a.apply_order);
  out.key("required").boolean(a.required);
  out.key("kind").string(to_string(a.kind.tag));
  switch (a.kind.tag) {
    case ActionKindTag::EnsureLogger:
    case ActionKindTag::RemoveLogger:
      out.key("app_name").string(a.kind.app_name);
      break;
    case ActionKindTag::EnsureTaviscorHelper:
      out.key("expected_version").string(a.kind.expected_version);
      break;
    case ActionKindTag::ApplySettings:
      out.key("settings").begin_array();
      for (const auto& setting : a.kind.settings) {
        out.begin_object().key("key").string(setting.key).key("value").string(setting.value).end_object();
      }
      out.end_array();
      break;
    case ActionKindTag::RemovePath:
      out.key("logical_path").string(a.kind.logical_path);
      break;
    default:
      break;
  }
  out.end_object();
}

}  // namespace

std::string canonical_manifest_bytes(const ReleaseManifest& m) {
  JsonWriter out;
  out.begin_object();
  out.key("manifest_version").unsigned_integer(m.manifest_version);
  out.key("release_id").string(m.release_id);
  out.key("channel").string(m.channel);
  out.key("created_at").string(m.created_at);
  out.key("manifest_key_id").string(m.manifest_key_id);
  out.key("release").begin_object();
  out.key("min_supported_app_version").string(m.release.min_supported_app_version.to_string());
  out.key("requires_device_enrollment").boolean(m.release.requires_device_enrollment);
  out.key("notes");
  write_optional_text(out, m.release.notes);
  out.end_object();
  out.key("components").begin_array();
  for (const auto& component : m.components) write_component(out, component);
  out.end_array();
  out.key("actions").begin_array();
  for (const auto& action : m.actions) write_action(out, action);
  out.end_array();
  out.end_object();
  return out.take();
}

}  // namespace taviscor::delivery
