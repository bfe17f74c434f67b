#!/usr/bin/env bash
# Sealing's cost. First passkey sign-ins per second of this build (sealing on, at its default
# interval) beside the commit before sealing existed, side by side in one run (signin_load.sh,
# goal after / before >= 0.97x); then the sealer's own cost per 10,000 events (seal_cost: wall
# clock and the sealer's CPU for one round over them, and PostgreSQL's CPU in that round).
# Usage: BEFORE_BIN=/path/to/kivaro-before-sealing KIVARO_BIN=build-bench/kivaro \
#          BENCH_BIN_DIR=build-bench/bench bash bench/sealing.sh
# Knobs: those of signin_load.sh (CLIENTS, DURATION, ROUNDS); SEAL_EVENTS (default 10000),
# SEAL_ROUNDS (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_BIN_DIR=${BENCH_BIN_DIR:-build/bench}
[ -x "$BENCH_BIN_DIR/seal_cost" ] || { echo "missing $BENCH_BIN_DIR/seal_cost: configure with -DKIVARO_BENCH=ON and build seal_cost" >&2; exit 1; }
[ -n "${BEFORE_BIN:-}" ] || { echo "BEFORE_BIN: a kivaro built from the commit before sealing" >&2; exit 1; }

echo "== passkey sign-ins, sealing on (after) against the build before sealing (before)"
MODES=passkey GOAL=0.97 KIVARO_AUDIT_SEAL_INTERVAL=10s bash bench/signin_load.sh

echo "== the sealer's own cost"
. bench/lib.sh
bench_start_services
PM_PID=$(head -n1 "$(readlink -f "$BENCH_WORK/pg")/data/postmaster.pid")
pg_ticks() {
  local t c
  t=$(awk '{print $14+$15+$16+$17}' "/proc/$PM_PID/stat")
  for c in $(ps -o pid= --ppid "$PM_PID"); do t=$((t + $(awk '{print $14+$15}' "/proc/$c/stat" 2>/dev/null || echo 0))); done
  echo "$t"
}
before=$(pg_ticks)
"$BENCH_BIN_DIR/seal_cost" --dsn="$BENCH_DSN" --events="${SEAL_EVENTS:-10000}" --rounds="${SEAL_ROUNDS:-5}" | tee "$BENCH_WORK/seal_cost.out"
after=$(pg_ticks)
echo "  PostgreSQL CPU over the whole run (writing the events included): $(( (after - before) * 1000 / $(getconf CLK_TCK) )) ms"
