#!/usr/bin/env python3
"""An independent implementation of the LAN frame sealing and the pairing
derivations, used to check the C++ code from outside.

  seal SECRET_B64 INVITE PLAINTEXT        -> frame JSON
  open SECRET_B64 FRAME_JSON              -> plaintext
  pair OWN_PRIVATE_HEX PEER_PUBLIC_B64 A B C -> own public, key, code (one per line)
"""
import base64
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import serialization

KEY_LABEL = b"vorthane-lan-pairing-v1"
CODE_LABEL = b"vorthane-lan-pairing-code-v1"


def b64e(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def b64d(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def main():
    cmd = sys.argv[1]
    if cmd == "seal":
        key = hashlib.sha256(b64d(sys.argv[2])).digest()
        nonce = os.urandom(12)
        sealed = AESGCM(key).encrypt(nonce, sys.argv[4].encode(), None)
        print(json.dumps({"invite_id": sys.argv[3], "nonce": b64e(nonce), "ciphertext": b64e(sealed)},
                         separators=(",", ":")))
    elif cmd == "open":
        key = hashlib.sha256(b64d(sys.argv[2])).digest()
        frame = json.loads(sys.argv[3])
        print(AESGCM(key).decrypt(b64d(frame["nonce"]), b64d(frame["ciphertext"]), None).decode())
    elif cmd == "pair":
        own = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
        shared = own.exchange(X25519PublicKey.from_public_bytes(b64d(sys.argv[3])))
        key = hashlib.sha256(KEY_LABEL + "".join(sys.argv[4:7]).encode() + shared).digest()
        code = int.from_bytes(hashlib.sha256(CODE_LABEL + key).digest()[:4], "big") % 1000000
        public = own.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        print(b64e(public))
        print(b64e(key))
        print("%06d" % code)


if __name__ == "__main__":
    main()
