#!/usr/bin/env bash
# SIGTERM under load: in-flight requests finish, new connections are refused, exit status 0;
# then the same with requests held past the 10-second grace period: exit status 1.
# Usage: bash faults/sigterm.sh   (KIVARO_BIN to test another build; ~60 s)
set -euo pipefail
cd "$(dirname "$0")/.."
. faults/lib.sh
faults_check_bin
bench_start_services
faults_export
status=0

one_case() {  # one_case RELEASE_AFTER_SIGNAL WANTED_EXIT_STATUS
  local port pid rc=0 log
  port=$(bench_free_port)
  faults_start_kivaro "$port"
  pid=$BENCH_KIVARO_PID
  log=$(faults_kivaro_log "$port")
  timeout 120 "$FAULTS_PY" faults/sigterm.py --port "$port" --dsn "$BENCH_DSN" --pid "$pid" --release "$1" || status=1
  wait "$pid" || rc=$?
  echo "   exit status $rc (want $2); 'shutting down' lines: $(faults_count_msg "$log" 'shutting down');" \
       "fatal line: $(grep -h ' ERROR fatal ' "$log" || echo none)"
  [ "$rc" = "$2" ] || { echo "FAIL exit status"; status=1; }
}
one_case 1.5 0
one_case 13 1
exit $status
