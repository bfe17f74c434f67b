#!/usr/bin/env bash
# GET /healthz throughput of kivaro beside nginx answering the same bytes (body and headers) with
# the same number of threads, both under the same wrk load on loopback; then the resident memory
# kivaro needs to hold 10,000 idle kept-alive connections.
# Usage: KIVARO_BIN=build-bench/kivaro bash bench/healthz.sh   (a release build; default build/kivaro)
# Knobs: THREADS (nginx workers and wrk threads, default nproc), CONNS, DURATION, ROUNDS, IDLE.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
THREADS=${THREADS:-$(nproc)}
CONNS=${CONNS:-64}
DURATION=${DURATION:-10s}
ROUNDS=${ROUNDS:-3}
IDLE=${IDLE:-10000}

# Both ends of every idle connection live on this machine: the server and the client each need
# one descriptor per connection, and the server's limit is inherited from here.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((IDLE + 100)) ]; then
  echo "open-file limit $(ulimit -n) is too low for $IDLE connections" >&2; exit 1
fi

bench_start_services
KPORT=$(bench_free_port)
# A cap well above the idle connections: near it the longest idle would be closed to make room,
# and the memory figure would count fewer connections than it divides by.
bench_start_kivaro "$KPORT" KIVARO_MAX_CONNECTIONS=$((IDLE * 2))

NPORT=$(bench_free_port)
mkdir -p "$BENCH_WORK/nginx"
# The same status line, headers and body kivaro sends, so both write the same bytes per answer.
cat >"$BENCH_WORK/nginx/nginx.conf" <<CONF
worker_processes $THREADS;
pid $BENCH_WORK/nginx/nginx.pid;
error_log $BENCH_WORK/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  keepalive_requests 1000000;
  client_body_temp_path $BENCH_WORK/nginx/body;
  proxy_temp_path $BENCH_WORK/nginx/proxy;
  fastcgi_temp_path $BENCH_WORK/nginx/fastcgi;
  uwsgi_temp_path $BENCH_WORK/nginx/uwsgi;
  scgi_temp_path $BENCH_WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NPORT;
    location = /healthz {
      default_type application/json;
      add_header X-Content-Type-Options nosniff always;
      add_header Referrer-Policy strict-origin-when-cross-origin always;
      add_header X-Frame-Options DENY always;
      add_header Content-Security-Policy "default-src 'none'; frame-ancestors 'none'" always;
      add_header Cross-Origin-Opener-Policy same-origin always;
      add_header Cache-Control no-store always;
      return 200 '{"status":"ok"}\n';
    }
  }
}
CONF
nginx -c "$BENCH_WORK/nginx/nginx.conf"
trap 'nginx -c "$BENCH_WORK/nginx/nginx.conf" -s stop 2>/dev/null || true; bench_stop' EXIT
sleep 0.5

echo "== kivaro answer:"; curl -si "http://127.0.0.1:$KPORT/healthz" | tr -d '\r' | grep -v '^Date:'
echo "== nginx answer:";  curl -si "http://127.0.0.1:$NPORT/healthz" | tr -d '\r' | grep -v -E '^(Date|Server|Connection):'

# Other work on the machine comes and goes, so the two servers take turns and each keeps its median.
rps() { wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "$1" | awk '/Requests\/sec/ {print $2}'; }
# Throughput moves with whatever else runs; kivaro's own CPU per answer much less.
secs=${DURATION%s}
ks=() ns=() cs=()
echo "== wrk -t$THREADS -c$CONNS -d$DURATION, $ROUNDS rounds taking turns (nginx worker_processes $THREADS)"
for r in $(seq "$ROUNDS"); do
  t0=$(bench_ticks "$BENCH_KIVARO_PID")
  k=$(rps "http://127.0.0.1:$KPORT/healthz"); ks+=("$k")
  t1=$(bench_ticks "$BENCH_KIVARO_PID")
  c=$(bench_cpu_us "$t0" "$t1" "$(python3 -c "print($k*$secs)")"); cs+=("$c")
  n=$(rps "http://127.0.0.1:$NPORT/healthz"); ns+=("$n")
  echo "round $r: kivaro $k req/s ($c us CPU per answer), nginx $n req/s"
done
python3 - "${ks[*]}" "${ns[*]}" "${cs[*]}" <<'PY'
import statistics, sys
k = statistics.median(map(float, sys.argv[1].split()))
n = statistics.median(map(float, sys.argv[2].split()))
c = statistics.median(map(float, sys.argv[3].split()))
print(f"healthz median: kivaro {k:.0f} req/s ({c:.1f} us CPU per answer), nginx {n:.0f} req/s, ratio {k / n:.2f} (target >= 0.90)")
PY

echo "== kivaro threads: $(ls /proc/"$BENCH_KIVARO_PID"/task | wc -l)"
echo "== $IDLE idle kept-alive connections"
python3 bench/idle_conns.py 127.0.0.1 "$KPORT" "$IDLE" "$BENCH_KIVARO_PID"
