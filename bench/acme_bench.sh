#!/bin/sh
# ACME issuance as users feel it, against pebble on loopback
# (PEBBLE_VA_NOSLEEP=1) and real nginx, in the end-to-end sandbox (own
# network and mount namespaces, so ports 80 and 443 are free):
#   1. seconds from POST /api/v1/certs/acme to nginx serving the new
#      certificate on 443 for a routed name, against Debian's uacme issuing an
#      equivalent name (one name, EC P-256) through an nginx webroot followed
#      by an nginx reload; each after one warm-up issuance (accounts exist);
#      the ratio agent / uacme (goal <= 1.0);
#   2. the agent's VmRSS: at rest without any certificate (goal <= 6.0 MiB);
#      in the process that issues one, just before the order (its route
#      written) and 60 s after the certificate is served (goal: at most
#      +0.5 MiB over the former); and after a restart that loaded its record.
# Prints figures; never fails a build. uacme is for this benchmark only:
# apt-get install uacme.
#
# Usage: bench/acme_bench.sh [build-dir] [rounds]   (default: build 3; needs root)
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
rounds=${2:-3}
agent=$root/$build/zentrop-agent
if [ "${ZENTROP_E2E_SANDBOX:-}" != "1" ]; then
  if [ ! -x "$agent" ]; then
    echo "acme_bench: $agent not built; skipped"
    exit 0
  fi
  for prog in pebble pebble-challtestsrv uacme /usr/sbin/nginx openssl curl unshare; do
    if ! command -v "$prog" >/dev/null 2>&1; then
      echo "acme_bench: $prog missing; skipped (uacme: apt-get install uacme)"
      exit 0
    fi
  done
  if [ "$(id -u)" != "0" ]; then
    echo "acme_bench: needs root for the sandbox; skipped"
    exit 0
  fi
  exec "$root/tests/e2e/sandbox.sh" "$root/bench/acme_bench.sh" "$build" "$rounds"
fi

work=$(mktemp -d /tmp/acme_bench.XXXXXX)
chmod 0755 "$work"
pids=
agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null
  for pid in $pids; do kill "$pid" 2>/dev/null; done
  [ -f "$work/nginx/nginx.pid" ] && kill -QUIT "$(cat "$work/nginx/nginx.pid")" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT INT TERM
dir_url=https://localhost:14000/dir
token=bench-$$

# pebble and its DNS (every name is 127.0.0.1); its HTTPS certificate is
# trusted by the agent through its setting and by uacme (GnuTLS reads the
# system bundle) through a bundle bound over the system's in this namespace.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/pebble.key" -out "$work/pebble.crt" 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt "$work/pebble.crt" >"$work/bundle.crt"
mount --bind "$work/bundle.crt" /etc/ssl/certs/ca-certificates.crt
cat >"$work/pebble.json" <<JSON
{"pebble": {"listenAddress": "127.0.0.1:14000", "managementListenAddress": "127.0.0.1:15000",
  "certificate": "$work/pebble.crt", "privateKey": "$work/pebble.key",
  "httpPort": 80, "tlsPort": 5001, "ocspResponderURL": "", "externalAccountBindingRequired": false}}
JSON
pebble-challtestsrv -defaultIPv4 127.0.0.1 -defaultIPv6 "" -dns01 127.0.0.1:8053 -http01 "" \
  -https01 "" -tlsalpn01 "" -management 127.0.0.1:8055 >"$work/challtestsrv.log" 2>&1 &
pids="$pids $!"
PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 pebble -config "$work/pebble.json" \
  -dnsserver 127.0.0.1:8053 >"$work/pebble.log" 2>&1 &
pids="$pids $!"

# nginx under a private prefix: the agent's server files, plus a default
# server on 80 whose webroot answers uacme's challenges.
mkdir -p "$work/nginx/logs" "$work/conf" "$work/webroot/.well-known/acme-challenge" "$work/uacme"
cat >"$work/nginx/nginx.conf" <<CONF
user www-data;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events {}
http {
  access_log off;
  server {
    listen 80 default_server;
    root $work/webroot;
  }
  include $work/conf/*.conf;
}
CONF
cat >"$work/nginx-wrapper" <<WRAP
#!/bin/sh
exec /usr/sbin/nginx -p $work/nginx/ -c $work/nginx/nginx.conf -e $work/nginx/logs/error.log "\$@"
WRAP
chmod 0755 "$work/nginx-wrapper"
"$work/nginx-wrapper" || { echo "acme_bench: nginx did not start; skipped"; exit 0; }

i=0
until curl -sk -o /dev/null "$dir_url"; do
  i=$((i + 1))
  [ "$i" -gt 100 ] && { echo "acme_bench: pebble did not start; skipped"; cat "$work/pebble.log"; exit 0; }
  sleep 0.1
done

api() {  # method path [body]
  curl -s -X "$1" -H "Authorization: Bearer $token" ${3:+-d "$3"} "http://127.0.0.1:7700/api/v1$2"
}
start_agent() {
  ZENTROP_AGENT_TOKEN=$token ZENTROP_AGENT_NGINX_BIN=$work/nginx-wrapper \
    ZENTROP_AGENT_NGINX_LOG_DIR=$work/nginx/logs \
    "$agent" -nginx-conf-dir "$work/conf" -acme-directory "$dir_url" \
    -acme-ca-file "$work/pebble.crt" >>"$work/agent.log" 2>&1 &
  agent_pid=$!
  i=0
  until api GET /ping >/dev/null 2>&1 && [ -n "$(api GET /ping)" ]; do
    i=$((i + 1))
    [ "$i" -gt 100 ] && { echo "acme_bench: agent did not start; skipped"; cat "$work/agent.log"; exit 0; }
    sleep 0.1
  done
}
stop_agent() {
  kill -TERM "$agent_pid"
  wait "$agent_pid" 2>/dev/null
  agent_pid=
}
rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$agent_pid/status"; }
now_ns() { date +%s%N; }
served_by_pebble() {
  openssl s_client -connect 127.0.0.1:443 -servername "$1" </dev/null 2>/dev/null |
    openssl x509 -noout -issuer 2>/dev/null | grep -q Pebble
}
# Waits (60 s at most) until nginx presents pebble's certificate for name.
wait_served() {
  deadline=$(($(date +%s) + 60))
  until served_by_pebble "$1"; do
    if [ "$(date +%s)" -gt "$deadline" ]; then return 1; fi
  done
  return 0
}
# A routed name with a self-signed certificate, as before a first issuance.
route() {
  d=/var/lib/zentrop-agent/certs/$1
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=$1" -keyout "$d/privkey.pem" -out "$d/fullchain.pem" 2>/dev/null
  api PUT /routes "{\"domain\":\"$1\",\"upstream\":\"127.0.0.1:9\",\"tls\":true}" >/dev/null
}
# Seconds for the agent: POST to served.
agent_issue() {
  route "$1"
  t0=$(now_ns)
  api POST /certs/acme "{\"domain\":\"$1\"}" >/dev/null
  wait_served "$1" || { echo "acme_bench: $1 not served by the agent" >&2; tail -5 "$work/agent.log" >&2; return 1; }
  echo "$t0 $(now_ns)" | awk '{ printf "%.3f", ($2 - $1) / 1e9 }'
}
# Seconds for uacme: issue through the webroot, then a server for the name
# and a reload, as a deploy hook does.
uacme_issue() {
  t0=$(now_ns)
  UACME_CHALLENGE_PATH=$work/webroot/.well-known/acme-challenge \
    uacme -y -t EC -c "$work/uacme" -a "$dir_url" -h /usr/share/uacme/uacme.sh issue "$1" \
    >>"$work/uacme.log" 2>&1 || { echo "acme_bench: uacme failed for $1" >&2; tail -5 "$work/uacme.log" >&2; return 1; }
  cat >"$work/conf/uacme-$1.conf" <<CONF
server {
  listen 443 ssl;
  server_name $1;
  ssl_certificate $work/uacme/$1/cert.pem;
  ssl_certificate_key $work/uacme/private/$1/key.pem;
  return 204;
}
CONF
  "$work/nginx-wrapper" -s reload
  wait_served "$1" || { echo "acme_bench: $1 not served after uacme" >&2; return 1; }
  echo "$t0 $(now_ns)" | awk '{ printf "%.3f", ($2 - $1) / 1e9 }'
}

# RSS: at rest without any certificate; then in the process that issues
# one, before the order (the route and its self-signed pair are in place, as
# a user has them before asking) and 60 s after the certificate is served;
# then after a restart with the certificate managed.
start_agent
sleep 2
rss_none=$(rss_kib)
route a0.bench.test
sleep 2
rss_before=$(rss_kib)
api POST /certs/acme '{"domain":"a0.bench.test"}' >/dev/null
wait_served a0.bench.test || { echo "acme_bench: a0.bench.test not served by the agent"; tail -5 "$work/agent.log"; exit 0; }
sleep 2
rss_served=$(rss_kib)
sleep 58
rss_after=$(rss_kib)
stop_agent
start_agent
sleep 2
rss_loaded=$(rss_kib)
echo "$rss_none" | awk '{
  printf "acme rss: at rest, no certificate %d KiB (%.2f MiB; goal <= 6.0 MiB)\n", $1, $1 / 1024
}'
echo "$rss_before $rss_served $rss_after $rss_none" | awk '{
  printf "acme rss: the issuing process before the order (its route written) %d KiB; 2 s after the certificate is served %d KiB; RSS 60 s after issuance %d KiB, %+.2f MiB over before the order (goal <= +0.5 MiB), %+.2f MiB over rest\n",
    $1, $2, $3, ($3 - $1) / 1024, ($3 - $4) / 1024
}'
echo "$rss_loaded $rss_none" | awk '{
  printf "acme rss: one managed certificate after a restart %d KiB (%+.2f MiB over rest)\n",
    $1, ($1 - $2) / 1024
}'

# Warm-up for uacme: its account.
uacme -y -c "$work/uacme" -a "$dir_url" new >>"$work/uacme.log" 2>&1 ||
  { echo "acme_bench: uacme account failed"; tail -5 "$work/uacme.log"; exit 0; }
uacme_issue u0.bench.test >/dev/null || exit 0

# Alternating rounds, so that load from elsewhere hits both alike.
agent_total=0
uacme_total=0
n=1
while [ "$n" -le "$rounds" ]; do
  a=$(agent_issue "a$n.bench.test") || exit 0
  u=$(uacme_issue "u$n.bench.test") || exit 0
  echo "acme round $n: agent $a s, uacme $u s"
  agent_total=$(echo "$agent_total $a" | awk '{ print $1 + $2 }')
  uacme_total=$(echo "$uacme_total $u" | awk '{ print $1 + $2 }')
  n=$((n + 1))
done
echo "$agent_total $uacme_total $rounds" | awk '{
  printf "acme issuance: agent %.3f s, uacme %.3f s (means of %d), ratio agent / uacme = %.2f (goal <= 1.0)\n",
    $1 / $3, $2 / $3, $3, $1 / $2
}'
exit 0
