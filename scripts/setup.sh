#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine, then
# the web packages from web/package-lock.json. Safe to run again: packages
# already present are not fetched twice.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t wanted < <(grep -v -E '^\s*(#|$)' scripts/packages.txt)
missing=()
for p in "${wanted[@]}"; do
  # node and npm may come from outside Debian on developer machines.
  if [[ $p == nodejs || $p == npm ]] && command -v "${p/nodejs/node}" >/dev/null; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# better-sqlite3 builds its binding from source against the system's Node
# headers; nothing is downloaded at install time.
export npm_config_nodedir=/usr
# A linked node_modules belongs to another checkout of this repository (a
# worktree sharing one install): installing through the link would empty it
# under the other checkout's feet, so it is left as it is.
if [[ -L web/node_modules ]]; then
  :
elif [[ ! -f web/node_modules/.package-lock.json ]] || ! cmp -s web/package-lock.json web/node_modules/.vorthane-lock; then
  (cd web && npm ci --no-audit --no-fund)
  cp web/package-lock.json web/node_modules/.vorthane-lock
fi
