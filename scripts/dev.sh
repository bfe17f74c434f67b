#!/usr/bin/env bash
# Quick start: installs what is missing, builds, starts a local PostgreSQL and Redis under .dev/,
# applies the schema, makes a demo invitation and content folder, and runs kivaro in "dev" on :8080.
# Ctrl-C stops the service and both servers.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
. scripts/lib/services.sh

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j"$(nproc)" kivaro

DEV=$ROOT/.dev
PG_PORT=${KIVARO_DEV_PG_PORT:-55432}
REDIS_PORT=${KIVARO_DEV_REDIS_PORT:-56379}
mkdir -p "$DEV"
# Secrets made once per checkout, kept in the git-ignored folder so sessions survive restarts.
[ -s "$DEV/redis.password" ] || head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$DEV/redis.password"
[ -s "$DEV/db.password" ] || head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$DEV/db.password"
[ -s "$DEV/session.key" ] || head -c 48 /dev/urandom | base64 | tr -d '/+=' >"$DEV/session.key"
[ -s "$DEV/pg.admin" ] || head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$DEV/pg.admin"
REDIS_PASSWORD=$(cat "$DEV/redis.password")
PG_ADMIN_PASSWORD=$(cat "$DEV/pg.admin")

stop_all() {
  kv_redis_stop "$REDIS_PORT" "$REDIS_PASSWORD"
  kv_pg_stop "$DEV/pg"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

kv_pg_start "$DEV/pg" "$PG_PORT"
kv_redis_start "$DEV/redis" "$REDIS_PORT" "$REDIS_PASSWORD"
DSN=$(kv_pg_database "$PG_PORT" kivaro "$(cat "$DEV/db.password")")
psql "$DSN" -X -q -v ON_ERROR_STOP=1 -f db/schema.sql >/dev/null

# A demo invitation, valid for a week; re-running the quick start renews it.
TOKEN=$(head -c 18 /dev/urandom | base64 | tr '/+' '_-')
psql "$DSN" -X -q -v ON_ERROR_STOP=1 -v token="$TOKEN" <<'SQL' >/dev/null
INSERT INTO registration_invites (token, email, username, created_at, expires_at)
VALUES (:'token', 'demo@example.org', 'demo', now(), now() + interval '7 days');
SQL

mkdir -p "$DEV/content"
[ -f "$DEV/content/index.html" ] || cp -R scripts/demo/. "$DEV/content/"

export KIVARO_ENV=dev
export KIVARO_HTTP_ADDR=${KIVARO_HTTP_ADDR:-:8080}
export KIVARO_POSTGRES_DSN=$DSN
export KIVARO_REDIS_ADDR=127.0.0.1:$REDIS_PORT
export KIVARO_REDIS_PASSWORD=$REDIS_PASSWORD
export KIVARO_SESSION_HMAC_KEY=$(cat "$DEV/session.key")
export KIVARO_ALLOWED_ORIGINS=${KIVARO_ALLOWED_ORIGINS:-http://localhost:8080}
export KIVARO_WEBAUTHN_RP_ORIGINS=${KIVARO_WEBAUTHN_RP_ORIGINS:-http://localhost:8080}
export KIVARO_CONTENT_DIR=$DEV/content

cat <<MSG

  kivaro is starting on http://localhost:8080 (environment "dev").
  Demo invitation for demo@example.org:

      http://localhost:8080/register?token=$TOKEN

  Open it in a browser on this machine, register a passkey or an authenticator app, then sign in
  at http://localhost:8080/login. Ctrl-C stops kivaro, PostgreSQL and Redis.

MSG
build/kivaro &
KIVARO_PID=$!
trap 'kill -TERM $KIVARO_PID 2>/dev/null || true' INT TERM
wait $KIVARO_PID || true
wait $KIVARO_PID 2>/dev/null || true
