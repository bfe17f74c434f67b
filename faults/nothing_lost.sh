#!/usr/bin/env bash
# Nothing lost: a mixed load of registrations, sign-ins and page views, then every promised row
# is looked for. The limiters run with their default budgets (each person has an address).
# Usage: bash faults/nothing_lost.sh [ACCOUNTS [CLIENTS]]   (KIVARO_BIN for another build; ~1-2 min)
set -euo pipefail
cd "$(dirname "$0")/.."
. faults/lib.sh
faults_check_bin
bench_start_services
PORT=$(bench_free_port)
faults_start_kivaro "$PORT" KIVARO_RATELIMIT_REGISTER_BEGIN=5 KIVARO_RATELIMIT_LOGIN_BEGIN=30 \
  KIVARO_RATELIMIT_LOGIN_FINISH=6
LOG=$(faults_kivaro_log "$PORT")
status=0
timeout 600 "$FAULTS_PY" faults/nothing_lost.py --port "$PORT" --dsn "$BENCH_DSN" \
  --accounts "${1:-1000}" --clients "${2:-64}" || status=1
echo "   kivaro log: $(grep -c '"level":"ERROR"' "$LOG" || true) ERROR lines," \
     "$(grep -c '"level":"WARN"' "$LOG" || true) WARN lines"
grep -h '"level":"\(ERROR\|WARN\)"' "$LOG" | head -5 || true
exit $status
