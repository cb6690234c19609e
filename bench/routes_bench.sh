#!/bin/sh
# Route benchmarks, each figure a ratio against nginx runs timed by hand in
# the same run on the same machine:
#   1. PUT /api/v1/routes of an existing route, against the nginx runs such a
#      change needed before: one -T, one -t and one -s reload (goal <= 0.75),
#      with 1 route and again with 1,000 routes with limits, TLS and basic
#      authentication; the PUT's reply waits for the master's own parse and
#      for its old workers to stop accepting, so each figure comes again
#      against the same runs followed by that wait;
#   2. GET /api/v1/routes over 200 routes with nothing changed, against one
#      nginx -T of that configuration (goal <= 0.2);
#   3. at 1,000 and at 10,000 routes (ZENTROP_BENCH_SIZES; limits on a tenth,
#      TLS on half, basic authentication on a tenth): one PUT, a batch of 100
#      PUTs (POST /api/v1/routes/batch), 100 single PUTs (extrapolated from
#      10), GET /api/v1/routes (each route's drift computed in it) and the
#      log tail, each against nginx runs by hand, with the agent's own time beside nginx's; a dry
#      run of one PUT (?dry_run=1) against one nginx -t of the same
#      configuration (goal <= 1.5); the agent's RSS at
#      rest and after the run, and two figures for one parsed view: its RSS
#      after its first listing at that size, minus at rest, and what the
#      view holds on the heap (micro_bench's BM_ViewParse, when built).
# Real nginx under a private prefix, workers as www-data. The agent writes its
# fixed state directory, so the run happens inside the end-to-end sandbox
# (private mounts and network; root needed). The sandbox's /tmp is a tmpfs,
# where a host keeps its temporary files on disk: the agent's (the dry run's
# copy of the configuration) go to a directory beside the build instead.
# Prints figures; never fails.
#
# Usage: bench/routes_bench.sh [build-dir]   (default: build)
set -u
script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" 2>/dev/null && pwd) || build=""
agent=$build/zentrop-agent
if [ -z "$build" ] || [ ! -x "$agent" ]; then
  echo "routes_bench: ${1:-build}/zentrop-agent not built; skipped"
  exit 0
fi
for prog in curl /usr/sbin/nginx unshare; do
  if ! command -v "$prog" >/dev/null 2>&1; then
    echo "routes_bench: $prog missing; skipped"
    exit 0
  fi
done
if [ "${ZENTROP_E2E_SANDBOX:-}" != "1" ]; then
  if [ "$(id -u)" != "0" ]; then
    echo "routes_bench: the sandbox needs root; skipped"
    exit 0
  fi
  tests/e2e/sandbox.sh sh "$script" "$build" || echo "routes_bench: sandbox run failed"
  exit 0
fi

work=$(mktemp -d /tmp/routes_bench.XXXXXX)
chmod 0755 "$work"
scratch=$(mktemp -d "$build/bench-tmp.XXXXXX")
agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  [ -f "$work/nginx/nginx.pid" ] && kill -QUIT "$(cat "$work/nginx/nginx.pid")" 2>/dev/null
  sleep 0.2
  rm -rf "$scratch"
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
    access_log $prefix/logs/access.log;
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
  echo "routes_bench: nginx did not start; skipped"
  cat "$work/nginx-start.log"
  exit 0
fi

token=bench-$$
api=http://127.0.0.1:7700/api/v1
# nginx's master parses 10,000 routes for longer than the default wait.
TMPDIR=$scratch ZENTROP_AGENT_TOKEN=$token ZENTROP_AGENT_NGINX_BIN=$nginx \
  ZENTROP_AGENT_DATA_DIR=$work/data ZENTROP_AGENT_CERTS_DIR=$work/certs "$agent" -nginx-conf-dir "$prefix/conf.d" 2>"$work/agent.log" &
agent_pid=$!
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$agent_pid/status"; }
i=0
until curl -fs -H "Authorization: Bearer $token" "$api/ping" >/dev/null 2>&1; do
  i=$((i + 1))
  if [ "$i" -gt 100 ]; then
    echo "routes_bench: agent did not start; skipped"
    cat "$work/agent.log"
    exit 0
  fi
  sleep 0.1
done

rest_rss=$(rss)
now() { date +%s%N; }
# n copies of a URL (bodies dropped), for one curl run over one keep-alive
# connection.
urls() { j=0; while [ "$j" -lt "$1" ]; do printf -- '-o /dev/null %s ' "$2"; j=$((j + 1)); done; }
# PUTs the route body $1 n=$2 times; prints the status codes that are not 200.
put_n() {
  # shellcheck disable=SC2046
  curl -s -w '%{http_code}\n' -X PUT -H "Authorization: Bearer $token" -d "$1" \
    $(urls "$2" "$api/routes") | grep -v '^200$'
}
# Nanoseconds per batch of $1 on standard input -> milliseconds per item.
msof() { awk -v n="$1" '{ printf "%.1f", $1 / n / 1e6 }'; }

# Each figure is the median over rounds of (agent batch time / reference
# batch time), the two batches run back to back, so that drift and bursts of
# other load on the machine hit both alike.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
rounds=9

# The worker processes of the nginx master, one pid a line.
workers() {
  m=$(cat "$prefix/nginx.pid")
  for c in $(cat "/proc/$m/task/$m/children" 2>/dev/null); do
    if tr '\0' ' ' 2>/dev/null <"/proc/$c/cmdline" | grep -q 'worker process *$'; then
      echo "$c"
    fi
  done
}
# Waits until none of the pids $@ is a worker that still accepts connections:
# each is gone or has taken the master's signal to stop (its title then ends
# in "shutting down"), as the agent's reply waits for.
retired() {
  for w in "$@"; do
    while tr '\0' ' ' 2>/dev/null <"/proc/$w/cmdline" | grep -q 'worker process *$'; do
      sleep 0.002
    done
  done
}

# 1. A PUT of an existing route against -T, -t and -s reload by hand; then
# against the same runs followed by the wait until the old workers stopped
# accepting (what the agent's reply includes: nginx's master starts the new
# workers and only then, after a pause of its own, retires the old ones).
body='{"domain":"bench.example","upstream":"127.0.0.1:9","rate_limit_rate":10}'
bad=$(put_n "$body" 3)
if [ -n "$bad" ]; then
  echo "routes_bench: PUT failed ($bad); skipped"
  cat "$work/agent.log"
  exit 0
fi
per=10
: >"$work/put"
r=0
while [ "$r" -lt "$rounds" ]; do
  s=$(now)
  put_n "$body" "$per" >/dev/null
  a=$(($(now) - s))
  s=$(now)
  j=0
  while [ "$j" -lt "$per" ]; do
    "$nginx" -T >/dev/null 2>&1
    "$nginx" -t >/dev/null 2>&1
    "$nginx" -s reload >/dev/null 2>&1
    j=$((j + 1))
  done
  b=$(($(now) - s))
  s=$(now)
  j=0
  while [ "$j" -lt "$per" ]; do
    old=$(workers)
    "$nginx" -T >/dev/null 2>&1
    "$nginx" -t >/dev/null 2>&1
    "$nginx" -s reload >/dev/null 2>&1
    # shellcheck disable=SC2086 # one pid a word
    retired $old
    j=$((j + 1))
  done
  c=$(($(now) - s))
  echo "$a $b $c" >>"$work/put"
  r=$((r + 1))
done
echo "route PUT (existing route): $(cut -d' ' -f1 "$work/put" | median | msof "$per") ms;" \
  "nginx -T + -t + -s reload: $(cut -d' ' -f2 "$work/put" | median | msof "$per") ms;" \
  "ratio $(awk '{ printf "%.4f\n", $1 / $2 }' "$work/put" | median | awk '{ printf "%.2f", $1 }') (goal <= 0.75)"
echo "  the same runs until the old workers stopped accepting: $(cut -d' ' -f3 "$work/put" | median | msof "$per") ms;" \
  "ratio $(awk '{ printf "%.4f\n", $1 / $3 }' "$work/put" | median | awk '{ printf "%.2f", $1 }')"

# 2. The listing over 200 routes against one nginx -T.
d=0
while [ "$d" -lt 199 ]; do
  put_n "{\"domain\":\"r$d.example\",\"upstream\":\"127.0.0.1:9\"}" 1 >/dev/null
  d=$((d + 1))
done
count=$(curl -s -H "Authorization: Bearer $token" "$api/routes" | grep -o '"loaded":true' | wc -l)
per=10
: >"$work/list"
r=0
while [ "$r" -lt "$rounds" ]; do
  s=$(now)
  # shellcheck disable=SC2046
  curl -s -H "Authorization: Bearer $token" $(urls "$per" "$api/routes") >/dev/null
  a=$(($(now) - s))
  s=$(now)
  j=0
  while [ "$j" -lt "$per" ]; do
    "$nginx" -T >/dev/null 2>&1
    j=$((j + 1))
  done
  b=$(($(now) - s))
  echo "$a $b" >>"$work/list"
  r=$((r + 1))
done
echo "route listing ($count loaded routes): $(cut -d' ' -f1 "$work/list" | median | msof "$per") ms;" \
  "nginx -T: $(cut -d' ' -f2 "$work/list" | median | msof "$per") ms;" \
  "ratio $(awk '{ printf "%.4f\n", $1 / $2 }' "$work/list" | median | awk '{ printf "%.2f", $1 }') (goal <= 0.2)"

# 3. Many routes. Four routes are made by the agent, one of each kind the
# mix needs (TLS with limits, basic authentication, TLS, plain); the others
# are seeded as copies of their kind's files under other names, as the agent
# would have written them (route file, certificate directory hard-linked,
# password file, limit entry): seeding 10,000 routes through single PUTs
# would take hours. A second PUT of the limited route then regenerates the
# shared zone file from the seeded limit state.
sizes=${ZENTROP_BENCH_SIZES:-1000 10000}
state=/var/lib/zentrop-agent/route-limits.json
auth=/var/lib/zentrop-agent/basicauth
for f in "$prefix"/conf.d/zentrop-r*.conf; do rm -f "$f"; done
for d in 0 2; do
  mkdir -p "$work/certs/t$d.example"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=t$d.example" -keyout "$work/certs/t$d.example/privkey.pem" \
    -out "$work/certs/t$d.example/fullchain.pem" >/dev/null 2>&1
done
# The route body of t$1.example: TLS on even numbers, limits on multiples of
# 10, basic authentication on numbers ending in 5; $2 is the upstream port.
tbody() {
  b="{\"domain\":\"t$1.example\",\"upstream\":\"127.0.0.1:$2\""
  [ $(($1 % 2)) -eq 0 ] && b="$b,\"tls\":true"
  [ $(($1 % 10)) -eq 0 ] && b="$b,\"rate_limit_rate\":10,\"conn_limit_max\":5"
  [ $(($1 % 10)) -eq 5 ] && b="$b,\"basic_auth_user\":\"u\",\"basic_auth_password\":\"p\""
  echo "$b}"
}
for d in 0 5 2 1; do
  bad=$(put_n "$(tbody "$d" 9)" 1)
  if [ -n "$bad" ]; then
    echo "routes_bench: template PUT of t$d.example failed ($bad); skipped"
    tail -5 "$work/agent.log"
    exit 0
  fi
done
# Seeds t$1..t$2-1 from the templates of their kind.
seed() {
  python3 - "$1" "$2" "$prefix/conf.d" "$work/certs" "$auth" "$state" <<'PY'
import json, os, sys
lo, hi, conf, certs, auth, state = int(sys.argv[1]), int(sys.argv[2]), *sys.argv[3:]
tmpl = {}
for t in (0, 5, 2, 1):
    with open(f"{conf}/zentrop-t{t}.example.conf") as f:
        tmpl[t] = f.read()
limits = json.load(open(state))
for d in range(lo, hi):
    if d in tmpl:
        continue
    t = 0 if d % 10 == 0 else 5 if d % 10 == 5 else 2 if d % 2 == 0 else 1
    text = tmpl[t].replace(f"t{t}.example", f"t{d}.example").replace(
        f"zentrop_t{t}_example", f"zentrop_t{d}_example")
    path = f"{conf}/zentrop-t{d}.example.conf"
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.chmod(path + ".tmp", 0o640)
    os.rename(path + ".tmp", path)
    if t in (0, 2):
        os.makedirs(f"{certs}/t{d}.example", exist_ok=True)
        for n in ("fullchain.pem", "privkey.pem"):
            if not os.path.exists(f"{certs}/t{d}.example/{n}"):
                os.link(f"{certs}/t{t}.example/{n}", f"{certs}/t{d}.example/{n}")
    if t == 5 and not os.path.exists(f"{auth}/t{d}.example.htpasswd"):
        os.link(f"{auth}/t5.example.htpasswd", f"{auth}/t{d}.example.htpasswd")
    if t == 0:
        limits[f"t{d}.example"] = limits["t0.example"]
with open(state + ".tmp", "w") as f:
    json.dump(limits, f, separators=(",", ":"))
os.rename(state + ".tmp", state)
PY
}
master() { cat "$prefix/nginx.pid"; }
# CPU time process $1 used itself (user + system, clock ticks; children not
# counted), and the ticks of a second.
cpu() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
tick=$(getconf CLK_TCK)
# Waits until the master runs workers none of which is in $@ and every
# worker of $@ stopped accepting: what the agent's reply waits for.
served() {
  while :; do
    fresh=$(workers)
    for w in "$@"; do fresh=$(echo "$fresh" | grep -vx "$w"); done
    [ -n "$fresh" ] && break
    sleep 0.002
  done
  retired "$@"
}
batch_body() {
  printf '{"put":['
  j=1
  while [ "$j" -le 100 ]; do
    [ "$j" -gt 1 ] && printf ','
    tbody "$j" "$2"
    j=$((j + 1))
  done
  printf ']}'
}
seeded=3
for size in $sizes; do
  if ! command -v python3 >/dev/null 2>&1; then
    echo "routes_bench: python3 missing (it seeds the routes); skipped"
    break
  fi
  seed "$seeded" "$size"
  seeded=$size
  bad=$(put_n "$(tbody 0 9)" 1)
  if [ -n "$bad" ] || ! "$nginx" -t >/dev/null 2>&1; then
    echo "routes_bench: $size-route configuration not accepted ($bad); skipped"
    tail -5 "$work/agent.log"
    break
  fi
  # The agent's own figure for one parsed view at this size: its RSS after
  # its first listing here (which parses the view) minus at rest.
  curl -s -o /dev/null -H "Authorization: Bearer $token" "$api/routes"
  view_rss=$(($(rss) - rest_rss))
  echo "== $size routes (limits on a tenth, TLS on half, basic auth on a tenth)"
  # One PUT, against the runs a change needed before (-T, -t, -s reload,
  # until served) and against what nginx alone needs now (the reload signal
  # until served): the PUT minus the latter is the agent's own share.
  : >"$work/one"
  : >"$work/cpu"
  r=0
  while [ "$r" -lt 3 ]; do
    ca=$(cpu "$agent_pid")
    cm=$(cpu "$(master)")
    s=$(now)
    put_n "$(tbody 0 $((9 + r % 2)))" 1 >/dev/null
    a=$(($(now) - s))
    echo "$(($(cpu "$agent_pid") - ca)) $(($(cpu "$(master)") - cm))" >>"$work/cpu"
    old=$(workers)
    s=$(now)
    "$nginx" -T >/dev/null 2>&1
    "$nginx" -t >/dev/null 2>&1
    "$nginx" -s reload >/dev/null 2>&1
    # shellcheck disable=SC2086 # one pid a word
    served $old
    b=$(($(now) - s))
    old=$(workers)
    s=$(now)
    kill -HUP "$(master)"
    # shellcheck disable=SC2086
    served $old
    c=$(($(now) - s))
    echo "$a $b $c" >>"$work/one"
    r=$((r + 1))
  done
  one=$(cut -d' ' -f1 "$work/one" | median)
  hup=$(cut -d' ' -f3 "$work/one" | median)
  echo "one PUT: $(echo "$one" | msof 1) ms; nginx -T + -t + -s reload until served:" \
    "$(cut -d' ' -f2 "$work/one" | median | msof 1) ms;" \
    "ratio $(awk '{ printf "%.4f\n", $1 / $2 }' "$work/one" | median | awk '{ printf "%.2f", $1 }') (goal <= 0.35)"
  echo "  nginx's share by hand (reload signal until served): $(echo "$hup" | msof 1) ms;" \
    "CPU during the PUT: the agent's own $(cut -d' ' -f1 "$work/cpu" | median | awk -v t="$tick" '{ printf "%.0f", $1 * 1000 / t }') ms," \
    "nginx's master $(cut -d' ' -f2 "$work/cpu" | median | awk -v t="$tick" '{ printf "%.0f", $1 * 1000 / t }') ms"
  # A dry run of one PUT against one nginx -t of the same configuration,
  # back to back, five times: the dry run is a test of a private copy of it,
  # and the rest of its cost (reading the files, writing the copy) is small
  # beside the test, so a round's ratio moves with the machine's load.
  : >"$work/dry"
  r=0
  while [ "$r" -lt 5 ]; do
    s=$(now)
    code=$(curl -s -o "$work/dry.out" -w '%{http_code}' -X PUT -H "Authorization: Bearer $token" \
      -d "$(tbody 0 $((11 + r % 2)))" "$api/routes?dry_run=1")
    a=$(($(now) - s))
    if [ "$code" != 200 ] || ! grep -q '"test_ok":true' "$work/dry.out"; then
      echo "  dry run answered $code: $(head -c 300 "$work/dry.out")"
    fi
    s=$(now)
    "$nginx" -t >/dev/null 2>&1
    b=$(($(now) - s))
    echo "$a $b" >>"$work/dry"
    r=$((r + 1))
  done
  echo "dry run of one PUT: $(cut -d' ' -f1 "$work/dry" | median | msof 1) ms;" \
    "nginx -t: $(cut -d' ' -f2 "$work/dry" | median | msof 1) ms;" \
    "ratio $(awk '{ printf "%.4f\n", $1 / $2 }' "$work/dry" | median | awk '{ printf "%.2f", $1 }') (goal <= 1.5)"
  # A batch of 100 PUTs against one PUT.
  : >"$work/batch"
  missing=
  r=0
  while [ "$r" -lt 3 ]; do
    batch_body x $((20 + r % 2)) >"$work/batch.json"
    # curl's own clock: the request alone, without starting curl.
    out=$(curl -s -o "$work/batch.out" -w '%{http_code} %{time_total}' -X POST \
      -H "Authorization: Bearer $token" --data-binary @"$work/batch.json" "$api/routes/batch")
    code=${out% *}
    a=$(echo "$out" | awk '{ printf "%.0f", $2 * 1e9 }')
    # Before the endpoint, the path is a route's {domain}: 405.
    if [ "$code" = 404 ] || [ "$code" = 405 ]; then
      missing=1
      break
    fi
    [ "$code" = 200 ] || echo "  batch answered $code: $(head -c 300 "$work/batch.out")"
    echo "$a" >>"$work/batch"
    r=$((r + 1))
  done
  if [ -n "$missing" ]; then
    echo "batch: endpoint missing"
  else
    b=$(median <"$work/batch")
    echo "batch of 100 PUTs: $(echo "$b" | msof 1) ms; one PUT: $(echo "$one" | msof 1) ms;" \
      "ratio $(echo "$b $one" | awk '{ printf "%.2f", $1 / $2 }') (goal <= 1.5)"
  fi
  # 100 single PUTs in a row, from 10.
  s=$(now)
  j=1
  while [ "$j" -le 10 ]; do
    put_n "$(tbody "$j" 30)" 1 >/dev/null
    j=$((j + 1))
  done
  a=$(($(now) - s))
  echo "100 single PUTs (from 10): $(echo $((a * 10)) | msof 1) ms"
  # The listing and the log tail, each against one nginx -T (which is what
  # a listing cost before) and tail -n.
  : >"$work/list"
  r=0
  while [ "$r" -lt 3 ]; do
    a=$(curl -s -o "$work/list.out" -w '%{time_total}' -H "Authorization: Bearer $token" \
      "$api/routes" | awk '{ printf "%.0f", $1 * 1e9 }')
    count=$(grep -o '"loaded":true' "$work/list.out" | wc -l)
    s=$(now)
    "$nginx" -T >/dev/null 2>&1
    b=$(($(now) - s))
    c=$(curl -s -o /dev/null -w '%{time_total}' -H "Authorization: Bearer $token" \
      "$api/logs/nginx?lines=200" | awk '{ printf "%.0f", $1 * 1e9 }')
    s=$(now)
    tail -n 200 "$prefix/logs/access.log" >/dev/null
    d=$(($(now) - s))
    echo "$a $b $c $d" >>"$work/list"
    r=$((r + 1))
  done
  echo "GET /api/v1/routes ($count loaded): $(cut -d' ' -f1 "$work/list" | median | msof 1) ms;" \
    "nginx -T: $(cut -d' ' -f2 "$work/list" | median | msof 1) ms;" \
    "ratio $(awk '{ printf "%.4f\n", $1 / $2 }' "$work/list" | median | awk '{ printf "%.2f", $1 }') (goal <= 0.2)"
  echo "log tail (200 lines): $(cut -d' ' -f3 "$work/list" | median | msof 1) ms;" \
    "tail -n 200: $(cut -d' ' -f4 "$work/list" | median | msof 1) ms"
  echo "agent RSS: $(rss) KiB after the run; $rest_rss KiB at rest; nginx -T output" \
    "$(($("$nginx" -T 2>/dev/null | wc -c) / 1024)) KiB"
  echo "  one parsed view (RSS after the first listing at $size routes minus at rest):" \
    "$view_rss KiB; goal: after the run <= 2 x at rest + one view = $((2 * rest_rss + view_rss)) KiB"
  # The view itself, as the micro benchmark measures it on the heap (the
  # text included): the stricter measure of the goal.
  view_heap=""
  if [ -x "$build/micro_bench" ]; then
    view_heap=$("$build/micro_bench" --benchmark_filter="BM_ViewParse/$size\$" \
      --benchmark_format=json 2>/dev/null |
      awk -F': ' '/"view_KiB"/ { sub(/,$/, "", $2); printf "%d", $2 }')
  fi
  if [ -n "$view_heap" ]; then
    echo "  one parsed view on the heap (micro_bench BM_ViewParse/$size, its text included):" \
      "$view_heap KiB; goal: after the run <= 2 x at rest + one view = $((2 * rest_rss + view_heap)) KiB"
  fi
done
