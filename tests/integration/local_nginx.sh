# Sourced by the integration tests and, through bench/bench_common.sh, the
# benchmarks: runs nginx on 127.0.0.1 at a free port, serving one folder,
# with a configuration of its own and every file it writes inside a state
# folder.
#
#   local_nginx_add_tls NAME CERT KEY     before the start: one more server on
#                                         a port of its own, HTTPS with that
#                                         certificate (PEM) and key, same root
#   local_nginx_start DOCROOT STATE_DIR   sets NGINX_PORT, NGINX_PID, NGINX_ACCESS_LOG
#                                         and NGINX_TLS_PORT[NAME]
#   local_nginx_stop                      safe to call more than once
#   NGINX_SHORT_KEEPALIVE=N               before the start: one more plain server
#                                         on NGINX_SHORT_PORT, same root, that
#                                         ends each connection after N requests
#                                         (keepalive_requests), reading and
#                                         dropping the requests sent after them
#   NGINX_ONLY_FROM=ADDRESS               before the start: every other client
#                                         address is refused (403), as for a
#                                         network whose only way out is a proxy
#
# nginx runs in the foreground as one process (no master, no workers): one
# pid to stop, no privilege drop (the test's private 0700 folders stay
# readable) and nothing left behind if the caller dies; a watchdog stops it
# when the shell that called local_nginx_start is gone without running its
# traps (so call it from the script itself, not from a subshell).

# Whoever sources this talks to the nginx it starts on loopback (the updater,
# curl): a proxy of the machine's environment is not for them, and a test
# that wants one sets its own.
unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY

NGINX_BIN=${NGINX_BIN:-/usr/sbin/nginx}
NGINX_ONLY_FROM=${NGINX_ONLY_FROM:-}
NGINX_SHORT_KEEPALIVE=${NGINX_SHORT_KEEPALIVE:-}
NGINX_SHORT_PORT=""
NGINX_PORT=""
NGINX_PID=""
NGINX_ACCESS_LOG=""
NGINX_WATCHDOG=""
NGINX_TLS_NAMES=()
declare -A NGINX_TLS_CERT=() NGINX_TLS_KEY=() NGINX_TLS_PORT=()

local_nginx_add_tls() {
  NGINX_TLS_NAMES+=("$1")
  NGINX_TLS_CERT[$1]=$2
  NGINX_TLS_KEY[$1]=$3
}

local_nginx_free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

local_nginx_write_config() {
  local docroot=$1 state=$2 port=$3
  cat >"$state/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
$( [ "$(id -u)" = 0 ] && echo '# As root nginx gives its temporary folders to this user: "nobody" has no id in a user namespace.
user root root;' )
pid $state/nginx.pid;
error_log $state/error.log warn;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  # The raw request line: the updater's escapes exactly as they arrived; then
  # the connection's number and, over TLS, the protocol and whether the
  # session was resumed (r) or newly negotiated (.); the bytes sent, headers
  # included; the client's address last.
  log_format updater '\$request \$status \$body_bytes_sent \$connection \$ssl_protocol \$ssl_session_reused \$bytes_sent \$remote_addr';
  access_log $state/access.log updater;
$( [ -n "$NGINX_ONLY_FROM" ] && printf '  allow %s;\n  deny all;\n' "$NGINX_ONLY_FROM" )
  client_body_temp_path $state/client_body;
  proxy_temp_path $state/proxy;
  fastcgi_temp_path $state/fastcgi;
  uwsgi_temp_path $state/uwsgi;
  scgi_temp_path $state/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  charset off;
  gzip off;
  server_tokens off;
  server {
    listen 127.0.0.1:$port;
    server_name localhost;
    root $docroot;
    index index.html;
    location / { }
  }
EOF
  if [ -n "$NGINX_SHORT_KEEPALIVE" ]; then
    cat >>"$state/nginx.conf" <<EOF
  server {
    listen 127.0.0.1:$NGINX_SHORT_PORT;
    server_name localhost;
    keepalive_requests $NGINX_SHORT_KEEPALIVE;
    # Requests that arrive after the last answer are read and dropped: with
    # the default, a request arriving once the connection is closed makes
    # the system reset it, and the end of an answer still on its way is lost.
    lingering_close always;
    root $docroot;
    index index.html;
    location / { }
  }
EOF
  fi
  local name
  for name in "${NGINX_TLS_NAMES[@]}"; do
    cat >>"$state/nginx.conf" <<EOF
  server {
    listen 127.0.0.1:${NGINX_TLS_PORT[$name]} ssl;
    server_name localhost;
    ssl_certificate ${NGINX_TLS_CERT[$name]};
    ssl_certificate_key ${NGINX_TLS_KEY[$name]};
    ssl_protocols TLSv1.2 TLSv1.3;
    root $docroot;
    index index.html;
    location / { }
  }
EOF
  done
  echo "}" >>"$state/nginx.conf"
}

local_nginx_start() {
  local docroot=$1 state=$2 attempt port
  mkdir -p "$state"
  NGINX_ACCESS_LOG="$state/access.log"
  for attempt in 1 2 3 4 5 6 7 8; do
    port=$(local_nginx_free_port) || return 1
    if [ -n "$NGINX_SHORT_KEEPALIVE" ]; then NGINX_SHORT_PORT=$(local_nginx_free_port) || return 1; fi
    local name
    for name in "${NGINX_TLS_NAMES[@]}"; do
      NGINX_TLS_PORT[$name]=$(local_nginx_free_port) || return 1
    done
    local_nginx_write_config "$docroot" "$state" "$port"
    : >"$state/error.log"
    # -e: the start-up log goes to our folder too, never to /var/log/nginx.
    "$NGINX_BIN" -p "$state" -c "$state/nginx.conf" -e "$state/error.log" \
      >"$state/nginx.out" 2>&1 &
    NGINX_PID=$!
    local waited
    for waited in $(seq 100); do
      if ! kill -0 "$NGINX_PID" 2>/dev/null; then break; fi
      if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/"; then
        NGINX_PORT=$port
        local parent=$BASHPID
        ( while kill -0 "$parent" 2>/dev/null; do sleep 1; done
          kill -TERM "$NGINX_PID" 2>/dev/null ) >/dev/null 2>&1 &
        NGINX_WATCHDOG=$!
        return 0
      fi
      sleep 0.1
    done
    if kill -0 "$NGINX_PID" 2>/dev/null; then
      kill -TERM "$NGINX_PID" 2>/dev/null
      wait "$NGINX_PID" 2>/dev/null
      echo "nginx did not answer on port $port" >&2
      cat "$state/error.log" "$state/nginx.out" >&2
      NGINX_PID=""
      return 1
    fi
    wait "$NGINX_PID" 2>/dev/null
    NGINX_PID=""
    # Another program took the port between our probe and nginx's bind: retry.
    if grep -q 'Address already in use' "$state/error.log" "$state/nginx.out" 2>/dev/null; then
      continue
    fi
    echo "nginx failed to start (attempt $attempt):" >&2
    cat "$state/error.log" "$state/nginx.out" >&2
    return 1
  done
  echo "nginx: no free port found" >&2
  return 1
}

local_nginx_stop() {
  if [ -n "$NGINX_PID" ]; then
    kill -TERM "$NGINX_PID" 2>/dev/null
    local i
    for i in $(seq 50); do
      kill -0 "$NGINX_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$NGINX_PID" 2>/dev/null
    wait "$NGINX_PID" 2>/dev/null
    NGINX_PID=""
  fi
  if [ -n "$NGINX_WATCHDOG" ]; then
    kill -TERM "$NGINX_WATCHDOG" 2>/dev/null
    wait "$NGINX_WATCHDOG" 2>/dev/null
    NGINX_WATCHDOG=""
  fi
  return 0
}
