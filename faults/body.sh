#!/usr/bin/env bash
# Bodies over 1 MiB: 400 "invalid body" and the connection closed, on every sign-in route.
# Usage: bash faults/body.sh   (KIVARO_BIN to test another build; ~15 s)
set -euo pipefail
cd "$(dirname "$0")/.."
. faults/lib.sh
faults_check_bin
bench_start_services
PORT=$(bench_free_port)
faults_start_kivaro "$PORT"
timeout 120 "$FAULTS_PY" faults/body.py --port "$PORT"
