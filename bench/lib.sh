# Shared by the benchmark scripts: a throwaway PostgreSQL and Redis, and a kivaro against them.
# Source after `cd` to the repository root; call bench_start_services then bench_start_kivaro.
. scripts/lib/services.sh

# The database commits to disk as PostgreSQL ships it, as a deployment's would: a throwaway
# database that skips flushing hides the cost of every transaction a step sends.
# BENCH_PG_DURABLE=0 runs it the tests' way instead.
export KV_PG_DURABLE=${BENCH_PG_DURABLE:-1}

# The binary under test; point it at a release build for figures worth comparing.
KIVARO_BIN=${KIVARO_BIN:-build/kivaro}

bench_free_port() { kv_free_port; }

bench_start_services() {
  BENCH_WORK=$(mktemp -d /var/tmp/kivaro-bench-XXXXXX)
  BENCH_PG_PORT=$(bench_free_port)
  BENCH_REDIS_PORT=$(bench_free_port)
  BENCH_REDIS_PASSWORD=bench-redis-$$
  PG_ADMIN_PASSWORD=bench-admin-$$
  kv_pg_start "$BENCH_WORK/pg" "$BENCH_PG_PORT"
  kv_redis_start "$BENCH_WORK/redis" "$BENCH_REDIS_PORT" "$BENCH_REDIS_PASSWORD"
  BENCH_DSN=$(kv_pg_database "$BENCH_PG_PORT" kivaro_bench bench-db-$$)
  psql "$BENCH_DSN" -X -q -v ON_ERROR_STOP=1 -f db/schema.sql >/dev/null
  mkdir -p "$BENCH_WORK/content"
  cp -R scripts/demo/. "$BENCH_WORK/content/"
  BENCH_PIDS=()
  trap bench_stop EXIT
}

bench_stop() {
  for p in "${BENCH_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${BENCH_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  kv_redis_stop "$BENCH_REDIS_PORT" "$BENCH_REDIS_PASSWORD"
  kv_pg_stop "$BENCH_WORK/pg"
  rm -rf "$BENCH_WORK"
}

# bench_start_kivaro PORT [extra VAR=value ...]: runs $KIVARO_BIN in "dev" and waits for /healthz.
bench_start_kivaro() {
  local port=$1; shift
  env KIVARO_ENV=dev KIVARO_HTTP_ADDR=127.0.0.1:$port KIVARO_POSTGRES_DSN=$BENCH_DSN \
    KIVARO_REDIS_ADDR=127.0.0.1:$BENCH_REDIS_PORT KIVARO_REDIS_PASSWORD=$BENCH_REDIS_PASSWORD \
    KIVARO_SESSION_HMAC_KEY=bench-session-key-0123456789abcdefghijkl \
    KIVARO_ALLOWED_ORIGINS=http://localhost:$port KIVARO_WEBAUTHN_RP_ORIGINS=http://localhost:$port \
    KIVARO_CONTENT_DIR=$BENCH_WORK/content \
    KIVARO_RATELIMIT_REGISTER_BEGIN=0 KIVARO_RATELIMIT_LOGIN_BEGIN=0 KIVARO_RATELIMIT_LOGIN_FINISH=0 \
    "$@" "$KIVARO_BIN" >"$BENCH_WORK/kivaro-$port.log" 2>&1 &
  BENCH_PIDS+=($!)
  BENCH_KIVARO_PID=$!
  for _ in $(seq 100); do
    curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  cat "$BENCH_WORK/kivaro-$port.log" >&2
  return 1
}

# CPU time (clock ticks, user + system, children included) of the given processes. A process may
# end between listing and reading: it then counts nothing.
bench_ticks() {
  local t=0 p v
  for p in "$@"; do v=$(awk '{print $14+$15+$16+$17}' "/proc/$p/stat" 2>/dev/null) && t=$((t + v)); done
  echo "$t"
}

# Microseconds of CPU per request: bench_cpu_us TICKS_BEFORE TICKS_AFTER REQUESTS
bench_cpu_us() { python3 -c "import os,sys; b,a,n=map(float,sys.argv[1:]); print(round((a-b)/os.sysconf('SC_CLK_TCK')*1e6/n))" "$@"; }

bench_rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# Loads pg_stat_statements into the benchmark's PostgreSQL (a restart) and creates it in the
# benchmark database. Call after bench_start_services and before kivaro connects.
bench_enable_pg_stat_statements() {
  psql "$PG_ADMIN_DSN" -X -q -v ON_ERROR_STOP=1 \
    -c "ALTER SYSTEM SET shared_preload_libraries = 'pg_stat_statements'" >/dev/null
  kv_pg_stop "$BENCH_WORK/pg"
  kv_pg_start "$BENCH_WORK/pg" "$BENCH_PG_PORT"
  psql "${PG_ADMIN_DSN%/postgres}/kivaro_bench" -X -q -v ON_ERROR_STOP=1 \
    -c "CREATE EXTENSION IF NOT EXISTS pg_stat_statements" >/dev/null
}

# bench_mint_session BASE_URL: a user with a role, as an operator would provision one, and a
# session minted for it by the development endpoint (its answer names the row, its cookie signs
# it). Sets USER_ID, SESSION_ID and COOKIE.
bench_mint_session() {
  local base=$1 port=${1##*:} minted
  USER_ID=$(psql "$BENCH_DSN" -X -q -A -t -v ON_ERROR_STOP=1 <<'SQL'
INSERT INTO roles (name) VALUES ('player') ON CONFLICT DO NOTHING;
WITH u AS (
  INSERT INTO users (email, username, username_ci, webauthn_handle, status)
  VALUES ('bench@example.test', 'Bench', 'bench', sha256('bench'::bytea), 'active')
  RETURNING id)
INSERT INTO user_roles (user_id, role_id) SELECT u.id, r.id FROM u, roles r WHERE r.name = 'player'
RETURNING user_id;
SQL
)
  USER_ID=$(echo "$USER_ID" | head -n1)
  minted=$(curl -fsS -D "$BENCH_WORK/mint.headers" -X POST -H "Origin: http://localhost:$port" \
    -H 'Content-Type: application/json' -d "{\"user_id\": $USER_ID}" "$base/debug/session")
  SESSION_ID=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["session_id"])' "$minted")
  COOKIE=$(tr -d '\r' <"$BENCH_WORK/mint.headers" | sed -n 's/^[Ss]et-[Cc]ookie: \(sid=[^;]*\).*/\1/p')
}

# bench_session_sql FILE: the three statements a signed-in request costs (session, user, roles),
# exactly as the stores send them, taken from their sources so the two sides cannot drift apart;
# $1 becomes a pgbench variable (:sid, :uid), bound as a parameter under -M prepared.
bench_session_sql() {
  python3 - "$1" <<'PY'
import re, sys
def const(path, name):
    src = open(path).read()
    m = re.search(r'constexpr std::string_view ' + name + r'\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;', src)
    return "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(1))).replace('\\"', '"')
stmts = [const("src/session/store.cpp", "kGet").replace("$1", ":sid"),
         const("src/user/store.cpp", "kGet").replace("$1", ":uid"),
         const("src/user/store.cpp", "kRoles").replace("$1", ":uid")]
open(sys.argv[1], "w").write("".join(s + ";\n" for s in stmts))
PY
}
