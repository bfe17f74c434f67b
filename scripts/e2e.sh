#!/usr/bin/env bash
# Browser suite: starts Redis, a fresh database and two kivaro instances (one needing one factor,
# one needing two) against them, then runs the Playwright suite in e2e/ with Debian's Chromium.
# Usage: scripts/e2e.sh WORKDIR   (TEST_POSTGRES_ADMIN_DSN must name a running server)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/services.sh
. scripts/lib/node.sh
WORK=${1:?work dir}
kv_node_check e2e
: "${TEST_POSTGRES_ADMIN_DSN:?}"
PG_ADMIN_DSN=$TEST_POSTGRES_ADMIN_DSN

kv_test_stack "$WORK" kivaro_e2e
mkdir -p "$WORK/content"
cp -R scripts/demo/. "$WORK/content/"

start_instance() {  # start_instance PORT MIN_CREDENTIALS LOGFILE [LOGIN_BEGIN_PER_HOUR]
  local port=$1 min=$2 log=$3 login_begin=${4:-1000}
  KIVARO_ENV=dev KIVARO_HTTP_ADDR=127.0.0.1:$port KIVARO_POSTGRES_DSN=$DSN \
  KIVARO_REDIS_ADDR=127.0.0.1:$REDIS_PORT KIVARO_REDIS_PASSWORD=$REDIS_PASSWORD \
  KIVARO_SESSION_HMAC_KEY=e2e-session-key-0123456789abcdefghijklmnop \
  KIVARO_ALLOWED_ORIGINS=http://localhost:$port KIVARO_WEBAUTHN_RP_ORIGINS=http://localhost:$port \
  KIVARO_MIN_CREDENTIALS=$min KIVARO_CONTENT_DIR=$WORK/content KIVARO_WEBAUTHN_RESIDENT_KEY=${RESIDENT_KEY:-} \
  KIVARO_PUBLIC_URL=http://localhost:$port KIVARO_REDIRECT_HOSTS=localhost \
  KIVARO_RATELIMIT_REGISTER_BEGIN=1000 KIVARO_RATELIMIT_LOGIN_BEGIN=$login_begin KIVARO_RATELIMIT_LOGIN_FINISH=1000 \
    "${KIVARO_BIN:-build/kivaro}" >"$log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do
    curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  cat "$log" >&2
  return 1
}
# The first instance asks for discoverable passkeys, as docs/configuration.md recommends; the second does not,
# so that its virtual authenticators' passkeys are never offered on the sign-in page by themselves.
PORT1=$(kv_free_port); RESIDENT_KEY=preferred start_instance "$PORT1" 1 "$WORK/kivaro-1.log"
# The second instance also has a small sign-in budget, for the page's "too many attempts".
LOGIN_BEGIN_MIN2=3
PORT2=$(kv_free_port); start_instance "$PORT2" 2 "$WORK/kivaro-2.log" "$LOGIN_BEGIN_MIN2"

# An application behind nginx, guarded by the first instance through forward authentication.
. scripts/proxy/configs.sh
UPSTREAM_PORT=$(kv_free_port)
python3 scripts/proxy/echo_upstream.py "$UPSTREAM_PORT" >"$WORK/upstream.log" 2>&1 &
PIDS+=($!)
PROXY_PORT=$(kv_free_port)
kv_nginx_conf "$WORK/e2e-nginx" "$PROXY_PORT" "$PORT1" "$UPSTREAM_PORT" localhost
(kv_nginx_run "$WORK/e2e-nginx") &
PIDS+=($!)
for _ in $(seq 100); do curl -sS -o /dev/null "http://127.0.0.1:$PROXY_PORT/" 2>/dev/null && break; sleep 0.1; done
export E2E_PROTECTED_URL=http://localhost:$PROXY_PORT

export E2E_BASE_URL=http://localhost:$PORT1
export E2E_BASE_URL_MIN2=http://localhost:$PORT2
export E2E_LOGIN_BEGIN_LIMIT_MIN2=$LOGIN_BEGIN_MIN2
export E2E_DATABASE_URL=$DSN
echo "browser suite: Node.js $(node --version), $("${E2E_CHROMIUM:-/usr/bin/chromium}" --version 2>/dev/null | head -n 1)"
status=0
(cd e2e && node --test --test-concurrency=1 --test-reporter=spec) || status=$?
if [ $status -ne 0 ]; then
  echo "--- kivaro log (one factor)"; tail -n 50 "$WORK/kivaro-1.log"
  echo "--- kivaro log (two factors)"; tail -n 50 "$WORK/kivaro-2.log"
fi
exit $status
