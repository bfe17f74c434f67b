#!/usr/bin/env bash
# Builds the Debian package from a build directory and checks it: the files and their modes,
# the maintainer scripts, and that systemd accepts the unit without a single complaint.
#   scripts/package-test.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
WORK=$(mktemp -d /tmp/kivaro-package-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

[ -f "$BUILD/CMakeCache.txt" ] || cmake -S . -B "$BUILD" -G Ninja >/dev/null
ninja -C "$BUILD" -j"${KIVARO_JOBS:-2}" kivaro >/dev/null
rm -f "$BUILD"/kivaro_*.deb
(cd "$BUILD" && cpack -G DEB >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log"; fail "cpack failed"; }
DEB=$(ls "$BUILD"/kivaro_*.deb)
echo "built $DEB"

# Layout: path and mode of every file.
dpkg-deb --contents "$DEB" | awk '$1 !~ /^d/ {print $1, $6}' | sort -k2 >"$WORK/files"
cat >"$WORK/want" <<'LIST'
-rw-r----- ./etc/kivaro/kivaro.env
-rw-r--r-- ./lib/systemd/system/kivaro.service
-rwxr-xr-x ./usr/bin/kivaro
-rw-r--r-- ./usr/share/doc/kivaro/README.md
-rw-r--r-- ./usr/share/kivaro/schema.sql
-rw-r--r-- ./var/lib/kivaro/content/index.html
LIST
diff -u "$WORK/want" "$WORK/files" || fail "the package's files differ from the layout above"

# Control: the settings file survives upgrades; the account is made on install.
dpkg-deb --ctrl-tarfile "$DEB" | tar -x -C "$WORK" ./conffiles ./postinst
grep -qx /etc/kivaro/kivaro.env "$WORK/conffiles" || fail "kivaro.env is not a conffile"
grep -q 'adduser --system' "$WORK/postinst" || fail "postinst does not create the service account"
dpkg-deb -f "$DEB" Depends | grep -q adduser || fail "adduser is not a dependency"
# Every setting in the example is commented out: nothing takes effect before the operator edits it.
dpkg-deb -x "$DEB" "$WORK/root"
if grep -v '^#' "$WORK/root/etc/kivaro/kivaro.env" | grep -q .; then fail "kivaro.env sets a value"; fi
cmp -s db/schema.sql "$WORK/root/usr/share/kivaro/schema.sql" || fail "schema.sql differs"
"$WORK/root/usr/bin/kivaro" version >/dev/null || fail "the packaged program does not run"

# The unit, as packaged, with only its program path pointed at the unpacked copy: verify reports
# problems on standard error and still exits 0, so any output at all fails.
UNIT=$WORK/kivaro.service
sed "s#^ExecStart=/usr/bin/kivaro#ExecStart=$WORK/root/usr/bin/kivaro#" \
  "$WORK/root/lib/systemd/system/kivaro.service" >"$UNIT"
for key in 'User=kivaro' 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'PrivateTmp=yes' \
           'RestrictAddressFamilies=' 'CapabilityBoundingSet=' 'Restart=on-failure' \
           'EnvironmentFile=/etc/kivaro/kivaro.env' 'LimitNOFILE=65536'; do
  grep -q "^$key" "$UNIT" || fail "the unit lacks $key"
done
systemd-analyze verify --man=no "$UNIT" >"$WORK/verify" 2>&1 || { cat "$WORK/verify"; fail "systemd-analyze verify failed"; }
[ ! -s "$WORK/verify" ] || { cat "$WORK/verify"; fail "systemd-analyze verify complained"; }
systemd-analyze security --offline=yes "$UNIT" 2>/dev/null | grep 'Overall exposure' || true
echo "package test: ok"
