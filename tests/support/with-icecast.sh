#!/usr/bin/env bash
# Runs a command beside a private icecast2 server and stops the server afterwards.
#
#   tests/support/with-icecast.sh CMD [ARGS...]
#
# The server listens on 127.0.0.1 only, on three free high ports:
#   $VELMORA_ICECAST_PORT       plain HTTP (sources, listeners, admin)
#   $VELMORA_ICECAST_PORT + 1   Shoutcast v1 source port (icecast opens it for the shoutcast mount /sc1)
#   $VELMORA_ICECAST_TLS_PORT   HTTPS, with a certificate for "localhost" only, signed by a test CA
#                               made here; the CA is exported as SSL_CERT_FILE, so TLS clients
#                               trust it without any switch that turns checking off
#
# TLS is ended by socat in front of the plain port, not by icecast itself: icecast 2.4 closes a TLS
# client's socket before it sends its close_notify, so under load that alert (24 bytes, 17 03 03 00 13
# ...) lands in whichever new connection the accept thread was just given the same fd number, and a
# plain HTTP client reads it before its status line. socat handles each connection in a process of
# its own, where no other connection can reuse the fd.
# Exported to CMD: VELMORA_ICECAST_PORT, VELMORA_ICECAST_TLS_PORT, VELMORA_ICECAST_SOURCE_PASSWORD,
# VELMORA_ICECAST_ADMIN_PASSWORD, SSL_CERT_FILE, VELMORA_ICECAST_DIR (config, logs, certificates:
# untrusted.pem/.key self-signed, other.pem/.key signed by the test CA for "other.example"),
# VELMORA_ICECAST_START and VELMORA_ICECAST_STOP (scripts that start and stop the server on the same
# ports, for reconnect tests).
#
# icecast2 refuses to run as root: as root it runs as the system user velmora-icecast (created here
# when missing); as a normal user it runs as that user.
set -euo pipefail

dir=$(mktemp -d /tmp/velmora-icecast.XXXXXX)
chmod 755 "$dir"
mkdir -p "$dir/log"

ports=$(python3 - <<'PY'
import socket
def free(p):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); return True
    except OSError:
        return False
    finally:
        s.close()
import random
# Below the kernel's ephemeral range: a port picked there can never be handed to another test's
# listener that binds port 0 between this check and icecast's own bind.
with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
    ephemeral_low = int(f.read().split()[0])
for _ in range(200):
    base = random.randrange(10000, max(10001, ephemeral_low - 3))
    if all(free(base + i) for i in range(3)):
        print(base, base + 2); break
PY
)
read -r port tls_port <<<"$ports"
[ -n "$port" ] || { echo "with-icecast: no free ports" >&2; exit 1; }

source_password="src-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
admin_password="adm-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"

# Test CA and a server certificate for "localhost" (no IP address in it, so https://127.0.0.1 is a
# host-name mismatch).
(
  cd "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Velmora Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.crt -days 2 \
    -extfile server.ext 2>/dev/null
  # A self-signed certificate no one trusts, for servers whose certificate must be refused.
  openssl req -x509 -newkey rsa:2048 -nodes -keyout untrusted.key -out untrusted.pem -days 2 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost" 2>/dev/null
  cat server.crt server.key >server.pem
  # Signed by the test CA, but for another name: connecting to "localhost" is a host-name mismatch.
  openssl req -newkey rsa:2048 -nodes -keyout other.key -out other.csr -subj "/CN=other.example" 2>/dev/null
  printf 'subjectAltName=DNS:other.example\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >other.ext
  openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out other.pem -days 2 \
    -extfile other.ext 2>/dev/null
)

cat >"$dir/icecast.xml" <<XML
<icecast>
  <location>Velmora test</location>
  <admin>test@localhost</admin>
  <hostname>localhost</hostname>
  <limits>
    <clients>50</clients><sources>8</sources>
    <queue-size>524288</queue-size><client-timeout>30</client-timeout>
    <header-timeout>15</header-timeout><source-timeout>10</source-timeout>
    <burst-on-connect>0</burst-on-connect>
  </limits>
  <authentication>
    <source-password>$source_password</source-password>
    <relay-password>$source_password</relay-password>
    <admin-user>admin</admin-user>
    <admin-password>$admin_password</admin-password>
  </authentication>
  <listen-socket><port>$port</port><bind-address>127.0.0.1</bind-address><shoutcast-mount>/sc1</shoutcast-mount></listen-socket>
  <fileserve>1</fileserve>
  <paths>
    <basedir>/usr/share/icecast2</basedir>
    <logdir>$dir/log</logdir>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
    <pidfile>$dir/log/icecast.pid</pidfile>
  </paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel></logging>
  <security><chroot>0</chroot></security>
</icecast>
XML

run_as=()
if [ "$(id -u)" -eq 0 ]; then
  if ! id velmora-icecast >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin velmora-icecast
  fi
  chown -R velmora-icecast "$dir/log"
  run_as=(runuser -u velmora-icecast --)
fi
chmod 644 "$dir"/*.pem "$dir/icecast.xml"
chmod 600 "$dir/server.pem" "$dir"/*.key

# Ready means icecast itself answers on both ports, not merely that something accepts connections.
cat >"$dir/is_icecast.py" <<PY
import socket, ssl
def answers(sock):
    sock.sendall(b"GET /status-json.xsl HTTP/1.0\\r\\nHost: localhost\\r\\n\\r\\n")
    head = sock.recv(4096)
    sock.close()
    return b"Server: Icecast" in head
plain = socket.create_connection(("127.0.0.1", $port), 0.5)
tls = ssl.create_default_context(cafile="$dir/ca.pem").wrap_socket(
    socket.create_connection(("127.0.0.1", $tls_port), 0.5), server_hostname="localhost")
raise SystemExit(0 if answers(plain) and answers(tls) else 1)
PY
chmod 644 "$dir/is_icecast.py"

run_as_text=""
[ ${#run_as[@]} -gt 0 ] && run_as_text="${run_as[*]}"
# start.sh and stop.sh serve this wrapper and tests that restart the server mid-stream.
cat >"$dir/start.sh" <<SH
#!/usr/bin/env bash
set -eu
rm -f "$dir/log/icecast.pid"
setsid $run_as_text icecast2 -c "$dir/icecast.xml" >>"$dir/log/stdout.log" 2>&1 </dev/null &
socat OPENSSL-LISTEN:$tls_port,bind=127.0.0.1,reuseaddr,fork,cert=$dir/server.pem,verify=0 \
  TCP:127.0.0.1:$port >>"$dir/log/socat.log" 2>&1 </dev/null &
echo \$! >"$dir/log/socat.pid"
for _ in \$(seq 1 100); do
  if [ -s "$dir/log/icecast.pid" ] && python3 "$dir/is_icecast.py" 2>/dev/null; then
    exit 0
  fi
  sleep 0.1
done
echo "with-icecast: icecast2 did not start:" >&2
cat "$dir/log/stdout.log" "$dir/log/error.log" >&2 2>/dev/null || true
exit 1
SH
cat >"$dir/stop.sh" <<SH
#!/usr/bin/env bash
socat_pid=\$(cat "$dir/log/socat.pid" 2>/dev/null || true)
[ -z "\$socat_pid" ] || kill "\$socat_pid" 2>/dev/null || true
rm -f "$dir/log/socat.pid"
pid=\$(cat "$dir/log/icecast.pid" 2>/dev/null || true)
[ -n "\$pid" ] || exit 0
kill "\$pid" 2>/dev/null || true
for _ in \$(seq 1 50); do kill -0 "\$pid" 2>/dev/null || exit 0; sleep 0.1; done
kill -9 "\$pid" 2>/dev/null || true
SH
chmod 755 "$dir/start.sh" "$dir/stop.sh"

cleanup() {
  "$dir/stop.sh"
  [ -n "${VELMORA_KEEP_ICECAST_LOG:-}" ] && cp "$dir/log/error.log" /tmp/velmora-icecast-last.log
  rm -rf "$dir"
}
trap cleanup EXIT

"$dir/start.sh"

export VELMORA_ICECAST_PORT=$port
export VELMORA_ICECAST_TLS_PORT=$tls_port
export VELMORA_ICECAST_SOURCE_PASSWORD=$source_password
export VELMORA_ICECAST_ADMIN_PASSWORD=$admin_password
export VELMORA_ICECAST_DIR=$dir
export VELMORA_ICECAST_START=$dir/start.sh
export VELMORA_ICECAST_STOP=$dir/stop.sh
export SSL_CERT_FILE=$dir/ca.pem

set +e
"$@"
rc=$?
set -e
exit $rc
