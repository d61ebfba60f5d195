#!/bin/bash
# The HTTPS peers that the exchange tests talk to, all on loopback and all
# from a folder of their own: a test CA (and a second, untrusted one) made
# with the openssl CLI, nginx as the collection server (HTTP/2 and HTTP/1.1,
# gzip, redirects, canned answers, a recorder of what it received),
# tinyproxy as an HTTPS proxy (and again as one that asks for a login) and
# microsocks as a SOCKS5 proxy.
#
#   https_peers.sh start DIR   start them; DIR/env then holds KEY=VALUE lines
#   https_peers.sh stop DIR    stop them
#   https_peers.sh run COMMAND...   start, run COMMAND with the values in its
#                                   environment, stop; COMMAND's exit status
#
# NETCHECK_PEERS_PORT fixes the main HTTPS port (the end-to-end agent has its
# server address built in); otherwise free ports are picked at random.
# NETCHECK_PEERS_REFUSE=1 makes /api/client_submit answer 500 with two lines.
set -u

die() { echo "https_peers: $*" >&2; exit 1; }

listening() {  # listening PORT
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Tests run side by side, each with peers on ports picked at random: a port
# that answers may belong to another test's peer, so a start counts only when
# the listener on PORT is the process we started.
owns() {  # owns PIDFILE PORT
  ss -Hltnp "sport = :$2" 2>/dev/null | grep -q "pid=$(cat "$1"),"
}

# started PIDFILE PORT...: waits (5 s at most) until every PORT listens or the
# process has ended; then true when that process owns them all.
started() {
  local pidfile=$1 waited port
  shift
  for waited in $(seq 1 50); do
    all_listening "$@" && break
    kill -0 "$(cat "$pidfile")" 2>/dev/null || break
    sleep 0.1
  done
  for port in "$@"; do owns "$pidfile" "$port" || return 1; done
}

all_listening() {  # all_listening PORT...
  local port
  for port in "$@"; do listening "$port" || return 1; done
}

# Wine's verifier refuses an ECDSA signature whose r or s is shorter than 32
# bytes, as one in about 128 is; such a certificate is signed again.
full_signature() {  # full_signature PEM: r and s both take 32 bytes
  local hex rl sl at
  # SEQUENCE { INTEGER r, INTEGER s }; an INTEGER's leading 00 is only its sign.
  hex=$(openssl x509 -in "$1" -noout -text | sed -n '/Signature Value:/,$p' | tail -n +2 | tr -d ' \n:')
  rl=$((16#${hex:6:2}))
  at=$((12 + 2 * rl))  # where s's bytes begin
  sl=$((16#${hex:$((at - 2)):2}))
  [ "${hex:8:2}" = 00 ] && rl=$((rl - 1))
  [ "${hex:at:2}" = 00 ] && sl=$((sl - 1))
  [ "$rl" -ge 32 ] && [ "$sl" -ge 32 ]
}

# sign_until_full PEM COMMAND...: runs COMMAND, which writes the certificate
# PEM, until its signature is full length (8 tries; the last one stands).
sign_until_full() {
  local pem=$1 tries
  shift
  for tries in 1 2 3 4 5 6 7 8; do
    "$@" 2>/dev/null || return 1
    full_signature "$pem" && break
  done
  return 0
}

make_certs() {  # make_certs DIR
  local d=$1
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  # Each run's CAs get names of their own: under Wine every run's CA stays in
  # the prefix's Root store, and with several CAs of one name there Wine now
  # and then rejects the server of the newest.
  local run
  run=$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
  local ca
  for ca in ca rogue-ca; do
    sign_until_full "$d/$ca.pem" openssl req -x509 "${ec[@]}" -keyout "$d/$ca.key" -out "$d/$ca.pem" -days 2 \
      -subj "/CN=netcheck $ca $run" -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign,cRLSign || return 1
  done
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" "subjectAltName=DNS:localhost,DNS:collector.netcheck.test,IP:127.0.0.1,IP:0.0.0.0" >"$d/server.ext"
  for pair in server:ca rogue:rogue-ca; do
    local name=${pair%%:*} ca=${pair#*:}
    openssl req "${ec[@]}" -keyout "$d/$name.key" -out "$d/$name.csr" -subj /CN=localhost 2>/dev/null || return 1
    sign_until_full "$d/$name.pem" openssl x509 -req -in "$d/$name.csr" -CA "$d/$ca.pem" -CAkey "$d/$ca.key" \
      -CAcreateserial -days 2 -extfile "$d/server.ext" -out "$d/$name.pem" || return 1
  done
}

# Every canned answer the tests ask for, under a path prefix of its own, so
# one server serves them all (base address https://localhost:PORT/PREFIX/).
write_locations() {  # write_locations DIR BACKEND_PORT
  local d=$1 backend=$2 submit
  if [ "${NETCHECK_PEERS_REFUSE:-}" = 1 ]; then
    submit='return 500 "line one
line two";'
  else
    submit="proxy_pass http://127.0.0.1:$backend/stored; access_log $d/received.log received;"
  fi
  cat <<EOF
location = /api/ip { access_log $d/ip.log received; return 200 '{"ip":"\$remote_addr"}'; }
location = /api/client_submit { $submit }
location = /gz/api/ip {
  gzip on; gzip_types application/json; gzip_min_length 1; access_log $d/gzip.log gz;
  return 200 '{"ip":"198.51.100.20","padding":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}';
}
location = /plain/api/ip { gzip off; return 200 '{"ip":"198.51.100.21"}'; }
location = /upper/api/ip { return 200 '{"IP":"198.51.100.22"}'; }
location = /trailing/api/ip { return 200 ' {"ip":"198.51.100.23"} {"ip":"203.0.113.1"} trailing text'; }
location = /several/api/ip { return 200 '{"ip":"203.0.113.2","x":{"ip":5},"Ip":"198.51.100.24","iP":null}'; }
location = /escaped/api/ip { return 200 '{"ip":"\\u0031\\u0039\\u0038.51.100.25 "}'; }
location = /missing/api/ip { return 200 '{"addr":"198.51.100.26"}'; }
location = /null/api/ip { return 200 '{"ip":null}'; }
location = /number/api/ip { return 200 '{"ip":198}'; }
location = /list/api/ip { return 200 '{"ip":["198.51.100.27"]}'; }
location = /empty/api/ip { return 200 ''; }
location = /notjson/api/ip { return 200 'ip=198.51.100.28'; }
location = /bom/api/ip { return 200 '$(printf '\xef\xbb\xbf'){"ip":"198.51.100.29"}'; }
location = /status201/api/ip { return 201 '{"ip":"198.51.100.30"}'; }
location = /emptylocation/api/ip { return 302; }
location = /nolocation/api/ip { proxy_pass http://127.0.0.1:$backend/redirect; proxy_hide_header Location; }
location = /stray/api/ip { return 200 '{"ip":"198.51.100.1$(printf '\xff')"}'; }
location = /lonehalf/api/ip { return 200 '{"ip":"198.51.100.1\\ud800"}'; }
location = /multigz/api/ip { gzip off; default_type application/json; add_header Content-Encoding gzip; alias $d/www/multi.gz; }
location = /slow/api/ip { limit_rate_after 400; limit_rate 1; return 200 '{"ip":"198.51.100.31"}$(printf '%*s' 4000 '')'; }
location = /redirected/api/ip { return 301 /plain/api/ip; }
location /rec/ { proxy_pass http://127.0.0.1:$backend; access_log $d/received.log received; }
location = /r302/api/client_submit { return 302 /rec/302; }
location = /r303/api/client_submit { return 303 /rec/303; }
location = /r307/api/client_submit { return 307 /rec/307; }
location = /r302r307/api/client_submit { return 302 /r302r307/next; }
location = /r302r307/next { return 307 /rec/302307; }
location = /loop/api/client_submit { absolute_redirect off; return 307 /loop; }
location = /loop { absolute_redirect off; return 307 /loop; }
location = /r308/api/client_submit { return 308 https://localhost:\$server_port/rec/308; }
location = /tohttp/api/client_submit { return 307 http://127.0.0.1:$backend/rec/plain; }
location = /refused/api/client_submit { return 500 "line one
line two"; }
location = /s201/api/client_submit { return 201 'created'; }
location = /s204/api/client_submit { return 204; }
location = /s200/api/client_submit { return 200 'this body is not shown'; }
# POST to a static file is refused with 405; the error page turns that into
# a 503 whose body is 70000 bytes.
location = /big/api/client_submit { root $d/www; error_page 405 =503 /big.txt; }
location = /big.txt { root $d/www; default_type text/plain; }
EOF
  local i
  for i in $(seq 1 10); do
    echo "location = /hop$i/api/ip { return 302 /hop$((i - 1))/api/ip; }"
  done
  echo "location = /hop0/api/ip { return 200 '{\"ip\":\"198.51.100.40\"}'; }"
}

write_nginx_conf() {  # write_nginx_conf DIR H2 H1 ROGUE BACKEND
  local d=$1 h2=$2 h1=$3 rogue=$4 backend=$5
  write_locations "$d" "$backend" >"$d/locations.conf" || return 1
  cat >"$d/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
error_log $d/nginx-error.log;
pid $d/nginx.pid;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $d/tmp;
  proxy_temp_path $d/tmp;
  fastcgi_temp_path $d/tmp;
  uwsgi_temp_path $d/tmp;
  scgi_temp_path $d/tmp;
  default_type application/json;
  server_tokens off;
  keepalive_timeout 60s;
  log_format received escape=json '\$connection \$request_method \$request_uri|\$http_content_type|\$http_content_length|\$http_referer|\$http_transfer_encoding|\$request_body';
  log_format gz '\$request_uri \$server_protocol gzip=\$gzip_ratio';
  server {
    listen 127.0.0.1:$h2 ssl http2;
    listen 127.0.0.1:$h1 ssl;
    server_name localhost;
    ssl_certificate $d/server.pem;
    ssl_certificate_key $d/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    include $d/locations.conf;
  }
  server {
    listen 127.0.0.1:$rogue ssl;
    ssl_certificate $d/rogue.pem;
    ssl_certificate_key $d/rogue.key;
    location / { return 200 '{"ip":"203.0.113.66"}'; }
  }
  server {
    listen 127.0.0.1:$backend;
    access_log $d/plain.log received;
    location = /redirect { return 302 /plain/api/ip; }
    location / { return 200 'stored'; }
  }
}
EOF
}

start() {  # start DIR
  local d=$1
  mkdir -p "$d/tmp" "$d/www/big/api" || return 1
  : >"$d/www/big/api/client_submit"
  { printf 'first line of a long answer\n'; head -c 70000 /dev/zero | tr '\0' 'x'; } >"$d/www/big.txt"
  # One answer in two gzip members, as a gzip of concatenated files is.
  { printf '{"ip":"198.51.' | gzip -c; printf '100.50"}' | gzip -c; } >"$d/www/multi.gz"
  make_certs "$d" || die "cannot make the test certificates"
  local attempt h2 h1 rogue backend proxy
  for attempt in 1 2 3 4 5; do
    h2=${NETCHECK_PEERS_PORT:-$((20000 + RANDOM % 30000))}
    h1=$((h2 + 1)) rogue=$((h2 + 2)) backend=$((h2 + 3)) proxy=$((h2 + 4))
    write_nginx_conf "$d" "$h2" "$h1" "$rogue" "$backend" || return 1
    nginx -p "$d" -c "$d/nginx.conf" >"$d/nginx.out" 2>&1 &
    echo $! >"$d/nginx.pids"
    started "$d/nginx.pids" "$h2" "$h1" "$rogue" "$backend" && break
    kill "$(cat "$d/nginx.pids")" 2>/dev/null
    wait 2>/dev/null
  done
  owns "$d/nginx.pids" "$h2" || { cat "$d/nginx-error.log" "$d/nginx.out" >&2; die "nginx did not start"; }

  for attempt in 1 2 3 4 5; do
    [ "$attempt" = 1 ] || proxy=$((20000 + RANDOM % 30000))
    cat >"$d/tinyproxy.conf" <<EOF
Port $proxy
Listen 127.0.0.1
Timeout 30
MaxClients 20
LogLevel Info
LogFile "$d/tinyproxy.log"
PidFile "$d/tinyproxy.pid"
Allow 127.0.0.1
ConnectPort $h2
ConnectPort $h1
EOF
    tinyproxy -d -c "$d/tinyproxy.conf" >"$d/tinyproxy.out" 2>&1 &
    echo $! >"$d/tinyproxy.pids"
    started "$d/tinyproxy.pids" "$proxy" && break
    kill "$(cat "$d/tinyproxy.pids")" 2>/dev/null
  done
  owns "$d/tinyproxy.pids" "$proxy" || { cat "$d/tinyproxy.out" >&2; die "tinyproxy did not start"; }

  # The same proxy asking for a login, which the tests give in the proxy URL.
  local authproxy
  for attempt in 1 2 3 4 5; do
    authproxy=$((20000 + RANDOM % 30000))
    sed -e "s/^Port .*/Port $authproxy/" -e "s|tinyproxy\.log|tinyproxy-auth.log|" -e "s|tinyproxy\.pid|tinyproxy-auth.pid|" \
      "$d/tinyproxy.conf" >"$d/tinyproxy-auth.conf"
    echo "BasicAuth netcheck s3cret-pw" >>"$d/tinyproxy-auth.conf"
    tinyproxy -d -c "$d/tinyproxy-auth.conf" >"$d/tinyproxy-auth.out" 2>&1 &
    echo $! >"$d/tinyproxy-auth.pids"
    started "$d/tinyproxy-auth.pids" "$authproxy" && break
    kill "$(cat "$d/tinyproxy-auth.pids")" 2>/dev/null
  done
  owns "$d/tinyproxy-auth.pids" "$authproxy" || { cat "$d/tinyproxy-auth.out" >&2; die "tinyproxy (login) did not start"; }

  # microsocks logs each connection it makes ("connected to HOST:PORT").
  local socks
  for attempt in 1 2 3 4 5; do
    socks=$((20000 + RANDOM % 30000))
    microsocks -i 127.0.0.1 -p "$socks" >>"$d/microsocks.log" 2>&1 &
    echo $! >"$d/microsocks.pids"
    started "$d/microsocks.pids" "$socks" && break
    kill "$(cat "$d/microsocks.pids")" 2>/dev/null
  done
  owns "$d/microsocks.pids" "$socks" || { cat "$d/microsocks.log" >&2; die "microsocks did not start"; }

  cat >"$d/env" <<EOF
NETCHECK_TEST_HTTPS_PORT=$h2
NETCHECK_TEST_HTTP1_PORT=$h1
NETCHECK_TEST_ROGUE_PORT=$rogue
NETCHECK_TEST_PLAIN_PORT=$backend
NETCHECK_TEST_PROXY_PORT=$proxy
NETCHECK_TEST_AUTH_PROXY_PORT=$authproxy
NETCHECK_TEST_SOCKS_PORT=$socks
NETCHECK_TEST_PEER_DIR=$d
NETCHECK_TEST_CA=$d/ca.pem
EOF
}

stop() {  # stop DIR
  local d=$1 f pids=() i
  for f in "$d"/*.pids; do
    [ -f "$f" ] && pids+=("$(cat "$f")")
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  kill "${pids[@]}" 2>/dev/null
  # They are not our children when started by "start": wait by polling.
  for i in $(seq 1 50); do
    kill -0 "${pids[@]}" 2>/dev/null || break
    sleep 0.1
  done
  return 0
}

case "${1:-}" in
  start) [ $# -eq 2 ] || die "usage: $0 start DIR"; start "$2" ;;
  stop) [ $# -eq 2 ] || die "usage: $0 stop DIR"; stop "$2" ;;
  run)
    shift
    dir=$(mktemp -d)
    trap 'stop "$dir"; wait 2>/dev/null; rm -rf "$dir"' EXIT
    start "$dir" || exit 1
    set -a
    . "$dir/env"
    set +a
    "$@"
    ;;
  *) die "usage: $0 start DIR | stop DIR | run COMMAND..." ;;
esac
