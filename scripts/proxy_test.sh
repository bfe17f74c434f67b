#!/usr/bin/env bash
# Forward authentication through real proxies: Redis, a fresh database and kivaro, an upstream that
# echoes the headers it receives, and Debian's nginx (auth_request) and Caddy (forward_auth) in
# front of it, configured with the README's blocks. The checks are in proxy_test.py.
# Usage: scripts/proxy_test.sh WORKDIR   (TEST_POSTGRES_ADMIN_DSN must name a running server)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/services.sh
WORK=${1:?work dir}/proxy
: "${TEST_POSTGRES_ADMIN_DSN:?}"
PG_ADMIN_DSN=$TEST_POSTGRES_ADMIN_DSN
mkdir -p "$WORK"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_http() {  # wait_http URL LOG
  for _ in $(seq 100); do
    curl -sS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$2" >&2
  return 1
}

REDIS_PORT=$(free_port)
REDIS_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
PIDS=()
stop() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  kv_redis_stop "$REDIS_PORT" "$REDIS_PASSWORD"
}
trap stop EXIT
kv_redis_start "$WORK/redis" "$REDIS_PORT" "$REDIS_PASSWORD"
PG_PORT=$(python3 -c 'import sys,urllib.parse as u; print(u.urlparse(sys.argv[1]).port)' "$PG_ADMIN_DSN")
DSN=$(kv_pg_database "$PG_PORT" kivaro_proxy "$(head -c 18 /dev/urandom | base64 | tr -d '/+=')")
psql "$DSN" -X -q -v ON_ERROR_STOP=1 -f db/schema.sql >/dev/null

KPORT=$(free_port)
KIVARO_ENV=dev KIVARO_HTTP_ADDR=127.0.0.1:$KPORT KIVARO_POSTGRES_DSN=$DSN \
KIVARO_REDIS_ADDR=127.0.0.1:$REDIS_PORT KIVARO_REDIS_PASSWORD=$REDIS_PASSWORD \
KIVARO_SESSION_HMAC_KEY=proxy-session-key-0123456789abcdefghijkl \
KIVARO_ALLOWED_ORIGINS=http://localhost:$KPORT KIVARO_WEBAUTHN_RP_ORIGINS=http://localhost:$KPORT \
KIVARO_PUBLIC_URL=https://auth.example.com KIVARO_COOKIE_DOMAIN=example.com \
KIVARO_REDIRECT_HOSTS=app.example.com KIVARO_TRUSTED_PROXIES=127.0.0.1,::1 \
KIVARO_CONTENT_DIR=$WORK \
  "${KIVARO_BIN:-build/kivaro}" >"$WORK/kivaro.log" 2>&1 &
PIDS+=($!)
wait_http "http://127.0.0.1:$KPORT/healthz" "$WORK/kivaro.log"

UPORT=$(free_port)
python3 scripts/proxy/echo_upstream.py "$UPORT" >"$WORK/upstream.log" 2>&1 &
PIDS+=($!)
wait_http "http://127.0.0.1:$UPORT/" "$WORK/upstream.log"

. scripts/proxy/configs.sh
NPORT=$(free_port)
kv_nginx_conf "$WORK/nginx" "$NPORT" "$KPORT" "$UPORT"
(kv_nginx_run "$WORK/nginx") &
PIDS+=($!)
wait_http "http://127.0.0.1:$NPORT/" "$WORK/nginx/error.log"

CPORT=$(free_port)
kv_caddy_conf "$WORK/caddy" "$CPORT" "$KPORT" "$UPORT"
(kv_caddy_run "$WORK/caddy" >"$WORK/caddy/caddy.log" 2>&1) &
PIDS+=($!)
wait_http "http://127.0.0.1:$CPORT/" "$WORK/caddy/caddy.log"

status=0
KIVARO_URL=http://127.0.0.1:$KPORT NGINX_PORT=$NPORT CADDY_PORT=$CPORT DSN=$DSN \
  python3 scripts/proxy_test.py || status=$?
if [ $status -ne 0 ]; then
  echo "--- kivaro log"; tail -n 30 "$WORK/kivaro.log"
  echo "--- nginx log"; tail -n 30 "$WORK/nginx/error.log"
  echo "--- caddy log"; tail -n 30 "$WORK/caddy/caddy.log"
fi
exit $status
