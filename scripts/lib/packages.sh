# Installing Debian packages without keeping the services they bring. Debian starts and enables a
# service as its package is installed (PostgreSQL, Redis, nginx, Caddy: nginx and Caddy then
# contend for port 80), while our scripts only ever run instances of their own. Source this file;
# it defines functions and changes nothing until they are called.

KV_POLICY_RC=${KV_POLICY_RC:-/usr/sbin/policy-rc.d}
# The services our packages bring, which the install keeps as it found them.
KV_PACKAGED_SERVICES=(postgresql redis-server nginx caddy)

kv_systemd_running() { [ -d /run/systemd/system ]; }

kv_unit_enabled() {
  command -v systemctl >/dev/null 2>&1 && systemctl is-enabled --quiet "$1.service" 2>/dev/null
}

kv_unit_active() {
  if kv_systemd_running; then
    systemctl is-active --quiet "$1.service" 2>/dev/null
  else
    [ -x "/etc/init.d/$1" ] && "/etc/init.d/$1" status >/dev/null 2>&1
  fi
}

# kv_service_states UNIT...: one line per unit, "UNIT enabled|disabled active|inactive".
kv_service_states() {
  local u
  for u in "$@"; do
    printf '%s %s %s\n' "$u" "$(kv_unit_enabled "$u" && echo enabled || echo disabled)" \
      "$(kv_unit_active "$u" && echo active || echo inactive)"
  done
}

# kv_install_quietly UNIT... -- COMMAND...: runs COMMAND (an apt-get or dpkg install) so that
# afterwards none of the UNITs runs or is enabled unless it already did before. A policy-rc.d
# keeps the maintainer scripts from starting them (unless the machine has a policy of its own,
# which is left alone); what got enabled, or started all the same, is disabled and stopped after.
kv_install_quietly() {
  local units=() u
  while [ "$#" -gt 0 ] && [ "$1" != -- ]; do units+=("$1"); shift; done
  shift
  local before
  before=$(kv_service_states "${units[@]}")
  local deny=() ours=0
  for u in "${units[@]}"; do
    grep -qx "$u [a-z]* inactive" <<<"$before" && deny+=("$u")
  done
  if [ "${#deny[@]}" -gt 0 ] && [ ! -e "$KV_POLICY_RC" ]; then
    # Called with an init script's name or a unit's ("postgresql", "postgresql@15-main.service").
    {
      echo '#!/bin/sh'
      echo '# Written by kivaro scripts/install-deps.sh for one install, then removed.'
      echo 'name=${1%.service}; name=${name%%@*}'
      echo "case \"\$name\" in $(IFS='|'; echo "${deny[*]}")) exit 101 ;; esac"
      echo 'exit 0'
    } >"$KV_POLICY_RC"
    chmod 755 "$KV_POLICY_RC"
    ours=1
  fi
  local rc=0
  "$@" || rc=$?
  [ "$ours" = 0 ] || rm -f "$KV_POLICY_RC"
  local left=()
  for u in "${units[@]}"; do
    if grep -qx "$u disabled [a-z]*" <<<"$before" && kv_unit_enabled "$u"; then
      systemctl disable --quiet "$u.service" 2>/dev/null || true
    fi
    if grep -qx "$u [a-z]* inactive" <<<"$before" && kv_unit_active "$u"; then
      if kv_systemd_running; then systemctl stop "$u.service" || true
      else "/etc/init.d/$u" stop >/dev/null 2>&1 || true
      fi
    fi
    grep -qx "$u disabled inactive" <<<"$before" && left+=("$u")
  done
  [ "${#left[@]}" -eq 0 ] ||
    echo "install: ${left[*]}: not running and not enabled, as before the install (the scripts run instances of their own)"
  return "$rc"
}
