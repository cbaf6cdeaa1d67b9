// codesign: signing a bundle and verifying it against a requirement.
//
// A simulated signature is the file Contents/_CodeSignature/CodeResources of
// the bundle: JSON with the signing identity's team and authority, the
// identifier, and the SHA-256 of every other file of the bundle (nested code
// included), so that a changed, added or removed file breaks it.

#include <fstream>
#include <iterator>
#include <sstream>

#include "sim.hpp"
#include "taviscor/common/sha256.hpp"

namespace taviscor::sim_macos {

namespace {

// Relative to the bundle and written with forward slashes, since sealed_files compares it with the
// generic form of each path. The signature has to stay out of its own digests: it is written after
// they are taken, so sealing it would make every later verification fail.
constexpr const char* kSignatureFile = "Contents/_CodeSignature/CodeResources";

Outcome usage() {
  return fail(1,
              "Usage: codesign -s identity [-i identifier] [-f] [--deep] path ...\n"
              "       codesign -v [--deep] [--strict] [-R requirement] path ...\n");
}

// Nullopt means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every file of the bundle but its signature, by path within the bundle.
Json sealed_files(const fs::path& bundle) {
  // Starts as an object so that a bundle without files gives {} and not null. Object keys are kept
  // sorted, so the order of the directory walk has no effect on the comparison in run_codesign.
  Json files = Json::object();
  std::error_code ec;
  // The walk does not enter linked directories; such a link is one entry of its own.
  for (fs::recursive_directory_iterator it(bundle, ec), end; !ec && it != end; it.increment(ec)) {
    // Plain directories are skipped, so an added empty folder leaves the seal intact. The link
    // test is needed beside the first one, which follows links and would miss a link to a
    // directory.
    if (!it->is_regular_file(ec) && !it->is_symlink(ec)) continue;
    const std::string relative = fs::relative(it->path(), bundle, ec).generic_string();
    if (relative == kSignatureFile) continue;
    // A link is sealed by the text of its target. Pointing it elsewhere breaks the seal even if
    // both targets have equal contents.
    const auto bytes =
        it->is_symlink(ec) ? std::optional(fs::read_symlink(it->path(), ec).string()) : read_all(it->path());
    files[relative] = common::sha256_hex(bytes.value_or(""));
  }
  return files;
}

// "Developer ID Application: Name (TEAMID)": the team in parentheses.
std::string team_of(const std::string& identity) {
  // Searching from the end picks the last pair: "Name (Old) (T1)" gives "T1". Missing or reversed
  // parentheses give an empty team, and the order test also keeps the length below from wrapping.
  const auto open = identity.rfind('(');
  const auto close = identity.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  return identity.substr(open + 1, close - open - 1);
}

std::string unquoted(std::string text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  return text;
}

// Whether the signature meets the requirement: clauses joined by "and" of
// `identifier "X"`, `anchor apple generic`, `certificate leaf[subject.OU] = "T"`.
// Nothing when the requirement cannot be read.
std::optional<bool> satisfies(const Json& signature, const std::string& requirement) {
  // Tokens are split at white space only, so a quoted value with a space in it makes the
  // requirement unreadable. Six tokens, `anchor apple generic and identifier "X"`, move i from 0
  // to 3, past "and" to 4, then to 6.
  std::istringstream words(requirement);
  std::vector<std::string> tokens;
  for (std::string word; words >> word;) tokens.push_back(word);
  bool met = true;
  std::size_t i = 0;
  while (i < tokens.size()) {
    if (tokens[i] == "identifier" && i + 1 < tokens.size()) {
      // Once false, met stays false, but reading goes on, so a malformed later clause is still
      // reported as unreadable and not as unmet.
      met = met && signature.value("identifier", "") == unquoted(tokens[i + 1]);
      i += 2;
    } else if (tokens[i] == "anchor" && i + 2 < tokens.size() && tokens[i + 1] == "apple" &&
               tokens[i + 2] == "generic") {
      met = met && signature.value("anchor", "") == "apple generic";
      i += 3;
    } else if (tokens[i] == "certificate" && i + 3 < tokens.size() && tokens[i + 1] == "leaf[subject.OU]" &&
               tokens[i + 2] == "=") {
      met = met && signature.value("team_identifier", "") == unquoted(tokens[i + 3]);
      i += 4;
    } else {
      return std::nullopt;
    }
    // Clauses need an "and" between them, and an "and" needs a clause after it.
    if (i < tokens.size()) {
      if (tokens[i] != "and") return std::nullopt;
      ++i;
      if (i == tokens.size()) return std::nullopt;
    }
  }
  return met;
}

}  // namespace

// Paths are handled one by one and a failing path does not stop the next. The state file is not
// involved: signing writes into the bundle itself and verifying reads it back.
Outcome run_codesign(Context& ctx) {
  const Args& a = ctx.args();
  std::optional<std::string> identity, identifier, requirement;
  bool verify = false;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string& arg = a[i];
    // An option with a value counts only when a value follows; as the last argument it falls
    // through to the "-" branch and gives the usage text.
    if ((arg == "-s" || arg == "--sign") && i + 1 < a.size()) {
      identity = a[++i];
    } else if ((arg == "-i" || arg == "--identifier") && i + 1 < a.size()) {
      identifier = a[++i];
    } else if (arg == "-R" && i + 1 < a.size()) {
      requirement = a[++i];
    } else if (arg.starts_with("-R=")) {
      requirement = arg.substr(3);
    } else if (arg == "-v" || arg == "--verify") {
      verify = true;
    } else if (arg == "-f" || arg == "--force" || arg == "--deep" || arg == "--strict") {
      // Accepted without effect: signing replaces an existing signature anyway, and the seal takes
      // in nested files with or without --deep.
      continue;
    } else if (arg.starts_with("-")) {
      return usage();
    } else {
      paths.push_back(arg);
    }
  }
  // True when both modes or neither were asked for; exactly one must be.
  if (paths.empty() || verify == identity.has_value()) return usage();
  Outcome outcome = ok();
  for (const std::string& path : paths) {
    const fs::path bundle = ctx.host_path(path);
    std::error_code ec;
    if (!fs::is_directory(bundle, ec)) {
      outcome.status = 1;
      outcome.err += path + ": No such file or directory\n";
      continue;
    }
    const fs::path signature_file = bundle / kSignatureFile;
    if (identity) {
      // A given -i wins, then CFBundleIdentifier of the bundle; without a readable Info.plist the
      // identifier stays empty and signing still goes ahead.
      std::string id = identifier.value_or("");
      if (id.empty()) {
        std::string detail;
        if (auto text = read_all(bundle / "Contents/Info.plist")) {
          if (auto plist = parse_plist(*text, detail); plist && plist->is_object())
            id = plist->value("CFBundleIdentifier", "");
        }
      }
      // Decided by the text of the identity alone. Other identities are recorded with "none" and
      // so fail an `anchor apple generic` clause.
      const bool apple_issued =
          identity->starts_with("Developer ID Application:") || identity->starts_with("Apple Development:");
      const Json signature = {{"identifier", id},
                              {"authority", *identity},
                              {"team_identifier", team_of(*identity)},
                              {"anchor", apple_issued ? "apple generic" : "none"},
                              {"files", sealed_files(bundle)}};
      fs::create_directories(signature_file.parent_path(), ec);
      std::ofstream(signature_file, std::ios::binary | std::ios::trunc) << signature.dump(2) << "\n";
      outcome.err += path + ": signed app bundle with Mach-O thin (x86_64) [" + id + "]\n";
      continue;
    }
    const auto text = read_all(signature_file);
    // Parsing without exceptions gives a discarded value for malformed text, so a missing and an
    // unreadable signature both end in the "not signed" branch.
    const Json signature = text ? Json::parse(*text, nullptr, false) : Json();
    if (!signature.is_object()) {
      outcome.status = 1;
      outcome.err += path + ": code object is not signed at all\n";
      continue;
    }
    // Comparing whole objects catches added, removed and changed files alike. It comes before the
    // requirement, which is not looked at for a broken bundle.
    if (signature.value("files", Json::object()) != sealed_files(bundle)) {
      outcome.status = 1;
      outcome.err += path + ": a sealed resource is missing or invalid\n";
      continue;
    }
    if (requirement) {
      const auto met = satisfies(signature, *requirement);
      // Ends the whole call and drops messages gathered for earlier paths, as the same requirement
      // applies to every path.
      if (!met) return fail(1, "codesign: couldn't parse requirement: " + *requirement + "\n");
      if (!*met) {
        // The last failing path sets the exit status: a broken seal (1) followed by an unmet
        // requirement (3) ends with 3, and paths that pass leave it alone.
        outcome.status = 3;
        outcome.err += path + ": valid on disk\n" + path + ": does not satisfy its designated Requirement\n" +
                       "test-requirement: code failed to satisfy specified code requirement(s)\n";
      }
    }
  }
  return outcome;
}

}  // namespace taviscor::sim_macos
