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
-rw------- ./etc/kivaro/kivaro.env
-rw-r--r-- ./lib/systemd/system/kivaro.service
-rwxr-xr-x ./usr/bin/kivaro
-rw-r--r-- ./usr/share/doc/kivaro/README.md
-rw-r--r-- ./usr/share/kivaro/schema.sql
-rw-r--r-- ./var/lib/kivaro/content/index.html
LIST
# The manual beside the README, every file of docs/.
find docs -type f | sed 's|^|-rw-r--r-- ./usr/share/doc/kivaro/|' >>"$WORK/want"
sort -k2 -o "$WORK/want" "$WORK/want"
diff -u "$WORK/want" "$WORK/files" || fail "the package's files differ from the layout above"
# The settings hold secrets: root's alone, in the package and after configuring.
dpkg-deb --contents "$DEB" | awk '$6 == "./etc/kivaro/kivaro.env" {print $2}' | grep -qx root/root \
  || fail "kivaro.env is not owned by root/root"

# Control: the settings file survives upgrades; the account is made on install.
dpkg-deb --ctrl-tarfile "$DEB" | tar -x -C "$WORK" ./conffiles ./postinst
grep -qx /etc/kivaro/kivaro.env "$WORK/conffiles" || fail "kivaro.env is not a conffile"
grep -q 'adduser --system' "$WORK/postinst" || fail "postinst does not create the service account"
grep -q 'chown root:root /etc/kivaro/kivaro.env' "$WORK/postinst" && grep -q 'chmod 0600 /etc/kivaro/kivaro.env' "$WORK/postinst" \
  || fail "postinst does not keep kivaro.env 0600 root:root"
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

# Installing packages leaves the services they bring as they were found (scripts/lib/packages.sh).
. scripts/lib/packages.sh
SERVICES=("${KV_PACKAGED_SERVICES[@]}")
# test.sh passes what it saw before it ran install-deps: nothing may run or be enabled since
# that did not before.
if [ -n "${KIVARO_SERVICES_BEFORE:-}" ]; then
  while read -r unit enabled active; do
    before=$(grep "^$unit " <<<"$KIVARO_SERVICES_BEFORE") || fail "no earlier state of $unit"
    [ "$enabled" = disabled ] || [[ "$before" == "$unit enabled "* ]] ||
      fail "install-deps left $unit enabled"
    [ "$active" = inactive ] || [[ "$before" == *" active" ]] || fail "install-deps left $unit running"
  done < <(kv_service_states "${SERVICES[@]}")
  echo "package test: install-deps left ${SERVICES[*]} as they were"
fi
# The same with a package of our own that enables and starts its service on install as Debian's
# maintainer scripts do: neither happens, and a service already running and enabled stays so.
if [ "$(id -u)" = 0 ]; then
  PROBE=kivaro-service-probe
  MARK=/run/$PROBE.started
  P=$WORK/probe
  mkdir -p "$P/DEBIAN" "$P/lib/systemd/system" "$P/etc/init.d"
  printf '%s\n' "Package: $PROBE" "Version: 1" "Architecture: all" \
    "Maintainer: kivaro tests <tests@kivaro.invalid>" \
    "Description: a service that marks when it runs (kivaro's package test)" >"$P/DEBIAN/control"
  printf '%s\n' "[Unit]" "Description=$PROBE" "[Service]" "Type=oneshot" "RemainAfterExit=yes" \
    "ExecStart=/bin/touch $MARK" "ExecStop=/bin/rm -f $MARK" "[Install]" \
    "WantedBy=multi-user.target" >"$P/lib/systemd/system/$PROBE.service"
  cat >"$P/etc/init.d/$PROBE" <<INIT
#!/bin/sh
### BEGIN INIT INFO
# Provides:          $PROBE
# Required-Start:
# Required-Stop:
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: $PROBE
### END INIT INFO
case "\$1" in
  start|restart|force-reload) touch $MARK ;;
  stop) rm -f $MARK ;;
  status) [ -f $MARK ] || exit 3 ;;
esac
INIT
  cat >"$P/DEBIAN/postinst" <<POSTINST
#!/bin/sh
set -e
if [ "\$1" = configure ]; then
  deb-systemd-helper enable $PROBE.service
  update-rc.d $PROBE defaults >/dev/null
  if [ -d /run/systemd/system ]; then
    systemctl daemon-reload
    deb-systemd-invoke start $PROBE.service
  else
    invoke-rc.d $PROBE start
  fi
fi
POSTINST
  cat >"$P/DEBIAN/postrm" <<POSTRM
#!/bin/sh
set -e
if [ "\$1" = purge ]; then
  update-rc.d $PROBE remove >/dev/null
  deb-systemd-helper purge $PROBE.service >/dev/null
  rm -f $MARK
fi
POSTRM
  chmod 755 "$P/DEBIAN/postinst" "$P/DEBIAN/postrm" "$P/etc/init.d/$PROBE"
  dpkg-deb --root-owner-group --build "$P" "$WORK/probe.deb" >/dev/null
  apt_quiet() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q "$@" >>"$WORK/probe.log" 2>&1; }
  trap 'apt_quiet purge "$PROBE" || true; rm -rf "$WORK"' EXIT
  policy_before=$(cat "$KV_POLICY_RC" 2>/dev/null || echo none)
  kv_install_quietly "$PROBE" -- apt_quiet install "$WORK/probe.deb" >>"$WORK/probe.log" ||
    { cat "$WORK/probe.log"; fail "the probe package did not install"; }
  [ "$(kv_service_states "$PROBE")" = "$PROBE disabled inactive" ] ||
    { cat "$WORK/probe.log"; fail "installing left $(kv_service_states "$PROBE")"; }
  [ ! -e "$MARK" ] || fail "installing started $PROBE"
  [ "$(cat "$KV_POLICY_RC" 2>/dev/null || echo none)" = "$policy_before" ] || fail "policy-rc.d changed"
  grep -q "install: $PROBE: not running and not enabled" "$WORK/probe.log" || fail "installing did not say so"
  systemctl enable --quiet "$PROBE.service" 2>/dev/null || fail "systemctl enable $PROBE failed"
  if kv_systemd_running; then systemctl start "$PROBE.service"; else "/etc/init.d/$PROBE" start; fi ||
    fail "$PROBE did not start"
  kv_install_quietly "$PROBE" -- apt_quiet install --reinstall "$WORK/probe.deb" ||
    { cat "$WORK/probe.log"; fail "the probe package did not reinstall"; }
  [ "$(kv_service_states "$PROBE")" = "$PROBE enabled active" ] ||
    fail "reinstalling changed a running, enabled service: $(kv_service_states "$PROBE")"
  apt_quiet purge "$PROBE" || fail "the probe package did not purge"
  echo "package test: installing leaves services as it found them"
fi
echo "package test: ok"
