#include "manifest/reader.hpp"

#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

namespace taviscor::delivery::manifest_doc {

namespace {

using Type = Value::Type;
template <class T>
using Read = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// Where a value stands in the document, for messages: "components[2].source".
struct Where {
  Syntax syntax;
  std::string path;

  [[nodiscard]] Where member(std::string_view name) const {
    return {syntax, path.empty() ? std::string(name) : path + "." + std::string(name)};
  }
  [[nodiscard]] Where item(std::size_t index) const {
    return {syntax, path + "[" + std::to_string(index) + "]"};
  }
  [[nodiscard]] std::string fail(std::string message) const {
    if (path.empty()) return message;
    return message + " at " + path;
  }
};

std::string invalid_type(const Value& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}
std::string invalid_value(const Value& value, std::string_view expected) {
  return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// ---- scalar values ----

Read<std::string> read_text(const Value& value, const Where& where) {
  if (value.type != Type::string) return std::unexpected(where.fail(invalid_type(value, "a string")));
  return value.text;
}

Read<std::optional<std::string>> read_optional_text(const Value& value, const Where& where) {
  if (value.type == Type::null) return std::optional<std::string>{};
  auto text = read_text(value, where);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Read<bool> read_bool(const Value& value, const Where& where) {
  if (value.type != Type::boolean) return std::unexpected(where.fail(invalid_type(value, "a boolean")));
  return value.boolean;
}

Read<std::uint64_t> read_unsigned(const Value& value, const Where& where, std::uint64_t max,
                                  std::string_view name) {
  if (value.type == Type::unsigned_integer) {
    if (value.unsigned_integer > max) return std::unexpected(where.fail(invalid_value(value, name)));
    return value.unsigned_integer;
  }
  if (value.type == Type::signed_integer) {
    if (value.signed_integer < 0 || static_cast<std::uint64_t>(value.signed_integer) > max) {
      return std::unexpected(where.fail(invalid_value(value, name)));
    }
    return static_cast<std::uint64_t>(value.signed_integer);
  }
  return std::unexpected(where.fail(invalid_type(value, name)));
}

Read<std::uint32_t> read_u32(const Value& value, const Where& where) {
  auto number = read_unsigned(value, where, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!number) return std::unexpected(number.error());
  return static_cast<std::uint32_t>(*number);
}

Read<std::uint64_t> read_u64(const Value& value, const Where& where) {
  return read_unsigned(value, where, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Read<SemVer> read_semver(const Value& value, const Where& where) {
  if (value.type != Type::string)
    return std::unexpected(where.fail(invalid_type(value, "a semantic version string")));
  auto version = common::parse_semver(value.text);
  if (!version) {
    return std::unexpected(where.fail("invalid semantic version \"" + value.text + "\": " + version.error()));
  }
  return std::move(*version);
}

Read<std::vector<std::string>> read_text_list(const Value& value, const Where& where) {
  if (value.type != Type::array) return std::unexpected(where.fail(invalid_type(value, "a sequence")));
  std::vector<std::string> out;
  out.reserve(value.items.size());
  for (std::size_t i = 0; i < value.items.size(); ++i) {
    auto text = read_text(value.items[i], where.item(i));
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

template <class E, std::size_t N>
Read<E> read_enum(const Value& value, const Where& where, const std::array<std::string_view, N>& names) {
  if (value.type != Type::string) return std::unexpected(where.fail(invalid_type(value, "a variant name")));
  for (std::size_t i = 0; i < N; ++i) {
    if (value.text == names[i]) return static_cast<E>(i);
  }
  return std::unexpected(
      where.fail("unknown variant `" + value.text + "`, expected one of " + one_of(std::span(names))));
}

constexpr std::array<std::string_view, 4> kKindNames{"app_bundle", "config", "model", "auxiliary_tool"};
constexpr std::array<std::string_view, 3> kInstallModeNames{"delegate_shell_updater", "atomic_dir_swap",
                                                            "atomic_file_replace"};
constexpr std::array<std::string_view, 2> kLayoutNames{"file", "directory"};
constexpr std::array<std::string_view, kActionKindCount> kActionTags{"ensure_app_log_dir",
                                                                     "ensure_logger",
                                                                     "ensure_rendezvous_secret",
                                                                     "ensure_mitm_ca",
                                                                     "ensure_taviscor_helper",
                                                                     "ensure_network_extension",
                                                                     "ensure_node_ca_setup",
                                                                     "enroll_device",
                                                                     "apply_settings",
                                                                     "activate_paths",
                                                                     "healthcheck",
                                                                     "remove_app_log_dir",
                                                                     "remove_logger",
                                                                     "remove_rendezvous_secret",
                                                                     "remove_mitm_ca",
                                                                     "remove_taviscor_helper",
                                                                     "remove_network_extension",
                                                                     "remove_node_ca_setup",
                                                                     "remove_path"};

// ---- records ----

// One field of a record: its key, whether it must be present, and how its
// value is read into the record under construction.
struct Field {
  std::string_view name;
  bool required;
  std::function<Status(const Value&, const Where&)> read;
};

// Reads a record given as a map (members in document order) or, positionally,
// as an array of its fields in declaration order. `record` is the name for
// messages ("struct ComponentSpec"); `length_text` the invalid-length
// expectation ("struct ComponentSpec with 12 elements").
Status read_record(const Value& value, const Where& where, std::string_view record,
                   std::string_view length_text, std::span<const Field> fields) {
  if (value.type == Type::array) {
    std::size_t last_required = 0;
    bool any_required = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required) last_required = i, any_required = true;
    }
    const std::size_t length = value.items.size();
    if ((any_required && length <= last_required) || length > fields.size()) {
      return std::unexpected(where.fail(invalid_length(length, length_text)));
    }
    for (std::size_t i = 0; i < length; ++i) {
      if (auto read = fields[i].read(value.items[i], where.item(i)); !read) return read;
    }
    return {};
  }
  if (value.type != Type::object) return std::unexpected(where.fail(invalid_type(value, record)));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, member] : value.members) {
    std::size_t index = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == key) {
        index = i;
        break;
      }
    }
    if (index == fields.size()) continue;  // unknown member: skipped whatever it holds
    if (seen[index]) return std::unexpected(where.fail(duplicate_field(key)));
    seen[index] = true;
    if (auto read = fields[index].read(member, where.member(key)); !read) return read;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return std::unexpected(where.fail(missing_field(fields[i].name)));
  }
  return {};
}

// Adapts a value reader into a field reader that stores into `target`.
template <class T, class F>
std::function<Status(const Value&, const Where&)> into(T& target, F reader) {
  return [&target, reader](const Value& value, const Where& where) -> Status {
    auto read = reader(value, where);
    if (!read) return std::unexpected(read.error());
    target = std::move(*read);
    return {};
  };
}

Read<ReleaseSpec> read_release_spec(const Value& value, const Where& where) {
  ReleaseSpec spec;
  const Field fields[] = {
      {"min_supported_app_version", true, into(spec.min_supported_app_version, read_semver)},
      {"requires_device_enrollment", false, into(spec.requires_device_enrollment, read_bool)},
      {"notes", false, into(spec.notes, read_optional_text)},
  };
  if (auto read =
          read_record(value, where, "struct ReleaseSpec", "struct ReleaseSpec with 3 elements", fields);
      !read) {
    return std::unexpected(read.error());
  }
  return spec;
}

Read<ComponentSource> read_component_source(const Value& value, const Where& where) {
  ComponentSource source;
  const Field fields[] = {
      {"url", true, into(source.url, read_text)},
      {"signature_url", false, into(source.signature_url, read_optional_text)},
      {"size", true, into(source.size, read_u64)},
      {"layout", false,
       into(source.layout,
            [](const Value& v, const Where& w) {
              return read_enum<ComponentSourceLayout>(v, w, kLayoutNames);
            })},
      {"entries", false, into(source.entries, read_text_list)},
  };
  if (auto read = read_record(value, where, "struct ComponentSource",
                              "struct ComponentSource with 5 elements", fields);
      !read) {
    return std::unexpected(read.error());
  }
  return source;
}

Read<IntegritySpec> read_integrity(const Value& value, const Where& where) {
  IntegritySpec integrity;
  const Field fields[] = {{"sha256", true, into(integrity.sha256, read_text)}};
  if (auto read =
          read_record(value, where, "struct IntegritySpec", "struct IntegritySpec with 1 element", fields);
      !read) {
    return std::unexpected(read.error());
  }
  return integrity;
}

Read<BundlePlatformSpec> read_platform(const Value& value, const Where& where) {
  BundlePlatformSpec platform;
  const Field fields[] = {
      {"url", true, into(platform.url, read_text)},
      {"signature_url", true, into(platform.signature_url, read_text)},
      {"size", true, into(platform.size, read_u64)},
      {"sha256", true, into(platform.sha256, read_text)},
  };
  if (auto read = read_record(value, where, "struct BundlePlatformSpec",
                              "struct BundlePlatformSpec with 4 elements", fields);
      !read) {
    return std::unexpected(read.error());
  }
  return platform;
}

// A map from names to records: a repeated name replaces the earlier entry.
Read<std::map<std::string, BundlePlatformSpec>> read_platforms(const Value& value, const Where& where) {
  if (value.type != Type::object) return std::unexpected(where.fail(invalid_type(value, "a map")));
  std::map<std::string, BundlePlatformSpec> out;
  for (const auto& [key, member] : value.members) {
    auto platform = read_platform(member, where.member(key));
    if (!platform) return std::unexpected(platform.error());
    out.insert_or_assign(key, std::move(*platform));
  }
  return out;
}

Read<BundleSpec> read_bundle(const Value& value, const Where& where) {
  BundleSpec bundle;
  const Field fields[] = {
      {"includes", false, into(bundle.includes, read_text_list)},
      {"platforms", false, into(bundle.platforms, read_platforms)},
  };
  if (auto read = read_record(value, where, "struct BundleSpec", "struct BundleSpec with 2 elements", fields);
      !read) {
    return std::unexpected(read.error());
  }
  return bundle;
}

Read<std::optional<BundleSpec>> read_optional_bundle(const Value& value, const Where& where) {
  if (value.type == Type::null) return std::optional<BundleSpec>{};
  auto bundle = read_bundle(value, where);
  if (!bundle) return std::unexpected(bundle.error());
  return std::optional<BundleSpec>(std::move(*bundle));
}

Read<ComponentSpec> read_component(const Value& value, const Where& where) {
  ComponentSpec component;
  const Field fields[] = {
      {"id", true, into(component.id, read_text)},
      {"kind", true,
       into(component.kind,
            [](const Value& v, const Where& w) { return read_enum<ComponentKind>(v, w, kKindNames); })},
      {"version", true, into(component.version, read_semver)},
      {"required", true, into(component.required, read_bool)},
      {"install_mode", true,
       into(component.install_mode,
            [](const Value& v, const Where& w) { return read_enum<InstallMode>(v, w, kInstallModeNames); })},
      {"apply_order", true, into(component.apply_order, read_u32)},
      {"target_slot", false, into(component.target_slot, read_optional_text)},
      {"logical_path", false, into(component.logical_path, read_optional_text)},
      {"depends_on", false, into(component.depends_on, read_text_list)},
      {"source", true, into(component.source, read_component_source)},
      {"integrity", true, into(component.integrity, read_integrity)},
      {"bundle", false, into(component.bundle, read_optional_bundle)},
  };
  if (auto read =
          read_record(value, where, "struct ComponentSpec", "struct ComponentSpec with 12 elements", fields);
      !read) {
    return std::unexpected(read.error());
  }
  return component;
}

Read<SettingOp> read_setting(const Value& value, const Where& where) {
  if (value.type == Type::array && value.items.size() > 2) {
    return std::unexpected(where.fail(invalid_length(value.items.size(), "2 elements in sequence")));
  }
  SettingOp setting;
  const Field fields[] = {
      {"key", true, into(setting.key, read_text)},
      {"value", true, into(setting.value, read_text)},
  };
  if (auto read = read_record(value, where, "struct SettingOp", "struct SettingOp with 2 elements", fields);
      !read) {
    return std::unexpected(read.error());
  }
  return setting;
}

Read<std::vector<SettingOp>> read_settings(const Value& value, const Where& where) {
  if (value.type != Type::array) return std::unexpected(where.fail(invalid_type(value, "a sequence")));
  std::vector<SettingOp> out;
  for (std::size_t i = 0; i < value.items.size(); ++i) {
    auto setting = read_setting(value.items[i], where.item(i));
    if (!setting) return std::unexpected(setting.error());
    out.push_back(std::move(*setting));
  }
  return out;
}

Read<ActionKindTag> read_action_tag(const Value& value, const Where& where) {
  if (value.type == Type::string) return read_enum<ActionKindTag>(value, where, kActionTags);
  // A JSON manifest may name the kind by its index; TOML integers are not tags.
  const bool is_index =
      where.syntax == Syntax::json && (value.type == Type::unsigned_integer ||
                                       (value.type == Type::signed_integer && value.signed_integer >= 0));
  if (!is_index) return std::unexpected(where.fail(invalid_type(value, "variant identifier")));
  const std::uint64_t index = value.type == Type::unsigned_integer
                                  ? value.unsigned_integer
                                  : static_cast<std::uint64_t>(value.signed_integer);
  if (index >= kActionKindCount)
    return std::unexpected(where.fail(invalid_value(value, "variant index 0 <= i < 19")));
  return static_cast<ActionKindTag>(index);
}

// The payload field of a kind, if it has one.
std::string_view payload_field(ActionKindTag tag) {
  switch (tag) {
    case ActionKindTag::EnsureLogger:
    case ActionKindTag::RemoveLogger:
      return "app_name";
    case ActionKindTag::EnsureTaviscorHelper:
      return "expected_version";
    case ActionKindTag::ApplySettings:
      return "settings";
    case ActionKindTag::RemovePath:
      return "logical_path";
    default:
      return {};
  }
}

// An action is one object: id, apply_order and required, then the tag "kind"
// and the kind's payload field beside them, in any order.
Read<ActionSpec> read_action(const Value& value, const Where& where) {
  if (value.type != Type::object)
    return std::unexpected(where.fail(invalid_type(value, "struct ActionSpec")));
  ActionSpec action;
  bool has_id = false, has_order = false, has_required = false;
  std::vector<const Member*> kept;
  for (const auto& member : value.members) {
    const auto& [key, field] = member;
    const Where at = where.member(key);
    if (key == "id") {
      if (has_id) return std::unexpected(where.fail(duplicate_field(key)));
      auto id = read_text(field, at);
      if (!id) return std::unexpected(id.error());
      action.id = std::move(*id), has_id = true;
    } else if (key == "apply_order") {
      if (has_order) return std::unexpected(where.fail(duplicate_field(key)));
      auto order = read_u32(field, at);
      if (!order) return std::unexpected(order.error());
      action.apply_order = *order, has_order = true;
    } else if (key == "required") {
      if (has_required) return std::unexpected(where.fail(duplicate_field(key)));
      auto required = read_bool(field, at);
      if (!required) return std::unexpected(required.error());
      action.required = *required, has_required = true;
    } else {
      kept.push_back(&member);
    }
  }
  if (!has_id) return std::unexpected(where.fail(missing_field("id")));
  if (!has_order) return std::unexpected(where.fail(missing_field("apply_order")));
  if (!has_required) return std::unexpected(where.fail(missing_field("required")));

  const Value* tag_value = nullptr;
  for (const auto* member : kept) {
    if (member->first != "kind") continue;
    if (tag_value != nullptr) return std::unexpected(where.fail(duplicate_field("kind")));
    tag_value = &member->second;
  }
  if (tag_value == nullptr) return std::unexpected(where.fail(missing_field("kind")));
  auto tag = read_action_tag(*tag_value, where.member("kind"));
  if (!tag) return std::unexpected(tag.error());
  action.kind.tag = *tag;

  const std::string_view payload = payload_field(*tag);
  if (payload.empty()) return action;
  const Value* payload_value = nullptr;
  for (const auto* member : kept) {
    if (member->first != payload) continue;
    if (payload_value != nullptr) return std::unexpected(where.fail(duplicate_field(payload)));
    payload_value = &member->second;
  }
  if (payload_value == nullptr) return std::unexpected(where.fail(missing_field(payload)));
  const Where at = where.member(payload);
  Status read;
  switch (*tag) {
    case ActionKindTag::EnsureLogger:
    case ActionKindTag::RemoveLogger:
      read = into(action.kind.app_name, read_text)(*payload_value, at);
      break;
    case ActionKindTag::EnsureTaviscorHelper:
      read = into(action.kind.expected_version, read_text)(*payload_value, at);
      break;
    case ActionKindTag::ApplySettings:
      read = into(action.kind.settings, read_settings)(*payload_value, at);
      break;
    case ActionKindTag::RemovePath:
      read = into(action.kind.logical_path, read_text)(*payload_value, at);
      break;
    default:
      break;
  }
  if (!read) return std::unexpected(read.error());
  return action;
}

template <class T, class F>
auto list_of(F reader) {
  return [reader](const Value& value, const Where& where) -> Read<std::vector<T>> {
    if (value.type != Type::array) return std::unexpected(where.fail(invalid_type(value, "a sequence")));
    std::vector<T> out;
    out.reserve(value.items.size());
    for (std::size_t i = 0; i < value.items.size(); ++i) {
      auto item = reader(value.items[i], where.item(i));
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  };
}

Read<ReleaseManifest> read_manifest_at(const Value& value, const Where& where) {
  ReleaseManifest manifest;
  const Field fields[] = {
      {"manifest_version", true, into(manifest.manifest_version, read_u32)},
      {"release_id", true, into(manifest.release_id, read_text)},
      {"channel", true, into(manifest.channel, read_text)},
      {"created_at", true, into(manifest.created_at, read_text)},
      {"manifest_key_id", true, into(manifest.manifest_key_id, read_text)},
      {"release", true, into(manifest.release, read_release_spec)},
      {"components", false, into(manifest.components, list_of<ComponentSpec>(read_component))},
      {"actions", false, into(manifest.actions, list_of<ActionSpec>(read_action))},
  };
  if (auto read = read_record(value, where, "struct ReleaseManifest",
                              "struct ReleaseManifest with 8 elements", fields);
      !read) {
    return std::unexpected(read.error());
  }
  return manifest;
}

}  // namespace

std::expected<ReleaseManifest, std::string> read_release_manifest(const Value& value, Syntax syntax) {
  return read_manifest_at(value, Where{syntax, {}});
}

std::expected<SignedEnvelope, std::string> read_signed_envelope(const Value& value) {
  const Where where{Syntax::json, {}};
  SignedEnvelope envelope;
  const auto read_signature = [&envelope](const Value& v, const Where& w) -> Status {
    const Field fields[] = {
        {"key_id", true, into(envelope.key_id, read_text)},
        {"algorithm", true, into(envelope.algorithm, read_text)},
        {"signature", true, into(envelope.signature, read_text)},
    };
    return read_record(v, w, "struct ManifestSignature", "struct ManifestSignature with 3 elements", fields);
  };
  const Field fields[] = {
      {"manifest", true, into(envelope.manifest, read_manifest_at)},
      {"signature", true, read_signature},
  };
  if (auto read = read_record(value, where, "struct SignedReleaseManifest",
                              "struct SignedReleaseManifest with 2 elements", fields);
      !read) {
    return std::unexpected(read.error());
  }
  return envelope;
}

}  // namespace taviscor::delivery::manifest_doc
