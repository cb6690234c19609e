#!/bin/sh
# Upstream pools and the health checker, measured against the goals:
#   1. a backend of a pool of three, under load from wrk, killed (connection
#      refused) and then stopped (SIGSTOP: hung): the time from the kill until
#      the agent reports it out of rotation (its change tested, reloaded and
#      served; goal <= 2.5 s with interval 1 s and fall 2), and the client
#      errors wrk saw meanwhile (goal 0 for the refused one: nginx passes the
#      request to the next server; for the hung one nothing beyond requests
#      caught on it until nginx's time-outs); with 1 route, then with 1,000
#      and 10,000 routes beside it (ZENTROP_BENCH_SIZES, default "1 1000
#      10000"), with what the health change's reload took at each size;
#   2. the agent's CPU time and RSS while it probes 100 pools of 3 servers
#      every second for 60 s (ZENTROP_BENCH_PROBE_SECONDS): CPU as a share
#      of one core, RSS at the start and its growth (goal <= 1 MiB).
# Real nginx under a private prefix, workers as www-data; the backends are
# bench/pool_backend.cpp. The agent writes its fixed state directory, so the
# run happens inside the end-to-end sandbox (root needed). Prints figures;
# never fails.
#
# Usage: bench/pools_bench.sh [build-dir]   (default: build)
set -u
script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" 2>/dev/null && pwd) || build=""
agent=$build/zentrop-agent
backend=$build/pool_backend
if [ -z "$build" ] || [ ! -x "$agent" ] || [ ! -x "$backend" ]; then
  echo "pools_bench: ${1:-build}/zentrop-agent or pool_backend not built; skipped"
  exit 0
fi
for prog in curl wrk /usr/sbin/nginx unshare; do
  if ! command -v "$prog" >/dev/null 2>&1; then
    echo "pools_bench: $prog missing; skipped"
    exit 0
  fi
done
if [ "${ZENTROP_E2E_SANDBOX:-}" != "1" ]; then
  if [ "$(id -u)" != "0" ]; then
    echo "pools_bench: the sandbox needs root; skipped"
    exit 0
  fi
  tests/e2e/sandbox.sh sh "$script" "$build" || echo "pools_bench: sandbox run failed"
  exit 0
fi

sizes=${ZENTROP_BENCH_SIZES:-1 1000 10000}
probe_secs=${ZENTROP_BENCH_PROBE_SECONDS:-60}
work=$(mktemp -d /tmp/pools_bench.XXXXXX)
chmod 0755 "$work"
agent_pid=
b1= b2= b3=
cleanup() {
  for p in $b1 $b2 $b3; do kill -CONT "$p" 2>/dev/null; kill "$p" 2>/dev/null; done
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  [ -f "$work/nginx/nginx.pid" ] && kill -QUIT "$(cat "$work/nginx/nginx.pid")" 2>/dev/null
  sleep 0.2
}
trap cleanup EXIT INT TERM

prefix=$work/nginx
mkdir -p "$prefix/conf.d" "$prefix/logs" "$prefix/temp"
cat >"$prefix/nginx.conf" <<CONF
user www-data;
worker_processes 1;
worker_rlimit_nofile 65536;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log;
events { worker_connections 8192; }
http {
    access_log off;
    server_names_hash_bucket_size 128;
    client_body_temp_path $prefix/temp/body;
    proxy_temp_path $prefix/temp/proxy;
    fastcgi_temp_path $prefix/temp/fastcgi;
    uwsgi_temp_path $prefix/temp/uwsgi;
    scgi_temp_path $prefix/temp/scgi;
    include $prefix/conf.d/*.conf;
}
CONF
nginx=$work/nginx-wrapper
printf '#!/bin/sh\nexec /usr/sbin/nginx -p %s -c %s/nginx.conf "$@"\n' "$prefix" "$prefix" >"$nginx"
chmod 0755 "$nginx"
if ! "$nginx" >"$work/nginx-start.log" 2>&1; then
  echo "pools_bench: nginx did not start; skipped"
  cat "$work/nginx-start.log"
  exit 0
fi

token=bench-$$
api=http://127.0.0.1:7700/api/v1
ZENTROP_AGENT_TOKEN=$token ZENTROP_AGENT_NGINX_BIN=$nginx ZENTROP_AGENT_DATA_DIR=$work/data \
  ZENTROP_AGENT_CERTS_DIR=$work/certs "$agent" -nginx-conf-dir "$prefix/conf.d" \
  -max-batch-items 1000 2>"$work/agent.log" &
agent_pid=$!
i=0
until curl -fs -H "Authorization: Bearer $token" "$api/ping" >/dev/null 2>&1; do
  i=$((i + 1))
  if [ "$i" -gt 100 ]; then
    echo "pools_bench: agent did not start; skipped"
    cat "$work/agent.log"
    exit 0
  fi
  sleep 0.1
done

call() { curl -s -H "Authorization: Bearer $token" "$@"; }
now() { date +%s%N; }
start_backend() { "$backend" "$1" >/dev/null 2>&1 & echo $!; }
b1=$(start_backend 9101)
b2=$(start_backend 9102)
b3=$(start_backend 9103)
sleep 0.3

pool='"upstreams":[{"address":"127.0.0.1:9101"},{"address":"127.0.0.1:9102"},{"address":"127.0.0.1:9103"}]'
check='"health":{"type":"http","path":"/","interval":"1s","timeout":"1s","rise":2,"fall":2}'
status=$(call -o /dev/null -w '%{http_code}' -X PUT -d "{\"domain\":\"pool.example\",$pool,$check}" "$api/routes")
if [ "$status" != "200" ]; then
  echo "pools_bench: PUT of the pool failed ($status); skipped"
  cat "$work/agent.log"
  exit 0
fi

# The server at 127.0.0.1:$1 of pool.example: "true"/"false" in rotation.
in_rotation() {
  call "$api/routes/pool.example/health" |
    sed -n "s/.*\"address\":\"127.0.0.1:$1\",[^}]*\"in_rotation\":\([a-z]*\).*/\1/p"
}
# Waits (up to $2 s) until server $1 is in rotation as $3; prints the
# nanoseconds it took, or nothing.
wait_rotation() {
  s=$(now)
  end=$((s + $2 * 1000000000))
  while [ "$(now)" -lt "$end" ]; do
    if [ "$(in_rotation "$1")" = "$3" ]; then
      echo $(($(now) - s))
      return
    fi
    sleep 0.02
  done
}
# Seconds and count of the reloads of changes so far.
reloads() {
  call "$api/metrics/prometheus" | awk '
    /^zentrop_agent_change_duration_seconds_sum\{phase="reload"\}/ { s = $2 }
    /^zentrop_agent_change_duration_seconds_count\{phase="reload"\}/ { c = $2 }
    END { print s + 0, c + 0 }'
}
# wrk's errors in the file $1: non-2xx replies and socket errors.
wrk_errors() {
  awk '/Non-2xx/ { n = $NF } /Socket errors/ { gsub(",", ""); s = $4 + $6 + $8 + $10 }
       /requests in/ { r = $1 } END { printf "%d requests, %d non-2xx, %d socket errors", r, n, s }' "$1"
}
ms() { awk -v n="$1" 'BEGIN { printf "%.0f", n / 1e6 }'; }

# One kill under load: $1 the signal (KILL or STOP), $2 the label.
measure() {
  sig=$1
  label=$2
  wait_rotation 9101 20 true >/dev/null
  wrk -t2 -c32 -d10s --timeout 30s -H "Host: pool.example" http://127.0.0.1:80/ >"$work/wrk" 2>&1 &
  wrk_pid=$!
  sleep 3
  set -- $(reloads)
  rs=$1 rc=$2
  if [ "$sig" = KILL ]; then
    kill -KILL "$b1"
  else
    kill -STOP "$b1"
  fi
  took=$(wait_rotation 9101 30 false)
  set -- $(reloads)
  reload=$(awk -v a="$rs" -v b="$1" -v x="$rc" -v y="$2" 'BEGIN { if (y > x) printf "%.0f", (b - a) / (y - x) * 1000; else print "?" }')
  wait "$wrk_pid"
  if [ -n "$took" ]; then
    echo "  $label: out of rotation after $(ms "$took") ms (goal <= 2500); its change's reload $reload ms;" \
      "wrk meanwhile: $(wrk_errors "$work/wrk")"
  else
    echo "  $label: still in rotation after 30 s; wrk: $(wrk_errors "$work/wrk")"
  fi
  if [ "$sig" = KILL ]; then
    b1=$(start_backend 9101)
  else
    kill -CONT "$b1"
  fi
  wait_rotation 9101 30 true >/dev/null
}

made=1
for size in $sizes; do
  # Plain routes beside the pool, a batch of up to 1,000 at a time.
  while [ "$made" -lt "$size" ]; do
    n=$((size - made))
    [ "$n" -gt 1000 ] && n=1000
    items=$(awk -v from="$made" -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "%s{\"domain\":\"r%d.example\",\"upstream\":\"127.0.0.1:9\"}", (i ? "," : ""), from + i }')
    call -o /dev/null -X POST -d "{\"put\":[$items]}" "$api/routes/batch"
    made=$((made + n))
  done
  echo "pools_bench: $size route(s), the pool's backends probed every 1 s, fall 2:"
  measure KILL "refused (SIGKILL)"
  measure STOP "hung (SIGSTOP)"
done

# 2. 100 pools of 3 servers probed every second: CPU and RSS.
if [ "$made" -gt 1 ]; then
  j=1
  while [ "$j" -lt "$made" ]; do
    n=$((made - j))
    [ "$n" -gt 1000 ] && n=1000
    items=$(awk -v from="$j" -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "%s\"r%d.example\"", (i ? "," : ""), from + i }')
    call -o /dev/null -X POST -d "{\"delete\":[$items]}" "$api/routes/batch"
    j=$((j + n))
  done
fi
items=$(awk -v pool="$pool" -v check="$check" 'BEGIN { for (i = 0; i < 99; i++) printf "%s{\"domain\":\"p%d.example\",%s,%s}", (i ? "," : ""), i, pool, check }')
call -o /dev/null -X POST -d "{\"put\":[$items]}" "$api/routes/batch"
ticks() { awk '{ print $14 + $15 }' "/proc/$agent_pid/stat"; }
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$agent_pid/status"; }
sleep 10
t0=$(ticks) r0=$(rss) s0=$(now)
sleep "$probe_secs"
t1=$(ticks) r1=$(rss) s1=$(now)
hz=$(getconf CLK_TCK)
probes=$(call "$api/metrics/prometheus" | awk '/^zentrop_agent_health_probe_seconds_count/ { print $2 }')
echo "pools_bench: 100 pools x 3 servers probed every 1 s for $probe_secs s:" \
  "agent CPU $(awk -v t=$((t1 - t0)) -v hz="$hz" -v ns=$((s1 - s0)) 'BEGIN { printf "%.2f", t / hz / (ns / 1e9) * 100 }')% of one core;" \
  "RSS $r0 KiB at the start, $r1 KiB at the end, growth $((r1 - r0)) KiB (goal <= 1024);" \
  "probes so far $probes"
