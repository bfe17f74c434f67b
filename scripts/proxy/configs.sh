# The forward-authentication blocks of docs/forward-auth.md for nginx and Caddy, made runnable on loopback: the
# ports of a run, plain HTTP in place of TLS, temporary files under a folder of the run's own.
# Source after `cd` to the repository root.

kv_doc_block() {  # kv_doc_block nginx|caddy
  python3 - "$1" <<'PY'
import re, sys
text = open("docs/forward-auth.md").read()
m = re.search(r"<!-- tested: " + sys.argv[1] + r" -->\n```\w*\n(.*?)```", text, re.S)
print(m.group(1), end="")
PY
}

# kv_nginx_conf DIR PORT KIVARO_PORT UPSTREAM_PORT [SERVER_NAME]: writes DIR/nginx.conf.
kv_nginx_conf() {
  local dir=$1 port=$2 kport=$3 uport=$4 name=${5:-app.example.com}
  mkdir -p "$dir"
  {
    echo "daemon off; pid $dir/nginx.pid; error_log $dir/error.log warn;"
    echo "events { worker_connections 1024; }"
    echo "http {"
    echo "  access_log off;"
    for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $dir/$t;"; done
    kv_doc_block nginx | sed -e "s/listen 443 ssl;/listen 127.0.0.1:$port;/" -e '/ssl_certificate/d' \
      -e "s/server_name app.example.com;/server_name $name;/" \
      -e "s/127.0.0.1:8080/127.0.0.1:$kport/g" -e "s/127.0.0.1:3000/127.0.0.1:$uport/g"
    echo "}"
  } >"$dir/nginx.conf"
}

# kv_nginx_run DIR: runs nginx in the foreground with DIR/nginx.conf (start it with &).
kv_nginx_run() { exec nginx -p "$1" -e "$1/error.log" -c "$1/nginx.conf"; }

# kv_caddy_conf DIR PORT KIVARO_PORT UPSTREAM_PORT: writes DIR/Caddyfile.
kv_caddy_conf() {
  local dir=$1 port=$2 kport=$3 uport=$4
  mkdir -p "$dir"
  {
    printf '{\n  admin off\n}\n'
    kv_doc_block caddy | sed -e "s|^app.example.com {|http://app.example.com:$port {\n    bind 127.0.0.1|" \
      -e "s/127.0.0.1:8080/127.0.0.1:$kport/g" -e "s/127.0.0.1:3000/127.0.0.1:$uport/g"
  } >"$dir/Caddyfile"
}

kv_caddy_run() {
  XDG_DATA_HOME=$1 XDG_CONFIG_HOME=$1 HOME=$1 \
    exec caddy run --adapter caddyfile --config "$1/Caddyfile"
}
