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
#   4. the same listing over the 1,000 routes of 1., with each route file's
#      drift computed, against one nginx -T (goal <= 0.2).
# Real nginx under a private prefix, workers as www-data. The agent writes its
# fixed state directory, so the run happens inside the end-to-end sandbox
# (private mounts and network; root needed). Prints figures; never fails.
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
  echo "routes_bench: nginx did not start; skipped"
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
    echo "routes_bench: agent did not start; skipped"
    cat "$work/agent.log"
    exit 0
  fi
  sleep 0.1
done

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

# 3. A PUT of an existing route among 1,000 routes with limits, TLS and basic
# authentication. One route is made by the agent; the others are its copies
# under other names (route file, certificate directory, password file, limit
# entry), and a second PUT of the first regenerates the shared zone file.
big=1000
mkdir -p "$work/certs/t0.example"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=t0.example \
  -keyout "$work/certs/t0.example/privkey.pem" -out "$work/certs/t0.example/fullchain.pem" >/dev/null 2>&1
tbody='{"domain":"t0.example","upstream":"127.0.0.1:9","tls":true,"rate_limit_rate":10,"conn_limit_max":5,"basic_auth_user":"u","basic_auth_password":"p"}'
bad=$(put_n "$tbody" 1)
if [ -n "$bad" ]; then
  echo "routes_bench: TLS PUT failed ($bad); skipped"
  tail -5 "$work/agent.log"
  exit 0
fi
for f in "$prefix"/conf.d/zentrop-r*.conf; do rm -f "$f"; done
state=/var/lib/zentrop-agent/route-limits.json
auth=/var/lib/zentrop-agent/basicauth
printf '{"bench.example":{"rate":10},"t0.example":{"rate":10,"conn":5}' >"$work/state"
d=1
while [ "$d" -lt "$big" ]; do
  sed "s/t0\.example/t$d.example/g; s/zentrop_t0_example/zentrop_t${d}_example/g" \
    "$prefix/conf.d/zentrop-t0.example.conf" >"$prefix/conf.d/zentrop-t$d.example.conf"
  cp -r "$work/certs/t0.example" "$work/certs/t$d.example"
  cp -p "$auth/t0.example.htpasswd" "$auth/t$d.example.htpasswd"
  printf ',"t%d.example":{"rate":10,"conn":5}' "$d" >>"$work/state"
  d=$((d + 1))
done
printf '}' >>"$work/state"
cp "$work/state" "$state"
bad=$(put_n "$tbody" 1)
if [ -n "$bad" ] || ! "$nginx" -t >/dev/null 2>&1; then
  echo "routes_bench: $big-route configuration not accepted ($bad); skipped"
  tail -5 "$work/agent.log"
  exit 0
fi
: >"$work/bigput"
r=0
while [ "$r" -lt 3 ]; do
  s=$(now)
  put_n "$tbody" 1 >/dev/null
  a=$(($(now) - s))
  old=$(workers)
  s=$(now)
  "$nginx" -T >/dev/null 2>&1
  "$nginx" -t >/dev/null 2>&1
  "$nginx" -s reload >/dev/null 2>&1
  b=$(($(now) - s))
  # shellcheck disable=SC2086 # one pid a word
  retired $old
  c=$(($(now) - s))
  echo "$a $b $c" >>"$work/bigput"
  r=$((r + 1))
done
echo "route PUT among $big routes (limits, TLS, basic auth): $(cut -d' ' -f1 "$work/bigput" | median | msof 1) ms;" \
  "nginx -T + -t + -s reload: $(cut -d' ' -f2 "$work/bigput" | median | msof 1) ms;" \
  "ratio $(awk '{ printf "%.4f\n", $1 / $2 }' "$work/bigput" | median | awk '{ printf "%.2f", $1 }') (goal <= 0.75)"
echo "  the same runs until the old workers stopped accepting: $(cut -d' ' -f3 "$work/bigput" | median | msof 1) ms;" \
  "ratio $(awk '{ printf "%.4f\n", $1 / $3 }' "$work/bigput" | median | awk '{ printf "%.2f", $1 }')"

# 4. The listing over the 1,000 routes of 3, with the drift of every route
# file computed, against one nginx -T. The agent wrote one of them; the others
# are copies made by hand, each with the managed marker, so every one is
# drift ("unexpected") and has its first bytes read on every listing: the
# costly side of drift's stat-first rule.
per=3
: >"$work/biglist"
r=0
while [ "$r" -lt 5 ]; do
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
  echo "$a $b" >>"$work/biglist"
  r=$((r + 1))
done
drifted=$(curl -s -H "Authorization: Bearer $token" "$api/routes" | grep -o '"state":"unexpected"' | wc -l)
echo "route listing with drift ($big routes, $drifted of them drifted): $(cut -d' ' -f1 "$work/biglist" | median | msof "$per") ms;" \
  "nginx -T: $(cut -d' ' -f2 "$work/biglist" | median | msof "$per") ms;" \
  "ratio $(awk '{ printf "%.4f\n", $1 / $2 }' "$work/biglist" | median | awk '{ printf "%.2f", $1 }') (goal <= 0.2)"
