#!/bin/bash
# shellcheck disable=SC2015 # "a && b || { report; return 1; }" is meant: report when a or b fails
# The Debian package booted under systemd: this machine's root, seen through
# an overlay whose writable layer is a tmpfs, boots as a container
# (systemd-nspawn -b, private network); the package is installed there with
# dpkg and the hardened service is checked from outside through nsenter.
# Nothing on the host changes. Needs root.
#
#   tests/system/boot_test.sh [path/to/zentrop-agent.deb]
#
# Without an argument it builds the package with scripts/package. Ends with
# "system: N passed, N failed"; skips (exit 0) only when systemd-nspawn cannot
# run at all. Every wait has its own time limit and the whole run has a budget.
set -u

REPO=$(cd "$(dirname "$0")/../.." && pwd)
BUDGET=${ZENTROP_SYSTEM_TEST_BUDGET:-900}
STARTED=$(date +%s)
MACHINE=zt-system-$$
UNIT=zentrop-agent.service
DOMAIN=app.zentrop.test

passed=0
failed=0
base=""
nspawn_pid=""
boot_log=""

say() { printf 'system: %s\n' "$*" >&2; }

finish() {
  printf 'system: %d passed, %d failed\n' "$passed" "$failed"
  [ "$failed" -eq 0 ]
}

skip() {
  say "SKIP: $*"
  printf 'system: 0 passed, 0 failed, 1 skipped\n'
  exit 0
}

# check LABEL COMMAND...: one named check; its output is shown when it fails.
check() {
  local label=$1 out
  shift
  if out=$("$@" 2>&1); then
    passed=$((passed + 1))
    say "ok   $label"
  else
    failed=$((failed + 1))
    say "FAIL $label"
    [ -n "$out" ] && printf '%s\n' "$out" | sed 's/^/      /' >&2
  fi
}

over_budget() { [ $(($(date +%s) - STARTED)) -ge "$BUDGET" ]; }

# wait_for SECONDS COMMAND...: runs COMMAND once a second until it succeeds.
wait_for() {
  local deadline=$(($(date +%s) + $1))
  shift
  while ! "$@" >/dev/null 2>&1; do
    if [ "$(date +%s)" -ge "$deadline" ] || over_budget; then
      "$@"
      return 1
    fi
    sleep 1
  done
}

# ---- the container ----------------------------------------------------------

# PID (in this namespace) of the container's systemd: a child of
# systemd-nspawn, or a grandchild when nspawn keeps a helper for a terminal.
init_pid() {
  local pid
  for pid in $(pgrep -P "$nspawn_pid") $(pgrep -P "$nspawn_pid" | xargs -r -n1 pgrep -P); do
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ]; then
      echo "$pid"
      return 0
    fi
  done
  return 1
}

# ctr COMMAND...: runs a command inside the container, in every namespace of
# its PID 1, with a clean environment and a time limit.
ctr() {
  local pid
  pid=$(init_pid) || {
    echo "container is not running"
    return 1
  }
  timeout 120 nsenter -t "$pid" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}

boot() {
  boot_log=$base/boot-$1.log
  systemd-nspawn -b -D "$base/root" -M "$MACHINE" --private-network --register=no --keep-unit \
    </dev/null >"$boot_log" 2>&1 &
  nspawn_pid=$!
  if ! wait_for 60 init_pid; then
    say "container did not start; its output:"
    tail -n 30 "$boot_log" >&2
    return 1
  fi
  if ! wait_for 60 ctr test -S /run/systemd/private; then
    say "the container's systemd does not listen"
    return 1
  fi
  # "degraded" is a finished boot too: the host's image has units that have
  # no business in a container; only the agent's unit counts here.
  local state
  state=$(ctr timeout 90 systemctl is-system-running --wait)
  if [ "$state" != running ] && [ "$state" != degraded ]; then
    say "boot did not finish: $state"
    return 1
  fi
  if [ "$state" = degraded ]; then
    say "boot degraded; failed units: $(ctr systemctl --failed --plain --no-legend | awk '{print $1}' | tr '\n' ' ')"
  fi
}

# Powers the container off and waits for systemd-nspawn to end.
shutdown_container() {
  [ -n "$nspawn_pid" ] || return 0
  local pid
  pid=$(init_pid) || pid=""
  kill -TERM "$nspawn_pid" 2>/dev/null
  local deadline=$(($(date +%s) + 60))
  while kill -0 "$nspawn_pid" 2>/dev/null && [ "$(date +%s)" -lt "$deadline" ]; do
    sleep 1
  done
  if kill -0 "$nspawn_pid" 2>/dev/null; then
    say "container did not power off in time; killing it"
    # The container's PID 1 takes its whole PID namespace with it.
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    kill -KILL "$nspawn_pid" 2>/dev/null
  fi
  wait "$nspawn_pid" 2>/dev/null
  nspawn_pid=""
}

# Cuts the container's power: SIGKILL to its PID 1 ends every process in it
# at once, with no unit stopped and nothing written but what is on disk.
power_cut() {
  [ -n "$nspawn_pid" ] || return 0
  local pid
  pid=$(init_pid) || pid=""
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  local deadline=$(($(date +%s) + 60))
  while kill -0 "$nspawn_pid" 2>/dev/null && [ "$(date +%s)" -lt "$deadline" ]; do
    sleep 1
  done
  kill -KILL "$nspawn_pid" 2>/dev/null
  wait "$nspawn_pid" 2>/dev/null
  nspawn_pid=""
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  shutdown_container
  if [ -n "$base" ]; then
    umount "$base/root" 2>/dev/null || umount -l "$base/root" 2>/dev/null
    umount "$base" 2>/dev/null || umount -l "$base" 2>/dev/null
    rmdir "$base" 2>/dev/null
  fi
  # systemd-nspawn leaves its mount-propagation directory behind.
  rm -rf "/run/systemd/nspawn/propagate/$MACHINE" 2>/dev/null
  exit "$rc"
}

# ---- the checks -----------------------------------------------------------

token() { ctr sed -n 's/^ZENTROP_AGENT_TOKEN=//p' /etc/zentrop-agent/agent.env; }

# The request headers live in a 0600 file in the container, so that the token
# is in no command line.
write_auth() {
  local t
  t=$(token)
  [ ${#t} -eq 64 ] || return 1
  printf 'Authorization: Bearer %s\n' "$t" | ctr sh -c 'umask 077; cat >/root/auth'
}

# api METHOD PATH [BODY]: "STATUS BODY" of one API request inside the container.
api() {
  local args=(-sS -m 30 -w '\n%{http_code}' -X "$1" -H @/root/auth) out body
  if [ $# -ge 3 ]; then
    args+=(-H 'Content-Type: application/json' --data-binary "$3")
  fi
  out=$(ctr curl "${args[@]}" "http://127.0.0.1:7700$2") || return 1
  body=${out%$'\n'*}
  printf '%s %s\n' "${out##*$'\n'}" "${body%$'\n'}"
}

auth_and_ping() { write_auth && ping_ok; }

ping_ok() {
  local got
  got=$(api GET /api/v1/ping)
  [ "$got" = '200 {"ok":true,"service":"zentrop-agent"}' ] || {
    echo "ping: $got"
    return 1
  }
}

main_pid() { ctr systemctl show -p MainPID --value "$UNIT"; }

active_with_new_pid() {
  local pid
  pid=$(main_pid)
  [ "$(ctr systemctl is-active "$UNIT")" = active ] && [ -n "$pid" ] && [ "$pid" != 0 ] &&
    [ "$pid" != "$1" ]
}

installed_and_running() {
  [ "$(ctr systemctl is-enabled "$UNIT")" = enabled ] || {
    echo "is-enabled: $(ctr systemctl is-enabled "$UNIT")"
    return 1
  }
  [ "$(ctr systemctl is-active "$UNIT")" = active ] || {
    ctr systemctl status --no-pager -n 30 "$UNIT"
    return 1
  }
}

env_file_private() {
  local st
  st=$(ctr stat -c '%a %U' /etc/zentrop-agent/agent.env) || return 1
  [ "$st" = "600 root" ] || {
    echo "agent.env: $st"
    return 1
  }
}

install_said_where_not_what() {
  local t
  t=$(token)
  grep -q /etc/zentrop-agent/agent.env "$base/dpkg-install.log" &&
    ! grep -qF "$t" "$base/dpkg-install.log" || {
    cat "$base/dpkg-install.log"
    return 1
  }
}

unauthorized_refused() {
  local got
  got=$(ctr curl -sS -m 10 -o /dev/null -w '%{http_code}' http://127.0.0.1:7700/api/v1/ping)
  [ "$got" = 401 ] || {
    echo "ping without token: $got"
    return 1
  }
}

route_put() {
  local body got
  body='{"domain":"'$DOMAIN'","upstream":"127.0.0.1:18080","vhost_port":80,'
  body+='"basic_auth_user":"ops","basic_auth_password":"s3cret-pass","rate_limit_rate":20,'
  body+='"rate_limit_burst":40,"security_headers":true}'
  got=$(api PUT /api/v1/routes "$body")
  case "$got" in
    '200 {'*'"ok":true'*) ;;
    *)
      echo "PUT /api/v1/routes: $got"
      ctr journalctl -u "$UNIT" --no-pager -n 20
      return 1
      ;;
  esac
}

# GET / for the route through the container's nginx; prints the status.
through_nginx() {
  ctr curl -s -m 10 -o /dev/null -w '%{http_code}' -H "Host: $DOMAIN" "$@" http://127.0.0.1/
}

route_served() {
  local with without
  with=$(through_nginx -u ops:s3cret-pass)
  without=$(through_nginx)
  [ "$with" = 200 ] && [ "$without" = 401 ] || {
    echo "through nginx: $with with the password, $without without"
    return 1
  }
}

route_listed() {
  local got
  got=$(api GET /api/v1/routes)
  case "$got" in
    '200 '*"$DOMAIN"*) ;;
    *)
      echo "GET /api/v1/routes: $got"
      return 1
      ;;
  esac
}

# The managed files as they are now, hashed (the route and limit files).
managed_sum() { ctr sh -c 'cat /etc/nginx/*/zentrop* 2>/dev/null | sha256sum'; }

# Dry runs under the hardened unit: nginx tests a private copy of the
# configuration, so a valid candidate passes, a refused one is named by its
# real file and line, and nothing is written.
dry_runs() {
  local before valid refused
  before=$(managed_sum)
  valid=$(api PUT '/api/v1/routes?dry_run=1' \
    '{"domain":"dry.zentrop.test","upstream":"127.0.0.1:18080","rate_limit_rate":5}')
  case "$valid" in
    '200 {'*'"dry_run":true'*'"test_ok":true'*) ;;
    *)
      echo "valid candidate: $valid"
      return 1
      ;;
  esac
  refused=$(api PUT '/api/v1/routes?dry_run=1' '{"domain":"'$DOMAIN'","upstream":"127.0.0.1:99999"}')
  case "$refused" in
    *zentrop-candidate*)
      echo "refused candidate names the private copy: $refused"
      return 1
      ;;
    '200 {'*'"test_error":"'*'invalid port'*" in /etc/nginx/"*"/zentrop-$DOMAIN.conf:"[0-9]*'configuration file /etc/nginx/nginx.conf test failed'*'"test_ok":false'*) ;;
    *)
      echo "refused candidate: $refused"
      return 1
      ;;
  esac
  [ "$(managed_sum)" = "$before" ] && ! ctr sh -c 'ls /etc/nginx/*/zentrop-dry.zentrop.test.conf' >/dev/null 2>&1 || {
    echo "a dry run changed the managed files"
    return 1
  }
}

kill9_restarts() {
  local old
  old=$(main_pid)
  ctr kill -KILL "$old" || return 1
  wait_for 30 active_with_new_pid "$old" && wait_for 10 ping_ok
}

reinstall_restarts() {
  local old before after
  old=$(main_pid)
  before=$(ctr sha256sum /etc/zentrop-agent/agent.env)
  ctr dpkg -i /root/zentrop-agent.deb >"$base/dpkg-reinstall.log" 2>&1 || {
    cat "$base/dpkg-reinstall.log"
    return 1
  }
  after=$(ctr sha256sum /etc/zentrop-agent/agent.env)
  [ "$before" = "$after" ] || {
    echo "agent.env changed on reinstall"
    return 1
  }
  active_with_new_pid "$old" || {
    echo "main PID $old -> $(main_pid), $(ctr systemctl is-active "$UNIT")"
    return 1
  }
  # Type=notify: the restart has returned, so the API answers now.
  ping_ok
}

start_fails_when_port_taken() {
  ctr systemctl stop "$UNIT" || return 1
  ctr systemd-run --unit zt-port-holder --quiet python3 -c '
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 7700)); s.listen(); time.sleep(600)' || return 1
  wait_for 10 ctr sh -c 'ss -Htln "sport = :7700" | grep -q .' || return 1
  local rc=0
  ctr systemctl start "$UNIT" && rc=1
  ctr systemctl stop zt-port-holder.service
  ctr systemctl reset-failed "$UNIT"
  ctr systemctl start "$UNIT" || rc=1
  [ "$rc" -eq 0 ] && ping_ok
}

removed_keeps_token() {
  ctr dpkg -r zentrop-agent >/dev/null || return 1
  [ "$(ctr systemctl is-active "$UNIT")" != active ] &&
    ctr test -s /etc/zentrop-agent/agent.env && ! ctr test -e /usr/sbin/zentrop-agent
}

purged() {
  ctr dpkg --purge zentrop-agent >/dev/null || return 1
  ! ctr test -e /etc/zentrop-agent/agent.env || {
    echo "agent.env left after purge"
    return 1
  }
  ! ctr test -e /usr/lib/systemd/system/$UNIT &&
    [ "$(ctr systemctl show -p LoadState --value "$UNIT")" != loaded ] || {
    echo "unit still known: $(ctr systemctl show -p LoadState --value "$UNIT")"
    return 1
  }
  ! ctr curl -s -m 5 -o /dev/null http://127.0.0.1:7700/api/v1/ping || {
    echo "something still answers on 7700"
    return 1
  }
}

recover_unit_enabled() {
  local state
  state=$(ctr systemctl is-enabled zentrop-agent-recover.service)
  [ "$state" = enabled ] || {
    echo "zentrop-agent-recover.service: $state"
    return 1
  }
}

# A route change that a power cut interrupts: the agent writes a route file
# that nginx refuses (an upstream port out of range) and is held there, its
# journal on disk, until the power goes. Held two ways, whichever way the
# agent tests a change: nginx's master is stopped, so a reload it sends is
# never answered; and once the file is written, every nginx run the agent
# makes waits at a gate (a wrapper named by a drop-in), so a test it runs
# first never ends.
GATE_DROPIN=/etc/systemd/system/$UNIT.d/zt-gate.conf
ROUTE_GLOB="/etc/nginx/*/zentrop-$DOMAIN.conf"
interrupted_change_on_disk() {
  ctr sh -c "grep -qs 127.0.0.1:99999 $ROUTE_GLOB" || {
    echo "the refused route file is not on disk"
    return 1
  }
  ctr sh -c 'ls /var/lib/zentrop-agent/*journal*' >/dev/null 2>&1 || {
    echo "no journal under /var/lib/zentrop-agent"
    return 1
  }
}
change_held_at_power_cut() {
  local old put
  printf '%s\n' '#!/bin/sh' \
    '# Holds the agent'"'"'s nginx runs while /run/zt-gate exists and the refused route file is written.' \
    "while [ -e /run/zt-gate ] && grep -qs 127.0.0.1:99999 $ROUTE_GLOB; do sleep 1; done" \
    'exec /usr/sbin/nginx "$@"' | ctr sh -c 'cat >/usr/local/sbin/zt-nginx-gate' || return 1
  ctr chmod 0755 /usr/local/sbin/zt-nginx-gate || return 1
  ctr mkdir -p "$(dirname "$GATE_DROPIN")" || return 1
  printf '[Service]\nEnvironment=ZENTROP_AGENT_NGINX_BIN=/usr/local/sbin/zt-nginx-gate\n' |
    ctr sh -c "cat >$GATE_DROPIN" || return 1
  old=$(main_pid)
  ctr systemctl daemon-reload && ctr systemctl restart "$UNIT" || return 1
  wait_for 30 active_with_new_pid "$old" && wait_for 10 ping_ok || return 1
  ctr touch /run/zt-gate || return 1
  ctr sh -c 'kill -STOP "$(cat /run/nginx.pid)"' || return 1
  api PUT /api/v1/routes '{"domain":"'$DOMAIN'","upstream":"127.0.0.1:99999"}' >/dev/null 2>&1 &
  put=$!
  wait_for 30 interrupted_change_on_disk || {
    ctr journalctl -u "$UNIT" --no-pager -n 20
    return 1
  }
  power_cut
  wait "$put" 2>/dev/null
  # The next boot runs the agent as packaged.
  rm -f "$base/root$GATE_DROPIN"
}

# After the power cut: the recovery ran before nginx, so nginx started from
# the files as they were before the change and serves them, and no journal
# is left.
recovered_before_nginx() {
  local result
  result="$(ctr systemctl show -p ActiveState --value zentrop-agent-recover.service)"
  result+=" $(ctr systemctl show -p Result --value zentrop-agent-recover.service)"
  [ "$result" = "active success" ] || {
    echo "zentrop-agent-recover.service: $result"
    ctr journalctl -b -u zentrop-agent-recover.service --no-pager -n 20
    return 1
  }
  ctr systemctl is-active --quiet nginx.service || {
    ctr systemctl status --no-pager -n 20 nginx.service
    return 1
  }
  ! ctr sh -c "grep -qs 127.0.0.1:99999 $ROUTE_GLOB" || {
    echo "the refused route file is still in place"
    return 1
  }
  ! ctr sh -c 'ls /var/lib/zentrop-agent/*journal*' >/dev/null 2>&1 || {
    echo "the journal is still there"
    return 1
  }
}

# The route's upstream: a static page on 127.0.0.1:18080 in the container.
start_upstream() {
  ctr systemd-run --unit zt-upstream --quiet python3 -m http.server --bind 127.0.0.1 \
    --directory /srv/upstream 18080 >/dev/null
}

# ---- run --------------------------------------------------------------------

[ "$(id -u)" = 0 ] || skip "needs root"
command -v systemd-nspawn >/dev/null 2>&1 || skip "systemd-nspawn is not installed (scripts/deps --test)"

deb=${1:-}
if [ -z "$deb" ]; then
  say "building the package"
  deb=$("$REPO/scripts/package" | tail -n 1) || {
    say "FAIL scripts/package"
    failed=1
    finish
    exit 1
  }
fi
[ -f "$deb" ] || {
  say "no package at $deb"
  exit 1
}

trap cleanup EXIT
trap 'exit 1' INT TERM

base=$(mktemp -d /tmp/zt-system.XXXXXX)
if ! mount -t tmpfs -o mode=0755,size=4g zt-system "$base" ||
  ! mkdir "$base/upper" "$base/work" "$base/root" ||
  ! mount -t overlay overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$base/root"; then
  skip "cannot mount an overlay of / on a tmpfs"
fi

# What the container needs that this machine's image lacks, or has in the way.
r=$base/root
rm -f "$r/usr/sbin/policy-rc.d"             # it refuses every service start
systemd-id128 new >"$r/etc/machine-id"      # its own journal, not the host's
rm -rf "$r/etc/zentrop-agent" "$r/var/lib/zentrop-agent" "$r/etc/frp"
mkdir -p "$r/etc/systemd/system/multi-user.target.wants"
ln -sf /lib/systemd/system/nginx.service "$r/etc/systemd/system/multi-user.target.wants/"
# Services of this image that only slow a container's boot down.
for unit in postgresql.service postgresql@.service docker.service containerd.service; do
  ln -sf /dev/null "$r/etc/systemd/system/$unit"
done
# shellcheck disable=SC2016 # dpkg-query's own ${Status}
if chroot "$r" dpkg-query -W -f='${Status}' zentrop-agent 2>/dev/null | grep -q installed; then
  chroot "$r" dpkg --purge zentrop-agent >/dev/null 2>&1
fi
cp "$deb" "$r/root/zentrop-agent.deb"
mkdir -p "$r/srv/upstream"
echo "upstream of $DOMAIN" >"$r/srv/upstream/index.html"

if ! boot 1; then
  # Whether nspawn can run here at all: it could not even start a container.
  if ! grep -q 'systemd' "$boot_log" || grep -qiE 'not supported|operation not permitted' "$boot_log"; then
    skip "systemd-nspawn cannot boot a container here: $(tail -n 1 "$boot_log")"
  fi
  failed=$((failed + 1))
  say "FAIL first boot"
  finish
  exit 1
fi
say "booted in $(($(date +%s) - STARTED)) s"

start_upstream
check "nginx runs in the container" wait_for 30 ctr systemctl is-active --quiet nginx.service

if ctr dpkg -i /root/zentrop-agent.deb >"$base/dpkg-install.log" 2>&1; then
  passed=$((passed + 1))
  say "ok   dpkg -i"
else
  failed=$((failed + 1))
  say "FAIL dpkg -i"
  sed 's/^/      /' "$base/dpkg-install.log" >&2
fi
check "service enabled and active" installed_and_running
check "boot-time recovery enabled" recover_unit_enabled
check "agent.env is 0600 root" env_file_private
check "install names the token file, never the token" install_said_where_not_what
check "ping answers with the token from agent.env" auth_and_ping
check "no token, 401" unauthorized_refused
check "PUT /api/v1/routes under the hardened unit" route_put
check "the route serves through nginx, basic auth on" route_served
check "route listed" route_listed
check "dry runs under the hardened unit" dry_runs
say "$(ctr systemd-analyze security --no-pager "$UNIT" | tail -n 1)"
check "kill -9 brings the agent back" kill9_restarts
check "reinstall restarts it and keeps the token" reinstall_restarts
check "start fails at once while the port is taken" start_fails_when_port_taken
check "power cut while a route change is held mid-way" change_held_at_power_cut
# When the power cut could not be staged, the container still runs.
shutdown_container

if over_budget || ! boot 2; then
  failed=$((failed + 1))
  say "FAIL second boot"
else
  start_upstream
  check "second boot: recovered before nginx, route restored, no journal" recovered_before_nginx
  check "second boot: service active" installed_and_running
  check "second boot: ping answers" ping_ok
  check "second boot: route still served" route_served
  check "remove stops it and keeps the token" removed_keeps_token
  check "purge removes it and the token" purged
fi

say "took $(($(date +%s) - STARTED)) s"
finish
