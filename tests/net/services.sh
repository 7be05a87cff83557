#!/usr/bin/env bash
# Loopback network services for the HTTP client's tests:
#   services.sh start DIR   makes a test CA and certificates, starts nginx
#                           (http, https, https with a certificate for another
#                           name), tinyproxy (CONNECT with Basic credentials),
#                           microsocks (with and without credentials) and a
#                           listener that never answers, a mock of both object
#                           stores and of both metadata services
#                           (mockstore.py), all on free ports of
#                           127.0.0.1, and prints (and writes to DIR/env) the
#                           export lines the tests read.
#   services.sh stop DIR    ends them by their pid files.
# Works as root (as in CI) and as an ordinary user.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [[ -z $cmd || -z $dir ]]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi

# Running and not a zombie waiting for init to reap it.
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}

stop_all() {
  local f pid
  for f in "$dir"/run/*.pid; do
    [[ -e $f ]] || continue
    pid=$(cat "$f" 2>/dev/null || true)
    if [[ $pid =~ ^[0-9]+$ ]] && alive "$pid"; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
      alive "$pid" && kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$f"
  done
}

if [[ $cmd == stop ]]; then
  [[ -d $dir ]] && stop_all
  exit 0
fi
[[ $cmd == start ]] || { echo "unknown command $cmd" >&2; exit 2; }

for tool in nginx tinyproxy microsocks openssl perl python3; do
  command -v "$tool" >/dev/null || { echo "services.sh: $tool is not installed (run scripts/setup.sh)" >&2; exit 1; }
done

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
[[ -d $dir/run ]] && stop_all
rm -rf "$dir/run" "$dir/www" "$dir/tls" "$dir/nginx" "$dir/env" "$dir/store"
mkdir -p "$dir/run" "$dir/www" "$dir/tls" "$dir/nginx" "$dir/store/buckets" "$dir/store/run" "$dir/store/home"
# Root's daemons hand work to an unprivileged user that must read the files.
chmod 755 "$dir" "$dir/www" "$dir/nginx"
trap 'echo "services.sh: start failed; see the logs in $dir/run" >&2; stop_all' ERR

free_port() {
  perl -MIO::Socket::INET -e 'my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 1, ReuseAddr => 1) or die "no free port\n"; print $s->sockport, "\n"'
}
port_open() {
  perl -MIO::Socket::INET -e 'exit(IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $ARGV[0], Timeout => 1) ? 0 : 1)' "$1"
}
wait_port() {
  for _ in $(seq 100); do port_open "$1" && return 0; sleep 0.05; done
  echo "services.sh: nothing listens on port $1" >&2
  return 1
}

HTTP_PORT=$(free_port)
HTTPS_PORT=$(free_port)
WRONG_PORT=$(free_port)
PROXY_PORT=$(free_port)
SOCKS_PORT=$(free_port)
SOCKS_AUTH_PORT=$(free_port)
SILENT_PORT=$(free_port)
STORE_PORT=$(free_port)
META_PORT=$(free_port)
PROXY_USER=netuser
PROXY_PASS=proxy-secret-$RANDOM$RANDOM
SOCKS_USER=socksuser
SOCKS_PASS=socks-secret-$RANDOM$RANDOM
BASIC_USER=fileuser
BASIC_PASS=file-secret-$RANDOM$RANDOM

# --- test CA and server certificates ---
tls=$dir/tls
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=Test CA" -keyout "$tls/ca.key" -out "$tls/ca.pem" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
make_cert() { # name, subjectAltName
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$1" \
    -keyout "$tls/$1.key" -out "$tls/$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" >"$tls/$1.ext"
  openssl x509 -req -in "$tls/$1.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
    -days 2 -extfile "$tls/$1.ext" -out "$tls/$1.pem" 2>/dev/null
}
make_cert localhost "DNS:localhost,IP:127.0.0.1"
make_cert wrong.invalid "DNS:wrong.invalid"
# The mock stores answer for the regional names the signers build.
S3_SUFFIX=.aws.test
OSS_SUFFIX=.ali.test
make_cert stores "DNS:*.s3.us-east-1$S3_SUFFIX,DNS:*.s3.eu-west-1$S3_SUFFIX,DNS:*.oss-cn-hangzhou$OSS_SUFFIX,DNS:*.oss-cn-hangzhou-internal$OSS_SUFFIX,DNS:*.oss-cn-beijing$OSS_SUFFIX"
chmod 644 "$tls"/*.key

# --- served files: small, larger than any buffer, and binary ---
printf 'hello over the wire\n' >"$dir/www/hello.txt"
head -c 300000 /dev/urandom >"$dir/www/random.bin"
seq 1 200000 >"$dir/www/numbers.txt"

# --- nginx ---
user_line=""
tp_user=""
if [[ $(id -u) -eq 0 ]]; then
  user_line="user root;"
  tp_user=$'User nobody\nGroup nogroup'
fi
printf '%s:%s\n' "$BASIC_USER" "$(openssl passwd -apr1 "$BASIC_PASS")" >"$dir/nginx/htpasswd"
chmod 644 "$dir/nginx/htpasswd"
cat >"$dir/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon on;
pid $dir/run/nginx.pid;
error_log $dir/run/nginx-error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  log_format conn '\$connection \$request_method \$request_uri \$status';
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  types { text/plain txt; application/octet-stream bin; }
  default_type application/octet-stream;
  keepalive_timeout 60s;
  keepalive_requests 10000;
  server {
    listen 127.0.0.1:$HTTP_PORT;
    listen 127.0.0.1:$HTTPS_PORT ssl;
    server_name localhost;
    ssl_certificate $tls/localhost.pem;
    ssl_certificate_key $tls/localhost.key;
    root $dir/www;
    access_log $dir/run/nginx-access.log conn;
    location = /to-http { return 302 http://127.0.0.1:$HTTP_PORT/hello.txt; }
    location = /moved { return 301 /hello.txt; }
    # The served files again, behind Basic credentials.
    location /private/ {
      auth_basic "pelorath test";
      auth_basic_user_file $dir/nginx/htpasswd;
      alias $dir/www/;
    }
    # The served files again, whole whatever range is asked for.
    location /norange/ {
      max_ranges 0;
      alias $dir/www/;
    }
  }
  # Without SNI the https port answers with the other name's certificate,
  # so a client that does not send the name fails there.
  server {
    listen 127.0.0.1:$HTTPS_PORT ssl default_server;
    listen 127.0.0.1:$WRONG_PORT ssl;
    ssl_certificate $tls/wrong.invalid.pem;
    ssl_certificate_key $tls/wrong.invalid.key;
    root $dir/www;
  }
}
CONF
nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf" -e "$dir/run/nginx-error.log"

# --- tinyproxy: CONNECT only to the test ports, Basic credentials required ---
touch "$dir/run/tinyproxy.log"
chmod 666 "$dir/run/tinyproxy.log"
chmod 777 "$dir/run"
cat >"$dir/run/tinyproxy.conf" <<CONF
$tp_user
Port $PROXY_PORT
Listen 127.0.0.1
Timeout 60
MaxClients 50
LogFile "$dir/run/tinyproxy.log"
LogLevel Info
PidFile "$dir/run/tinyproxy.pid"
Allow 127.0.0.1
BasicAuth $PROXY_USER $PROXY_PASS
ConnectPort $HTTP_PORT
ConnectPort $HTTPS_PORT
ConnectPort $WRONG_PORT
ConnectPort $SILENT_PORT
DisableViaHeader Yes
CONF
tinyproxy -c "$dir/run/tinyproxy.conf"

# --- microsocks, without and with credentials ---
microsocks -i 127.0.0.1 -p "$SOCKS_PORT" >"$dir/run/microsocks.log" 2>&1 &
echo $! >"$dir/run/microsocks.pid"
microsocks -i 127.0.0.1 -p "$SOCKS_AUTH_PORT" -u "$SOCKS_USER" -P "$SOCKS_PASS" \
  >"$dir/run/microsocks-auth.log" 2>&1 &
echo $! >"$dir/run/microsocks-auth.pid"

# --- a listener that accepts connections into its backlog and never answers ---
perl -MIO::Socket::INET -e '
  my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => $ARGV[0], Listen => 64, ReuseAddr => 1)
    or die "silent listener: $!\n";
  sleep 86400;' "$SILENT_PORT" >"$dir/run/silent.log" 2>&1 &
echo $! >"$dir/run/silent.pid"

# --- mock object stores and metadata services, with fresh test keys ---
store=$dir/store
secret() { openssl rand -hex 20; }
AWS_ID=AKIDMOCK$RANDOM$RANDOM AWS_SECRET=$(secret)
AWS_ROLE_ID=ASIAMOCK$RANDOM AWS_ROLE_SECRET=$(secret) AWS_ROLE_TOKEN=$(secret)$(secret)
OSS_ID=LTAIMOCK$RANDOM$RANDOM OSS_SECRET=$(secret)
OSS_ROLE_ID=STS.MOCK$RANDOM OSS_ROLE_SECRET=$(secret) OSS_ROLE_TOKEN=$(secret)$(secret)
cat >"$store/keys.json" <<JSON
{"$AWS_ID": {"secret": "$AWS_SECRET", "token": ""},
 "$AWS_ROLE_ID": {"secret": "$AWS_ROLE_SECRET", "token": "$AWS_ROLE_TOKEN"},
 "$OSS_ID": {"secret": "$OSS_SECRET", "token": ""},
 "$OSS_ROLE_ID": {"secret": "$OSS_ROLE_SECRET", "token": "$OSS_ROLE_TOKEN"}}
JSON
expiry=$(date -u -d '+1 day' +%Y-%m-%dT%H:%M:%SZ)
mkdir -p "$store/meta/latest/meta-data/iam/security-credentials" "$store/meta/latest/meta-data/placement" \
  "$store/meta/latest/meta-data/ram/security-credentials"
printf 'mock-role' >"$store/meta/latest/meta-data/iam/security-credentials/index"
printf '{"Code": "Success", "Type": "AWS-HMAC", "AccessKeyId": "%s", "SecretAccessKey": "%s", "Token": "%s", "Expiration": "%s"}\n' \
  "$AWS_ROLE_ID" "$AWS_ROLE_SECRET" "$AWS_ROLE_TOKEN" "$expiry" >"$store/meta/latest/meta-data/iam/security-credentials/mock-role"
printf 'us-east-1a' >"$store/meta/latest/meta-data/placement/availability-zone"
printf 'mock-ram' >"$store/meta/latest/meta-data/ram/security-credentials/index"
printf '{"Code": "Success", "AccessKeyId": "%s", "AccessKeySecret": "%s", "SecurityToken": "%s", "Expiration": "%s"}\n' \
  "$OSS_ROLE_ID" "$OSS_ROLE_SECRET" "$OSS_ROLE_TOKEN" "$expiry" >"$store/meta/latest/meta-data/ram/security-credentials/mock-ram"
printf 'cn-hangzhou' >"$store/meta/latest/meta-data/region-id"
printf 'moved-bucket eu-west-1\n' >"$store/bucket-regions"
chmod -R a+rwX "$store"
python3 "$(dirname "$0")/mockstore.py" "$store" "$STORE_PORT" "$META_PORT" "$tls/stores.pem" "$tls/stores.key" \
  "$S3_SUFFIX" "$OSS_SUFFIX" >"$dir/run/mockstore.out" 2>&1 &
echo $! >"$dir/run/mockstore.pid"

for p in "$HTTP_PORT" "$HTTPS_PORT" "$WRONG_PORT" "$PROXY_PORT" "$SOCKS_PORT" "$SOCKS_AUTH_PORT" "$SILENT_PORT" \
  "$STORE_PORT" "$META_PORT"; do
  wait_port "$p"
done
trap - ERR

cat >"$dir/env" <<ENV
export NET_WWW=$dir/www
export NET_HTTP_URL=http://127.0.0.1:$HTTP_PORT
export NET_HTTPS_URL=https://localhost:$HTTPS_PORT
export NET_HTTPS_WRONG_NAME_URL=https://localhost:$WRONG_PORT
export NET_SILENT_URL=http://127.0.0.1:$SILENT_PORT
export NET_CA_FILE=$tls/ca.pem
export NET_HTTP_PROXY=http://$PROXY_USER:$PROXY_PASS@127.0.0.1:$PROXY_PORT
export NET_SOCKS5_PROXY=socks5://$SOCKS_USER:$SOCKS_PASS@127.0.0.1:$SOCKS_AUTH_PORT
export NET_BASIC_USER=$BASIC_USER
export NET_BASIC_PASS=$BASIC_PASS
export NET_SOCKS5_NOAUTH_PROXY=socks5://127.0.0.1:$SOCKS_PORT
export NET_NGINX_LOG=$dir/run/nginx-access.log
export NET_STORE_DIR=$store
export NET_STORE_LOG=$store/run/mockstore.log
export PELORATH_S3_ENDPOINT_SUFFIX=$S3_SUFFIX
export PELORATH_OSS_ENDPOINT_SUFFIX=$OSS_SUFFIX
export PELORATH_CONNECT_TO=$S3_SUFFIX:443:127.0.0.1:$STORE_PORT,$OSS_SUFFIX:443:127.0.0.1:$STORE_PORT
export PELORATH_AWS_METADATA_ADDRESS=127.0.0.1:$META_PORT
export PELORATH_ALIYUN_METADATA_ADDRESS=127.0.0.1:$META_PORT
export AWS_ACCESS_KEY_ID=$AWS_ID
export AWS_SECRET_ACCESS_KEY=$AWS_SECRET
export NET_AWS_ROLE_KEY_ID=$AWS_ROLE_ID
export NET_AWS_ROLE_SECRET=$AWS_ROLE_SECRET
export NET_AWS_ROLE_TOKEN=$AWS_ROLE_TOKEN
export NET_OSS_KEY_ID=$OSS_ID
export NET_OSS_SECRET=$OSS_SECRET
export NET_OSS_ROLE_KEY_ID=$OSS_ROLE_ID
export NET_OSS_ROLE_SECRET=$OSS_ROLE_SECRET
export NET_OSS_ROLE_TOKEN=$OSS_ROLE_TOKEN
ENV
cat "$dir/env"
