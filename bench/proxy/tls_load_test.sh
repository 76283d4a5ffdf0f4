#!/usr/bin/env bash
# The https load client against the test origin's TLS port, on loopback:
# it counts good answers only when the certificate, the name, the status
# and the body length are right, reuses connections unless told not to,
# goes through a CONNECT tunnel, and bounds a server that never answers.
# usage: tls_load_test.sh TLS_LOAD ORIGIN KXPROXY EXAMPLES
set -uo pipefail
tls_load=$1 origin=$2 kxproxy=$3 examples=$4
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$(( failures + 1 )); }
wait_file() {
  for _ in $(seq 100); do [ -s "$1" ] && return 0; sleep 0.1; done
  echo "FAIL: no port file $1" >&2; exit 1
}
cd "$work" || exit 1

# A test CA and two origin certificates: one for localhost and 127.0.0.1,
# one for another name.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt \
  -days 2 -subj "/CN=tls_load test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null || { echo "FAIL: openssl CA" >&2; exit 1; }
leaf() {  # leaf NAME SAN
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$1.key" -out "$1.csr" \
    -subj "/CN=$1" 2>/dev/null &&
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" > "$1.ext" &&
  openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out "$1.crt" \
    -extfile "$1.ext" 2>/dev/null || { echo "FAIL: openssl leaf $1" >&2; exit 1; }
}
leaf good "DNS:localhost,IP:127.0.0.1"
leaf other "DNS:other.test"
# Another CA that signed nothing here.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout wrong.key -out wrong.crt \
  -days 2 -subj "/CN=unrelated CA" 2>/dev/null || exit 1

"$origin" --port-file good.ports --tls-cert good.crt --tls-key good.key --tls-port-file good.tls & pids+=($!)
"$origin" --port-file other.ports --tls-cert other.crt --tls-key other.key --tls-port-file other.tls & pids+=($!)
wait_file good.ports
wait_file other.ports
good=$(cat good.tls) other=$(cat other.tls)
read -r _ echo_port < good.ports
# A server that takes connections and never says a word.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(16)
open("mute.port", "w").write(str(s.getsockname()[1]))
held = []
for _ in range(64):
    c, _ = s.accept(); held.append(c)
time.sleep(60)' & pids+=($!)
wait_file mute.port
mute=$(cat mute.port)

# run NAME ARGS...: tls_load's KXBENCH line into NAME.kx, its exit code into NAME.rc
run() {
  local name=$1; shift
  timeout 30 "$tls_load" --cafile "${cafile:-ca.crt}" --connections 4 --threads 2 --duration 1 "$@" \
    > "$name.kx" 2> "$name.err"
  echo $? > "$name.rc"
}
field() { sed -n "s/.* $2=\([0-9.]*\).*/\1/p" "$1.kx"; }
expect() {  # expect NAME RC FIELD=VALUE|FIELD>0 ...
  local name=$1 rc=$2 want f v; shift 2
  [ "$(cat "$name.rc")" = "$rc" ] || fail "$name: exit $(cat "$name.rc"), not $rc: $(cat "$name.kx" "$name.err")"
  for want in "$@"; do
    if [[ $want == *'>0' ]]; then
      f=${want%>0}; v=$(field "$name" "$f")
      [ "${v:-0}" != 0 ] || fail "$name: $f is ${v:-missing}, not above 0: $(cat "$name.kx")"
    else
      f=${want%=*}; v=$(field "$name" "$f")
      [ "$v" = "${want#*=}" ] || fail "$name: $f is ${v:-missing}, not ${want#*=}: $(cat "$name.kx")"
    fi
  done
}

# Keep-alive: every request on the 4 connections it opened.
run keepalive --connect "localhost:$good" --path /html/1024 --length 1024
expect keepalive 0 'requests>0' connections=4 handshake=0 length=0 status=0
# A new connection and handshake for each request.
run newconn --connect "127.0.0.1:$good" --path /html/1024 --length 1024 --new-connection
expect newconn 0 'requests>0' handshake=0
r=$(field newconn requests) c=$(field newconn connections)
[ -n "$r" ] && [ -n "$c" ] && [ "$c" -ge "$r" ] || fail "newconn: $c connections for $r requests"

# Never unverified: an unknown CA, a certificate for another name.
cafile=wrong.crt run wrong_ca --connect "localhost:$good" --path /html/1024 --length 1024
expect wrong_ca 1 requests=0 'handshake>0'
grep -q 'unable to get local issuer certificate' wrong_ca.err || fail "wrong_ca: reason not given: $(cat wrong_ca.err)"
run wrong_name --connect "localhost:$other" --path /html/1024 --length 1024
expect wrong_name 1 requests=0 'handshake>0'
grep -q 'hostname mismatch' wrong_name.err || fail "wrong_name: reason not given: $(cat wrong_name.err)"

# Wrong answers: a longer or a shorter body, a status other than 200.
run too_long --connect "localhost:$good" --path /html/1024 --length 1000
expect too_long 1 requests=0 'length>0'
run too_short --connect "localhost:$good" --path /html/1024 --length 2000
expect too_short 1 requests=0 'length>0'
run not_found --connect "localhost:$good" --path /nothing --length 0
expect not_found 1 requests=0 'status>0'

# A server that never answers: bounded by --timeout, counted as timeouts.
start=$(date +%s)
run mute --connect "127.0.0.1:$mute" --path /html/1024 --length 1024 --duration 3 --timeout 1
expect mute 1 requests=0 'timeout>0' handshake=0
[ $(( $(date +%s) - start )) -le 10 ] || fail "mute: took $(( $(date +%s) - start )) s"
# Not TLS at all: the echo port sends the hello back.
run echo --connect "127.0.0.1:$echo_port" --path /html/1024 --length 1024
expect echo 1 requests=0 'handshake>0'

# Through a CONNECT tunnel (kxproxy as it is, tunnels untouched): the
# origin's own certificate, checked the same way; a refused CONNECT counted.
sed -e "s|^log = .*|log = \"$work/log\"|" -e "s|^spool = .*|spool = \"$work/spool\"|" \
    -e "s|\"lists/|\"$examples/lists/|" -e "s|^tunnel_ports = .*|tunnel_ports = [$good, $other]|" \
    "$examples/kxproxy.toml" > kxproxy.toml
"$kxproxy" --config kxproxy.toml --port 0 --port-file proxy.port > proxy.log 2>&1 & pids+=($!)
wait_file proxy.port
proxy=127.0.0.1:$(cat proxy.port)
run tunnel --proxy "$proxy" --connect "localhost:$good" --path /html/10240 --length 10240
expect tunnel 0 'requests>0' connections=4 tunnel=0
run tunnel_new --proxy "$proxy" --connect "localhost:$good" --path /html/1024 --length 1024 --new-connection
expect tunnel_new 0 'requests>0' tunnel=0
run tunnel_name --proxy "$proxy" --connect "localhost:$other" --path /html/1024 --length 1024
expect tunnel_name 1 requests=0 'handshake>0'
run tunnel_refused --proxy "$proxy" --connect "localhost:$echo_port" --path /html/1024 --length 1024
expect tunnel_refused 1 requests=0 'tunnel>0'
grep -q 'tunnel: HTTP/1.1 403' tunnel_refused.err || fail "tunnel_refused: $(cat tunnel_refused.err)"

# Loopback only, and bad arguments refused before any connection.
for args in "--connect 192.0.2.1:443" "--connect localhost:$good --proxy 192.0.2.1:3128" \
            "--connect localhost" "--connect localhost:$good --connections 0" \
            "--connect localhost:$good --duration 0"; do
  # shellcheck disable=SC2086
  timeout 10 "$tls_load" --cafile ca.crt --path / --length 0 $args > /dev/null 2> bad.err
  rc=$?
  [ $rc = 2 ] || fail "'$args': exit $rc, not 2 ($(cat bad.err))"
done

[ $failures = 0 ] || { echo "$failures failed" >&2; exit 1; }
echo "tls_load: all cases passed"
