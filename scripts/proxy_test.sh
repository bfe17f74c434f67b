#!/usr/bin/env bash
# Forward authentication through real proxies: Redis, a fresh database and kivaro, an upstream that
# echoes the headers it receives, and Debian's nginx (auth_request) and Caddy (forward_auth) in
# front of it, configured with the blocks of docs/forward-auth.md; and the quick start's demo of it (scripts/dev.sh
# --proxy: nginx on localhost before the demo application). The checks are in proxy_test.py.
# Usage: scripts/proxy_test.sh WORKDIR   (TEST_POSTGRES_ADMIN_DSN must name a running server)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/services.sh
. scripts/proxy/demo.sh  # with configs.sh
WORK=${1:?work dir}/proxy
: "${TEST_POSTGRES_ADMIN_DSN:?}"
PG_ADMIN_DSN=$TEST_POSTGRES_ADMIN_DSN
mkdir -p "$WORK"


kv_test_stack "$WORK" kivaro_proxy

KPORT=$(kv_free_port)
KIVARO_ENV=dev KIVARO_HTTP_ADDR=127.0.0.1:$KPORT KIVARO_POSTGRES_DSN=$DSN \
KIVARO_REDIS_ADDR=127.0.0.1:$REDIS_PORT KIVARO_REDIS_PASSWORD=$REDIS_PASSWORD \
KIVARO_SESSION_HMAC_KEY=proxy-session-key-0123456789abcdefghijkl \
KIVARO_ALLOWED_ORIGINS=http://localhost:$KPORT KIVARO_WEBAUTHN_RP_ORIGINS=http://localhost:$KPORT \
KIVARO_PUBLIC_URL=https://auth.example.com KIVARO_COOKIE_DOMAIN=example.com \
KIVARO_REDIRECT_HOSTS=app.example.com KIVARO_TRUSTED_PROXIES=127.0.0.1,::1 \
KIVARO_CONTENT_DIR=$WORK \
  "${KIVARO_BIN:-build/kivaro}" >"$WORK/kivaro.log" 2>&1 &
PIDS+=($!)
kv_wait_http "http://127.0.0.1:$KPORT/healthz" "$WORK/kivaro.log"

UPORT=$(kv_free_port)
python3 scripts/proxy/echo_upstream.py "$UPORT" >"$WORK/upstream.log" 2>&1 &
PIDS+=($!)
kv_wait_http "http://127.0.0.1:$UPORT/" "$WORK/upstream.log"

NPORT=$(kv_free_port)
kv_nginx_conf "$WORK/nginx" "$NPORT" "$KPORT" "$UPORT"
(kv_nginx_run "$WORK/nginx") &
PIDS+=($!)
kv_wait_http "http://127.0.0.1:$NPORT/" "$WORK/nginx/error.log"

CPORT=$(kv_free_port)
kv_caddy_conf "$WORK/caddy" "$CPORT" "$KPORT" "$UPORT"
(kv_caddy_run "$WORK/caddy" >"$WORK/caddy/caddy.log" 2>&1) &
PIDS+=($!)
kv_wait_http "http://127.0.0.1:$CPORT/" "$WORK/caddy/caddy.log"

# The demo, as scripts/dev.sh --proxy runs it: a second kivaro on the same stores with the
# demo's settings, which sends people to sign in on itself.
DKPORT=$(kv_free_port)
(
  unset KIVARO_PUBLIC_URL KIVARO_REDIRECT_HOSTS
  kv_demo_settings "http://localhost:$DKPORT"
  KIVARO_ENV=dev KIVARO_HTTP_ADDR=127.0.0.1:$DKPORT KIVARO_POSTGRES_DSN=$DSN \
  KIVARO_REDIS_ADDR=127.0.0.1:$REDIS_PORT KIVARO_REDIS_PASSWORD=$REDIS_PASSWORD \
  KIVARO_SESSION_HMAC_KEY=proxy-session-key-0123456789abcdefghijkl \
  KIVARO_ALLOWED_ORIGINS=http://localhost:$DKPORT KIVARO_WEBAUTHN_RP_ORIGINS=http://localhost:$DKPORT \
  KIVARO_CONTENT_DIR=$WORK exec "${KIVARO_BIN:-build/kivaro}" >"$WORK/demo-kivaro.log" 2>&1
) &
PIDS+=($!)
kv_wait_http "http://127.0.0.1:$DKPORT/healthz" "$WORK/demo-kivaro.log"
DPORT=$(kv_free_port)
kv_demo_start "$WORK/demo" "$DPORT" "$DKPORT" "http://localhost:$DKPORT"

status=0
KIVARO_URL=http://127.0.0.1:$KPORT NGINX_PORT=$NPORT CADDY_PORT=$CPORT DSN=$DSN \
DEMO_KIVARO_PORT=$DKPORT DEMO_PORT=$DPORT \
  python3 scripts/proxy_test.py || status=$?
if [ $status -ne 0 ]; then
  echo "--- kivaro log"; tail -n 30 "$WORK/kivaro.log"
  echo "--- nginx log"; tail -n 30 "$WORK/nginx/error.log"
  echo "--- caddy log"; tail -n 30 "$WORK/caddy/caddy.log"
  echo "--- demo: kivaro log"; tail -n 30 "$WORK/demo-kivaro.log"
  echo "--- demo: nginx log"; tail -n 30 "$WORK/demo/nginx/error.log"
fi
exit $status
