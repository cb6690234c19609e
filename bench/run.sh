#!/bin/bash
# Builds Release and prints what users feel, each figure against a reference
# measured in the same run (these machines are noisy):
#   - GET /api/v1/ping requests per second with a valid token (wrk, 2 threads,
#     32 connections, 10 s) as a ratio to nginx answering a fixed JSON reply on
#     another loopback port with one worker;
#   - VmRSS of the agent at rest after start and after that load;
#   - time from exec to the first answered ping;
# then every other bench/*_bench.sh. Prints figures; never fails a build.
#
# Usage: bash bench/run.sh [seconds]   (default 10)
set -u
cd "$(dirname "$0")/.."
secs=${1:-10}
build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENTROP_TESTS=OFF >/dev/null &&
  cmake --build "$build" -j2 --target zentrop-agent first_ping >/dev/null || {
  echo "bench: build failed"
  exit 0
}
for prog in wrk /usr/sbin/nginx; do
  command -v "$prog" >/dev/null 2>&1 || { echo "bench: $prog missing; skipped"; exit 0; }
done

work=$(mktemp -d /tmp/zentrop-bench.XXXXXX)
agent_pid=
nginx_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill -TERM "$nginx_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
agent_port=17780
nginx_port=17781
body='{"ok":true,"service":"zentrop-agent"}'

mkdir -p "$work/nginx/logs" "$work/conf" "$work/data" "$work/certs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type "application/json; charset=utf-8"; return 200 '$body\n'; }
  }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!

rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
reqs() { awk '/^Requests\/sec/ {print $2}'; }

# Output goes to files: a command substitution would run the exit trap in its
# subshell when the agent inherits it.
"$build/first_ping" "$agent_port" "$token" -- "$build/zentrop-agent" -token "$token" \
  -listen "127.0.0.1:$agent_port" -nginx-conf-dir "$work/conf" -data-dir "$work/data" \
  -certs-dir "$work/certs" >"$work/first.out" 2>"$work/first.err"
agent_pid=$(awk '/^pid/ {print $2}' "$work/first.err")
cat "$work/first.out"
sleep 1
echo "agent_rss_rest_kib $(rss "$agent_pid")"

sleep 0.2
nginx_rps=$(wrk -t2 -c32 -d"${secs}s" "http://127.0.0.1:$nginx_port/api/v1/ping" | reqs)
agent_rps=$(wrk -t2 -c32 -d"${secs}s" -H "Authorization: Bearer $token" \
  "http://127.0.0.1:$agent_port/api/v1/ping" | reqs)
echo "nginx_fixed_reply_rps $nginx_rps"
echo "agent_ping_rps $agent_rps"
awk -v a="$agent_rps" -v n="$nginx_rps" 'BEGIN { if (n > 0) printf "ping_ratio_to_nginx %.2f (goal >= 0.80)\n", a / n }'
echo "agent_rss_after_load_kib $(rss "$agent_pid")"
kill -TERM "$agent_pid" 2>/dev/null
wait "$agent_pid" 2>/dev/null
agent_pid=

for b in bench/*_bench.sh; do
  [ -f "$b" ] || continue
  echo "== $b"
  bash "$b" "$build" || true
done
exit 0
