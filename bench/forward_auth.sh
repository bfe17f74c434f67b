#!/usr/bin/env bash
# Forward authentication. First GET /auth/verify with a live session under wrk, beside pgbench
# running the statements of its session-and-user read (the ones GET /whoami sends, taken from the
# store sources) with 10 clients and prepared statements: one pgbench transaction is the database
# work of one answer. Then end to end: nginx with auth_request in front of a static upstream (the
# docs/forward-auth.md's block) against nginx proxying the same upstream without authentication, as throughput
# under CONNS connections and as the latency of one connection.
# Usage: KIVARO_BIN=build-bench/kivaro bash bench/forward_auth.sh   (a release build)
# Knobs: THREADS (wrk threads, default nproc), CONNS, DURATION (seconds), ROUNDS.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
. scripts/proxy/configs.sh
THREADS=${THREADS:-$(nproc)}
CONNS=${CONNS:-64}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
PGCLIENTS=10

bench_start_services
KPORT=$(bench_free_port)
bench_start_kivaro "$KPORT" KIVARO_PUBLIC_URL=https://auth.example.com KIVARO_REDIRECT_HOSTS=app.example.com
BASE="http://127.0.0.1:$KPORT"

bench_mint_session "$BASE"
echo "== GET /auth/verify answers:"
curl -fsS -D - -o /dev/null -H "Cookie: $COOKIE" "$BASE/auth/verify" | grep -i '^x-auth'

bench_session_sql "$BENCH_WORK/verify.sql"

wrk_rps() { wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" "$@" | tee "$BENCH_WORK/wrk.out" | awk '/Requests\/sec/ {print $2}'; }
no_errors() { ! grep -q 'Non-2xx\|Socket errors' "$BENCH_WORK/wrk.out" || { cat "$BENCH_WORK/wrk.out" >&2; exit 1; }; }
pg_tps() {
  pgbench -n -M prepared -c "$PGCLIENTS" -j "$THREADS" -T "$DURATION" -f "$BENCH_WORK/verify.sql" \
    -D sid="$SESSION_ID" -D uid="$USER_ID" "$BENCH_DSN" 2>&1 |
    tee "$BENCH_WORK/pgbench.out" | awk '/^tps = .*without initial/ {print $3}'
}
median() { python3 -c 'import statistics,sys; print(round(statistics.median(map(float, sys.argv[1:])), 2))' "$@"; }

ks=() ps=()
echo "== GET /auth/verify: wrk -t$THREADS -c$CONNS -d${DURATION}s vs pgbench -M prepared -c$PGCLIENTS, $ROUNDS rounds"
for r in $(seq "$ROUNDS"); do
  k=$(wrk_rps -H "Cookie: $COOKIE" "$BASE/auth/verify"); no_errors; ks+=("$k")
  p=$(pg_tps); ps+=("$p")
  [ -n "$p" ] || { cat "$BENCH_WORK/pgbench.out" >&2; exit 1; }
  echo "round $r: kivaro $k req/s, pgbench $p tps"
done
k=$(median "${ks[@]}"); p=$(median "${ps[@]}")
echo "verify median: kivaro $k req/s, pgbench $p tps, ratio $(python3 -c "print(round($k/$p, 2))") (goal >= 0.80)"

# End to end. One nginx (one worker) serves the static upstream, the protected front (the
# docs/forward-auth.md's block) and an unprotected front proxying the same upstream.
UPORT=$(bench_free_port); PPORT=$(bench_free_port); QPORT=$(bench_free_port)
mkdir -p "$BENCH_WORK/static"
head -c 1024 /dev/urandom | base64 >"$BENCH_WORK/static/index.html"
# nginx's workers run as another user: they need to reach the file.
chmod o+x "$BENCH_WORK"; chmod -R o+rX "$BENCH_WORK/static"
kv_nginx_conf "$BENCH_WORK/nginx" "$PPORT" "$KPORT" "$UPORT"
sed -i '$d' "$BENCH_WORK/nginx/nginx.conf"
cat >>"$BENCH_WORK/nginx/nginx.conf" <<NGINX
server { listen 127.0.0.1:$UPORT; root $BENCH_WORK/static; }
server {
    listen 127.0.0.1:$QPORT;
    location / { proxy_pass http://127.0.0.1:$UPORT; }
}
}
NGINX
(kv_nginx_run "$BENCH_WORK/nginx") &
BENCH_PIDS+=($!)
for _ in $(seq 50); do curl -sS -o /dev/null "http://127.0.0.1:$QPORT/" 2>/dev/null && break; sleep 0.1; done
code=$(curl -sS -o /dev/null -w '%{http_code}' -H 'Host: app.example.com' -H "Cookie: $COOKIE" "http://127.0.0.1:$PPORT/")
[ "$code" = 200 ] || { echo "protected front answers $code" >&2; cat "$BENCH_WORK/nginx/error.log" >&2; exit 1; }

lat_ms() { awk '/^    Latency/ {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' "$BENCH_WORK/wrk.out"; }
as=() bs=() la=() lb=()
echo "== nginx + auth_request + kivaro vs nginx alone, static upstream: wrk -c$CONNS and -c1, $ROUNDS rounds"
for r in $(seq "$ROUNDS"); do
  a=$(wrk_rps -H 'Host: app.example.com' -H "Cookie: $COOKIE" "http://127.0.0.1:$PPORT/"); no_errors; as+=("$a")
  b=$(wrk_rps "http://127.0.0.1:$QPORT/"); no_errors; bs+=("$b")
  CONNS_SAVED=$CONNS; CONNS=1; THREADS_SAVED=$THREADS; THREADS=1
  wrk_rps -H 'Host: app.example.com' -H "Cookie: $COOKIE" "http://127.0.0.1:$PPORT/" >/dev/null; no_errors; la+=("$(lat_ms)")
  wrk_rps "http://127.0.0.1:$QPORT/" >/dev/null; no_errors; lb+=("$(lat_ms)")
  CONNS=$CONNS_SAVED; THREADS=$THREADS_SAVED
  echo "round $r: protected $a req/s, unprotected $b req/s; one connection: ${la[-1]} ms vs ${lb[-1]} ms"
done
a=$(median "${as[@]}"); b=$(median "${bs[@]}"); x=$(median "${la[@]}"); y=$(median "${lb[@]}")
echo "end to end median: protected $a req/s, unprotected $b req/s, ratio $(python3 -c "print(round($a/$b, 2))");" \
  "latency on one connection $x ms vs $y ms, added $(python3 -c "print(round($x-$y, 3))") ms per request"
