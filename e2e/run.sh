#!/usr/bin/env bash
# End-to-end tests of the real programs: e2e/run.sh <build dir>.
# Starts a private X server and D-Bus session, then runs every
# e2e/tests/*.test.mjs with Node's test runner. Bounded in time; everything
# it starts is stopped on the way out.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-test}
bin="$(cd "$build" && pwd)/bin/vorthanepos"
if [[ ! -x $bin ]]; then
  echo "e2e: $bin is missing (build the test configuration first)" >&2
  exit 1
fi
mkdir -p artifacts/e2e
export VORTHANE_BIN=$bin
export VORTHANE_STORE_BIN="$(cd "$build" && pwd)/bin/vorthane-store"
export VORTHANE_ARTIFACTS=$PWD/artifacts/e2e

# A display number of this run's own. The X server binds its socket in this
# run's network namespace, where every number looks free, and keeps no lock
# file, so runs side by side would all take :0 and share one socket path,
# /tmp/.X11-unix/X0. Programs that a test starts in child namespaces (the LAN
# tests) cannot see this namespace's abstract socket and connect through that
# path: another run's server, or none once that run ends. A lock held for the
# whole run picks the number; -displayfd tells when the server is ready.
want=""
for n in $(seq 10 99); do
  exec {xlock}>"/tmp/.vorthane-e2e-X$n.lock"
  if flock -n "$xlock"; then
    want=$n
    break
  fi
  exec {xlock}>&-
done
if [[ -z $want ]]; then
  echo "e2e: no free display number" >&2
  exit 1
fi
dfile=$(mktemp)
Xvfb ":$want" -displayfd 3 -screen 0 1400x900x24 -nolisten tcp -noreset 3>"$dfile" {xlock}>&- >artifacts/e2e/xvfb.log 2>&1 &
xvfb=$!
cleanup() { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -f "$dfile"; }
trap cleanup EXIT
display=""
for _ in $(seq 600); do
  display=$(tr -dc 0-9 <"$dfile")
  [[ -n $display ]] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $display ]]; then
  echo "e2e: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$display"

# Bounds for a run that hangs, not timings: a test file normally takes well
# under a minute, but the machine may have every core busy.
timeout --kill-after=10 1800 dbus-run-session -- \
  node --test --test-concurrency=1 --test-timeout=600000 ${VORTHANE_E2E_TESTS:-e2e/tests/} {xlock}>&- 2>&1
