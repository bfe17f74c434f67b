#!/usr/bin/env bash
# PostgreSQL or Redis stopped for a while and started again under load, kivaro left running.
# Usage: bash faults/outage.sh postgres|redis   (KIVARO_BIN to test another build; ~40 s)
set -euo pipefail
cd "$(dirname "$0")/.."
. faults/lib.sh
TARGET=${1:?postgres or redis}
faults_check_bin
bench_start_services
faults_export
PORT=$(bench_free_port)
if [ "$TARGET" = redis ]; then
  # A small budget on the setup route shows the limiter refusing before and failing open during.
  REG_LIMIT=3
else
  REG_LIMIT=1000000
fi
faults_start_kivaro "$PORT" KIVARO_RATELIMIT_REGISTER_BEGIN=$REG_LIMIT \
  KIVARO_RATELIMIT_LOGIN_BEGIN=1000000 KIVARO_RATELIMIT_LOGIN_FINISH=1000000
PID=$BENCH_KIVARO_PID
LOG=$(faults_kivaro_log "$PORT")
status=0
timeout 120 "$FAULTS_PY" faults/outage.py --port "$PORT" --dsn "$BENCH_DSN" --target "$TARGET" \
  "${@:2}" || status=$?
if kill -0 "$PID" 2>/dev/null; then
  echo "-- kivaro pid $PID still serving: never restarted"
else
  echo "FAIL kivaro exited during the run"; status=1
fi
echo "-- kivaro log lines: 'ratelimit: failed (failing open)' $(faults_count_msg "$LOG" 'ratelimit: failed (failing open)')," \
     "'session lookup failed' $(faults_count_msg "$LOG" 'session lookup failed')," \
     "'audit: write failed' $(faults_count_msg "$LOG" 'audit: write failed')," \
     "'login: save challenge failed' $(faults_count_msg "$LOG" 'login: save challenge failed')"
exit $status
