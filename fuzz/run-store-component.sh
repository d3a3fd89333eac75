#!/usr/bin/env bash
# Builds and runs the store component readers' fuzz target (store-main.json,
# store-component.json, component.json, the package signature's Base64 and
# whole packages through libzip) for a bounded time.
#   fuzz/run-store-component.sh [seconds]
# Ten seconds by default; a longer time is only taken from
# STORE_CLIENT_FUZZ_SECONDS. Needs clang 16 (clang-16, libclang-rt-16-dev),
# libzip-dev and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
(( seconds > 10 )) && seconds=10
seconds="${STORE_CLIENT_FUZZ_SECONDS:-$seconds}"
. fuzz/clang.sh
out=build-fuzz/store_component
mkdir -p "$out/corpus"
code=(src/store_client/component_package.cpp src/shell/minisign.cpp src/db_crypto/host_plan.cpp
      src/common/app_configuration.cpp src/common/base64.cpp src/common/canonical_json.cpp src/common/ids.cpp
      src/common/durable_write.cpp)
echo "fuzz: building store_component with $cxx"
"$cxx" "${fuzz_flags[@]}" fuzz/store_client/component_fuzz.cpp "${code[@]}" -lzip -lcrypto -o "$out/fuzz_store_component"
printf '\000%s' '{"version":1,"adopt":true}' > "$out/corpus/seed-host-plan"
printf '\001%s' '{"version":"1.6.0","target":"linux-x86_64","install_id":"0193b7e2-0000-7000-8000-000000000001"}' > "$out/corpus/seed-installed"
printf '\002%s' '{"format":1,"component":"vorthanepos-store","version":"1.6.0","target":"linux-x86_64","executable":"vorthane-store","sha256":"00"}' > "$out/corpus/seed-manifest"
# A prehashed minisign signature file, in Base64 as component.zip.sig holds it.
printf '\003%s\n' 'dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVTakJ5R0VhdjQwenlRTTZQeU82cHZMMDhMWWppa084Ym5WblR6VEhtQWxhMkR3NGtqcGdFQ1pON3U0MjU5emtFWis4YS9BZDJQZVdTTnIwQStYNGd4MlprNkhybnZLbUEwPQp0cnVzdGVkIGNvbW1lbnQ6IHRydXN0ZWQKbDYrMnFzWDFpbUx4NmRGT1F6dWZLeXVDMHpjNjdvY0ljK05PK2I0QTM1M254VUpZQWc5cDFNSXBoZTBkYmJuSnkyRkNqUVV1R0JNQTVuSm9FRDllQXc9PQo=' > "$out/corpus/seed-signature"
# A valid package, stored and deflated, as the seed of the archive reader.
python3 - "$out/corpus/seed-package" <<'PY'
import hashlib, io, json, sys, zipfile
exe = b"\x7fELF" + bytes(range(256)) * 4
manifest = {"format": 1, "component": "vorthanepos-store", "version": "1.6.0", "target": "linux-x86_64",
            "executable": "vorthane-store", "sha256": hashlib.sha256(exe).hexdigest()}
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w") as z:
    z.writestr("component.json", json.dumps(manifest), compress_type=zipfile.ZIP_STORED)
    z.writestr("vorthane-store", exe, compress_type=zipfile.ZIP_DEFLATED)
open(sys.argv[1], "wb").write(b"\x04" + buf.getvalue())
PY
echo "fuzz: running store_component for ${seconds}s"
cd "$out"
ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ./fuzz_store_component -max_total_time="$seconds" -max_len=65536 -timeout=10 -print_final_stats=1 corpus
