# shellcheck shell=bash
# Sourced by the HTTPS interception tests after lib.sh: certificates made
# with openssl for TLS origins (tls_origin.py) on loopback, the clients' CA
# made by kxproxy --make-ca, and kxproxy started with a [tls] table.
#
#   $work/origin-ca.crt  the origins' CA: what [tls] upstream_ca trusts
#   $work/good.crt       signed by it for localhost, 127.0.0.1 and ::1
#   $work/ca/ca.crt      the clients' CA (kxproxy --make-ca)

tls_here=$(dirname "${BASH_SOURCE[0]}")
files=$work/files
mkdir -p "$files" "$work/tmp"

ossl() { openssl "$@" 2>> "$work/openssl.err" || fail "openssl $1: $(tail -3 "$work/openssl.err")"; }
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
ossl req -x509 "${ec[@]}" -keyout "$work/origin-ca.key" -out "$work/origin-ca.crt" -days 2 \
  -subj "/O=kxsm tests/CN=Origin test CA"
# leaf NAME SAN: a certificate for an origin, signed by the origins' CA.
leaf() {
  ossl req -new "${ec[@]}" -keyout "$work/$1.key" -out "$work/$1.csr" -subj "/CN=$1"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" \
    > "$work/$1.ext"
  ossl x509 -req -in "$work/$1.csr" -CA "$work/origin-ca.crt" -CAkey "$work/origin-ca.key" \
    -set_serial "0x$(od -An -tx1 -N8 /dev/urandom | tr -d ' \n')" -days 2 \
    -extfile "$work/$1.ext" -out "$work/$1.crt"
}
leaf good 'DNS:localhost,IP:127.0.0.1,IP:::1'
"$kxproxy" --make-ca "$work/ca" > "$work/make-ca.out" 2>&1 ||
  fail "--make-ca: $(cat "$work/make-ca.out")"
[ -f "$work/ca/ca.crt" ] && [ -f "$work/ca/ca.key" ] || fail "--make-ca made no ca.crt and ca.key"

# start_origin NAME CERT [BIND]: a TLS origin with that certificate serving
# $files; its port in $port_NAME.
start_origin() {
  python3 "$tls_here/tls_origin.py" "$files" "$work/$1.port" --cert "$work/$2.crt" \
    --key "$work/$2.key" ${3:+--bind "$3"} 2> "$work/$1.err" & pids+=($!)
  wait_file "$work/$1.port"
  printf -v "port_$1" '%s' "$(cat "$work/$1.port")"
}

# start_tls_proxy TLS-LINES: kxproxy with the example configuration, the
# [tls] table made of TLS-LINES, and tunnels to every origin started so far.
# A URL-list entry for https under /gambling/ is added to the example's.
# KXPROXY_ARGS: more options, split on spaces.
# KXPROXY_FILE_SCAN=MODE: downloads are scanned for viruses in that action
# mode (1 change: held and scanned whole, 2 reset: streamed while scanned).
start_tls_proxy() {
  local ports
  ports=$(cat "$work"/*.port | paste -sd, | sed 's/,/, /g')
  cp -r "$examples/lists" "$work/lists"
  printf 'https://localhost/gambling/\n' >> "$work/lists/categories/gambling/urls"
  sed -e "s|^log = .*|log = \"$work/log\"|" -e "s|^spool = .*|spool = \"$work/spool\"|" \
      -e "s|^# temp = .*|temp = \"$work/tmp\"|" \
      -e "s|^tunnel_ports = .*|tunnel_ports = [$ports]|" \
      "$examples/kxproxy.toml" > "$work/kxproxy.toml"
  if [ -n "${KXPROXY_FILE_SCAN:-}" ]; then
    sed -i -e '/^\[file_scan\]/,/^\[/ s/^enabled = false/enabled = true/' \
      -e "/^\\[file_scan\\]/,/^\\[/ s/^# action_mode = 1 .*/action_mode = $KXPROXY_FILE_SCAN/" \
      -e '/^\[virus\]/,/^\[/ s/^disable_cache = false/disable_cache = true/' "$work/kxproxy.toml"
  fi
  # Relative paths: from the TOML file's folder.
  printf '[tls]\n%s\n' "$1" >> "$work/kxproxy.toml"
  "$kxproxy" --config "$work/kxproxy.toml" --port 0 --port-file "$work/proxy.port.out" \
    --timeout 20 ${KXPROXY_ARGS:-} > "$work/proxy.log" 2>&1 & pids+=($!)
  proxy_pid=$!
  wait_file "$work/proxy.port.out"
  proxy_port=$(cat "$work/proxy.port.out")
  proxy="http://127.0.0.1:$proxy_port"
}
intercepting='intercept = true
ca = "ca"
upstream_ca = "origin-ca.crt"'

# stop_proxy: kxproxy stops on SIGTERM within 10 s, exit status 0, with no
# sanitizer report (a leaked TLS connection shows here in that build).
stop_proxy() {
  local rc
  kill -TERM "$proxy_pid"
  for _ in $(seq 100); do kill -0 "$proxy_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$proxy_pid" 2>/dev/null && fail "kxproxy did not stop on SIGTERM in 10 s"
  wait "$proxy_pid"
  rc=$?
  [ "$rc" = 0 ] || fail "kxproxy stopped with exit status $rc"
  ! grep -qiE 'sanitizer|runtime error' "$work/proxy.log" || fail "sanitizer report"
}
