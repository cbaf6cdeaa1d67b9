// networksetup, pfctl, dscacheutil and route.

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "sim.hpp"

namespace taviscor::sim_macos {

namespace {

// The result points into `state`, so writing through it inside ctx.update changes the state
// itself. It is valid only while that object lives and the array is not resized. Names must match
// exactly, and the first match is taken.
Json* find_service(Json& state, std::string_view name) {
  for (Json& service : state["network_services"]) {
    if (service.value("name", "") == name) return &service;
  }
  return nullptr;
}

Outcome not_a_service(std::string_view name) {
  return fail(4, std::string(name) +
                     " is not a recognized network service.\n** Error: The parameters were not valid.\n");
}

Outcome bad_parameters() { return fail(4, "** Error: The parameters were not valid.\n"); }

// Checks length and characters, not structure. The colon admits IPv6 addresses; blanks, slashes
// and quotes are refused.
bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    // isalnum is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_'))
      return false;
  }
  return true;
}

// A field absent from the object prints as off, blank or 0.
std::string proxy_text(const Json& proxy) {
  return std::string("Enabled: ") + (proxy.value("enabled", false) ? "Yes" : "No") +
         "\nServer: " + proxy.value("server", "") + "\nPort: " + std::to_string(proxy.value("port", 0)) +
         "\nAuthenticated Proxy Enabled: " + (proxy.value("authenticated", false) ? "1" : "0") + "\n";
}

}  // namespace

Outcome run_networksetup(Context& ctx) {
  const Args& a = ctx.args();
  if (a.empty()) return fail(1, "Usage: networksetup -<command> <parameters>\n");
  const std::string& command = a[0];
  // Each command below that calls ctx.update starts with "-set", so this one test guards them all;
  // a new changing command needs that prefix or its own check. It comes before the argument
  // checks, so a caller without root gets 14 even for a malformed "-set" command.
  const bool changes = command.starts_with("-set");
  if (changes && ctx.caller_uid() != 0) return fail(14, "** Error: Command requires admin privileges.\n");

  if (command == "-listallnetworkservices") {
    if (a.size() != 1) return bad_parameters();
    Json state = ctx.snapshot();
    std::string out = "An asterisk (*) denotes that a network service is disabled.\n";
    for (const Json& service : state["network_services"]) out += service.value("name", "") + "\n";
    return ok(out);
  }
  if (command == "-getwebproxy" || command == "-getsecurewebproxy") {
    if (a.size() != 2) return bad_parameters();
    // find_service needs a mutable object, so it works on a local copy that is not written back.
    Json state = ctx.snapshot();
    Json* service = find_service(state, a[1]);
    if (!service) return not_a_service(a[1]);
    return ok(proxy_text((*service)[command == "-getwebproxy" ? "web_proxy" : "secure_web_proxy"]));
  }
  if (command == "-setwebproxy" || command == "-setsecurewebproxy") {
    // service host port [authenticated username password]
    if (a.size() != 4 && a.size() != 7) return bad_parameters();
    if (!valid_host(a[2])) return fail(4, "** Error: Invalid server address: " + a[2] + "\n");
    const auto port = parse_number(a[3], 1, 65535);
    if (!port) return fail(4, "** Error: Invalid port number: " + a[3] + "\n");
    bool authenticated = false;
    if (a.size() == 7) {
      if (a[4] != "on" && a[4] != "off") return bad_parameters();
      // Only the on/off word is kept. The user name and password in a[5] and a[6] must be present
      // but are not stored.
      authenticated = a[4] == "on";
    }
    return ctx.update([&](Json& state) {
      Json* service = find_service(state, a[1]);
      if (!service) return not_a_service(a[1]);
      Json& proxy = (*service)[command == "-setwebproxy" ? "web_proxy" : "secure_web_proxy"];
      proxy["server"] = a[2];
      proxy["port"] = *port;
      proxy["authenticated"] = authenticated;
      // Setting a proxy server switches it on, as on a Mac.
      proxy["enabled"] = true;
      return ok();
    });
  }
  if (command == "-setwebproxystate" || command == "-setsecurewebproxystate") {
    if (a.size() != 3 || (a[2] != "on" && a[2] != "off")) return bad_parameters();
    // Changes the switch alone. Server and port stay, so a proxy can be turned off and on again
    // without being set anew.
    return ctx.update([&](Json& state) {
      Json* service = find_service(state, a[1]);
      if (!service) return not_a_service(a[1]);
      (*service)[command == "-setwebproxystate" ? "web_proxy" : "secure_web_proxy"]["enabled"] = a[2] == "on";
      return ok();
    });
  }
  if (command == "-setv6off" || command == "-setv6automatic") {
    if (a.size() != 2) return bad_parameters();
    // ipv6_changes rises with each accepted command, even when the mode stays the same.
    return ctx.update([&](Json& state) {
      Json* service = find_service(state, a[1]);
      if (!service) return not_a_service(a[1]);
      (*service)["ipv6"] = command == "-setv6off" ? "off" : "automatic";
      (*service)["ipv6_changes"] = service->value("ipv6_changes", 0) + 1;
      return ok();
    });
  }
  return fail(1, "Error: " + command + " is not a valid command.\n");
}

// ---- pfctl ----

namespace {

// Names joined by single slashes: "a/b.c" passes; "/a", "a/" and "a//b" do not. The length is
// tested first, so the regex does not run on overlong input.
bool valid_anchor(std::string_view anchor) {
  static const std::regex kAnchor(R"([A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)*)");
  return anchor.size() < 1024 && std::regex_match(anchor.begin(), anchor.end(), kAnchor);
}

// 443 and https pass. 70000 fails both tests, being out of range and not starting with a
// lower-case letter. Service names are checked for form, not looked up.
bool valid_port_word(const std::string& word) {
  if (parse_number(word, 0, 65535)) return true;
  static const std::regex kService("[a-z][a-z0-9-]*");
  return std::regex_match(word, kService);
}

// The whole word must match one form: a keyword, a table in angle brackets, a numeric address with
// an optional prefix length, or a host name. Only the form counts; a prefix length is any one to
// three digits.
bool valid_address(const std::string& word) {
  static const std::regex kAddress(
      R"(any|self|<[A-Za-z0-9_]+>|[0-9A-Fa-f:.]+(/[0-9]{1,3})?|[A-Za-z0-9][A-Za-z0-9.-]*)");
  return std::regex_match(word, kAddress);
}

// Checks one filter rule against the subset of pf's grammar that a rule set
// for this machine uses: action, direction, quick, interface, family,
// protocol, endpoints with ports, flags and state options.
bool valid_rule(const std::string& line) {
  // The words are walked once with the cursor i. After the action each part is optional but has a
  // fixed place, so a word out of order is not consumed and fails the final test.
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  std::size_t i = 0;
  // False past the end, so optional parts need no bounds test. Parts that require a following word
  // step with ++i and test the bound themselves.
  const auto at = [&](std::string_view w) { return i < words.size() && words[i] == w; };
  if (at("block")) {
    ++i;
    if (at("drop") || at("return")) ++i;
  } else if (at("pass") || at("match")) {
    ++i;
  } else {
    return false;
  }
  if (at("in") || at("out")) ++i;
  if (at("log")) ++i;
  if (at("quick")) ++i;
  if (at("on")) {
    if (++i >= words.size()) return false;
    ++i;
  }
  if (at("inet") || at("inet6")) ++i;
  if (at("proto")) {
    if (++i >= words.size()) return false;
    static const std::regex kProto("tcp|udp|icmp|icmp6|[0-9]{1,3}");
    if (!std::regex_match(words[i], kProto)) return false;
    ++i;
  }
  // "all" takes the place of both endpoints. Otherwise "from" and "to" may each be missing, but
  // "from" has to come first, because the loop tries each side once in that order.
  if (at("all")) {
    ++i;
  } else {
    for (std::string_view side : {"from", "to"}) {
      if (!at(side)) continue;
      if (++i >= words.size() || !valid_address(words[i])) return false;
      ++i;
      if (at("port")) {
        if (++i >= words.size()) return false;
        // The comparison sign is optional: "port 443" and "port = 443" both leave the cursor on
        // the number.
        if (words[i] == "=" || words[i] == "!=" || words[i] == "<" || words[i] == ">") {
          if (++i >= words.size()) return false;
        }
        if (!valid_port_word(words[i])) return false;
        ++i;
      }
    }
  }
  // Any single word is accepted after "flags", as after "on".
  if (at("flags")) {
    if (++i >= words.size()) return false;
    ++i;
  }
  if (at("keep") || at("modulate") || at("synproxy")) {
    if (++i >= words.size() || words[i] != "state") return false;
    ++i;
  } else if (at("no")) {
    if (++i >= words.size() || words[i] != "state") return false;
    ++i;
  }
  // Words left over are unknown or misplaced. "block out quick proto tcp from any to any port =
  // 443" has 11 words and ends with i at 11. "pass quick out" stops at 2 of 3, because the
  // direction must come before "quick".
  return i == words.size();
}

// Reads a rule set; on a syntax error gives the "<source>:<line>: syntax error" text.
std::optional<std::vector<std::string>> parse_rules(const std::string& text, const std::string& source,
                                                    std::string& error) {
  // The first bad line discards the rules gathered so far, so part of a rule set is never
  // returned. Text with nothing but comments and blank lines is valid and gives an empty list.
  std::vector<std::string> rules;
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before comments and blank lines are skipped, so the message gives the position in
    // the source: a bad rule after two comment lines is reported as 3.
    ++number;
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    // Trimming '\r' as well lets text with CRLF line ends pass.
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    const auto last = line.find_last_not_of(" \t\r");
    line = line.substr(first, last - first + 1);
    if (!valid_rule(line)) {
      error = source + ":" + std::to_string(number) + ": syntax error\n";
      return std::nullopt;
    }
    rules.push_back(line);
  }
  return rules;
}

Outcome pfctl_usage() {
  return fail(1,
              "usage: pfctl [-AdeghmNnOqRrvz] [-a anchor] [-D macro=value] [-F modifier]\n"
              "\t[-f file] [-i interface] [-K host | network] [-k host | network]\n"
              "\t[-o level] [-p device] [-s modifier] [-t table -T command [address ...]]\n");
}

}  // namespace

Outcome run_pfctl(Context& ctx) {
  const Args& a = ctx.args();
  std::optional<std::string> anchor, file, flush, show;
  bool enable = false, disable = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string& arg = a[i];
    // Takes the next argument as the option's value and moves i past it. It fails if the option
    // was already given or nothing follows.
    const auto value = [&](std::optional<std::string>& slot) {
      if (slot || i + 1 >= a.size()) return false;
      slot = a[++i];
      return true;
    };
    if (arg == "-a") {
      if (!value(anchor)) return pfctl_usage();
    } else if (arg == "-f") {
      if (!value(file)) return pfctl_usage();
    } else if (arg == "-F") {
      if (!value(flush)) return pfctl_usage();
    } else if (arg == "-s") {
      if (!value(show)) return pfctl_usage();
    } else if (arg == "-e") {
      enable = true;
    } else if (arg == "-d") {
      disable = true;
    } else {
      return pfctl_usage();
    }
  }
  // "-a" is not an action, it only selects a rule set. "-e -f rules" counts 2 and "-a name" alone
  // counts 0, so both get the usage text. A repeated "-e" still counts once.
  const int actions =
      (file ? 1 : 0) + (flush ? 1 : 0) + (show ? 1 : 0) + (enable ? 1 : 0) + (disable ? 1 : 0);
  if (actions != 1) return pfctl_usage();
  if (anchor && !valid_anchor(*anchor)) return fail(1, "pfctl: invalid anchor name " + *anchor + "\n");
  // Showing needs root too. This comes after the syntax checks, so a malformed call gets its own
  // message whoever makes it.
  if (ctx.caller_uid() != 0) return fail(1, "pfctl: /dev/pf: Permission denied\n");
  // Load, flush and show all index the anchors by this key, so calls without "-a" share one entry.
  const std::string key = anchor.value_or("");

  if (file) {
    std::string text, source = *file;
    if (*file == "-") {
      text = ctx.input();
      source = "stdin";
    } else {
      std::ifstream in(ctx.host_path(*file), std::ios::binary);
      if (!in) return fail(1, "pfctl: " + *file + ": No such file or directory\n");
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string error;
    // Parsed before ctx.update, so a rule set with a syntax error leaves the loaded rules as they
    // were.
    auto rules = parse_rules(text, source, error);
    if (!rules) return fail(1, error + "pfctl: Syntax error in config file: pf rules not loaded\n");
    return ctx.update([&](Json& state) {
      state["pf"]["anchors"][key] = *rules;  // a loaded rule set replaces the anchor's rules
      return ok();
    });
  }
  if (flush) {
    if (*flush != "rules" && *flush != "states" && *flush != "all") {
      return fail(1, "pfctl: Unknown flush modifier '" + *flush + "'\n");
    }
    return ctx.update([&](Json& state) {
      // "all" runs both parts and reports both lines. Rules are cleared for the selected key only,
      // while state_flushes is one counter shared by all anchors. The messages go to the error
      // text although the status is 0.
      Json& pf = state["pf"];
      std::string err;
      if (*flush == "rules" || *flush == "all") {
        pf["anchors"][key] = Json::array();
        err += "rules cleared\n";
      }
      if (*flush == "states" || *flush == "all") {
        pf["state_flushes"] = pf.value("state_flushes", 0) + 1;
        err += "0 states cleared\n";
      }
      return Outcome{0, {}, err};
    });
  }
  if (show) {
    if (*show != "rules" && *show != "info") return fail(1, "pfctl: Unknown show modifier '" + *show + "'\n");
    Json state = ctx.snapshot();
    const Json& pf = state["pf"];
    if (*show == "info")
      return ok(std::string("Status: ") + (pf.value("enabled", false) ? "Enabled" : "Disabled") + "\n");
    std::string out;
    // Both members are tested first, because operator[] on a const object requires the key to
    // exist. An anchor without an entry prints nothing and succeeds.
    if (pf.contains("anchors") && pf["anchors"].contains(key)) {
      for (const Json& rule : pf["anchors"][key]) out += rule.get<std::string>() + "\n";
    }
    return ok(out);
  }
  // Exactly one of "-e" and "-d" is set by now, so `enable` is also the new value. Asking for the
  // state already in place fails with status 1 and changes nothing.
  return ctx.update([&](Json& state) {
    Json& pf = state["pf"];
    const bool enabled = pf.value("enabled", false);
    if (enable && enabled) return fail(1, "pf already enabled\n");
    if (disable && !enabled) return fail(1, "pf not enabled\n");
    pf["enabled"] = enable;
    return Outcome{0, {}, enable ? "pf enabled\n" : "pf disabled\n"};
  });
}

// ---- dscacheutil ----

Outcome run_dscacheutil(Context& ctx) {
  const Args& a = ctx.args();
  if (a.size() != 1 || a[0] != "-flushcache") return fail(64, "Usage: dscacheutil -h\n");
  // A flush is recorded as a count, which starts from 0 if the state has none yet.
  return ctx.update([](Json& state) {
    state["dns_cache_flushes"] = state.value("dns_cache_flushes", 0) + 1;
    return ok();
  });
}

// ---- route ----

Outcome run_route(Context& ctx) {
  // A copy, so that a leading "-n" can be dropped: "-n get default" and "get default" both reach
  // the checks as two words.
  Args a = ctx.args();
  if (!a.empty() && a[0] == "-n") a.erase(a.begin());
  if (a.size() != 2 || a[0] != "get") return fail(64, "usage: route [-dnqtv] command [[modifiers] args]\n");
  if (a[1] != "default" && a[1] != "0.0.0.0")
    return fail(1, "route: writing to routing socket: not in table\n");
  Json state = ctx.snapshot();
  const Json& route = state["default_route"];
  if (!route.is_object()) return fail(1, "route: writing to routing socket: not in table\n");
  // Only the gateway and the interface come from the state; the other values are fixed text.
  return ok("   route to: default\ndestination: default\n       mask: default\n    gateway: " +
            route.value("gateway", "") + "\n  interface: " + route.value("interface", "") +
            "\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n"
            " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
            "       0         0         0         0         0         0      1500         0 \n");
}

}  // namespace taviscor::sim_macos
