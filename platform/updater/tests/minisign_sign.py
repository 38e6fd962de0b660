#!/usr/bin/env python3
"""Makes minisign key pairs and signatures for the updater's tests, written
independently of the C++ verifier (Python `cryptography` for Ed25519,
hashlib for BLAKE2b-512).

  minisign_sign.py keygen OUT_DIR NAME
      OUT_DIR/NAME.pub: the public key as the base64 of the whole key file
      OUT_DIR/NAME.key: the raw private key and key id (test use only)
  minisign_sign.py sign OUT_DIR NAME FILE [--legacy] [--comment TEXT] [--forge-comment TEXT]
      prints the base64 of the whole signature file: "ED" (BLAKE2b-512
      prehashed) unless --legacy ("Ed", the file itself). --forge-comment
      writes another trusted comment than the one the global signature covers.
"""
import base64
import hashlib
import os
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def keygen(out_dir, name):
    private = Ed25519PrivateKey.generate()
    raw_private = private.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                        serialization.NoEncryption())
    raw_public = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    key_id = os.urandom(8)
    key_line = base64.b64encode(b"Ed" + key_id + raw_public).decode()
    key_file = f"untrusted comment: minisign public key {key_id[::-1].hex().upper()}\n{key_line}\n"
    with open(os.path.join(out_dir, name + ".pub"), "w") as f:
        f.write(base64.b64encode(key_file.encode()).decode())
    with open(os.path.join(out_dir, name + ".key"), "wb") as f:
        f.write(raw_private + key_id)


def sign(out_dir, name, path, legacy, comment, forged):
    with open(os.path.join(out_dir, name + ".key"), "rb") as f:
        secret = f.read()
    private = Ed25519PrivateKey.from_private_bytes(secret[:32])
    key_id = secret[32:40]
    with open(path, "rb") as f:
        data = f.read()
    algorithm = b"Ed" if legacy else b"ED"
    message = data if legacy else hashlib.blake2b(data, digest_size=64).digest()
    signature = private.sign(message)
    global_signature = private.sign(signature + comment.encode())
    text = ("untrusted comment: signature from minisign secret key\n"
            + base64.b64encode(algorithm + key_id + signature).decode() + "\n"
            + "trusted comment: " + (forged if forged is not None else comment) + "\n"
            + base64.b64encode(global_signature).decode() + "\n")
    sys.stdout.write(base64.b64encode(text.encode()).decode())


def main(argv):
    if len(argv) == 4 and argv[1] == "keygen":
        keygen(argv[2], argv[3])
        return 0
    if len(argv) >= 5 and argv[1] == "sign":
        rest = argv[5:]
        legacy = "--legacy" in rest
        comment = "timestamp:1700000000\tfile:update"
        forged = None
        if "--comment" in rest:
            comment = rest[rest.index("--comment") + 1]
        if "--forge-comment" in rest:
            forged = rest[rest.index("--forge-comment") + 1]
        sign(argv[2], argv[3], argv[4], legacy, comment, forged)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
