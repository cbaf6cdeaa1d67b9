#include "taviscor/platform/relaunch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "taviscor/platform/descriptors.hpp"
#include "taviscor/platform/env.hpp"
#include "taviscor/platform/process_env.hpp"

namespace taviscor::platform {

std::expected<void, std::string> relaunch_current_process() {
  // The system's own record of this process's executable (/proc on Linux,
  // proc_pidpath on macOS).
  const std::optional<std::string> exe = default_env().process_path(static_cast<int>(::getpid()));
  if (!exe) return std::unexpected(std::string("cannot find the executable"));
  const std::string program = *exe;
  // The environment through the locked module: another thread may be writing it.
  const std::vector<std::string> env = env_snapshot();
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  // The new image starts with the three standard descriptors only; should
  // execve fail, the marks do no harm here.
  mark_close_on_exec_from(3);
  ::execve(program.c_str(), argv, envp.data());
  return std::unexpected(std::string("relaunch failed: ") + std::strerror(errno));
}

}  // namespace taviscor::platform
