#!/usr/bin/python3
"""Writes the development release: the runtime components of this repository
laid out as the release names them, and the manifest templates that name
them with their sizes and SHA-256 digests.

    make_dev_release.py OUT_DIR --helper FILE --sidecar FILE --extension-host FILE --updater-key PEM

OUT_DIR gets:
  config/, services/, models/, resources/   the components (copies)
  archives/                                  .tar.gz of the folder components that hold programs
  dev.manifest.json                          local template: "file://{{repo_root}}/..." sources
  dev.cdn.manifest.json                      server template: "{{base_url}}/..." sources, archives
                                             for the program folders; signed by the server
  dev.active_paths.json                      the active-paths template
  app/                                       the self-updater's package of a newer application
                                             bundle (UPDATE_VERSION), signed with the updater key
  dev.updater.json                           the updater endpoint's answer offering it: "{{base_url}}/..."

The pipeline configuration and the proxy worker's pattern files come from
tools/dev_release/assets, the models from tools/test_models (the small
generated models), the programs from the build. The release is rewritten
into a fresh folder and renamed into place, so a reader never sees half.
"""

import argparse
import copy
import json
import os
import shutil
import subprocess
import sys

from release_signing import file_digest, minisign_signature, tree_digest, tree_size, write_archive

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))
HELPER_VERSION_PLACEHOLDER = "{{helper_version}}"
# The application version the self-updater's package brings (the running
# application is 0.1.2).
UPDATE_VERSION = "0.1.3"

PATTERN_FILES = [
    ("req-patterns", "ai_extract_req_patterns.yaml", "2026.5.11-dev.20260511t145128z", 220),
    ("res-patterns", "ai_extract_res_patterns.yaml", "2026.5.12-dev.20260512t202323z", 230),
    ("sse-patterns", "ai_extract_sse_patterns.yaml", "2026.5.11-dev.20260511t145128z", 240),
    ("tool-pattern", "ai_extract_tool_pattern.yaml", "2026.4.29-dev.20260429t075309z", 250),
    ("chatid-patterns", "ai_extract_chatid_patterns.yaml", "2026.4.16-dev.20260416t132307z", 260),
]
WORKER_CONFIG = "services/desktop-proxy/mitm_worker/config"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


def copy_program(source, target):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(source, target)
    os.chmod(target, 0o755)


def make_models(out):
    scratch = os.path.join(out, ".models")
    subprocess.run([sys.executable, os.path.join(SOURCE_ROOT, "tools/test_models/make_test_models.py"), scratch],
                   check=True)
    tokenizer_config = json.dumps({"model_max_length": 512, "do_lower_case": True}, indent=2)
    special_tokens = json.dumps({"cls_token": "[CLS]", "sep_token": "[SEP]", "pad_token": "[PAD]",
                                 "unk_token": "[UNK]"}, indent=2)
    models = os.path.join(out, "models/converted")
    pi = os.path.join(models, "pi-classifier-ml")
    os.makedirs(pi)
    for name in ["config.json", "model.onnx", "tokenizer.json"]:
        shutil.copyfile(os.path.join(scratch, "classifier", name), os.path.join(pi, name))
    write(os.path.join(pi, "tokenizer_config.json"), tokenizer_config)
    write(os.path.join(pi, "special_tokens_map.json"), special_tokens)
    ner = os.path.join(models, "pii-ner")
    os.makedirs(ner)
    for name in ["model.onnx", "tokenizer.json"]:
        shutil.copyfile(os.path.join(scratch, "gliner_layout_words_first", name), os.path.join(ner, name))
    write(os.path.join(ner, "gliner_config.json"), json.dumps({"max_width": 12, "max_len": 384}, indent=2))
    write(os.path.join(ner, "tokenizer_config.json"), tokenizer_config)
    write(os.path.join(ner, "special_tokens_map.json"), special_tokens)
    shutil.rmtree(scratch)


def component(out, cid, kind, version, install_mode, order, logical_path, relative, archive=None, depends_on=()):
    full = os.path.join(out, relative)
    directory = os.path.isdir(full)
    source = {"url": "file://{{repo_root}}/" + relative,
              "size": tree_size(full) if directory else os.path.getsize(full)}
    if directory and archive is None:
        source["layout"] = "directory"
        source["entries"] = sorted(os.path.relpath(os.path.join(d, n), full).replace(os.sep, "/")
                                   for d, _, names in os.walk(full) for n in names)
    entry = {"id": cid, "kind": kind, "version": version, "required": True, "install_mode": install_mode,
             "apply_order": order, "target_slot": "active", "logical_path": logical_path,
             "depends_on": list(depends_on), "source": source,
             "integrity": {"sha256": tree_digest(full) if directory else file_digest(full)}}
    cdn = copy.deepcopy(entry)
    if archive is not None:
        archive_path = os.path.join(out, archive)
        write_archive(full, archive_path)
        cdn["source"] = {"url": "{{base_url}}/" + archive, "size": os.path.getsize(archive_path)}
    else:
        cdn["source"]["url"] = "{{base_url}}/" + relative + ("/" if directory else "")
    return entry, cdn


ACTIONS = [
    {"id": "ensure-app-log-dir", "apply_order": 10, "required": True, "kind": "ensure_app_log_dir"},
    {"id": "ensure-logger", "apply_order": 20, "required": True, "kind": "ensure_logger", "app_name": "taviscor_desktop"},
    {"id": "ensure-helper", "apply_order": 30, "required": True, "kind": "ensure_taviscor_helper",
     "expected_version": HELPER_VERSION_PLACEHOLDER},
    {"id": "ensure-rendezvous-secret", "apply_order": 40, "required": True, "kind": "ensure_rendezvous_secret"},
    {"id": "ensure-mitm-ca", "apply_order": 60, "required": True, "kind": "ensure_mitm_ca"},
    {"id": "ensure-network-extension", "apply_order": 70, "required": True, "kind": "ensure_network_extension"},
    {"id": "ensure-node-ca-setup", "apply_order": 80, "required": True, "kind": "ensure_node_ca_setup"},
    {"id": "activate-paths", "apply_order": 300, "required": True, "kind": "activate_paths"},
    {"id": "healthcheck", "apply_order": 310, "required": True, "kind": "healthcheck"},
]

ACTIVE_PATHS = {
    "release_id": "dev-local-2026-04-05",
    "paths": {
        "delivery_root": "{{app_data}}/delivery",
        "pipeline_config_path": "{{app_data}}/delivery/active/config/taviscor_pipeline.toml",
        "mitm_worker_config_dir": "{{app_data}}/delivery/active/config/mitm_worker",
        "model_root": "{{app_data}}/delivery/active/models/converted",
        "model_pi_classifier_ml_path": "{{app_data}}/delivery/active/models/converted/pi-classifier-ml",
        "model_pii_ner_path": "{{app_data}}/delivery/active/models/converted/pii-ner",
        "app_log_dir": "{{app_data}}/logs",
        "mitm_ca_path": "{{home}}/.mitmproxy/mitmproxy-ca-cert.pem",
        "node_ca_cert_path": "{{home}}/.mitmproxy/mitmproxy-ca-cert.pem",
        "helper_bundle_path": "{{resource}}/resources/taviscor-helper",
        "network_extension_app_path": "{{resource}}/resources/Taviscor.app",
        "proxy_sidecar_dir": "{{resource}}/resources/proxy-sidecar",
        "proxy_sidecar_path": "{{resource}}/resources/proxy-sidecar/proxy-sidecar",
    },
}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--helper", required=True)
    parser.add_argument("--sidecar", required=True)
    parser.add_argument("--extension-host", required=True)
    parser.add_argument("--updater-key", required=True)
    args = parser.parse_args(argv[1:])

    final = os.path.abspath(args.out)
    out = final + ".tmp-" + str(os.getpid())
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)

    assets = os.path.join(HERE, "assets")
    os.makedirs(os.path.join(out, "config"))
    shutil.copyfile(os.path.join(assets, "taviscor_pipeline.toml"), os.path.join(out, "config/taviscor_pipeline.toml"))
    os.makedirs(os.path.join(out, WORKER_CONFIG))
    for _, name, _, _ in PATTERN_FILES:
        shutil.copyfile(os.path.join(assets, "mitm_worker", name), os.path.join(out, WORKER_CONFIG, name))
    make_models(out)
    copy_program(args.helper, os.path.join(out, "resources/taviscor-helper"))
    copy_program(args.sidecar, os.path.join(out, "resources/proxy-sidecar/proxy-sidecar"))
    app = os.path.join(out, "resources/Taviscor.app")
    copy_program(args.extension_host, os.path.join(app, "Contents/MacOS/Taviscor"))
    write(os.path.join(app, "Contents/Info.plist"),
          '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
          '    <key>CFBundleIdentifier</key>\n    <string>com.taviscor.desktop.extension-host</string>\n'
          '</dict>\n</plist>\n')

    pairs = [
        component(out, "tool.taviscor-helper", "auxiliary_tool", "0.1.6", "atomic_file_replace", 25,
                  "helper_bundle_path", "resources/taviscor-helper"),
        component(out, "tool.proxy-sidecar", "auxiliary_tool", "1.0.0-dev", "atomic_dir_swap", 26,
                  "proxy_sidecar_dir", "resources/proxy-sidecar", archive="archives/proxy-sidecar.tar.gz"),
        component(out, "tool.extension-host", "auxiliary_tool", "1.0.0-dev", "atomic_dir_swap", 27,
                  "network_extension_app_path", "resources/Taviscor.app", archive="archives/Taviscor.app.tar.gz"),
        component(out, "config-pack.pipeline", "config", "2026.4.25-dev.20260425t092002z", "atomic_file_replace", 200,
                  "pipeline_config_path", "config/taviscor_pipeline.toml"),
    ]
    for suffix, name, version, order in PATTERN_FILES:
        key = "mitm_worker_" + name.replace(".yaml", "") + "_path"
        pairs.append(component(out, "config-pack.mitm-worker.ai-extract-" + suffix, "config", version,
                               "atomic_file_replace", order, key, WORKER_CONFIG + "/" + name))
    pairs.append(component(out, "model-pack.pi-classifier-ml", "model", "2026.4.11-dev.20260411t153550z",
                           "atomic_dir_swap", 270, "model_pi_classifier_ml_path", "models/converted/pi-classifier-ml",
                           depends_on=["config-pack.pipeline"]))
    pairs.append(component(out, "model-pack.pii-ner", "model", "2026.4.5-dev.20260405t083522z", "atomic_dir_swap",
                           280, "model_pii_ner_path", "models/converted/pii-ner", depends_on=["config-pack.pipeline"]))

    active_paths = copy.deepcopy(ACTIVE_PATHS)
    for _, name, _, _ in PATTERN_FILES:
        key = "mitm_worker_" + name.replace(".yaml", "") + "_path"
        active_paths["paths"][key] = "{{app_data}}/delivery/active/config/mitm_worker/" + name
    active_paths["paths"] = dict(sorted(active_paths["paths"].items()))

    def manifest(components, key_id, release_id):
        return {
            "manifest_version": 1,
            "release_id": release_id,
            "channel": "dev",
            "created_at": "2026-05-12T20:23:23Z",
            "manifest_key_id": key_id,
            "release": {"min_supported_app_version": "0.1.0", "requires_device_enrollment": False,
                        "notes": "Local filesystem DEV manifest generated from current repository assets"},
            "components": components,
            "actions": ACTIONS,
        }

    local = {"manifest": manifest([p[0] for p in pairs], "dev-local-2026-04", "dev-local-2026-05-12-202323"),
             "signature": {"key_id": "dev-local-2026-04", "algorithm": "ed25519",
                           "signature": "DEV-LOCAL-UNSIGNED-PLACEHOLDER-000000"}}
    cdn = {"manifest": manifest([p[1] for p in pairs], "dev-2026-04", "dev-cdn-2026-05-12-202323"),
           "signature": {"key_id": "dev-2026-04", "algorithm": "ed25519", "signature": ""}}
    write(os.path.join(out, "dev.manifest.json"), json.dumps(local, indent=2) + "\n")
    write(os.path.join(out, "dev.cdn.manifest.json"), json.dumps(cdn, indent=2) + "\n")
    write(os.path.join(out, "dev.active_paths.json"), json.dumps(active_paths, indent=2) + "\n")

    # The self-updater's package: a bundle of the newer version (its
    # Info.plist names it), and the endpoint's answer that offers it.
    bundle = os.path.join(out, ".update-bundle")
    write(os.path.join(bundle, "Contents/Info.plist"),
          '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
          '    <key>CFBundleIdentifier</key>\n    <string>com.taviscor.desktop</string>\n'
          '    <key>CFBundleShortVersionString</key>\n    <string>' + UPDATE_VERSION + '</string>\n'
          '</dict>\n</plist>\n')
    package_name = "app/taviscor-desktop-" + UPDATE_VERSION + ".tar.gz"
    package = os.path.join(out, package_name)
    write_archive(bundle, package)
    shutil.rmtree(bundle)
    with open(package, "rb") as source:
        signature = minisign_signature(args.updater_key, source.read(),
                                       "timestamp:0\tfile:taviscor-desktop-" + UPDATE_VERSION + ".tar.gz")
    updater = {"version": UPDATE_VERSION, "notes": "Development update of the application bundle",
               "pub_date": "2026-05-12T20:23:23Z", "url": "{{base_url}}/" + package_name, "signature": signature}
    write(os.path.join(out, "dev.updater.json"), json.dumps(updater, indent=2) + "\n")

    old = final + ".old-" + str(os.getpid())
    if os.path.exists(final):
        os.rename(final, old)
    os.rename(out, final)
    shutil.rmtree(old, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
