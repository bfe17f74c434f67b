#!/usr/bin/env bash
# Slow clients: header trickles cut at 5 s, and a crowd of 1,000 slow connections beside fast ones.
# Usage: bash faults/slow.sh [SLOW_CONNECTIONS]   (KIVARO_BIN to test another build; ~60 s)
set -euo pipefail
cd "$(dirname "$0")/.."
. faults/lib.sh
faults_check_bin
bench_start_services
PORT=$(bench_free_port)
faults_start_kivaro "$PORT"
status=0
timeout 120 "$FAULTS_PY" faults/slow.py trickle --port "$PORT" || status=1
timeout 180 "$FAULTS_PY" faults/slow.py crowd --port "$PORT" --slow "${1:-1000}" || status=1
exit $status
