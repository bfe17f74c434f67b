#!/usr/bin/env bash
# Every fault proof in turn, each against its own throwaway servers; prints each one's figures
# and a closing PASS/FAIL line per proof. About 5 minutes on a 2-core machine.
# Usage: bash faults/run_all.sh   (KIVARO_BIN to test another build)
set -uo pipefail
cd "$(dirname "$0")/.."
declare -A result
for proof in "outage.sh postgres" "outage.sh redis" "sigterm.sh" "slow.sh" "body.sh" "nothing_lost.sh"; do
  echo "######## faults/$proof"
  if bash faults/$proof; then result[$proof]=PASS; else result[$proof]=FAIL; fi
done
status=0
for proof in "${!result[@]}"; do
  echo "${result[$proof]} faults/$proof"
  [ "${result[$proof]}" = PASS ] || status=1
done
exit $status
