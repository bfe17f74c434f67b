#!/usr/bin/env bash
# GET /whoami with a valid session under wrk, beside pgbench running the same three statements
# (session lookup, user by id, roles) with 10 clients and prepared statements against the same
# database: one pgbench transaction is the database work of one /whoami. Then GET / (the filled-in
# index page) and a 1 MiB asset under wrk with the same session.
# Usage: KIVARO_BIN=build-bench/kivaro bash bench/whoami.sh   (a release build; default build/kivaro)
# Knobs: THREADS (wrk threads, default nproc), CONNS, DURATION (seconds), ROUNDS.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
THREADS=${THREADS:-$(nproc)}
CONNS=${CONNS:-64}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
PGCLIENTS=10

bench_start_services
KPORT=$(bench_free_port)
bench_start_kivaro "$KPORT"
BASE="http://127.0.0.1:$KPORT"

bench_mint_session "$BASE"
echo "== user $USER_ID, session minted; GET /whoami answers:"
curl -fsS -H "Cookie: $COOKIE" "$BASE/whoami"; echo

bench_session_sql "$BENCH_WORK/whoami.sql"
echo "== pgbench script:"; cat "$BENCH_WORK/whoami.sql"

pg_pids() { pgrep -d ' ' -f "postgres" || true; }
# Microseconds of CPU per answer: cpu_us TICKS_BEFORE TICKS_AFTER RATE
cpu_us() { bench_cpu_us "$1" "$2" "$(python3 -c "print($3*$DURATION)")"; }

wrk_rps() { wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" -H "Cookie: $COOKIE" "$@" | tee "$BENCH_WORK/wrk.out" | awk '/Requests\/sec/ {print $2}'; }
pg_tps() {
  pgbench -n -M prepared -c "$PGCLIENTS" -j "$THREADS" -T "$DURATION" -f "$BENCH_WORK/whoami.sql" \
    -D sid="$SESSION_ID" -D uid="$USER_ID" "$BENCH_DSN" 2>&1 |
    tee "$BENCH_WORK/pgbench.out" | awk '/^tps = .*without initial/ {print $3}'
}

# Other work on the machine comes and goes, so the two take turns and each keeps its median.
ks=() ps=()
echo "== GET /whoami: wrk -t$THREADS -c$CONNS -d${DURATION}s vs pgbench -M prepared -c$PGCLIENTS, $ROUNDS rounds"
for r in $(seq "$ROUNDS"); do
  k0=$(bench_ticks "$BENCH_KIVARO_PID"); d0=$(bench_ticks $(pg_pids))
  k=$(wrk_rps "$BASE/whoami"); ks+=("$k")
  k1=$(bench_ticks "$BENCH_KIVARO_PID"); d1=$(bench_ticks $(pg_pids))
  grep -q 'Non-2xx' "$BENCH_WORK/wrk.out" && { echo "non-2xx answers from /whoami" >&2; cat "$BENCH_WORK/wrk.out" >&2; exit 1; }
  e0=$(bench_ticks $(pg_pids))
  p=$(pg_tps); ps+=("$p")
  e1=$(bench_ticks $(pg_pids))
  [ -n "$p" ] || { cat "$BENCH_WORK/pgbench.out" >&2; exit 1; }
  echo "round $r: kivaro $k req/s, pgbench $p tps; CPU per answer: kivaro $(cpu_us "$k0" "$k1" "$k") us +" \
    "postgres $(cpu_us "$d0" "$d1" "$k") us, against postgres $(cpu_us "$e0" "$e1" "$p") us per pgbench transaction"
done
python3 - "${ks[*]}" "${ps[*]}" <<'PY'
import statistics, sys
k = statistics.median(map(float, sys.argv[1].split()))
p = statistics.median(map(float, sys.argv[2].split()))
print(f"whoami median: kivaro {k:.0f} req/s, pgbench {p:.0f} tps, ratio {k / p:.2f} (target >= 0.80)")
PY

head -c $((1024 * 1024)) /dev/urandom >"$BENCH_WORK/content/big.bin"
for path in / /assets/big.bin; do
  echo "== GET $path: wrk -t$THREADS -c$CONNS -d${DURATION}s"
  wrk_rps "$BASE$path" >/dev/null
  grep -q 'Non-2xx' "$BENCH_WORK/wrk.out" && { echo "non-2xx answers from $path" >&2; cat "$BENCH_WORK/wrk.out" >&2; exit 1; }
  awk '/Latency|Requests\/sec|Transfer\/sec/' "$BENCH_WORK/wrk.out"
done
