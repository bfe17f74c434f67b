#!/usr/bin/env bash
# What a client that never signs in can make the database store: FINISHES (10,000) sign-in and
# registration finishes naming made-up transactions, each with a 15 KB random User-Agent, from one
# address over FLOOD_CONNS connections at FLOOD_RATE a second (spread over the three public
# finishes), against a kivaro with its shipped failure budget. Prints the answers, the auth_events
# rows and bytes (table, TOAST and indexes) the flood added, and what a signed-in GET /whoami costs
# on one kept-alive connection without the flood and during it (median, p90, p99).
# Usage: KIVARO_BIN=build-bench/kivaro bash bench/audit_flood.sh   (a release build; default build/kivaro)
# Knobs: FINISHES, FLOOD_CONNS, FLOOD_RATE, QUIET (seconds of /whoami without the flood),
# BEFORE_BIN (an older build, run the same way first, for comparison).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
FINISHES=${FINISHES:-10000}
FLOOD_CONNS=${FLOOD_CONNS:-6}
# Finishes per second, all connections together (0: as fast as they are answered). Paced, so that
# both builds face the same flood and the load generator's own CPU does not set the figures.
FLOOD_RATE=${FLOOD_RATE:-500}
QUIET=${QUIET:-5}

bench_start_services

# The flood: FLOOD_CONNS processes, each on one kept-alive connection, share the finishes; each
# names a fresh random txn_id. Prints how the service answered.
cat >"$BENCH_WORK/flood.py" <<'PY'
import base64, collections, http.client, json, multiprocessing, os, sys, time
port, total, conns, rate = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
routes = ["/auth/webauthn/login/finish", "/auth/webauthn/register/finish", "/auth/passkey/finish"]
# Random, so that storing it costs its whole length: repeated letters would compress to nothing.
agent = "Mozilla/5.0 " + base64.b64encode(os.urandom(11250)).decode()
headers = {"Origin": f"http://localhost:{port}", "Content-Type": "application/json",
           "User-Agent": agent, "X-Forwarded-For": "198.51.100.7"}
def flood(n):
    conn, seen = http.client.HTTPConnection("127.0.0.1", port), collections.Counter()
    start, every = time.monotonic(), conns / rate if rate > 0 else 0
    for i in range(n):
        wait = start + i * every - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        body = json.dumps({"txn_id": os.urandom(16).hex(), "response": {}})
        conn.request("POST", routes[i % 3], body=body, headers=headers)
        r = conn.getresponse()
        r.read()
        seen[f"{r.status} with Retry-After" if r.getheader("Retry-After") else str(r.status)] += 1
    return seen
with multiprocessing.Pool(conns) as pool:
    shares = [total // conns + (1 if i < total % conns else 0) for i in range(conns)]
    seen = sum(pool.map(flood, shares), collections.Counter())
for k, v in sorted(seen.items()):
    print(f"flood answers: {k} x {v}")
PY

# A signed-in GET /whoami on one kept-alive connection, again and again: for SECONDS, or while
# the process PID lives. Prints the count and the median, p90 and p99 in milliseconds.
cat >"$BENCH_WORK/whoami_latency.py" <<'PY'
import http.client, os, statistics, sys, time
port, cookie, seconds, pid = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
def alive():
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False
conn = http.client.HTTPConnection("127.0.0.1", port)
took, end = [], time.monotonic() + seconds
while (time.monotonic() < end) if pid == 0 else alive():
    t = time.perf_counter()
    conn.request("GET", "/whoami", headers={"Cookie": cookie})
    r = conn.getresponse()
    r.read()
    took.append((time.perf_counter() - t) * 1000)
    if r.status != 200:
        sys.exit(f"/whoami answered {r.status}")
q = statistics.quantiles(took, n=100)
print(f"{len(took)} {statistics.median(took):.3f} {q[89]:.3f} {q[98]:.3f}")
PY

events() {
  psql "$BENCH_DSN" -X -q -A -t -F ' ' -v ON_ERROR_STOP=1 -c \
    "SELECT count(*), pg_total_relation_size('auth_events') FROM auth_events"
}

# run BIN LABEL: one kivaro, the quiet measurement, then the flood with the measurement beside it.
run() {
  local bin=$1 label=$2 port rows0 size0 rows1 size1 quiet during flood
  psql "$BENCH_DSN" -X -q -v ON_ERROR_STOP=1 -c "TRUNCATE auth_events, sessions, user_roles, users CASCADE" >/dev/null
  redis-cli -h 127.0.0.1 -p "$BENCH_REDIS_PORT" -a "$BENCH_REDIS_PASSWORD" --no-auth-warning FLUSHALL >/dev/null
  port=$(bench_free_port)
  KIVARO_BIN=$bin bench_start_kivaro "$port" KIVARO_RATELIMIT_LOGIN_FINISH=6
  bench_mint_session "http://127.0.0.1:$port"
  quiet=$(python3 "$BENCH_WORK/whoami_latency.py" "$port" "$COOKIE" "$QUIET" 0)
  read -r rows0 size0 < <(events)
  local t0=$(date +%s.%N)
  python3 "$BENCH_WORK/flood.py" "$port" "$FINISHES" "$FLOOD_CONNS" "$FLOOD_RATE" >"$BENCH_WORK/flood.out" 2>&1 &
  flood=$!
  during=$(python3 "$BENCH_WORK/whoami_latency.py" "$port" "$COOKIE" 0 "$flood")
  wait "$flood"
  local t1=$(date +%s.%N)
  read -r rows1 size1 < <(events)
  echo "== $label ($bin)"
  cat "$BENCH_WORK/flood.out"
  python3 - "$rows0" "$size0" "$rows1" "$size1" "$t0" "$t1" "$quiet" "$during" "$FINISHES" <<'PY'
import sys
r0, s0, r1, s1 = map(int, sys.argv[1:5])
took = float(sys.argv[6]) - float(sys.argv[5])
q, d = sys.argv[7].split(), sys.argv[8].split()
print(f"flood: {sys.argv[9]} finishes in {took:.1f}s")
print(f"auth_events: +{r1 - r0} rows, +{(s1 - s0) / 1024:.0f} KiB (table, TOAST and indexes; {s1 / 1024:.0f} KiB in all)")
print(f"GET /whoami without the flood: {q[0]} requests, median {q[1]} ms, p90 {q[2]} ms, p99 {q[3]} ms")
print(f"GET /whoami during the flood:  {d[0]} requests, median {d[1]} ms, p90 {d[2]} ms, p99 {d[3]} ms")
PY
  kill -TERM "$BENCH_KIVARO_PID"
  wait "$BENCH_KIVARO_PID" 2>/dev/null || true
}

if [ -n "${BEFORE_BIN:-}" ]; then run "$BEFORE_BIN" before; fi
run "$KIVARO_BIN" after
