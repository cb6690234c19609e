#!/bin/sh
# Runs a command (normally one end-to-end test case) in a private host
# sandbox: its own mount, network and PID namespaces, loopback up, and empty
# tmpfs over the host paths the agent writes to, so that ports 80, 443 and
# 7700 are free and nothing of the real host is touched.
#
#   tests/e2e/sandbox.sh ./build/e2e_tests --gtest_filter=Startup.*
#
# Needs root (CI runs as root). The command becomes PID 1 of the sandbox;
# every process it leaves behind (nginx, the agent) dies with it.
set -eu

# Host paths that get a private, empty tmpfs inside the sandbox.
PRIVATE_DIRS="/var/lib/zentrop-agent /etc/zentrop-agent /etc/systemd/system /etc/frp /tmp"

if [ "${ZENTROP_E2E_SANDBOX:-}" != "1" ]; then
  if [ "$(id -u)" != "0" ]; then
    echo "sandbox.sh: the end-to-end sandbox needs root (unshare, mount)" >&2
    exit 1
  fi
  # Mount points must exist on the host before they can be mounted over.
  for d in $PRIVATE_DIRS; do
    [ -d "$d" ] || mkdir -p "$d"
  done
  ZENTROP_E2E_SANDBOX=1
  export ZENTROP_E2E_SANDBOX
  exec unshare --mount --propagation private --net --pid --fork --mount-proc \
    --kill-child "$0" "$@"
fi

ip link set lo up

# A checkout (or build) that itself lives under /tmp must stay reachable once
# /tmp is replaced: hold the old /tmp aside and bind those entries back.
keep=""
for p in "$(cd "$(dirname "$0")/../.." && pwd -P)" "$(dirname "$(readlink -f "$1")")"; do
  case "$p" in
    /tmp/?*) keep="$keep $(printf '%s\n' "$p" | cut -d/ -f3)" ;;
  esac
done
hold=/run/zentrop-e2e-hold
if [ -n "$keep" ]; then
  mkdir -p "$hold"
  mount --bind /tmp "$hold"
fi

for d in $PRIVATE_DIRS; do
  mount -t tmpfs -o mode=0755 tmpfs "$d"
done
chmod 1777 /tmp

if [ -n "$keep" ]; then
  for k in $keep; do
    [ -d "/tmp/$k" ] && continue
    mkdir -p "/tmp/$k"
    mount --bind "$hold/$k" "/tmp/$k"
  done
  umount "$hold"
fi
exec "$@"
