#!/usr/bin/env bash
# The nothing-lost run beside the throughput figures: 1,000 people registering and signing in
# concurrently (faults/nothing_lost.py: 64 clients, default budgets), then every promised row
# counted, with exactly one audit event per successful step. Runs once per build given, so that
# a change made for speed is shown to lose nothing that the build before it kept.
# Usage: BEFORE_BIN=/path/to/older/kivaro KIVARO_BIN=build-bench/kivaro bash bench/nothing_lost.sh [ACCOUNTS [CLIENTS]]
set -uo pipefail
cd "$(dirname "$0")/.."
KIVARO_BIN=${KIVARO_BIN:-build/kivaro}
status=0
for side in before after; do
  if [ "$side" = before ]; then bin=${BEFORE_BIN:-}; else bin=$KIVARO_BIN; fi
  [ -n "$bin" ] || continue
  echo "== $side: $bin"
  KIVARO_BIN=$bin bash faults/nothing_lost.sh "${1:-1000}" "${2:-64}" | sed 's/^/  /'
  [ "${PIPESTATUS[0]}" = 0 ] || status=1
done
exit $status
