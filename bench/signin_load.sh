#!/usr/bin/env bash
# Full sign-ins under load: passkey (begin + finish with a software authenticator) and TOTP, each
# for a fixed time from a fixed number of client threads on the loopback address. For each kind:
# sign-ins per second, where the server-side time of the requests went (statement time from
# pg_stat_statements, command time from Redis INFO commandstats, signature verification as the
# per-verify cost from the authn benchmark times the count) and the CPU every process took. With the
# machine saturated, the CPU split is where the time goes; request latency is mostly queueing.
# Rate limits are on with budgets too large to refuse anything, so their Redis work is counted.
# Usage: KIVARO_BIN=build-bench/kivaro BENCH_BIN_DIR=build-bench/bench bash bench/signin_load.sh
# Knobs: CLIENTS (client threads, default 16), DURATION (seconds, default 10), MODES, PERF=1
# (also profile kivaro with perf and show its time by library).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
BENCH_BIN_DIR=${BENCH_BIN_DIR:-build/bench}
CLIENTS=${CLIENTS:-16}
DURATION=${DURATION:-10}
MODES=${MODES:-passkey totp}
HMAC_KEY=bench-session-key-0123456789abcdefghijkl   # the one bench_start_kivaro gives kivaro
for b in "$BENCH_BIN_DIR/signin_load" "$BENCH_BIN_DIR/authn_bench"; do
  [ -x "$b" ] || { echo "missing $b: configure with -DKIVARO_BENCH=ON and build signin_load authn_bench" >&2; exit 1; }
done

bench_start_services
bench_enable_pg_stat_statements
KPORT=$(bench_free_port)
bench_start_kivaro "$KPORT" KIVARO_RATELIMIT_LOGIN_BEGIN=1000000000 KIVARO_RATELIMIT_LOGIN_FINISH=1000000000 \
  KIVARO_RATELIMIT_ACCOUNT_FAILURES=1000000000

PG_BENCH_ADMIN="${PG_ADMIN_DSN%/postgres}/kivaro_bench"
PM_PID=$(head -n1 "$(readlink -f "$BENCH_WORK/pg")/data/postmaster.pid")
REDIS_PID=$(cat "$BENCH_WORK/redis/redis.pid")
rcli() { redis-cli -h 127.0.0.1 -p "$BENCH_REDIS_PORT" -a "$BENCH_REDIS_PASSWORD" --no-auth-warning "$@"; }
# CPU clock ticks: a process with its reaped children; PostgreSQL as the postmaster and its backends.
ticks() { awk '{print $14+$15+$16+$17}' "/proc/$1/stat"; }
pg_ticks() {
  local t c
  t=$(ticks "$PM_PID")
  for c in $(ps -o pid= --ppid "$PM_PID"); do t=$((t + $(awk '{print $14+$15}' "/proc/$c/stat" 2>/dev/null || echo 0))); done
  echo "$t"
}
machine_ticks() { awk '/^cpu / {print $2+$3+$4+$7+$8, $5+$6}' /proc/stat; }  # busy, idle

echo "== per-verify cost of an ES256 sign-in (parse + verify), authn benchmark"
verify_ns=$("$BENCH_BIN_DIR/authn_bench" --benchmark_filter=BM_ParseAndVerifyES256Assertion \
  --benchmark_min_time=1 --benchmark_format=json 2>/dev/null |
  python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["cpu_time"] * {"ns":1,"us":1e3,"ms":1e6}[b["time_unit"]])')
echo "verify: $(python3 -c "print(f'{$verify_ns/1000:.1f}')") us CPU"

for mode in $MODES; do
  sync="$BENCH_WORK/sync-$mode"
  out="$BENCH_WORK/load-$mode.out"
  "$BENCH_BIN_DIR/signin_load" --mode="$mode" --port="$KPORT" --dsn="$BENCH_DSN" --hmac-key="$HMAC_KEY" \
    --threads="$CLIENTS" --seconds="$DURATION" --sync="$sync" >"$out" &
  gen=$!
  for _ in $(seq 1200); do [ -e "$sync.ready" ] && break; kill -0 "$gen" 2>/dev/null || break; sleep 0.1; done
  [ -e "$sync.ready" ] || { wait "$gen"; echo "load generator failed" >&2; exit 1; }
  psql "$PG_BENCH_ADMIN" -X -q -A -t -c "SELECT pg_stat_statements_reset()" >/dev/null
  rcli config resetstat >/dev/null
  k0=$(ticks "$BENCH_KIVARO_PID"); p0=$(pg_ticks); r0=$(ticks "$REDIS_PID"); read -r mb0 mi0 < <(machine_ticks)
  perf_pid=
  if [ "${PERF:-0}" = 1 ]; then
    perf record -q -F 499 -p "$BENCH_KIVARO_PID" -o "$BENCH_WORK/perf-$mode.data" -- sleep "$DURATION" 2>/dev/null &
    perf_pid=$!
  fi
  touch "$sync.go"
  wait "$gen"
  k1=$(ticks "$BENCH_KIVARO_PID"); p1=$(pg_ticks); r1=$(ticks "$REDIS_PID"); read -r mb1 mi1 < <(machine_ticks)
  if [ -n "$perf_pid" ]; then wait "$perf_pid" || true; fi
  db_ms=$(psql "$PG_BENCH_ADMIN" -X -q -A -t -c \
    "SELECT COALESCE(sum(total_exec_time + total_plan_time), 0) FROM pg_stat_statements s JOIN pg_roles r ON r.oid = s.userid WHERE r.rolname = 'kivaro_bench'")
  top=$(psql "$PG_BENCH_ADMIN" -X -q -A -t -F ' | ' -c \
    "SELECT calls, round((total_exec_time + total_plan_time)::numeric, 1) || ' ms', left(regexp_replace(query, '\s+', ' ', 'g'), 70)
     FROM pg_stat_statements s JOIN pg_roles r ON r.oid = s.userid WHERE r.rolname = 'kivaro_bench'
     ORDER BY total_exec_time + total_plan_time DESC LIMIT 6")
  redis_usec=$(rcli info commandstats | tr -d '\r' | sed -n 's/.*usec=\([0-9]*\),.*/\1/p' | awk '{s += $1} END {print s + 0}')
  redis_top=$(rcli info commandstats | tr -d '\r' | sed -n 's/^cmdstat_\([a-z|]*\):calls=\([0-9]*\),usec=\([0-9]*\),.*/\1 \2 calls \3 us/p' | sort -k4 -n -r | head -4 | paste -sd';')

  echo "== $mode sign-ins: $CLIENTS client threads, ${DURATION}s"
  grep -v '^RESULT' "$out"
  python3 - "$(grep '^RESULT' "$out")" "$mode" "$db_ms" "$redis_usec" "$verify_ns" \
    "$((k1 - k0))" "$((p1 - p0))" "$((r1 - r0))" "$((mb1 - mb0))" "$((mi1 - mi0))" "$(getconf CLK_TCK)" "$(nproc)" <<'PY'
import sys
res = dict(kv.split("=") for kv in sys.argv[1].split()[1:])
mode = sys.argv[2]
db_s, redis_s, verify_s = float(sys.argv[3]) / 1e3, float(sys.argv[4]) / 1e6, float(sys.argv[5]) / 1e9
k, p, r, busy, idle, hz, ncpu = (float(x) for x in sys.argv[6:13])
n, secs, req_s = int(res["signins"]), float(res["seconds"]), float(res["request_seconds"])
client = float(res["client_cpu_seconds"])
print(f"  {n / secs:.1f} sign-ins/s ({res['requests']} requests, {res['errors']} failed)")
nn = max(n, 1)
per = lambda ticks: 1e3 * ticks / hz / nn
kc, pc, rc, gc = per(k), per(p), per(r), 1e3 * client / nn
vc = 1e3 * verify_s if mode == "passkey" else 0.0
server = kc + pc + rc
print(f"  CPU per sign-in: kivaro {kc:.2f} ms, PostgreSQL {pc:.2f} ms, Redis {rc:.2f} ms "
      f"(load generator {gc:.2f} ms); machine busy {100 * busy / (busy + idle):.0f} % of {int(ncpu)} cores")
print("  share of the server-side CPU per sign-in:")
for name, t in (("PostgreSQL", pc), ("Redis", rc), ("signature verification (in kivaro)", vc),
                ("kivaro, everything else", kc - vc)):
    print(f"    {name:36s} {t:6.2f} ms  {100 * t / server:5.1f} %")
print(f"  as the servers report it, per sign-in: statement time {1e3 * db_s / nn:.2f} ms (pg_stat_statements), "
      f"command time {1e3 * redis_s / nn:.2f} ms (Redis commandstats)")
print(f"  mean time a request was in flight: {1e3 * req_s / float(res['requests']):.1f} ms")
PY
  echo "  top statements (calls | time | text):"; echo "$top" | sed 's/^/    /'
  echo "  top Redis commands: $redis_top"
  if [ "${PERF:-0}" = 1 ]; then
    echo "  kivaro CPU by library (perf):"
    perf report -i "$BENCH_WORK/perf-$mode.data" --stdio --no-children --sort dso 2>/dev/null | grep '%' | head -8 | sed 's/^/    /'
  fi
done
