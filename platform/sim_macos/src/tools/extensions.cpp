// sysextd and nehelper: the system services behind the SystemExtensions and
// NetworkExtension frameworks. On a Mac an application reaches them through
// the frameworks; on the simulated Mac the platform's simulated frameworks
// call them as tools, and each answer is one JSON object on standard output.
// Framework errors end with status 1 and {"error": {domain, code,
// description}}; usage errors with status 64 and a text.

#include <algorithm>
#include <chrono>

#include "sim.hpp"

namespace taviscor::sim_macos {

namespace {

// The domain goes out with every code because codes repeat between domains: 2 is a stale
// configuration in one and a disabled one in another.
constexpr const char* kSystemExtensionErrors = "OSSystemExtensionErrorDomain";
constexpr const char* kConfigurationErrors = "NEConfigurationErrorDomain";
constexpr const char* kVpnErrors = "NEVPNErrorDomain";

// NEVPNStatus values.
constexpr int kDisconnected = 1;
// A tunnel goes from disconnected to connecting on "start"; resolve_status later makes it
// connected or puts it back to disconnected.
constexpr int kConnecting = 2;
constexpr int kConnected = 3;

// Used until "connect-delay" has stored a value in the state.
constexpr int kDefaultConnectDelayMs = 500;

// Wall-clock time, because the start of a tunnel is kept in the state file and compared by later
// processes; a steady clock has no epoch they could all rely on.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Outcome answer(const Json& value) { return ok(value.dump() + "\n"); }

// The error goes to standard output as JSON, but with status 1. Returned from inside an update,
// that status also keeps the changes made so far from being written.
Outcome framework_error(const char* domain, int code, const std::string& description) {
  Outcome out =
      ok(Json{{"error", {{"domain", domain}, {"code", code}, {"description", description}}}}.dump() + "\n");
  out.status = 1;
  return out;
}

// Replaces a missing or wrongly typed part with an empty object, so callers can index the result
// without checking. The reference points into the state, so changes made through it are what an
// update writes.
Json& section(Json& state, const char* name) {
  Json& part = state[name];
  if (!part.is_object()) part = Json::object();
  return part;
}

// --- sysextd ---------------------------------------------------------------

// What happens to a first activation (one that needs the user's approval):
// "allow" approves it at once (as after an earlier approval), "ask" waits for
// `sysextd approve|deny`, "deny" asks and is denied, "reboot" completes only
// after a restart, "fail" fails validation.
constexpr std::string_view kApprovalPolicies[] = {"allow", "ask", "deny", "reboot", "fail"};

Outcome sysextd_usage() {
  return fail(64,
              "usage: sysextd submit activate|deactivate ID VERSION | decide REQUEST replace|cancel |"
              " poll REQUEST | approve ID | deny ID | policy allow|ask|deny|reboot|fail | list\n");
}

// Gives the section its full shape, on which the code below relies when it indexes "installed" and
// "requests". On a snapshot, as in "list", this fills in the copy only.
Json& extensions_of(Json& state) {
  Json& part = section(state, "system_extensions");
  if (!part["installed"].is_object()) part["installed"] = Json::object();
  if (!part["requests"].is_object()) part["requests"] = Json::object();
  if (!part.contains("policy")) part["policy"] = "allow";
  return part;
}

// Moves a request on as far as it can go without the user.
void advance_request(Json& extensions, Json& request) {
  const std::string id = request["identifier"];
  Json& installed = extensions["installed"];
  // Only "ready" moves on. "replacing" waits for decide and "needs_approval" for the user, so
  // calling this again on such a request changes nothing.
  if (request["stage"] != "ready") return;
  // Removal asks no approval and ignores the policy; it fails only when the extension is not
  // installed.
  if (request["kind"] == "deactivation") {
    if (!installed.contains(id)) {
      request["stage"] = "failed";
      request["error"] = {
          {"domain", kSystemExtensionErrors}, {"code", 4}, {"description", "Extension not found"}};
      return;
    }
    installed.erase(id);
    request["stage"] = "completed";
    return;
  }
  // A replacement or a second activation of the same version needs no approval.
  if (installed.contains(id) || request.value("approved", false)) {
    // Overwrites the whole entry, which is how a replacement puts its new version in.
    installed[id] = {{"short_version", request["version"]}, {"state", "activated_enabled"}};
    request["stage"] = "completed";
    return;
  }
  const std::string policy = extensions.value("policy", "allow");
  if (policy == "allow") {
    // With the approval set, the second pass takes the branch above and completes, so the
    // recursion goes one level deep.
    request["approved"] = true;
    return advance_request(extensions, request);
  }
  if (policy == "fail") {
    request["stage"] = "failed";
    request["error"] = {
        {"domain", kSystemExtensionErrors}, {"code", 9}, {"description", "The extension failed validation"}};
    return;
  }
  if (policy == "reboot") {
    // Recorded as installed but in another state than "activated_enabled", so resolve_status does
    // not let a tunnel connect through it yet.
    installed[id] = {{"short_version", request["version"]}, {"state", "activated_waiting_for_reboot"}};
    request["stage"] = "will_complete_after_reboot";
    return;
  }
  // Left for "ask" and "deny". A denial is only marked here and not carried out, so the
  // application first sees that approval is needed; a later poll turns it into a failure.
  request["stage"] = "needs_approval";
  if (policy == "deny") request["denied"] = true;
}

}  // namespace

// A request is stored by submit, which does not carry it out. Each poll then advances it as far as
// it can go and reports the stage, while decide, approve and deny change the stage between polls.
Outcome run_sysextd(Context& ctx) {
  const Args& a = ctx.args();
  if (a.empty()) return sysextd_usage();
  const std::string& command = a[0];
  if (command == "list" && a.size() == 1) {
    Json state = ctx.snapshot();
    return answer(extensions_of(state));
  }
  if (command == "policy" && a.size() == 2) {
    // Checked before the state is locked. A new policy applies to requests that are still to be
    // advanced; one already waiting for approval goes on waiting.
    if (std::find(std::begin(kApprovalPolicies), std::end(kApprovalPolicies), a[1]) ==
        std::end(kApprovalPolicies)) {
      return sysextd_usage();
    }
    return ctx.update([&](Json& state) {
      extensions_of(state)["policy"] = a[1];
      return answer(Json{{"policy", a[1]}});
    });
  }
  if (command == "submit" && a.size() == 4 && (a[1] == "activate" || a[1] == "deactivate") && !a[2].empty()) {
    // Asked before the state is locked: finding the caller may read it.
    const int session = ctx.session_uid();
    return ctx.update([&](Json& state) {
      Json& extensions = extensions_of(state);
      // The counter lives in the state and only grows, so the number of a forgotten request is not
      // given out again. The first submit gets "1" and stores 2.
      const int number = extensions.value("next_request", 1);
      extensions["next_request"] = number + 1;
      const std::string request_id = std::to_string(number);
      Json request = {{"kind", a[1] == "activate" ? "activation" : "deactivation"},
                      {"identifier", a[2]},
                      {"version", a[3]},
                      {"session", session},
                      {"stage", "ready"}};
      Json replacing = nullptr;
      const Json& installed = extensions["installed"];
      // Only an activation over another version has to ask. With 1.0 installed, submitting 1.1
      // answers with the old version and waits in "replacing"; submitting 1.0 again stays "ready",
      // and so does an extension not yet installed.
      if (request["kind"] == "activation" && installed.contains(a[2]) &&
          installed[a[2]].value("short_version", "") != a[3]) {
        replacing = {{"identifier", a[2]}, {"short_version", installed[a[2]].value("short_version", "")}};
        request["stage"] = "replacing";
      }
      extensions["requests"][request_id] = request;
      return answer(Json{{"request", request_id}, {"replacing", replacing}});
    });
  }
  if (command == "decide" && a.size() == 3 && (a[2] == "replace" || a[2] == "cancel")) {
    return ctx.update([&](Json& state) {
      Json& extensions = extensions_of(state);
      // Tested before indexing, which would otherwise create an empty request under that number.
      if (!extensions["requests"].contains(a[1])) return fail(64, "sysextd: no request " + a[1] + "\n");
      Json& request = extensions["requests"][a[1]];
      if (request["stage"] != "replacing") return fail(64, "sysextd: request " + a[1] + " asks nothing\n");
      if (a[2] == "replace") {
        // The next poll completes it without approval, as the identifier is already installed.
        request["stage"] = "ready";
      } else {
        // The cancellation is not reported here; the next poll hands out the error and removes the
        // request.
        request["stage"] = "failed";
        request["error"] = {
            {"domain", kSystemExtensionErrors}, {"code", 11}, {"description", "Request canceled"}};
      }
      return answer(Json::object());
    });
  }
  if (command == "poll" && a.size() == 2) {
    // An update and not a snapshot, because polling itself moves the request on and may delete it.
    return ctx.update([&](Json& state) {
      Json& extensions = extensions_of(state);
      if (!extensions["requests"].contains(a[1])) return fail(64, "sysextd: no request " + a[1] + "\n");
      Json& request = extensions["requests"][a[1]];
      advance_request(extensions, request);
      // Carries out a marked denial from the second poll on. The first poll finds "asked" missing,
      // sets it below and answers "needs_approval"; the next finds both marks and answers "failed"
      // with code 10. Testing before setting "asked" is what puts the two answers in separate
      // polls.
      if (request["stage"] == "needs_approval" && request.value("denied", false) &&
          request.value("asked", false)) {
        request["stage"] = "failed";
        request["error"] = {{"domain", kSystemExtensionErrors},
                            {"code", 10},
                            {"description", "The user denied the system extension"}};
      }
      if (request["stage"] == "needs_approval") request["asked"] = true;
      // Stage and error are copied into the answer first, since the erase below destroys the
      // request they come from. Another poll of an ended request then finds no such number and
      // fails with 64.
      Json out = {{"stage", request["stage"]}};
      if (request.contains("error")) out["error"] = request["error"];
      // A request that has ended is told once and forgotten.
      if (out["stage"] != "needs_approval") extensions["requests"].erase(a[1]);
      return answer(out);
    });
  }
  if ((command == "approve" || command == "deny") && a.size() == 2) {
    // The user's answer in the system's settings, to every request waiting for it.
    return ctx.update([&](Json& state) {
      Json& extensions = extensions_of(state);
      int answered = 0;
      // Changes values only, never the set of keys, so the loop stays valid. Several requests for
      // the same extension are answered together.
      for (auto& [id, request] : extensions["requests"].items()) {
        if (request["identifier"] != a[1] || request["stage"] != "needs_approval") continue;
        ++answered;
        // Approval only makes the request ready; the extension is installed by the next poll. A
        // denial here is final at once, without the detour through "asked".
        if (command == "approve") {
          request["approved"] = true;
          request["stage"] = "ready";
        } else {
          request["stage"] = "failed";
          request["error"] = {{"domain", kSystemExtensionErrors},
                              {"code", 10},
                              {"description", "The user denied the system extension"}};
        }
      }
      // The status is not 0, so nothing is written when no request matched.
      if (answered == 0) return fail(1, "sysextd: no request for " + a[1] + " waits for approval\n");
      return answer(Json{{"answered", answered}});
    });
  }
  return sysextd_usage();
}

// --- nehelper ----------------------------------------------------------------

namespace {

Outcome nehelper_usage() {
  return fail(64,
              "usage: nehelper load-all APP | save APP (configuration on standard input) | load APP ID |"
              " start APP ID | stop APP ID | status APP ID | connect-delay MS | list\n");
}

// Same contract as extensions_of: after this call the proxies can be indexed by application.
Json& network_of(Json& state) {
  Json& part = section(state, "network_extensions");
  if (!part["transparent_proxies"].is_object()) part["transparent_proxies"] = Json::object();
  return part;
}

// An application seen for the first time gets an empty list, so asking for its configurations is
// not an error.
Json& configurations_of(Json& state, const std::string& app) {
  Json& all = network_of(state)["transparent_proxies"];
  if (!all[app].is_array()) all[app] = Json::array();
  return all[app];
}

// The pointer leads into the list and is lost when the list grows, so it must not be kept across a
// push_back.
Json* find_configuration(Json& list, const std::string& id) {
  for (Json& entry : list) {
    if (entry.value("id", "") == id) return &entry;
  }
  return nullptr;
}

// The provider of a started tunnel connects once the connect delay (as it
// is now) has passed since the start, when its system extension is
// activated; without one the tunnel goes down.
bool resolve_status(Json& state, Json& configuration) {
  // Only a connecting tunnel is settled here; a connected one is not checked again.
  if (configuration.value("status", kDisconnected) != kConnecting) return false;
  const long long delay = network_of(state).value("connect_delay_ms", kDefaultConnectDelayMs);
  // Started at 10000 with a delay of 500, the tunnel is still connecting at 10499 and settled at
  // 10500.
  if (now_ms() < configuration.value("started_at_ms", 0LL) + delay) return false;
  const Json& protocol = configuration["protocol"];
  const std::string provider = protocol.is_object() ? protocol.value("provider_bundle_identifier", "") : "";
  const Json& installed = extensions_of(state)["installed"];
  // Being installed is not enough: an extension waiting for a reboot sends the tunnel back to
  // disconnected.
  const bool active =
      installed.contains(provider) && installed[provider].value("state", "") == "activated_enabled";
  configuration["status"] = active ? kConnected : kDisconnected;
  // Keeps the rule that a start time is there only while a tunnel is connecting.
  configuration.erase("started_at_ms");
  return true;
}

// The public form of a configuration (the tunnel's timing stays inside).
Json public_configuration(const Json& configuration) {
  // Works on a copy, because the stored configuration still needs its start time.
  Json out = configuration;
  out.erase("started_at_ms");
  return out;
}

// A saved configuration from what the caller sends: only known members, of
// the right kinds.
std::optional<Json> read_configuration(const std::string& text, std::string& error) {
  Json in = Json::parse(text, nullptr, false);
  if (in.is_discarded() || !in.is_object()) {
    error = "the configuration is not a JSON object";
    return std::nullopt;
  }
  // Built from scratch and not by trimming the input, so a status or start time sent by the caller
  // is dropped. Without "enabled" the configuration is disabled.
  Json out = {{"id", in.value("id", "")},
              {"enabled", false},
              {"localized_description", nullptr},
              {"protocol", nullptr}};
  if (in.contains("enabled")) {
    // The comma sets the message first and then returns nullopt; the other checks below use the
    // same form.
    if (!in["enabled"].is_boolean()) return error = "enabled must be true or false", std::nullopt;
    out["enabled"] = in["enabled"];
  }
  if (in.contains("localized_description") && !in["localized_description"].is_null()) {
    if (!in["localized_description"].is_string())
      return error = "localized_description must be text", std::nullopt;
    out["localized_description"] = in["localized_description"];
  }
  if (in.contains("protocol") && !in["protocol"].is_null()) {
    // A null or absent protocol gets past this function and is answered by run_nehelper as a
    // framework error, while one of the wrong kind is a usage error.
    const Json& protocol = in["protocol"];
    if (!protocol.is_object() || !protocol.contains("type") || !protocol["type"].is_string()) {
      return error = "protocol must be an object with a type", std::nullopt;
    }
    // Copied whole: members of the protocol other than its type are kept unchecked.
    out["protocol"] = protocol;
  }
  return out;
}

}  // namespace

// No process watches the tunnels. Their state is brought up to date whenever a command looks at
// them, which is why even the reading commands run as updates. Commands without an application
// come first, then those for a whole application, then those for one configuration.
Outcome run_nehelper(Context& ctx) {
  const Args& a = ctx.args();
  if (a.empty()) return nehelper_usage();
  const std::string& command = a[0];
  if (command == "list" && a.size() == 1) {
    return ctx.update([&](Json& state) {
      for (auto& [app, list] : network_of(state)["transparent_proxies"].items()) {
        for (Json& entry : list) (void)resolve_status(state, entry);
      }
      // Copied after the tunnels are settled, so the answer shows their current status. The start
      // times are then taken from the copy and stay in the state.
      Json out = network_of(state);
      for (auto& [app, list] : out["transparent_proxies"].items()) {
        for (Json& entry : list) entry = public_configuration(entry);
      }
      return answer(out);
    });
  }
  if (command == "connect-delay" && a.size() == 2) {
    // From 0, where a tunnel is settled the next time it is looked at, to 600000 ms, which is ten
    // minutes.
    const auto delay = parse_number(a[1], 0, 600'000);
    if (!delay) return nehelper_usage();
    return ctx.update([&](Json& state) {
      network_of(state)["connect_delay_ms"] = *delay;
      return answer(Json{{"connect_delay_ms", *delay}});
    });
  }
  if (a.size() < 2 || a[1].empty()) return nehelper_usage();
  const std::string& app = a[1];
  if (command == "load-all" && a.size() == 2) {
    return ctx.update([&](Json& state) {
      Json& list = configurations_of(state, app);
      Json out = Json::array();
      for (Json& entry : list) {
        (void)resolve_status(state, entry);
        out.push_back(public_configuration(entry));
      }
      return answer(Json{{"configurations", out}});
    });
  }
  if (command == "save" && a.size() == 2) {
    std::string error;
    // Standard input is read and checked before the update, so a slow sender does not hold the
    // state lock.
    auto configuration = read_configuration(ctx.input(), error);
    if (!configuration) return fail(64, "nehelper: " + error + "\n");
    if (!configuration->at("protocol").is_object()) {
      return framework_error(kConfigurationErrors, 1, "Missing protocol or protocol has invalid type");
    }
    return ctx.update([&](Json& state) {
      Json& list = configurations_of(state, app);
      const std::string id = (*configuration)["id"];
      // An empty id asks for a new configuration. A given id must still exist in this
      // application's list; otherwise the caller holds one that is gone, and it is not created
      // anew.
      Json* saved = id.empty() ? nullptr : find_configuration(list, id);
      if (!id.empty() && saved == nullptr) {
        return framework_error(kConfigurationErrors, 2, "The configuration is stale");
      }
      if (saved == nullptr) {
        Json& network = network_of(state);
        // One counter serves all applications, so ids do not repeat between them. The first is
        // "configuration-1".
        const int number = network.value("next_configuration", 1);
        network["next_configuration"] = number + 1;
        (*configuration)["id"] = "configuration-" + std::to_string(number);
        (*configuration)["status"] = kDisconnected;
        list.push_back(*configuration);
        // Taken after the push_back, which may move the entries.
        saved = &list.back();
      } else {
        // The tunnel's state is copied out first because the next assignment replaces the whole
        // entry, and what the caller sent carries neither status nor start time.
        const Json status = saved->value("status", kDisconnected);
        const Json started_at = saved->contains("started_at_ms") ? (*saved)["started_at_ms"] : Json();
        *saved = *configuration;
        (*saved)["status"] = status;
        // A connecting tunnel keeps its original start, so saving in the middle does not lengthen
        // the wait.
        if (!started_at.is_null()) (*saved)["started_at_ms"] = started_at;
      }
      // A disabled configuration takes its tunnel down.
      if (!(*saved)["enabled"].get<bool>()) {
        (*saved)["status"] = kDisconnected;
        // Goes with the status set above: a start time left behind would break the rule that only
        // connecting tunnels have one.
        saved->erase("started_at_ms");
      }
      return answer(Json{{"configuration", public_configuration(*saved)}});
    });
  }
  if (a.size() != 3) return nehelper_usage();
  const std::string& id = a[2];
  return ctx.update([&](Json& state) {
    Json& list = configurations_of(state, app);
    Json* saved = find_configuration(list, id);
    // The lookup comes before the command is examined, so an unknown command with an unknown id
    // gets this answer and not the usage text.
    if (saved == nullptr) return framework_error(kConfigurationErrors, 1, "The configuration is invalid");
    (void)resolve_status(state, *saved);
    if (command == "load") return answer(Json{{"configuration", public_configuration(*saved)}});
    if (command == "status") return answer(Json{{"status", saved->value("status", kDisconnected)}});
    if (command == "start") {
      // Reading it as a boolean cannot fail: read_configuration stores nothing else there.
      if (!(*saved)["enabled"].get<bool>()) {
        return framework_error(kVpnErrors, 2, "The VPN configuration is disabled");
      }
      // A second start of a connecting or connected tunnel succeeds without effect; in particular
      // it does not restart the delay.
      if (saved->value("status", kDisconnected) == kDisconnected) {
        (*saved)["status"] = kConnecting;
        (*saved)["started_at_ms"] = now_ms();
      }
      return answer(Json::object());
    }
    if (command == "stop") {
      (*saved)["status"] = kDisconnected;
      // Stopping a tunnel that is already down changes nothing and succeeds too.
      saved->erase("started_at_ms");
      return answer(Json::object());
    }
    return nehelper_usage();
  });
}

}  // namespace taviscor::sim_macos
