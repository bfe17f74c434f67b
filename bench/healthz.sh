#!/usr/bin/env bash
# GET /healthz throughput of kivaro beside nginx answering the same body with the same number of
# threads, both under the same wrk load on loopback; then the resident memory kivaro needs to hold
# 10,000 idle kept-alive connections.
# Usage: bash bench/healthz.sh   (after a release build in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
THREADS=${THREADS:-$(nproc)}
CONNS=${CONNS:-64}
DURATION=${DURATION:-10s}

bench_start_services
KPORT=$(bench_free_port)
bench_start_kivaro "$KPORT"

NPORT=$(bench_free_port)
mkdir -p "$BENCH_WORK/nginx"
cat >"$BENCH_WORK/nginx/nginx.conf" <<CONF
worker_processes $THREADS;
pid $BENCH_WORK/nginx/nginx.pid;
error_log $BENCH_WORK/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$NPORT;
    location = /healthz { default_type application/json; return 200 '{"status":"ok"}\n'; }
  }
}
CONF
nginx -c "$BENCH_WORK/nginx/nginx.conf"
trap 'nginx -c "$BENCH_WORK/nginx/nginx.conf" -s stop 2>/dev/null || true; bench_stop' EXIT
sleep 0.5

echo "== wrk -t$THREADS -c$CONNS -d$DURATION (kivaro, then nginx; nginx worker_processes $THREADS)"
k=$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "http://127.0.0.1:$KPORT/healthz" | tee /dev/stderr | awk '/Requests\/sec/ {print $2}')
n=$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "http://127.0.0.1:$NPORT/healthz" | tee /dev/stderr | awk '/Requests\/sec/ {print $2}')
python3 -c "import sys; k,n=map(float,sys.argv[1:]); print(f'kivaro {k:.0f} req/s, nginx {n:.0f} req/s, ratio {k/n:.2f}')" "$k" "$n"

echo "== 10,000 idle kept-alive connections"
ulimit -n 65536
before=$(bench_rss_kib "$BENCH_KIVARO_PID")
python3 bench/idle_conns.py 127.0.0.1 "$KPORT" 10000 "$BENCH_KIVARO_PID"
