# Shared by the fault proofs: the benchmark helpers (throwaway PostgreSQL and Redis on free
# loopback ports, kivaro against them) plus a choice of binary and the outage switches.
# Source after `cd` to the repository root.
. bench/lib.sh

FAULTS_ROOT=$PWD
# The binary under test; build/kivaro unless told otherwise. Made absolute, as kivaro is started
# from another folder below.
KIVARO_BIN=${KIVARO_BIN:-build/kivaro}
case $KIVARO_BIN in /*) ;; *) KIVARO_BIN=$FAULTS_ROOT/$KIVARO_BIN ;; esac
FAULTS_PY=${FAULTS_PY:-/usr/bin/python3}  # Debian's, which has python3-cryptography

faults_check_bin() {
  [ -x "$KIVARO_BIN" ] || { echo "no kivaro binary at $KIVARO_BIN (build it or set KIVARO_BIN)" >&2; exit 2; }
  "$FAULTS_PY" -c 'import cryptography' 2>/dev/null ||
    { echo "$FAULTS_PY lacks the cryptography module (apt-get install python3-cryptography)" >&2; exit 2; }
}

# faults_start_kivaro PORT [VAR=value ...]: bench_start_kivaro may run build/kivaro from the
# current folder, so it is run from a folder whose build/kivaro is the binary under test.
faults_start_kivaro() {
  local shim=$BENCH_WORK/shim
  mkdir -p "$shim/build"
  ln -sf "$KIVARO_BIN" "$shim/build/kivaro"
  pushd "$shim" >/dev/null
  local rc=0
  bench_start_kivaro "$@" || rc=$?
  popd >/dev/null
  return $rc
}

faults_kivaro_log() { echo "$BENCH_WORK/kivaro-$1.log"; }

# What a child process needs to stop and start the two servers (see faults_ctl).
faults_export() {
  export BENCH_WORK BENCH_PG_PORT BENCH_REDIS_PORT BENCH_REDIS_PASSWORD PG_ADMIN_PASSWORD BENCH_DSN
  export FAULTS_ROOT
}

# faults_ctl pg-stop|pg-start|redis-stop|redis-start: used by the load generators between phases.
faults_ctl() {
  case $1 in
    pg-stop) kv_pg_stop "$BENCH_WORK/pg" ;;
    pg-start) kv_pg_start "$BENCH_WORK/pg" "$BENCH_PG_PORT" ;;
    redis-stop) kv_redis_stop "$BENCH_REDIS_PORT" "$BENCH_REDIS_PASSWORD"
                # Wait until the port is free, so the outage has really begun.
                for _ in $(seq 50); do kv_port_busy "$BENCH_REDIS_PORT" || return 0; sleep 0.1; done ;;
    redis-start) kv_redis_start "$BENCH_WORK/redis" "$BENCH_REDIS_PORT" "$BENCH_REDIS_PASSWORD" ;;
    *) echo "faults_ctl: unknown $1" >&2; return 2 ;;
  esac
}

# A log line count by message, for the figures.
faults_count_msg() { grep -c "\"msg\":\"$2\"" "$1" || true; }
