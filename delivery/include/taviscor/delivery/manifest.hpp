#pragma once

// The release manifest as read from either of its forms (the signed JSON
// envelope's "manifest" member or the unsigned TOML document): plain values
// that own their texts and lists. Fields are in declaration order, which is
// also the order of the positional form and of the canonical bytes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taviscor/common/semver.hpp"
#include "taviscor/delivery/error.hpp"

namespace taviscor::delivery {

using common::SemVer;

enum class ComponentKind { app_bundle, config, model, auxiliary_tool };
enum class InstallMode { delegate_shell_updater, atomic_dir_swap, atomic_file_replace };
enum class ComponentSourceLayout { file, directory };

[[nodiscard]] std::string_view to_string(ComponentKind kind);
[[nodiscard]] std::string_view to_string(InstallMode mode);
[[nodiscard]] std::string_view to_string(ComponentSourceLayout layout);

struct ReleaseSpec {
  SemVer min_supported_app_version;
  bool requires_device_enrollment = false;
  std::optional<std::string> notes;
  friend bool operator==(const ReleaseSpec&, const ReleaseSpec&) = default;
};

struct ComponentSource {
  std::string url;
  std::optional<std::string> signature_url;
  std::uint64_t size = 0;
  ComponentSourceLayout layout = ComponentSourceLayout::file;
  std::vector<std::string> entries;
  friend bool operator==(const ComponentSource&, const ComponentSource&) = default;
};

struct IntegritySpec {
  std::string sha256;
  friend bool operator==(const IntegritySpec&, const IntegritySpec&) = default;
};

struct BundlePlatformSpec {
  std::string url;
  std::string signature_url;
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const BundlePlatformSpec&, const BundlePlatformSpec&) = default;
};

struct BundleSpec {
  std::vector<std::string> includes;
  std::map<std::string, BundlePlatformSpec> platforms;  // ordered by the bytes of the key
  friend bool operator==(const BundleSpec&, const BundleSpec&) = default;
};

struct ComponentSpec {
  std::string id;
  ComponentKind kind = ComponentKind::config;
  SemVer version;
  bool required = false;
  InstallMode install_mode = InstallMode::atomic_file_replace;
  std::uint32_t apply_order = 0;
  std::optional<std::string> target_slot;
  std::optional<std::string> logical_path;
  std::vector<std::string> depends_on;
  ComponentSource source;
  IntegritySpec integrity;
  std::optional<BundleSpec> bundle;
  friend bool operator==(const ComponentSpec&, const ComponentSpec&) = default;
};

struct SettingOp {
  std::string key;
  std::string value;
  friend bool operator==(const SettingOp&, const SettingOp&) = default;
};

// The 19 action kinds; the value is the kind's index (a JSON manifest may
// name a kind by it).
enum class ActionKindTag : std::uint8_t {
  EnsureAppLogDir = 0,
  EnsureLogger = 1,
  EnsureRendezvousSecret = 2,
  EnsureMitmCa = 3,
  EnsureTaviscorHelper = 4,
  EnsureNetworkExtension = 5,
  EnsureNodeCaSetup = 6,
  EnrollDevice = 7,
  ApplySettings = 8,
  ActivatePaths = 9,
  Healthcheck = 10,
  RemoveAppLogDir = 11,
  RemoveLogger = 12,
  RemoveRendezvousSecret = 13,
  RemoveMitmCa = 14,
  RemoveTaviscorHelper = 15,
  RemoveNetworkExtension = 16,
  RemoveNodeCaSetup = 17,
  RemovePath = 18,
};
inline constexpr std::size_t kActionKindCount = 19;

// The tag text of a kind ("ensure_app_log_dir", ...).
[[nodiscard]] std::string_view to_string(ActionKindTag tag);

// One action kind with its payload. Only the payload field of `tag` is
// meaningful: `app_name` for EnsureLogger and RemoveLogger,
// `expected_version` for EnsureTaviscorHelper, `settings` for ApplySettings,
// `logical_path` for RemovePath.
struct ActionKind {
  ActionKindTag tag = ActionKindTag::EnsureAppLogDir;
  std::string app_name;
  std::string expected_version;
  std::vector<SettingOp> settings;
  std::string logical_path;
  friend bool operator==(const ActionKind&, const ActionKind&) = default;
};

struct ActionSpec {
  std::string id;
  std::uint32_t apply_order = 0;
  bool required = false;
  ActionKind kind;
  friend bool operator==(const ActionSpec&, const ActionSpec&) = default;
};

struct ReleaseManifest {
  std::uint32_t manifest_version = 0;
  std::string release_id;
  std::string channel;
  std::string created_at;
  std::string manifest_key_id;
  ReleaseSpec release;
  std::vector<ComponentSpec> components;
  std::vector<ActionSpec> actions;
  friend bool operator==(const ReleaseManifest&, const ReleaseManifest&) = default;
};

inline constexpr std::uint32_t kSupportedManifestVersion = 1;

// Reads the unsigned TOML form (the whole document is the manifest). Reading
// failures are TomlDe carrying the reader's message; nothing is validated.
[[nodiscard]] Result<ReleaseManifest> read_manifest_toml(std::string_view text);

// Reads the JSON form of the manifest record itself (the envelope's
// "manifest" member), for a producer that signs it; nothing is validated.
[[nodiscard]] Result<ReleaseManifest> read_manifest_json(std::string_view text);

// The cross-record rules: the first violation, as InvalidManifest with its
// fixed text.
[[nodiscard]] Result<void> validate_manifest(const ReleaseManifest& manifest);

// Checks one relative entry of a directory component and returns it
// normalised ("a//b/" and "a/./b" give "a/b").
[[nodiscard]] Result<std::string> validate_directory_entry(std::string_view entry);

// The compact JSON bytes that the signature covers: every record's members in
// declaration order, defaults written out, unknown members gone.
[[nodiscard]] std::string canonical_manifest_bytes(const ReleaseManifest& manifest);

}  // namespace taviscor::delivery
