#!/usr/bin/env bash
# Quick start: installs what is missing, builds, starts a local PostgreSQL and Redis, applies the
# schema, makes a demo invitation and content folder, and runs kivaro in "dev" on 127.0.0.1:8080. Every
# KIVARO_* variable it is given goes to the service as given; .dev/env holds what the service
# runs with, for the operator's commands (scripts/kivaro). Ctrl-C stops everything it started.
#   scripts/dev.sh           the quick start
#   scripts/dev.sh --proxy   also nginx on localhost:8081 (the service's port + 1) in front of a
#                            demo application, guarded by forward authentication
#   scripts/dev.sh --clean   removes everything the quick start made, the database included
#                            (the build and the installed packages stay)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
. scripts/lib/services.sh

DEV=$ROOT/.dev
PG_PORT=${KIVARO_DEV_PG_PORT:-55432}
REDIS_PORT=${KIVARO_DEV_REDIS_PORT:-56379}

running() { [ -s "$DEV/dev.pid" ] && kill -0 "$(cat "$DEV/dev.pid")" 2>/dev/null; }

clean() {
  if running; then
    echo "scripts/dev.sh is running (process $(cat "$DEV/dev.pid")); stop it first" >&2
    exit 1
  fi
  [ -e "$DEV" ] || { echo "nothing to remove: no $DEV"; return; }
  [ ! -s "$DEV/redis.password" ] || kv_redis_stop "$REDIS_PORT" "$(cat "$DEV/redis.password")"
  local pgdata
  if [ -e "$DEV/pg" ]; then
    pgdata=$(readlink -f "$DEV/pg")
    kv_pg_remove "$DEV/pg"
    [ "$pgdata" = "$DEV/pg" ] || echo "removed $pgdata (PostgreSQL's data, which .dev/pg linked to)"
  fi
  rm -rf "$DEV"
  echo "removed $DEV"
}

PROXY=0
case "${1:-}" in
  "") ;;
  --proxy) PROXY=1 ;;
  --clean) clean; exit 0 ;;
  *) echo "usage: scripts/dev.sh [--proxy | --clean]" >&2; exit 2 ;;
esac
if running; then echo "scripts/dev.sh is running already (process $(cat "$DEV/dev.pid"))" >&2; exit 1; fi

bash scripts/install-deps.sh --without-node
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j"$(nproc)" kivaro

# Secrets made once per checkout, kept in the git-ignored folder so sessions survive restarts;
# readable by this account alone, as is everything else in it. The folder itself can be passed
# through (not listed), so that the postgres account reaches its data in .dev/pg.
umask 077
mkdir -p "$DEV"
chmod 711 "$DEV"
secret() {
  [ -s "$DEV/$1" ] || head -c "$2" /dev/urandom | base64 | tr -d '/+=' >"$DEV/$1"
  chmod 600 "$DEV/$1"
}
secret redis.password 24
secret db.password 24
secret session.key 48
secret pg.admin 24
REDIS_PASSWORD=$(cat "$DEV/redis.password")
PG_ADMIN_PASSWORD=$(cat "$DEV/pg.admin")

PIDS=()
stop_all() {
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  kv_redis_stop "$REDIS_PORT" "$REDIS_PASSWORD"
  kv_pg_stop "$DEV/pg"
  rm -f "$DEV/dev.pid"
}
trap stop_all EXIT
trap 'exit 130' INT TERM
echo $$ >"$DEV/dev.pid"

kv_pg_start "$DEV/pg" "$PG_PORT"
kv_redis_start "$DEV/redis" "$REDIS_PORT" "$REDIS_PASSWORD"
DSN=$(kv_pg_database "$PG_PORT" kivaro "$(cat "$DEV/db.password")")

# What the service runs with: the quick start's values unless the caller gave their own.
# Loopback only: a development service (no Secure cookies, the debug route) is for this machine.
ADDR=${KIVARO_HTTP_ADDR:-127.0.0.1:8080}
PORT=${ADDR##*:}
export KIVARO_HTTP_ADDR=$ADDR
export KIVARO_ENV=${KIVARO_ENV:-dev}
export KIVARO_POSTGRES_DSN=${KIVARO_POSTGRES_DSN:-$DSN}
export KIVARO_REDIS_ADDR=${KIVARO_REDIS_ADDR:-127.0.0.1:$REDIS_PORT}
export KIVARO_REDIS_PASSWORD=${KIVARO_REDIS_PASSWORD:-$REDIS_PASSWORD}
export KIVARO_SESSION_HMAC_KEY=${KIVARO_SESSION_HMAC_KEY:-$(cat "$DEV/session.key")}
export KIVARO_ALLOWED_ORIGINS=${KIVARO_ALLOWED_ORIGINS:-http://localhost:$PORT}
export KIVARO_WEBAUTHN_RP_ORIGINS=${KIVARO_WEBAUTHN_RP_ORIGINS:-http://localhost:$PORT}
# Discoverable passkeys, so that "Sign in with a passkey" works with the one just registered;
# set to empty to leave it to the authenticator.
export KIVARO_WEBAUTHN_RESIDENT_KEY=${KIVARO_WEBAUTHN_RESIDENT_KEY-preferred}
export KIVARO_CONTENT_DIR=${KIVARO_CONTENT_DIR:-$DEV/content}
URL=${KIVARO_WEBAUTHN_RP_ORIGINS%%,*}
URL=${URL%/}
PROXY_PORT=${KIVARO_DEV_PROXY_PORT:-$((PORT + 1))}
if [ "$PROXY" = 1 ]; then
  . scripts/proxy/demo.sh
  kv_demo_settings "$URL"
fi

# Every KIVARO_* setting the service gets (the scripts' own KIVARO_DEV_* aside), in a form
# `set -a; . .dev/env; set +a` reads back.
for v in $(compgen -e | grep '^KIVARO_' | grep -v '^KIVARO_DEV_' | sort); do
  printf "%s='%s'\n" "$v" "${!v//\'/\'\\\'\'}"
done >"$DEV/env"
chmod 600 "$DEV/env"

build/kivaro migrate >"$DEV/migrate.log" || { cat "$DEV/migrate.log"; exit 1; }
mkdir -p "$KIVARO_CONTENT_DIR"
[ -f "$KIVARO_CONTENT_DIR/index.html" ] || cp -R scripts/demo/. "$KIVARO_CONTENT_DIR/"

# The demo invitation, while demo@example.org has no account; a week long, renewed by each run.
demo_status=$(build/kivaro user show demo@example.org --json 2>/dev/null |
              python3 -c 'import json, sys; print(json.load(sys.stdin)["status"])' 2>/dev/null || true)
case "$demo_status" in
  "")
    link=$(build/kivaro invite create --email demo@example.org --username demo | head -n 1)
    DEMO="Demo invitation for demo@example.org:

      $link

  Open it in a browser on this machine, register a passkey or an authenticator app, then sign in
  at $URL/login." ;;
  pending)
    # Only the invitation that made the account goes on with its registration.
    token=$(build/kivaro invite list --json | python3 -c '
import json, sys
mine = [i for i in json.load(sys.stdin)["invites"] if i["email"] == "demo@example.org"]
print(max(mine, key=lambda i: i["created_at"])["token"] if mine else "")')
    if [ -n "$token" ]; then
      DEMO="demo@example.org began registering; finish with its invitation:

      $URL/register?token=$token"
    else
      DEMO="demo@example.org began registering, but its invitation has expired: invite another
  address (below), or start afresh with scripts/dev.sh --clean."
    fi ;;
  *)
    DEMO="demo@example.org is registered (status $demo_status): sign in at $URL/login." ;;
esac

build/kivaro &
PIDS+=($!)
KIVARO_PID=$!
HOST=${ADDR%:*}
case "$HOST" in ""|0.0.0.0|"[::]") HOST=127.0.0.1 ;; esac
kv_wait_http "http://$HOST:$PORT/healthz" /dev/null "$KIVARO_PID" ||
  { echo "kivaro did not answer at http://$HOST:$PORT/healthz" >&2; exit 1; }

PROXY_TEXT=
if [ "$PROXY" = 1 ]; then
  kv_demo_start "$DEV/proxy" "$PROXY_PORT" "$PORT" "$URL"
  PROXY_TEXT="
  Forward authentication: http://localhost:$PROXY_PORT/ is an application behind nginx
  (.dev/proxy/nginx/nginx.conf: the block of docs/forward-auth.md). Without a session nginx refuses it and
  sends you to sign in; afterwards you are brought back and the page shows the identity headers
  kivaro handed on.
"
fi

cat <<MSG

  kivaro is running on $URL (environment "$KIVARO_ENV"); its settings are in .dev/env.
  $DEMO
$PROXY_TEXT
  The operator's commands, from another terminal:

      scripts/kivaro invite create --email ada@example.org --username ada
      scripts/kivaro user list

  Ctrl-C stops kivaro, PostgreSQL$([ "$PROXY" = 1 ] && echo ", Redis, nginx and the demo application" || echo " and Redis").

MSG
wait "$KIVARO_PID" || true
