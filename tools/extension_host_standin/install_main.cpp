// Installs the stand-in extension host app into a laid-out simulated root,
// for scripts:  extension_host_standin_install ROOT [--standalone]
// --standalone installs "/Applications/Taviscor.app" (what a development
// helper looks for); otherwise it goes inside "/Applications/Taviscor
// Desktop.app" (production).

#include <cstdio>
#include <string_view>

#include "taviscor/extension_host_standin/install.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::string_view(argv[2]) != "--standalone")) {
    std::fputs("usage: extension_host_standin_install ROOT [--standalone]\n", stderr);
    return 64;
  }
  taviscor::extension_host_standin::InstallOptions options;
  options.in_desktop_bundle = argc != 3;
  auto installed = taviscor::extension_host_standin::install_extension_host_standin(argv[1], options);
  if (!installed) {
    std::fprintf(stderr, "extension_host_standin_install: %s\n", installed.error().c_str());
    return 1;
  }
  return 0;
}
