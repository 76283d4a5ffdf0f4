#!/bin/bash
# proxy_tls_hostile.sh CASE KXPROXY ORIGIN EXAMPLES
# Clients and origins that try to get past the checks of TLS interception:
# the certificate a client gets must name only what kxproxy verified of
# the origin.
set -u
case_name=$1 kxproxy=$2 origin=$3 examples=$4
: "$origin"

. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/tls_lib.sh"

printf 'origin content\n' > "$files/marker.txt"
# client CONNECT SNI HOST PATH: one request by tls_client.py; its output in
# $work/answer, its exit status in $rc.
client() {
  timeout 60 python3 "$tls_here/tls_client.py" "$proxy_port" "$@" "$work/ca/ca.crt" \
    > "$work/answer" 2>&1
  rc=$?
}

case $case_name in
  ip_sni)
    # A tunnel to an address, TLS asked for a name: the origin must prove
    # that name, not only the address, since the client's certificate
    # carries the name. Also when a session verified for the address alone
    # could be resumed (one event loop: one session cache).
    leaf iponly 'IP:127.0.0.1'
    start_origin iponly iponly
    start_origin web good
    start_tls_proxy "$intercepting"
    # tunnel | SNI | served: yes, or the reason the page gives
    while IFS='|' read -r to sni want; do
      client "$to" "$sni" "$to" /marker.txt
      case $want in
        yes)
          [ "$rc" = 0 ] && grep -q '^origin content' "$work/answer" ||
            fail "$to SNI $sni: not served: $(head -c 400 "$work/answer")" ;;
        *)
          grep -q '^origin content' "$work/answer" &&
            fail "$to SNI $sni: the origin's content came under a certificate it never proved: $(head -1 "$work/answer")"
          grep -q 'HTTP/1.1 502' "$work/answer" && grep -qiE "$want" "$work/answer" ||
            fail "$to SNI $sni: no error page saying '$want': $(head -c 600 "$work/answer")" ;;
      esac
    done <<EOF
127.0.0.1:$port_iponly|-|yes
127.0.0.1:$port_iponly|bank.test|bank.test.*mismatch
127.0.0.1:$port_web|localhost|yes
127.0.0.1:$port_web|other.test|other.test.*mismatch
127.0.0.1:$port_web|-|yes
127.0.0.1:$port_web|other.test|other.test.*mismatch
127.0.0.1:$port_web|-|yes
EOF
    sleep 0.5
    client "127.0.0.1:$port_web" other.test "127.0.0.1:$port_web" /marker.txt
    grep -q '^origin content' "$work/answer" && fail "a session of 127.0.0.1 was resumed for other.test" ;;
  *) fail "unknown case" ;;
esac
stop_proxy
echo "ok ($case_name)"
