"""What the development release's tools share: the engine's component
digests (file and tree), reproducible gzip-compressed tar archives, and
minisign signatures made with an Ed25519 key (PEM) for the self-updater's
packages.

  release_signing.py updater-pubkey KEY.pem
      Prints the updater's public key: base64 of the minisign public-key
      file of KEY.pem's key (152 characters).
"""

import base64
import hashlib
import io
import os
import stat
import sys
import tarfile

from cryptography.hazmat.primitives import serialization


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        for block in iter(lambda: source.read(65536), b""):
            digest.update(block)
    return digest.hexdigest()


def tree_digest(root):
    # What the engine computes: regular files and links below root, sorted by
    # the UTF-8 bytes of the "/"-joined relative path.
    lines = []
    for folder, dirs, names in os.walk(root):
        for name in list(dirs) + names:
            full = os.path.join(folder, name)
            relative = os.path.relpath(full, root).replace(os.sep, "/")
            mode = os.lstat(full).st_mode
            if stat.S_ISLNK(mode):
                target = os.readlink(full)
                lines.append((relative.encode("utf-8", "surrogateescape"),
                              hashlib.sha256(b"symlink:" + target.encode("utf-8", "replace")).hexdigest()))
            elif stat.S_ISREG(mode):
                lines.append((relative.encode("utf-8", "surrogateescape"), file_digest(full)))
    lines.sort(key=lambda line: line[0])
    digest = hashlib.sha256()
    for relative, hex_digest in lines:
        digest.update(hex_digest.encode() + b"  " + relative + b"\n")
    return digest.hexdigest()


def tree_size(root):
    total = 0
    for folder, _, names in os.walk(root):
        for name in names:
            full = os.path.join(folder, name)
            if stat.S_ISREG(os.lstat(full).st_mode):
                total += os.lstat(full).st_size
    return total


def component_digest(path):
    return tree_digest(path) if os.path.isdir(path) else file_digest(path)


def write_archive(folder, archive_path):
    # Entries relative to the folder, in a fixed order, without owners or
    # times, so the same inputs give the same bytes.
    os.makedirs(os.path.dirname(archive_path), exist_ok=True)
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.PAX_FORMAT) as archive:
        for current, dirs, names in os.walk(folder):
            dirs.sort()
            for name in sorted(dirs) + sorted(names):
                full = os.path.join(current, name)
                info = archive.gettarinfo(full, os.path.relpath(full, folder))
                info.uid = info.gid = 0
                info.uname = info.gname = ""
                info.mtime = 0
                if info.isreg():
                    with open(full, "rb") as data:
                        archive.addfile(info, data)
                else:
                    archive.addfile(info)
    with open(archive_path, "wb") as out:
        out.write(buffer.getvalue())


def _load_key(key_file):
    with open(key_file, "rb") as source:
        return serialization.load_pem_private_key(source.read(), password=None)


def _key_id(public_raw):
    # Eight bytes that name the key: the first of its SHA-256.
    return hashlib.sha256(public_raw).digest()[:8]


def _public_raw(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def minisign_public_key(key_file):
    """Base64 of the minisign public-key file of the key."""
    public = _public_raw(_load_key(key_file))
    key_id = _key_id(public)
    text = ("untrusted comment: minisign public key %s\n" % key_id[::-1].hex().upper() +
            base64.b64encode(b"Ed" + key_id + public).decode() + "\n")
    return base64.b64encode(text.encode()).decode()


def minisign_signature(key_file, data, trusted_comment):
    """Base64 of the minisign signature file of `data` (prehashed, "ED")."""
    key = _load_key(key_file)
    key_id = _key_id(_public_raw(key))
    signature = key.sign(hashlib.blake2b(data, digest_size=64).digest())
    global_signature = key.sign(signature + trusted_comment.encode())
    text = ("untrusted comment: signature from the development updater key\n" +
            base64.b64encode(b"ED" + key_id + signature).decode() + "\n" +
            "trusted comment: " + trusted_comment + "\n" +
            base64.b64encode(global_signature).decode() + "\n")
    return base64.b64encode(text.encode()).decode()


def main(argv):
    if len(argv) == 3 and argv[1] == "updater-pubkey":
        print(minisign_public_key(argv[2]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
