#include "taviscor/delivery/integrity.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "taviscor/common/text.hpp"
#include "taviscor/delivery/signing.hpp"

namespace taviscor::delivery {

namespace fs = std::filesystem;

using common::Sha256;

namespace {

DeliveryError io_error(const fs::path& path, const std::error_code& ec) {
  return DeliveryError::io(path.string() + ": " + ec.message());
}

}  // namespace

Result<std::string> compute_file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(DeliveryError::io(path.string() + ": cannot open for reading"));
  Sha256 hash;
  char buffer[8192];
  while (true) {
    in.read(buffer, sizeof buffer);
    const std::streamsize got = in.gcount();
    if (got > 0) hash.update(std::string_view(buffer, static_cast<std::size_t>(got)));
    if (in.eof()) break;
    if (!in) return std::unexpected(DeliveryError::io(path.string() + ": read failed"));
  }
  if (in.bad()) return std::unexpected(DeliveryError::io(path.string() + ": read failed"));
  return hash.finish_hex();
}

Result<void> collect_entries(const fs::path& root, const fs::path& directory,
                             std::vector<TreeEntry>& entries) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return std::unexpected(io_error(directory, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path item = it->path();
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(io_error(item, ec));
    if (status.type() == fs::file_type::directory) {
      if (auto nested = collect_entries(root, item, entries); !nested) return nested;
      continue;
    }
    if (status.type() != fs::file_type::regular && status.type() != fs::file_type::symlink) continue;
    const fs::path relative = item.lexically_relative(root);
    if (relative.empty()) {
      return std::unexpected(DeliveryError::platform("failed to strip prefix: " + item.string() +
                                                     " is not below " + root.string()));
    }
    TreeEntry entry;
    entry.relative_path = common::replace_invalid_utf8(relative.generic_string());
    if (status.type() == fs::file_type::regular) {
      entry.file = item;
    } else {
      const fs::path target = fs::read_symlink(item, ec);
      if (ec) {
        return std::unexpected(
            DeliveryError::platform("failed to read symlink " + item.string() + ": " + ec.message()));
      }
      entry.is_link = true;
      entry.link_target = target.string();
    }
    entries.push_back(std::move(entry));
  }
  if (ec) return std::unexpected(io_error(directory, ec));
  return {};
}

Result<std::string> compute_path_sha256(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!ec && status.type() == fs::file_type::regular) return compute_file_sha256(path);
  if (ec || status.type() != fs::file_type::directory) {
    return std::unexpected(DeliveryError::path_not_found(path.string()));
  }
  std::vector<TreeEntry> entries;
  if (auto collected = collect_entries(path, path, entries); !collected)
    return std::unexpected(collected.error());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TreeEntry& a, const TreeEntry& b) { return a.relative_path < b.relative_path; });
  Sha256 tree;
  for (const auto& entry : entries) {
    std::string hex;
    if (entry.is_link) {
      hex = sha256_hex("symlink:" + common::replace_invalid_utf8(entry.link_target));
    } else {
      auto file = compute_file_sha256(entry.file);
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

Result<void> remove_path(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) return {};  // missing, or a dangling link (left in place)
  const fs::file_status own = fs::symlink_status(path, ec);
  if (ec) return std::unexpected(io_error(path, ec));
  if (status.type() == fs::file_type::regular ||
      (status.type() == fs::file_type::directory && own.type() == fs::file_type::symlink)) {
    fs::remove(path, ec);
  } else if (status.type() == fs::file_type::directory) {
    fs::remove_all(path, ec);
  } else {
    return std::unexpected(DeliveryError::platform("unsupported filesystem entry: " + path.string()));
  }
  if (ec) return std::unexpected(io_error(path, ec));
  return {};
}

Result<void> clear_path(const fs::path& path) {
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(path, ec);
  if (ec || own.type() == fs::file_type::not_found) return {};
  if (own.type() == fs::file_type::directory) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  if (ec) return std::unexpected(io_error(path, ec));
  return {};
}

}  // namespace taviscor::delivery
