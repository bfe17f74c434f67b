# Local PostgreSQL 15 and Redis 7 on loopback ports, for the quick start and the tests.
# Source this file; it defines functions and changes nothing until they are called.
# Both servers run from a data folder of our own (never the packaged instances).

PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}

kv_port_busy() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }

# kv_wait_http URL LOG [PID]: until URL answers at all (ten seconds at most); else, or as soon as
# process PID has ended, shows LOG and fails.
kv_wait_http() {
  for _ in $(seq 100); do
    curl -sS -o /dev/null "$1" 2>/dev/null && return 0
    [ -z "${3:-}" ] || kill -0 "$3" 2>/dev/null || break
    sleep 0.1
  done
  cat "$2" >&2
  return 1
}

# The postgres system user must be able to reach the data folder; a checkout under a private home
# (/root) is not reachable, so the cluster then lives under /var/tmp and the folder holds a link.
kv_pg_dir() {
  local want=$1
  mkdir -p "$(dirname "$want")"
  if [ -L "$want" ] || [ -d "$want" ]; then echo "$want"; return; fi
  if runuser -u postgres -- test -x "$(dirname "$want")" 2>/dev/null; then
    mkdir -p "$want"
  else
    local real
    real=$(mktemp -d /var/tmp/kivaro-pg-XXXXXX)
    ln -s "$real" "$want"
  fi
  chown postgres:postgres "$(readlink -f "$want")"
  echo "$want"
}

# kv_pg_start DIR PORT: initialises the cluster on first use, starts it, and sets PG_ADMIN_DSN
# (superuser over TCP with a password) and PG_SOCKET_DIR. The cluster is a throwaway one and
# skips flushing to disk, unless KV_PG_DURABLE=1 keeps PostgreSQL's own settings: every commit
# on disk before it is answered, as a production database does.
kv_pg_start() {
  local dir port real fast="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  [ "${KV_PG_DURABLE:-0}" = 1 ] && fast=""
  dir=$(kv_pg_dir "$1"); port=$2; real=$(readlink -f "$dir")
  PG_ADMIN_PASSWORD=${PG_ADMIN_PASSWORD:-kivaro-admin}
  if [ ! -f "$real/data/PG_VERSION" ]; then
    local pwfile="$real/pwfile"
    printf '%s\n' "$PG_ADMIN_PASSWORD" >"$pwfile"; chown postgres:postgres "$pwfile"
    (cd / && runuser -u postgres -- "$PGBIN/initdb" -D "$real/data" -U postgres -E UTF8 \
       --locale=C.UTF-8 --auth-local=trust --auth-host=scram-sha-256 --pwfile="$pwfile" \
       >"$real/initdb.log") || { cat "$real/initdb.log" >&2; return 1; }
    rm -f "$pwfile"
  fi
  if kv_port_busy "$port"; then echo "port $port is busy (PostgreSQL)" >&2; return 1; fi
  (cd / && runuser -u postgres -- "$PGBIN/pg_ctl" -D "$real/data" -l "$real/server.log" -w -t 60 start \
     -o "-p $port -c listen_addresses=127.0.0.1 -k $real -c max_connections=300 $fast" \
     >/dev/null) || { cat "$real/server.log" >&2; return 1; }
  PG_SOCKET_DIR=$real
  PG_ADMIN_DSN="postgresql://postgres:$PG_ADMIN_PASSWORD@127.0.0.1:$port/postgres"
  export PG_ADMIN_DSN PG_SOCKET_DIR
}

kv_pg_stop() {
  local real
  real=$(readlink -f "$1")
  [ -f "$real/data/postmaster.pid" ] || return 0
  (cd / && runuser -u postgres -- "$PGBIN/pg_ctl" -D "$real/data" -m fast -w stop >/dev/null 2>&1) || true
}

# kv_pg_remove DIR: stops the cluster and deletes it, the folder under /var/tmp that DIR links to
# (see kv_pg_dir) included, so a throwaway cluster leaves nothing behind.
kv_pg_remove() {
  local real
  real=$(readlink -f "$1") || return 0
  kv_pg_stop "$1"
  rm -rf "$1"
  case "$real" in
    /var/tmp/kivaro-pg-*) rm -rf "$real" ;;
  esac
}

# kv_pg_database PORT NAME PASSWORD: a login role and a database it owns (re-runnable).
kv_pg_database() {
  local port=$1 name=$2 pass=$3
  psql "$PG_ADMIN_DSN" -v ON_ERROR_STOP=1 -q -X <<SQL >/dev/null
SELECT format('CREATE ROLE %I LOGIN PASSWORD %L', '$name', '$pass')
WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '$name') \gexec
SELECT format('CREATE DATABASE %I OWNER %I', '$name', '$name')
WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = '$name') \gexec
SQL
  echo "postgresql://$name:$pass@127.0.0.1:$port/$name"
}

# kv_redis_start DIR PORT PASSWORD: no persistence, loopback only.
kv_redis_start() {
  local dir=$1 port=$2 pass=$3
  mkdir -p "$dir"
  if kv_port_busy "$port"; then echo "port $port is busy (Redis)" >&2; return 1; fi
  redis-server --bind 127.0.0.1 --port "$port" --requirepass "$pass" --save '' --appendonly no \
    --dir "$dir" --daemonize yes --pidfile "$dir/redis.pid" --logfile "$dir/redis.log"
  for _ in $(seq 50); do
    redis-cli -h 127.0.0.1 -p "$port" -a "$pass" --no-auth-warning ping 2>/dev/null | grep -q PONG && return 0
    sleep 0.1
  done
  cat "$dir/redis.log" >&2
  return 1
}

kv_redis_stop() {
  local port=$1 pass=$2
  redis-cli -h 127.0.0.1 -p "$port" -a "$pass" --no-auth-warning shutdown nosave >/dev/null 2>&1 || true
}

kv_free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# kv_test_stack WORKDIR DBNAME: what a suite against the running service needs beside it — a
# Redis of its own on a free port and a fresh database with the schema, in the PostgreSQL that
# TEST_POSTGRES_ADMIN_DSN names. Sets REDIS_PORT, REDIS_PASSWORD, DSN and PIDS (the caller adds
# the processes it starts); everything stops when the calling script exits.
kv_test_stack() {
  local work=$1 db=$2 pg_port
  REDIS_PORT=$(kv_free_port)
  REDIS_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  PIDS=()
  trap kv_test_stack_stop EXIT
  kv_redis_start "$work/redis-$db" "$REDIS_PORT" "$REDIS_PASSWORD"
  pg_port=$(python3 -c 'import sys,urllib.parse as u; print(u.urlparse(sys.argv[1]).port)' "$TEST_POSTGRES_ADMIN_DSN")
  DSN=$(kv_pg_database "$pg_port" "$db" "$(head -c 18 /dev/urandom | base64 | tr -d '/+=')")
  psql "$DSN" -X -q -v ON_ERROR_STOP=1 -f db/schema.sql >/dev/null
}

kv_test_stack_stop() {
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  kv_redis_stop "$REDIS_PORT" "$REDIS_PASSWORD"
}
