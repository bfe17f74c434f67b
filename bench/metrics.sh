#!/usr/bin/env bash
# What counting costs: GET /healthz and GET /whoami (a minted session) under wrk against two
# kivaro over one PostgreSQL and Redis, one with metrics off and one with KIVARO_METRICS_ADDR set,
# taking turns; medians per side and their ratio (goal: metrics on within 5% of off). Then one
# scrape of the counting one's /metrics, abridged.
# Usage: KIVARO_BIN=build-bench/kivaro bash bench/metrics.sh   (a release build; default build/kivaro)
# Knobs: THREADS (wrk threads, default nproc), CONNS, DURATION (seconds), ROUNDS.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
THREADS=${THREADS:-$(nproc)}
CONNS=${CONNS:-64}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-5}

bench_start_services
OFF=$(bench_free_port)
bench_start_kivaro "$OFF"
ON=$(bench_free_port)
MPORT=$(bench_free_port)
bench_start_kivaro "$ON" KIVARO_METRICS_ADDR=127.0.0.1:$MPORT
curl -fsS "http://127.0.0.1:$MPORT/metrics" | grep -q '^kivaro_build_info' \
  || { echo "no metrics on 127.0.0.1:$MPORT" >&2; exit 1; }

# One user; a session minted through the first kivaro serves both (same key, same database).
USER_ID=$(psql "$BENCH_DSN" -X -q -A -t -v ON_ERROR_STOP=1 -c \
  "INSERT INTO users (email, username, username_ci, webauthn_handle, status)
   VALUES ('bench@example.test', 'Bench', 'bench', sha256('bench'::bytea), 'active') RETURNING id" | head -n1)
curl -fsS -D "$BENCH_WORK/mint.headers" -o /dev/null -X POST -H "Origin: http://localhost:$OFF" \
  -H 'Content-Type: application/json' -d "{\"user_id\": $USER_ID}" "http://127.0.0.1:$OFF/debug/session"
COOKIE=$(tr -d '\r' <"$BENCH_WORK/mint.headers" | sed -n 's/^[Ss]et-[Cc]ookie: \(sid=[^;]*\).*/\1/p')
for port in "$OFF" "$ON"; do
  curl -fsS -o /dev/null -H "Cookie: $COOKIE" "http://127.0.0.1:$port/whoami"
done

rps() {
  wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" -H "Cookie: $COOKIE" "$1" | tee "$BENCH_WORK/wrk.out" |
    awk '/Requests\/sec/ {print $2}'
  if grep -q 'Non-2xx' "$BENCH_WORK/wrk.out"; then echo "non-2xx answers from $1" >&2; cat "$BENCH_WORK/wrk.out" >&2; exit 1; fi
}

echo "== wrk -t$THREADS -c$CONNS -d${DURATION}s, $ROUNDS rounds, metrics off and on taking turns (the first side alternates)"
for path in /healthz /whoami; do
  offs=() ons=()
  for r in $(seq "$ROUNDS"); do
    if [ $((r % 2)) -eq 1 ]; then
      o=$(rps "http://127.0.0.1:$OFF$path"); n=$(rps "http://127.0.0.1:$ON$path")
    else
      n=$(rps "http://127.0.0.1:$ON$path"); o=$(rps "http://127.0.0.1:$OFF$path")
    fi
    offs+=("$o") ons+=("$n")
    echo "$path round $r: off $o req/s, on $n req/s"
  done
  python3 - "$path" "${offs[*]}" "${ons[*]}" <<'PY'
import statistics, sys
off = statistics.median(map(float, sys.argv[2].split()))
on = statistics.median(map(float, sys.argv[3].split()))
print(f"{sys.argv[1]} median: metrics off {off:.0f} req/s, on {on:.0f} req/s, on/off {on / off:.3f} (goal >= 0.95)")
PY
done

echo "== GET /metrics (abridged)"
curl -fsS "http://127.0.0.1:$MPORT/metrics" |
  grep -E '^kivaro_(http_requests_total\{route="GET /(healthz|whoami)",status="2xx"|http_request_duration_seconds_count|postgres|redis|http_open|build)' |
  grep -v 'duration_seconds_count.* 0$'
