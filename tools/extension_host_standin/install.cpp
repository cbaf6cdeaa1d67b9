#include "taviscor/extension_host_standin/install.hpp"

#include <fstream>
#include <system_error>

namespace taviscor::extension_host_standin {
namespace {

namespace fs = std::filesystem;

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

fs::path under_root(const fs::path& root, const std::string& mac_path) {
  return root / fs::path(mac_path).relative_path();
}

std::expected<void, std::string> write_text(const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + file.parent_path().string() + ": " + ec.message());
  const fs::path temp = file.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return std::unexpected("cannot write " + temp.string());
  }
  fs::rename(temp, file, ec);
  if (ec) return std::unexpected("cannot write " + file.string() + ": " + ec.message());
  return {};
}

std::string info_plist(const std::string& bundle_id) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleIdentifier</key>\n  <string>" +
         bundle_id +
         "</string>\n"
         "  <key>CFBundleName</key>\n  <string>Taviscor Desktop</string>\n"
         "</dict>\n</plist>\n";
}

}  // namespace

fs::path standin_state_dir(const fs::path& root) { return root / ".extension_host_standin"; }

std::expected<std::string, std::string> install_extension_host_standin(const fs::path& root,
                                                                       const InstallOptions& options) {
  const fs::path program =
      options.program.empty() ? fs::path(TAVISCOR_EXTENSION_HOST_STANDIN_PROGRAM) : options.program;
  std::string app;
  if (options.in_desktop_bundle) {
    const std::string bundle = options.applications_dir + "/Taviscor Desktop.app";
    if (auto written =
            write_text(under_root(root, bundle + "/Contents/Info.plist"), info_plist(options.bundle_id));
        !written) {
      return std::unexpected(std::move(written).error());
    }
    app = bundle + (options.under_resources_folder ? "/Contents/Resources/resources/Taviscor.app"
                                                   : "/Contents/Resources/Taviscor.app");
  } else {
    app = options.applications_dir + "/Taviscor.app";
  }
  const std::string executable = app + "/Contents/MacOS/Taviscor";
  // A launcher under the root (the simulated launchctl runs only programs
  // there) that tells the stand-in where its files are.
  const std::string launcher =
      "#!/bin/sh\nTAVISCOR_STANDIN_STATE_DIR=" + shell_quote(standin_state_dir(root).string()) + " exec " +
      shell_quote(program.string()) + " \"$@\"\n";
  const fs::path host = under_root(root, executable);
  if (auto written = write_text(host, launcher); !written) return std::unexpected(std::move(written).error());
  std::error_code ec;
  fs::permissions(host,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  if (ec) return std::unexpected("cannot make " + host.string() + " executable: " + ec.message());
  fs::create_directories(standin_state_dir(root), ec);
  return executable;
}

std::expected<void, std::string> set_standin_behaviour(const fs::path& root,
                                                       const nlohmann::json& behaviour) {
  return write_text(standin_state_dir(root) / "behaviour.json", behaviour.dump());
}

std::vector<nlohmann::json> read_standin_runs(const fs::path& root) {
  std::vector<nlohmann::json> runs;
  std::ifstream in(standin_state_dir(root) / "runs.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) runs.push_back(std::move(parsed));
  }
  return runs;
}

nlohmann::json read_standin_proxy(const fs::path& root) {
  std::ifstream in(standin_state_dir(root) / "proxy.json");
  if (!in) return nullptr;
  auto parsed = nlohmann::json::parse(in, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
}

}  // namespace taviscor::extension_host_standin
