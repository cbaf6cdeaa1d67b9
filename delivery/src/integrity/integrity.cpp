#include "taviscor/delivery/integrity.hpp"

#include <algorithm>
#include <array>

#include "files.hpp"
#include "taviscor/common/text.hpp"
#include "taviscor/delivery/signing.hpp"

namespace taviscor::delivery {

namespace fs = std::filesystem;

using common::Sha256;
using files::env_error;
using platform::FileType;

Result<std::string> compute_file_sha256(platform::Env& env, const fs::path& path) {
  auto file = env.open_readable(path);
  if (!file) return std::unexpected(env_error(file.error()));
  Sha256 hash;
  std::array<char, 1 << 16> buffer;
  for (;;) {
    auto got = (*file)->read_some(buffer);
    if (!got) return std::unexpected(env_error(got.error()));
    if (*got == 0) break;
    hash.update(std::string_view(buffer.data(), *got));
  }
  return hash.finish_hex();
}

Result<void> collect_entries(platform::Env& env, const fs::path& root, const fs::path& directory,
                             std::vector<TreeEntry>& entries) {
  auto names = env.list_dir(directory);
  if (!names) return std::unexpected(env_error(names.error()));
  for (const std::string& name : *names) {
    const fs::path item = directory / name;
    auto info = env.stat(item);
    if (!info) return std::unexpected(env_error(info.error()));
    if (info->type == FileType::directory) {
      if (auto nested = collect_entries(env, root, item, entries); !nested) return nested;
      continue;
    }
    if (info->type != FileType::regular && info->type != FileType::symlink) continue;
    const fs::path relative = item.lexically_relative(root);
    if (relative.empty()) {
      return std::unexpected(DeliveryError::platform("failed to strip prefix: " + item.string() +
                                                     " is not below " + root.string()));
    }
    TreeEntry entry;
    entry.relative_path = common::replace_invalid_utf8(relative.generic_string());
    if (info->type == FileType::regular) {
      entry.file = item;
    } else {
      auto target = env.read_link(item);
      if (!target) {
        return std::unexpected(DeliveryError::platform("failed to read symlink " + item.string() + ": " +
                                                       target.error().message()));
      }
      entry.is_link = true;
      entry.link_target = std::move(*target);
    }
    entries.push_back(std::move(entry));
  }
  return {};
}

Result<std::string> compute_path_sha256(platform::Env& env, const fs::path& path) {
  const auto target = env.stat_target(path);
  if (target && target->type == FileType::regular) return compute_file_sha256(env, path);
  if (!target || target->type != FileType::directory) {
    return std::unexpected(DeliveryError::path_not_found(path.string()));
  }
  std::vector<TreeEntry> entries;
  if (auto collected = collect_entries(env, path, path, entries); !collected)
    return std::unexpected(collected.error());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TreeEntry& a, const TreeEntry& b) { return a.relative_path < b.relative_path; });
  Sha256 tree;
  for (const auto& entry : entries) {
    std::string hex;
    if (entry.is_link) {
      hex = sha256_hex("symlink:" + common::replace_invalid_utf8(entry.link_target));
    } else {
      auto file = compute_file_sha256(env, entry.file);
      if (!file) return file;
      hex = std::move(*file);
    }
    tree.update(hex);
    tree.update("  ");
    tree.update(entry.relative_path);
    tree.update("\n");
  }
  return tree.finish_hex();
}

namespace {

// Removes `path` and, for a folder, everything below it; links inside are
// removed as links.
Result<void> remove_tree(platform::Env& env, const fs::path& path) {
  if (auto removed = env.remove_tree(path); !removed) return std::unexpected(env_error(removed.error()));
  return {};
}

}  // namespace

Result<void> remove_path(platform::Env& env, const fs::path& path) {
  const auto target = env.stat_target(path);
  if (!target) return {};  // missing, or a dangling link (left in place)
  const auto own = env.stat(path);
  if (!own) return std::unexpected(env_error(own.error()));
  if (target->type == FileType::regular ||
      (target->type == FileType::directory && own->type == FileType::symlink)) {
    if (auto removed = env.remove(path); !removed) return std::unexpected(env_error(removed.error()));
    return {};
  }
  if (target->type == FileType::directory) return remove_tree(env, path);
  return std::unexpected(DeliveryError::platform("unsupported filesystem entry: " + path.string()));
}

Result<void> clear_path(platform::Env& env, const fs::path& path) { return remove_tree(env, path); }

}  // namespace taviscor::delivery
