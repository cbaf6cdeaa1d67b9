#!/usr/bin/python3
# Writes snapshot_frame.hex: the payload the policy control socket must carry
# for the fixed policy of PolicyControlTest.GoldenFrame (snapshot_frame_test.cpp),
# encoded here by python3-msgpack, independently of the application's encoder.
# Maps are built with their keys in ascending byte order (dicts keep
# insertion order). Run with Debian's /usr/bin/python3.
import os
import msgpack

KINDS = ["plain_network_request", "mcp_initialize", "mcp_tools_list", "mcp_tools_call", "native_tool_call"]
MCP = [["app", "host", "mcp_server"], ["app", "mcp_server"], ["host", "mcp_server"], ["mcp_server"],
       ["app", "host"], ["host"], ["app"]]
FORMS = {
    "plain_network_request": [["app", "host"], ["host"], ["app"]],
    "mcp_initialize": MCP,
    "mcp_tools_list": MCP,
    "mcp_tools_call": [["app", "host", "mcp_server", "mcp_tool"], ["app", "mcp_server", "mcp_tool"],
                       ["host", "mcp_server", "mcp_tool"], ["mcp_server", "mcp_tool"], ["app", "mcp_tool"],
                       ["mcp_tool"], ["app", "host"], ["host"], ["app"]],
    "native_tool_call": [["app", "native_tool"], ["native_tool"], ["app"]],
}
STAGES = {"plain_network_request": "transport_observed", "mcp_initialize": "protocol_parsed",
          "mcp_tools_list": "protocol_parsed", "mcp_tools_call": "tool_resolved",
          "native_tool_call": "tool_resolved"}
DEFAULTS = {"plain_network_request": "default_allow", "mcp_initialize": "default_allow",
            "mcp_tools_list": "default_allow", "mcp_tools_call": "default_block",
            "native_tool_call": "default_allow"}


def matches(app=None, host=None, mcp_server=None, mcp_tool=None, native_tool=None):
    return {"app": app, "host": host, "mcp_server": mcp_server, "mcp_tool": mcp_tool, "native_tool": native_tool}


def rule(created_at, effect, rule_id, m, kind):
    return {"created_at": created_at, "effect": effect, "id": rule_id, "matches": m, "request_kind": kind}


# The fixture's rules in snapshot order: by request kind, then by the
# store's priority order (the native tool rule has the highest priority but
# its kind comes last).
RULES = [
    rule(1700000000000, "block", "01HZZZZZZZZZZZZZZZZZZZZZZA", matches(host="example.com"), "plain_network_request"),
    rule(200, "allow", "01HZZZZZZZZZZZZZZZZZZZZZZB", matches(app="com.apple.Safari", host="*.example.org"),
         "plain_network_request"),
    rule(5, "allow", "01HZZZZZZZZZZZZZZZZZZZZZZC", matches(mcp_server="github", mcp_tool="create.issue"),
         "mcp_tools_call"),
    rule(1700000000001, "block", "01HZZZZZZZZZZZZZZZZZZZZZZD", matches(native_tool="shell.exec"),
         "native_tool_call"),
]

snapshot = {
    "allowed_match_forms": [{"forms": FORMS[k], "request_kind": k} for k in KINDS],
    "defaults": [{"effect": DEFAULTS[k], "request_kind": k} for k in KINDS],
    "max_final_stages": [{"request_kind": k, "stage": STAGES[k]} for k in KINDS],
    "rules": RULES,
    "schema_version": 1,
}
payload = msgpack.packb({"snapshot": snapshot, "type": "policy_engine_snapshot"}, use_bin_type=True)
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "snapshot_frame.hex"), "w") as out:
    out.write(payload.hex() + "\n")
empty = msgpack.packb({"snapshot": dict(snapshot, rules=[]), "type": "policy_engine_snapshot"}, use_bin_type=True)
print(len(payload), "bytes;", len(empty), "bytes without rules")
