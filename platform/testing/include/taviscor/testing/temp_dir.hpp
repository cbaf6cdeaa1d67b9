#pragma once

// Test support: a fresh folder of this test's own under the system's
// temporary folder (short paths, so that Unix sockets fit below it), removed
// with its contents when the test ends.

#include <filesystem>
#include <string>
#include <system_error>

#include "taviscor/testing/system.hpp"

namespace taviscor::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "taviscor-test")
      : path_(make_unique_dir((std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string())) {}
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A test may leave folders without their owner's rights (to show a
    // refused write); they come back first so that the removal reaches in.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace taviscor::testing
