#!/bin/sh
# Host-facility benchmarks, each figure a ratio against a reference measured
# in the same run on the same machine:
#   1. the last 2000 lines of a 1 GiB nginx access log through
#      GET /api/v1/logs/nginx, against `tail -n 2000` on the same file
#      (goal <= 1.0), in alternating rounds: the median of the rounds' ratios;
#   2. GET /api/v1/metrics requests per second against GET /api/v1/ping.
# The agent finds the log the way it does in production: it runs nginx -T
# (real nginx under a private prefix whose access_log is the big file).
# Prints figures; never fails a build.
#
# Usage: bench/logs_bench.sh [build-dir]   (default: build)
set -u
cd "$(dirname "$0")/.."
build=${1:-build}
agent=$build/zentrop-agent
if [ ! -x "$agent" ]; then
  echo "logs_bench: $agent not built; skipped"
  exit 0
fi
for prog in wrk curl /usr/sbin/nginx; do
  if ! command -v "$prog" >/dev/null 2>&1; then
    echo "logs_bench: $prog missing; skipped"
    exit 0
  fi
done

work=$(mktemp -d /tmp/logs_bench.XXXXXX)
agent_pid=
cleanup() {
  for pid in $agent_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# A 1 GiB log of realistic access lines.
log=$work/access.log
yes '203.0.113.7 - - [14/Mar/2025:09:30:15 +0000] "GET /api/items?page=2 HTTP/1.1" 200 5123 "-" "Mozilla/5.0 (X11; Linux x86_64)"' |
  head -c 1073741824 >"$log"
echo >>"$log"

mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events {}
http {
  access_log $log;
  server { listen 127.0.0.1:18081; }
}
CONF
cat >"$work/nginx-wrapper" <<WRAP
#!/bin/sh
exec /usr/sbin/nginx -p $work/nginx -c $work/nginx/nginx.conf "\$@"
WRAP
chmod 0755 "$work/nginx-wrapper"

token=bench-$$
start_agent() {  # port, nginx executable
  ZENTROP_AGENT_TOKEN=$token ZENTROP_AGENT_NGINX_BIN=$2 ZENTROP_AGENT_NGINX_LOG_DIR=$work \
    ZENTROP_AGENT_DATA_DIR=$work/data ZENTROP_AGENT_CERTS_DIR=$work/certs \
    ZENTROP_AGENT_NGINX_CONF_DIR=$work/nginx \
    "$agent" -listen "127.0.0.1:$1" 2>>"$work/agent.log" &
  agent_pid="$agent_pid $!"
  i=0
  until curl -fs -H "Authorization: Bearer $token" "http://127.0.0.1:$1/api/v1/ping" >/dev/null 2>&1; do
    i=$((i + 1))
    if [ "$i" -gt 100 ]; then
      echo "logs_bench: agent did not start; skipped"
      cat "$work/agent.log"
      exit 0
    fi
    sleep 0.1
  done
}
# The agent as deployed: nginx -T names the log.
start_agent 17931 "$work/nginx-wrapper"
# The same agent whose nginx fails at once, so the log comes from
# ZENTROP_AGENT_NGINX_LOG_DIR: the read itself, without the nginx run.
start_agent 17932 /bin/false
base=http://127.0.0.1:17931/api/v1
fallback=http://127.0.0.1:17932/api/v1

now_ns() { date +%s%N; }
# Mean milliseconds per run of a command, over $1 runs.
mean_ms() {
  runs=$1
  shift
  start=$(now_ns)
  n=0
  while [ "$n" -lt "$runs" ]; do
    "$@" >/dev/null 2>&1
    n=$((n + 1))
  done
  end=$(now_ns)
  echo "$start $end $runs" | awk '{ printf "%.3f", ($2 - $1) / 1e6 / $3 }'
}
# Requests per second of one GET with wrk: URL, connections[, seconds].
rps() {
  wrk -t1 -c"$2" -d"${3:-5}s" -H "Authorization: Bearer $token" "$1" 2>/dev/null |
    awk '/Requests\/sec/ { print $2 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for url in "$base" "$fallback"; do
  body=$(curl -fs -H "Authorization: Bearer $token" "$url/logs/nginx?lines=2000")
  echo "logs: $url returned $(printf '%s' "$body" | grep -o '203\.0\.113\.7' | wc -l) lines from" \
    "$(printf '%s' "$body" | sed 's/.*"path":"\([^"]*\)".*/\1/')"
done

# Side by side: each round times tail, then the agent (one connection,
# requests back to back), then the agent whose nginx fails; bursts of other
# load on the machine hit a round's figures alike.
: >"$work/rounds"
round=0
while [ "$round" -lt 5 ]; do
  tail_ms=$(mean_ms 30 tail -n 2000 "$log")
  api_rps=$(rps "$base/logs/nginx?lines=2000" 1 2)
  read_rps=$(rps "$fallback/logs/nginx?lines=2000" 1 2)
  echo "$tail_ms $api_rps $read_rps" |
    awk '{ printf "%.4f %.4f %.4f %.4f %.4f\n", $1, 1000 / $2, 1000 / $3, 1000 / $2 / $1, 1000 / $3 / $1 }' \
      >>"$work/rounds"
  round=$((round + 1))
done
nginx_ms=$(mean_ms 10 "$work/nginx-wrapper" -T)
col() { cut -d' ' -f"$1" "$work/rounds" | median; }
echo "$(col 1) $nginx_ms $(col 2) $(col 4) $(col 3) $(col 5)" | awk '{
  printf "logs: tail -n 2000 %.3f ms; nginx -T alone %.3f ms\n", $1, $2
  printf "logs: API with nginx -T %.3f ms per request; ratio to tail = %.2f (goal <= 1.0)\n", $3, $4
  printf "logs: API with failing nginx (log from the fallback directory) %.3f ms; ratio to tail = %.2f\n", $5, $6
}'

# Alternating rounds, so that load from elsewhere hits both alike.
ping_total=0
metrics_total=0
for round in 1 2 3; do
  ping_total=$(echo "$ping_total $(rps "$base/ping" 8)" | awk '{ print $1 + $2 }')
  metrics_total=$(echo "$metrics_total $(rps "$base/metrics" 8)" | awk '{ print $1 + $2 }')
done
echo "$ping_total $metrics_total" | awk '{
  printf "metrics: ping %.0f req/s, metrics %.0f req/s, ratio metrics / ping = %.2f\n", $1 / 3, $2 / 3, $2 / $1
}'
exit 0
