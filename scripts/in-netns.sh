#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only loopback up, so
# nothing a test starts (mDNS, LAN listeners, cloud clients) can leave the
# machine.
set -euo pipefail
if [[ ${VORTHANE_IN_NETNS:-} == 1 ]]; then exec "$@"; fi
export VORTHANE_IN_NETNS=1
if [[ $(id -u) -eq 0 ]]; then
  exec unshare -n -- bash -c 'ip link set lo up && exec "$@"' netns "$@"
else
  exec unshare -r -n -- bash -c 'ip link set lo up && exec "$@"' netns "$@"
fi
