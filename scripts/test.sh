#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, starts a throwaway PostgreSQL and Redis on
# free loopback ports, runs the C++ suites (also under AddressSanitizer and UndefinedBehaviorSanitizer
# unless KIVARO_SANITIZE_TESTS=0), then the browser suite against the real service.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
. scripts/lib/services.sh
. scripts/lib/packages.sh

# The package test checks that installing left the packaged services as they were before.
SERVICES_BEFORE=$(kv_service_states "${KV_PACKAGED_SERVICES[@]}")
bash scripts/install-deps.sh

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
JOBS=${KIVARO_JOBS:-$(nproc)}

WORK=$(mktemp -d /var/tmp/kivaro-test-XXXXXX)
# The test fixtures keep a PostgreSQL cluster template across runs (src/testsupport); one this run
# makes goes with it.
PG_TEMPLATE=/tmp/kivaro-pg15-template-$(id -u)
[ ! -e "$PG_TEMPLATE" ] || PG_TEMPLATE=
PG_PORT=$(free_port)
PG_ADMIN_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
cleanup() {
  [ -n "${E2E_PID:-}" ] && kill -TERM "$E2E_PID" 2>/dev/null || true
  [ -n "${E2E_REDIS_PORT:-}" ] && kv_redis_stop "$E2E_REDIS_PORT" "$E2E_REDIS_PASSWORD"
  kv_pg_remove "$WORK/pg"
  rm -rf "$WORK" ${PG_TEMPLATE:+"$PG_TEMPLATE"}
}
trap cleanup EXIT
kv_pg_start "$WORK/pg" "$PG_PORT"
export TEST_POSTGRES_ADMIN_DSN=$PG_ADMIN_DSN

suites_passed=0
suites_failed=0
run_suite() {
  local name=$1; shift
  echo "=== $name"
  if "$@"; then suites_passed=$((suites_passed + 1)); else suites_failed=$((suites_failed + 1)); echo "=== $name FAILED"; fi
}

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null && ninja -C "$dir" -j"$JOBS"
}

# C++ suites, plain build.
run_suite "build" build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite "unit and integration tests" ctest --test-dir build --output-on-failure -j"$JOBS"

# The same suites under ASan and UBSan.
if [ "${KIVARO_SANITIZE_TESTS:-1}" != 0 ]; then
  # Line tables are enough for the sanitizers' stack traces and build faster than full debug info.
  run_suite "sanitizer build" build build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
    -DKIVARO_SANITIZE=ON
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite "tests under sanitizers" ctest --test-dir build-asan --output-on-failure -j"$JOBS"
fi

# The HTTP server's tests under ThreadSanitizer: the event loops and the workers hand connections
# to each other. Only that test binary is built, in a tree of its own.
if [ "${KIVARO_SANITIZE_TESTS:-1}" != 0 ]; then
  tsan_build() {
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
      -DKIVARO_TSAN=ON >/dev/null && ninja -C build-tsan -j"$JOBS" http_test
  }
  run_suite "thread sanitizer build" tsan_build
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_suite "HTTP server under ThreadSanitizer" build-tsan/src/http/http_test
fi

# Browser suite against the real service.
if [ -f e2e/package.json ] && [ -x build/kivaro ]; then
  run_suite "browser tests" bash scripts/e2e.sh "$WORK"
fi

# The Debian package: its layout, maintainer scripts and systemd unit.
if [ -x scripts/package-test.sh ]; then
  KIVARO_SERVICES_BEFORE=$SERVICES_BEFORE run_suite "package" bash scripts/package-test.sh build
fi

# Forward authentication through Debian's nginx and Caddy.
if [ -x build/kivaro ]; then
  run_suite "proxy tests" bash scripts/proxy_test.sh "$WORK"
fi

echo "suites: $suites_passed passed, $suites_failed failed"
[ "$suites_failed" -eq 0 ]
