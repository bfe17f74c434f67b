# Forward authentication on one machine: Debian's nginx on localhost, configured with the nginx
# block of docs/forward-auth.md (TLS lines dropped), in front of a small application that shows the identity the service
# vouched for. scripts/dev.sh --proxy runs it; scripts/proxy_test.sh checks it. Source after `cd`
# to the repository root, with scripts/lib/services.sh.
. scripts/proxy/configs.sh

# The service's settings the demo needs beside the quick start's, given the service's own
# address (http://localhost:8080): people are sent there to sign in, and back to localhost.
kv_demo_settings() {
  export KIVARO_PUBLIC_URL=${KIVARO_PUBLIC_URL:-$1}
  export KIVARO_REDIRECT_HOSTS=${KIVARO_REDIRECT_HOSTS:-localhost}
}

# kv_demo_start DIR PROXY_PORT KIVARO_PORT KIVARO_URL: starts the application on a free port and
# nginx on 127.0.0.1:PROXY_PORT (server_name localhost), in the background; their process ids
# are added to PIDS.
kv_demo_start() {
  local dir=$1 port=$2 kport=$3 url=$4 aport
  aport=$(kv_free_port)
  mkdir -p "$dir"
  python3 scripts/proxy/demo_app.py "$aport" "$url" >"$dir/app.log" 2>&1 &
  PIDS+=($!)
  kv_wait_http "http://127.0.0.1:$aport/" "$dir/app.log"
  if kv_port_busy "$port"; then echo "port $port is busy (the demo's nginx)" >&2; return 1; fi
  kv_nginx_conf "$dir/nginx" "$port" "$kport" "$aport" localhost
  (kv_nginx_run "$dir/nginx") &
  PIDS+=($!)
  # By the name it serves: any other is a host the service sends no one back to.
  kv_wait_http "http://localhost:$port/" "$dir/nginx/error.log"
}
