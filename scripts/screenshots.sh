#!/usr/bin/env bash
# Refreshes the pictures of the pages in docs/images/ that the README shows: runs the browser
# suite, which takes a screenshot of every state it reaches at a phone's width (375 px) and a
# desktop's (1280 px) into e2e/screenshots/, then copies a few of those. pngquant, when
# installed, makes the copies smaller.
# Usage: scripts/screenshots.sh   (needs build/kivaro; starts a throwaway PostgreSQL unless
# TEST_POSTGRES_ADMIN_DSN names a running one)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/services.sh

# The README's pictures, by the suite's names for them.
PICTURES=(login-1280 account-signed-in-1280 login-375 account-signed-in-375)

WORK=$(mktemp -d /var/tmp/kivaro-screenshots-XXXXXX)
OWN_PG=
cleanup() {
  [ -z "$OWN_PG" ] || kv_pg_remove "$WORK/pg"
  rm -rf "$WORK"
}
trap cleanup EXIT
if [ -z "${TEST_POSTGRES_ADMIN_DSN:-}" ]; then
  OWN_PG=1
  kv_pg_start "$WORK/pg" "$(kv_free_port)"
  export TEST_POSTGRES_ADMIN_DSN=$PG_ADMIN_DSN
fi

rm -rf e2e/screenshots
bash scripts/e2e.sh "$WORK/e2e"

mkdir -p docs/images
for name in "${PICTURES[@]}"; do
  from=e2e/screenshots/$name.png to=docs/images/$name.png
  [ -f "$from" ] || { echo "the browser suite took no $name.png" >&2; exit 1; }
  if command -v pngquant >/dev/null 2>&1; then
    pngquant --force --skip-if-larger --quality=70-95 --strip --output "$to" "$from" || cp "$from" "$to"
  else
    cp "$from" "$to"
  fi
  echo "$to: $(stat -c %s "$to") bytes"
done
