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
OFF_PID=$BENCH_KIVARO_PID
ON=$(bench_free_port)
MPORT=$(bench_free_port)
bench_start_kivaro "$ON" KIVARO_METRICS_ADDR=127.0.0.1:$MPORT
ON_PID=$BENCH_KIVARO_PID
grep -q '^kivaro_build_info' <<<"$(curl -fsS "http://127.0.0.1:$MPORT/metrics")" \
  || { echo "no metrics on 127.0.0.1:$MPORT" >&2; exit 1; }

# A session minted through the first kivaro serves both (same key, same database).
bench_mint_session "http://127.0.0.1:$OFF"
for port in "$OFF" "$ON"; do
  curl -fsS -o /dev/null -H "Cookie: $COOKIE" "http://127.0.0.1:$port/whoami"
done

# run URL PID: prints "req/s us-of-CPU-per-answer"; the server's own cost per answer moves less
# with other work on the machine than its throughput does.
run() {
  local t0 t1 r
  t0=$(bench_ticks "$2")
  r=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" -H "Cookie: $COOKIE" "$1" | tee "$BENCH_WORK/wrk.out" |
    awk '/Requests\/sec/ {print $2}')
  t1=$(bench_ticks "$2")
  if grep -q 'Non-2xx' "$BENCH_WORK/wrk.out"; then echo "non-2xx answers from $1" >&2; cat "$BENCH_WORK/wrk.out" >&2; exit 1; fi
  # To a tenth of a microsecond: /healthz costs only some fifteen.
  python3 -c "import os,sys; b,a,r,d=map(float,sys.argv[1:]); print(r, round((a-b)/os.sysconf('SC_CLK_TCK')*1e6/(r*d), 1))" \
    "$t0" "$t1" "$r" "$DURATION"
}

echo "== wrk -t$THREADS -c$CONNS -d${DURATION}s, $ROUNDS rounds, metrics off and on taking turns (the first side alternates)"
for path in /healthz /whoami; do
  offs=() ons=() offc=() onc=()
  for r in $(seq "$ROUNDS"); do
    if [ $((r % 2)) -eq 1 ]; then
      o=$(run "http://127.0.0.1:$OFF$path" "$OFF_PID"); n=$(run "http://127.0.0.1:$ON$path" "$ON_PID")
    else
      n=$(run "http://127.0.0.1:$ON$path" "$ON_PID"); o=$(run "http://127.0.0.1:$OFF$path" "$OFF_PID")
    fi
    read -r orps ocpu <<<"$o"; read -r nrps ncpu <<<"$n"
    offs+=("$orps") ons+=("$nrps") offc+=("$ocpu") onc+=("$ncpu")
    echo "$path round $r: off $orps req/s ($ocpu us CPU/answer), on $nrps req/s ($ncpu us CPU/answer)"
  done
  python3 - "$path" "${offs[*]}" "${ons[*]}" "${offc[*]}" "${onc[*]}" <<'PY'
import statistics, sys
med = lambda a: statistics.median(map(float, a.split()))
off, on, offc, onc = (med(a) for a in sys.argv[2:6])
print(f"{sys.argv[1]} median: metrics off {off:.0f} req/s, on {on:.0f} req/s, on/off {on / off:.3f} (goal >= 0.95); "
      f"kivaro CPU per answer off {offc:.1f} us, on {onc:.1f} us")
PY
done

echo "== GET /metrics (abridged)"
curl -fsS "http://127.0.0.1:$MPORT/metrics" |
  grep -E '^kivaro_(http_requests_total\{route="GET /(healthz|whoami)",status="2xx"|http_request_duration_seconds_count|postgres|redis|http_open|build)' |
  grep -v 'duration_seconds_count.* 0$'
