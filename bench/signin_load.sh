#!/usr/bin/env bash
# Full sign-ins under load, side by side: passkey (begin + finish with a software authenticator)
# and TOTP, from a fixed number of client threads on the loopback address, against two builds
# ("before" and "after") serving the same PostgreSQL and Redis in turns (ROUNDS turns each,
# alternating, medians kept). For each turn: sign-ins per second, statements and Redis commands
# per sign-in (pg_stat_statements, Redis commandstats) and the CPU every process took. Then, on a
# quiet machine, the round trips to PostgreSQL per sign-in (transactions counted by the database:
# every batch is one) and the ceiling: the same statements, batched alike, from a plain libpq
# client (signin_ceiling), with the after build's ratio to it. Rate limits are on with budgets too
# large to refuse anything, so their Redis work is counted.
# Usage: BEFORE_BIN=/path/to/older/kivaro KIVARO_BIN=build-bench/kivaro BENCH_BIN_DIR=build-bench/bench \
#          bash bench/signin_load.sh            (without BEFORE_BIN only the after side runs)
# Knobs: CLIENTS (client threads, default 16), DURATION (seconds per turn, default 10), ROUNDS
# (turns per side, default 5), MODES, COUNT_SECONDS (the round-trip count's load, default 3),
# BENCH_PG_DURABLE (0: a database that skips flushing commits to disk, as the tests run it).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
BENCH_BIN_DIR=${BENCH_BIN_DIR:-build/bench}
CLIENTS=${CLIENTS:-16}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-5}   # turns move by a fifth on a shared two-core machine: five a side steady the medians
MODES=${MODES:-passkey totp}
COUNT_SECONDS=${COUNT_SECONDS:-3}
BEFORE_BIN=${BEFORE_BIN:-}
export GOAL=${GOAL:-1.5}   # the after/before ratio the run is judged against
HMAC_KEY=bench-session-key-0123456789abcdefghijkl   # the one bench_start_kivaro gives kivaro
for b in "$BENCH_BIN_DIR/signin_load" "$BENCH_BIN_DIR/signin_ceiling"; do
  [ -x "$b" ] || { echo "missing $b: configure with -DKIVARO_BENCH=ON and build signin_load signin_ceiling" >&2; exit 1; }
done

bench_start_services
bench_enable_pg_stat_statements
LIMITS=(KIVARO_RATELIMIT_LOGIN_BEGIN=1000000000 KIVARO_RATELIMIT_LOGIN_FINISH=1000000000
        KIVARO_RATELIMIT_ACCOUNT_FAILURES=1000000000)
SIDES=() PORTS=() PIDS=()
if [ -n "$BEFORE_BIN" ]; then
  port=$(bench_free_port)
  KIVARO_BIN=$BEFORE_BIN bench_start_kivaro "$port" "${LIMITS[@]}"
  SIDES+=(before) PORTS+=("$port") PIDS+=("$BENCH_KIVARO_PID")
fi
port=$(bench_free_port)
bench_start_kivaro "$port" "${LIMITS[@]}"
SIDES+=(after) PORTS+=("$port") PIDS+=("$BENCH_KIVARO_PID")
NSIDES=${#SIDES[@]}
PORT_LIST=$(IFS=,; echo "${PORTS[*]}")

PG_BENCH_ADMIN="${PG_ADMIN_DSN%/postgres}/kivaro_bench"
PM_PID=$(head -n1 "$(readlink -f "$BENCH_WORK/pg")/data/postmaster.pid")
REDIS_PID=$(cat "$BENCH_WORK/redis/redis.pid")
rcli() { redis-cli -h 127.0.0.1 -p "$BENCH_REDIS_PORT" -a "$BENCH_REDIS_PASSWORD" --no-auth-warning "$@"; }
sql() { psql "$PG_BENCH_ADMIN" -X -q -A -t -c "$1"; }
# CPU clock ticks: a process with its reaped children; PostgreSQL as the postmaster and its backends.
ticks() { awk '{print $14+$15+$16+$17}' "/proc/$1/stat"; }
pg_ticks() {
  local t c
  t=$(ticks "$PM_PID")
  for c in $(ps -o pid= --ppid "$PM_PID"); do t=$((t + $(awk '{print $14+$15}' "/proc/$c/stat" 2>/dev/null || echo 0))); done
  echo "$t"
}
statements() {
  sql "SELECT COALESCE(sum(calls), 0) FROM pg_stat_statements s JOIN pg_roles r ON r.oid = s.userid WHERE r.rolname = 'kivaro_bench'"
}
redis_calls() { rcli info commandstats | tr -d '\r' | sed -n 's/^cmdstat_[^:]*:calls=\([0-9]*\),.*/\1/p' | awk '{s += $1} END {print s + 0}'; }
# Transactions of the benchmark database. A backend reports its counts when it has been idle a
# while (PostgreSQL 15: up to 10 s late), so readings are taken after a quiet pause.
xacts() { sql "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = 'kivaro_bench'"; }
wait_result() {  # wait_result FILE PHASE PID: the generator's RESULT line for PHASE
  for _ in $(seq 1200); do
    grep -q "^RESULT phase=$2 " "$1" && return 0
    kill -0 "$3" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "^RESULT phase=$2 " "$1"
}
wait_ready() {  # wait_ready SYNC PHASE PID
  for _ in $(seq 3000); do [ -e "$1.ready.$2" ] && return 0; kill -0 "$3" 2>/dev/null || break; sleep 0.1; done
  echo "load generator failed" >&2; exit 1
}
field() { sed -n "s/^RESULT phase=$2 .*\b$3=\([0-9.]*\).*/\1/p" "$1"; }

echo "== $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg); sides: ${SIDES[*]}; $CLIENTS client threads, ${DURATION}s turns, $ROUNDS turns per side; database commits $([ "$KV_PG_DURABLE" = 1 ] && echo "to disk (PostgreSQL's own settings)" || echo "without flushing (BENCH_PG_DURABLE=0)")"
TABLE="$BENCH_WORK/turns"
: >"$TABLE"
for mode in $MODES; do
  sync="$BENCH_WORK/sync-$mode"
  out="$BENCH_WORK/load-$mode.out"
  phases=$((ROUNDS * NSIDES))
  "$BENCH_BIN_DIR/signin_load" --mode="$mode" --port="$PORT_LIST" --phases="$phases" --dsn="$BENCH_DSN" \
    --hmac-key="$HMAC_KEY" --threads="$CLIENTS" --seconds="$DURATION" --sync="$sync" >"$out" 2>"$out.err" &
  gen=$!
  for k in $(seq 0 $((phases - 1))); do
    side=${SIDES[$((k % NSIDES))]}
    kpid=${PIDS[$((k % NSIDES))]}
    wait_ready "$sync" "$k" "$gen"
    sql "SELECT pg_stat_statements_reset()" >/dev/null
    rcli config resetstat >/dev/null
    k0=$(ticks "$kpid"); p0=$(pg_ticks); r0=$(ticks "$REDIS_PID")
    touch "$sync.go.$k"
    wait_result "$out" "$k" "$gen" || { cat "$out.err" >&2; echo "load generator failed" >&2; exit 1; }
    k1=$(ticks "$kpid"); p1=$(pg_ticks); r1=$(ticks "$REDIS_PID")
    n=$(field "$out" "$k" signins); secs=$(field "$out" "$k" seconds); errs=$(field "$out" "$k" errors)
    echo "$mode $side $n $secs $errs $(statements) $(redis_calls) $((k1 - k0)) $((p1 - p0)) $((r1 - r0)) $(cut -d' ' -f1 /proc/loadavg) $(field "$out" "$k" client_cpu_seconds)" >>"$TABLE"
    echo "  $mode turn $((k + 1))/$phases ($side): $(grep "port ${PORTS[$((k % NSIDES))]}:" "$out" | tail -n1)"
  done
  wait "$gen"
  grep 'signin_load: port' "$out.err" | sed 's/^/  /' || true
done

# Round trips: a short, quiet load per side, the database's transaction count read after pauses.
COUNTS="$BENCH_WORK/counts"
: >"$COUNTS"
for mode in $MODES; do
  sync="$BENCH_WORK/count-$mode"
  out="$BENCH_WORK/count-$mode.out"
  "$BENCH_BIN_DIR/signin_load" --mode="$mode" --port="$PORT_LIST" --dsn="$BENCH_DSN" --users=600 \
    --hmac-key="$HMAC_KEY" --threads=4 --seconds="$COUNT_SECONDS" --sync="$sync" >"$out" 2>"$out.err" &
  gen=$!
  for k in $(seq 0 $((NSIDES - 1))); do
    wait_ready "$sync" "$k" "$gen"
    sleep 11
    x0=$(xacts)
    sql "SELECT pg_stat_statements_reset()" >/dev/null
    rcli config resetstat >/dev/null
    touch "$sync.go.$k"
    wait_result "$out" "$k" "$gen" || { cat "$out.err" >&2; exit 1; }
    sleep 11
    s1=$(statements); c1=$(redis_calls); x1=$(xacts)
    # The readings' own psql sessions are transactions too: three of them fall in the window.
    echo "$mode ${SIDES[$k]} $(field "$out" "$k" signins) $s1 $c1 $((x1 - x0 - 3))" >>"$COUNTS"
  done
  wait "$gen"
done

# The ceiling: the same statements from a plain libpq client, ten connections as the pool has.
CEIL="$BENCH_WORK/ceiling"
: >"$CEIL"
for r in $(seq 1 "$ROUNDS"); do
  for mode in $MODES; do
    "$BENCH_BIN_DIR/signin_ceiling" --mode="$mode" --dsn="$BENCH_DSN" --seconds="$DURATION" >"$BENCH_WORK/ceil.out"
    echo "$mode $(sed -n 's/^RESULT signins=\([0-9]*\) seconds=\([0-9.]*\).*/\1 \2/p' "$BENCH_WORK/ceil.out")" >>"$CEIL"
  done
done

python3 - "$TABLE" "$COUNTS" "$CEIL" "$(getconf CLK_TCK)" "$MODES" <<'PY'
import os, statistics, sys
table, counts, ceil, hz, modes = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5].split()
turns = [l.split() for l in open(table) if l.strip()]
med = statistics.median
print("== summary (medians over turns)")
for mode in modes:
    rows = {}
    for t in turns:
        if t[0] != mode: continue
        n, secs = int(t[2]), float(t[3])
        nn = max(n, 1)
        rows.setdefault(t[1], []).append(dict(rate=n / secs, errors=int(t[4]), stmts=int(t[5]) / nn, redis=int(t[6]) / nn,
                                            k=1e3 * int(t[7]) / hz / nn, p=1e3 * int(t[8]) / hz / nn, r=1e3 * int(t[9]) / hz / nn,
                                            load=float(t[10]), g=1e3 * float(t[11]) / nn))
    rates = {}
    for side, rs in rows.items():
        rates[side] = med([r["rate"] for r in rs])
        each = ", ".join("%.0f" % r["rate"] for r in rs)
        print(f"  {mode:7s} {side:6s}: {rates[side]:7.1f} sign-ins/s (turns: {each}; "
              f"{sum(r['errors'] for r in rs)} failed requests); per sign-in: {med([r['stmts'] for r in rs]):.1f} statements, "
              f"{med([r['redis'] for r in rs]):.1f} Redis commands (scripts' own included); CPU ms kivaro {med([r['k'] for r in rs]):.2f}, "
              f"PostgreSQL {med([r['p'] for r in rs]):.2f}, Redis {med([r['r'] for r in rs]):.2f} "
              f"(load generator {med([r['g'] for r in rs]):.2f}); load average {med([r['load'] for r in rs]):.2f}")
    if "before" in rates and "after" in rates:
        print(f"  {mode:7s} after / before: {rates['after'] / rates['before']:.2f}x (goal >= {os.environ['GOAL']}x)")
    c = [l.split() for l in open(ceil) if l.split() and l.split()[0] == mode]
    if c:
        crate = med([int(x[1]) / float(x[2]) for x in c])
        print(f"  {mode:7s} ceiling (plain libpq, same statements and batches): {crate:.1f} sign-ins/s; "
              f"after / ceiling: {rates.get('after', 0) / crate:.2f}")
print("== statements and round trips per sign-in (a quiet run of each side)")
for l in open(counts):
    mode, side, n, stmts, redis, xacts = l.split()
    nn = max(int(n), 1)
    print(f"  {mode:7s} {side:6s}: {int(n)} sign-ins; PostgreSQL {int(stmts) / nn:.1f} statements in {int(xacts) / nn:.1f} round trips "
          f"(transactions); Redis {int(redis) / nn:.1f} commands (commandstats: the commands scripts run count too)")
PY
