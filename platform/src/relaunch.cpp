#include "taviscor/platform/relaunch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "descriptors_internal.hpp"
#include "taviscor/platform/process_env.hpp"

namespace taviscor::platform {

std::expected<void, std::string> relaunch_current_process() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the executable: " + ec.message());
  const std::string program = exe.string();
  // The environment through the locked module: another thread may be writing it.
  const std::vector<std::string> env = env_snapshot();
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  // The new image starts with the three standard descriptors only; should
  // execve fail, the marks do no harm here.
  internal::mark_close_on_exec_from(3);
  ::execve(program.c_str(), argv, envp.data());
  return std::unexpected(std::string("relaunch failed: ") + std::strerror(errno));
}

}  // namespace taviscor::platform
