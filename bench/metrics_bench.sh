#!/bin/sh
# Metrics benchmark: GET /api/v1/metrics/prometheus requests per second
# against GET /api/v1/ping on the same agent, with 1,000 routes with TLS and
# limits (goal >= 0.5), then again with a stored certificate per route (an
# expiry series per domain). Real nginx under a
# private prefix; the agent writes its fixed state directory, so the run
# happens inside the end-to-end sandbox (root needed). Alternating wrk
# rounds, so that load from elsewhere hits both alike. Prints figures;
# never fails.
#
# Usage: bench/metrics_bench.sh [build-dir]   (default: build)
set -u
script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" 2>/dev/null && pwd) || build=""
agent=$build/zentrop-agent
if [ -z "$build" ] || [ ! -x "$agent" ]; then
  echo "metrics_bench: ${1:-build}/zentrop-agent not built; skipped"
  exit 0
fi
for prog in curl wrk openssl /usr/sbin/nginx unshare; do
  if ! command -v "$prog" >/dev/null 2>&1; then
    echo "metrics_bench: $prog missing; skipped"
    exit 0
  fi
done
if [ "${ZENTROP_E2E_SANDBOX:-}" != "1" ]; then
  if [ "$(id -u)" != "0" ]; then
    echo "metrics_bench: the sandbox needs root; skipped"
    exit 0
  fi
  tests/e2e/sandbox.sh sh "$script" "$build" || echo "metrics_bench: sandbox run failed"
  exit 0
fi

work=$(mktemp -d /tmp/metrics_bench.XXXXXX)
chmod 0755 "$work"
agent_pid=
cleanup() {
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
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log;
events { worker_connections 512; }
http {
    access_log off;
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
  echo "metrics_bench: nginx did not start; skipped"
  cat "$work/nginx-start.log"
  exit 0
fi

token=bench-$$
api=http://127.0.0.1:7700/api/v1
ZENTROP_AGENT_TOKEN=$token ZENTROP_AGENT_NGINX_BIN=$nginx ZENTROP_AGENT_DATA_DIR=$work/data \
  ZENTROP_AGENT_CERTS_DIR=$work/certs "$agent" -nginx-conf-dir "$prefix/conf.d" 2>"$work/agent.log" &
agent_pid=$!
i=0
until curl -fs -H "Authorization: Bearer $token" "$api/ping" >/dev/null 2>&1; do
  i=$((i + 1))
  if [ "$i" -gt 100 ]; then
    echo "metrics_bench: agent did not start; skipped"
    cat "$work/agent.log"
    exit 0
  fi
  sleep 0.1
done

# One route made by the agent; the others its copies under other names
# (route file, certificate directory, limit entry).
big=1000
mkdir -p "$work/certs/t0.example"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=t0.example \
  -keyout "$work/certs/t0.example/privkey.pem" -out "$work/certs/t0.example/fullchain.pem" >/dev/null 2>&1
code=$(curl -s -o /dev/null -w '%{http_code}' -X PUT -H "Authorization: Bearer $token" \
  -d '{"domain":"t0.example","upstream":"127.0.0.1:9","tls":true,"rate_limit_rate":10}' "$api/routes")
if [ "$code" != 200 ]; then
  echo "metrics_bench: route PUT failed ($code); skipped"
  tail -5 "$work/agent.log"
  exit 0
fi
state=/var/lib/zentrop-agent/route-limits.json
printf '{"t0.example":{"rate":10}' >"$work/state"
d=1
while [ "$d" -lt "$big" ]; do
  sed "s/t0\.example/t$d.example/g; s/zentrop_t0_example/zentrop_t${d}_example/g" \
    "$prefix/conf.d/zentrop-t0.example.conf" >"$prefix/conf.d/zentrop-t$d.example.conf"
  printf ',"t%d.example":{"rate":10}' "$d" >>"$work/state"
  d=$((d + 1))
done
printf '}' >>"$work/state"
cp "$work/state" "$state"

# Requests per second of one GET with wrk over 4 connections.
rps() {
  wrk -t1 -c4 -d3s -H "Authorization: Bearer $token" "$1" 2>/dev/null |
    awk '/Requests\/sec/ { print $2 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
measure() {  # what the agent holds
  # The figures other than the counters come from a snapshot renewed every
  # second once the agent is being scraped: the files copied above show up
  # within a second of a first scrape.
  curl -fs -o /dev/null -H "Authorization: Bearer $token" "$api/metrics/prometheus"
  sleep 2
  body=$(curl -fs -H "Authorization: Bearer $token" "$api/metrics/prometheus")
  echo "metrics: $(printf '%s\n' "$body" | grep -E '^zentrop_agent_routes(_tls|_limited)? ' | tr '\n' ' ')" \
    "$(printf '%s\n' "$body" | grep -c '^zentrop_agent_certificate_not_after') certificate series," \
    "$(printf '%s' "$body" | wc -c) bytes"
  : >"$work/rounds"
  r=0
  while [ "$r" -lt 5 ]; do
    m=$(rps "$api/metrics/prometheus")
    p=$(rps "$api/ping")
    echo "$m $p" >>"$work/rounds"
    r=$((r + 1))
  done
  echo "metrics scrape ($1): $(cut -d' ' -f1 "$work/rounds" | median) req/s;" \
    "ping: $(cut -d' ' -f2 "$work/rounds" | median) req/s;" \
    "ratio $(awk '{ printf "%.4f\n", $1 / $2 }' "$work/rounds" | median | awk '{ printf "%.2f", $1 }')$2"
}
measure "$big routes with TLS and limits, 1 certificate" " (goal >= 0.5)"
# The same with a stored certificate per route: one series per domain.
d=1
while [ "$d" -lt "$big" ]; do
  cp -r "$work/certs/t0.example" "$work/certs/t$d.example"
  d=$((d + 1))
done
measure "$big routes, $big certificates" ""
