#!/usr/bin/env bash
# Installs everything the build, the service and the tests need, from Debian's packages and the
# npm registry. Idempotent: on a machine that has it all, it takes a couple of seconds.
#   scripts/install-deps.sh [--without-node]   (--without-node: no Node.js, npm or the browser
#                                               suite's npm packages; the quick start needs none)
set -euo pipefail
cd "$(dirname "$0")/.."
NODE=1
[ "${1:-}" != --without-node ] || NODE=0

PACKAGES=(
  # build
  g++ cmake ninja-build pkgconf
  libboost1.81-dev libboost-json1.81-dev libpq-dev libhiredis-dev libcbor-dev
  libqrcodegencpp-dev libssl-dev libgtest-dev libbenchmark-dev libcli11-dev
  prometheus-cpp-dev
  # the Debian package and its test (dpkg-shlibdeps finds its dependencies, cpack runs file;
  # systemd-analyze)
  dpkg-dev file systemd
  # services (started by our own scripts on loopback ports, never the packaged instances)
  postgresql redis-server
  # browser tests and tools the tests use
  chromium zbar-tools librsvg2-bin iproute2 procps curl python3 python3-cryptography wrk nginx-light
  # forward authentication through real proxies (Debian's nginx has auth_request)
  nginx caddy
  # the public suffix list the service checks KIVARO_COOKIE_DOMAIN and redirect suffixes against
  publicsuffix
)

SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
missing=$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${PACKAGES[@]}" 2>/dev/null \
          | awk '$1 != "installed" {print $2}'; \
          for p in "${PACKAGES[@]}"; do dpkg-query -W "$p" >/dev/null 2>&1 || echo "$p"; done)
# Node.js usually comes with the machine; Debian's packages stand in where it does not.
[ "$NODE" = 0 ] || command -v npm >/dev/null 2>&1 || { PACKAGES+=(nodejs npm); missing="$missing nodejs npm"; }
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  # One apt-get for everything: libpq-dev can upgrade the PostgreSQL server packages, which must
  # happen before any server is started. The packaged services stay as they were found (see
  # scripts/lib/packages.sh).
  $SUDO env DEBIAN_FRONTEND=noninteractive bash -c '. scripts/lib/packages.sh &&
    kv_install_quietly "${KV_PACKAGED_SERVICES[@]}" -- \
      apt-get -o DPkg::Lock::Timeout=600 install -y -q "$@"' install "${PACKAGES[@]}"
fi

if [ "$NODE" = 1 ] && [ -f e2e/package-lock.json ]; then
  # npm only warns about an engine it does not meet (and --loglevel=error hides even that);
  # stop here with a plain message instead of a failing browser suite later.
  . scripts/lib/node.sh
  kv_node_check e2e
  (cd e2e && npm ci --no-audit --no-fund --loglevel=error)
fi
