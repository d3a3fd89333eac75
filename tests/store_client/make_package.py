#!/usr/bin/env python3
"""Writes a store component package the way an outside tool would.

    make_package.py SPEC.json

SPEC: {"out": path, "entries": [{"name": text, "text": text | "file": path,
        "method": "deflate" | "stored", "encrypted": bool}]}
An entry named with a trailing "/" is written as a directory entry.
"""
import json
import struct
import sys
import zipfile

spec = json.load(open(sys.argv[1]))
with zipfile.ZipFile(spec["out"], "w") as z:
    for e in spec["entries"]:
        info = zipfile.ZipInfo(e["name"], date_time=(2026, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_STORED if e.get("method") == "stored" else zipfile.ZIP_DEFLATED
        info.external_attr = (0o40755 << 16) | 0x10 if e["name"].endswith("/") else 0o755 << 16
        if "file" in e:
            data = open(e["file"], "rb").read()
        else:
            data = e.get("text", "").encode()
        z.writestr(info, data)

# The "encrypted" flag bit alone, set in the entry's local and central
# headers after writing (zipfile writes no encrypted entries): a reader must
# refuse such an entry.
encrypted = [e["name"].encode() for e in spec["entries"] if e.get("encrypted")]
if encrypted:
    raw = bytearray(open(spec["out"], "rb").read())
    i = 0
    while True:
        i = raw.find(b"PK\x01\x02", i)
        if i < 0:
            break
        name_len, = struct.unpack_from("<H", raw, i + 28)
        name = bytes(raw[i + 46:i + 46 + name_len])
        if name in encrypted:
            raw[i + 8] |= 1
            local, = struct.unpack_from("<I", raw, i + 42)
            raw[local + 6] |= 1
        i += 4
    open(spec["out"], "wb").write(raw)
