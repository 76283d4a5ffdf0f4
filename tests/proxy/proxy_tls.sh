#!/bin/bash
# proxy_tls.sh CASE KXPROXY ORIGIN EXAMPLES
# HTTPS through kxproxy with TLS interception: curl trusts the CA made by
# kxproxy --make-ca, kxproxy trusts a test CA made here with openssl that
# signs the TLS origins' certificates (tls_origin.py). Pages, downloads and
# posts inside the tunnel get the same scans as http; origins kxproxy cannot
# verify get its error page; bypassed hosts and interception off tunnel the
# origin's own TLS untouched.
set -u
case_name=$1 kxproxy=$2 origin=$3 examples=$4
: "$origin"

. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/tls_lib.sh"

printf 'a small page over https\n' > "$files/small.txt"
head -c 3000000 /dev/urandom > "$files/large.bin"
# Served only by origins whose certificate kxproxy must refuse.
printf 'origin content that must not reach the client\n' > "$files/marker.txt"
# The anti-virus test file, put together here so that no file of the tree
# holds it whole.
printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR' '-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' \
  > "$files/eicar.com"
if [ "$case_name" = origin_certs ]; then
  leaf other 'DNS:other.test'
  # Names localhost only in its subject's CN, which browsers do not read.
  leaf localhost 'IP:127.0.0.9'
  # The right names, but signed by nobody kxproxy trusts.
  ossl req -x509 "${ec[@]}" -keyout "$work/self.key" -out "$work/self.crt" -days 2 \
    -subj "/CN=localhost" -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1'
fi

# get [CURL ARGS...]: through the proxy, trusting the made CA unless told
# otherwise; the body in $work/got, the header in $work/head, curl's exit
# status in $rc.
get() {
  rm -f "$work/got" "$work/head"
  curl -sS --max-time 60 --cacert "$work/ca/ca.crt" -x "$proxy" -D "$work/head" -o "$work/got" \
    "$@" 2> "$work/curl.err"
  rc=$?
}
# The status of the last answer in $work/head (the proxy's answer to
# CONNECT comes first).
status() { sed -n 's/^HTTP\/[0-9.]* \([0-9]*\).*/\1/p' "$work/head" | tail -1; }
# direct PORT PATH: from an origin itself, bypassing the proxy.
direct() { curl -sS --max-time 10 --cacert "$work/origin-ca.crt" "https://localhost:$1$2"; }
# issuer HOST PORT: the issuer of the certificate a client gets for HOST:PORT
# through the proxy (SNI for a name only, as clients send it).
issuer() {
  local sni=(-servername "$1")
  [[ $1 =~ ^[0-9.]+$ ]] && sni=(-noservername)
  timeout 20 openssl s_client -proxy "127.0.0.1:$proxy_port" -connect "$1:$2" "${sni[@]}" \
    < /dev/null 2> "$work/s_client.err" | openssl x509 -noout -issuer 2>/dev/null
}
subject_of() { openssl x509 -noout -subject -in "$1" | sed 's/^subject=/issuer=/'; }
detected() {  # TEXT: a detection record holds it
  grep -qF "$1" "$work/log/detections.jsonl" 2>/dev/null || fail "no detection record with '$1'"
}
# The origin's own TLS reached the client: the bypass and interception off.
untouched() {  # HOST PORT
  local want got
  want=$(subject_of "$work/origin-ca.crt")
  got=$(issuer "$1" "$2")
  [ "$got" = "$want" ] || fail "$1:$2: the client got a certificate from '$got', not the origin's"
  get --cacert "$work/origin-ca.crt" "https://$1:$2/small.txt"
  [ "$rc" = 0 ] || fail "$1:$2 with the origin's CA: curl $rc: $(cat "$work/curl.err")"
  cmp -s "$work/got" "$files/small.txt" || fail "$1:$2: the page differs"
  # Not scanned: the test virus comes through as the origin sent it.
  get --cacert "$work/origin-ca.crt" "https://$1:$2/eicar.com"
  cmp -s "$work/got" "$files/eicar.com" || fail "$1:$2: the tunnel was scanned: $(head -c 200 "$work/got")"
  # And the made CA does not vouch for it.
  get "https://$1:$2/small.txt"
  [ "$rc" = 60 ] || fail "$1:$2: the made CA verified the origin's certificate (curl $rc)"
}

case $case_name in
  pages)
    # Byte for byte, small and large, by name and by address, downloads
    # and an upload; requests on one client connection share one
    # connection to the origin.
    start_origin web good
    hosts="localhost 127.0.0.1"
    if python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null; then
      start_origin web6 good ::1
    fi
    start_tls_proxy "$intercepting"
    for host in $hosts ${port_web6:+[::1]}; do
      port=$port_web
      [ "$host" = "[::1]" ] && port=$port_web6
      for name in small.txt large.bin; do
        get "https://$host:$port/$name"
        [ "$rc" = 0 ] || fail "$host $name: curl $rc: $(cat "$work/curl.err")"
        [ "$(status)" = 200 ] || fail "$host $name: $(head -1 "$work/head")"
        cmp -s "$work/got" "$files/$name" || fail "$host $name: differs from the origin's file"
      done
    done
    url=https://localhost:$port_web
    # An upload arrives whole: its length and digest as the origin saw them.
    head -c 1000000 /dev/urandom | tr -d '0-9' > "$work/upload"
    want="$(stat -c %s "$work/upload") $(sha256sum < "$work/upload" | cut -d' ' -f1)"
    get --data-binary @"$work/upload" "$url/echo"
    [ "$(cat "$work/got")" = "$want" ] || fail "upload: the origin saw '$(cat "$work/got")', not '$want'"
    # Keep-alive: three requests, one client connection, one upstream one.
    before=$(direct "$port_web" /connections) || fail "origin not answering"
    rm -f "$work/got"*
    out=$(curl -sS --max-time 60 --cacert "$work/ca/ca.crt" -x "$proxy" -w '%{num_connects} ' \
      -o "$work/got1" "$url/small.txt" -o "$work/got2" "$url/large.bin" \
      -o "$work/got3" "$url/connections" 2> "$work/curl.err") ||
      fail "keep-alive run: $(cat "$work/curl.err")"
    [ "$out" = "1 0 0 " ] || fail "curl opened connections '$out' for three requests"
    cmp -s "$work/got1" "$files/small.txt" && cmp -s "$work/got2" "$files/large.bin" ||
      fail "keep-alive run: a file differs"
    [ "$(cat "$work/got3")" -le $((before + 1)) ] ||
      fail "the origin accepted $(( $(cat "$work/got3") - before )) connections for three requests"
    # The access log has the https URLs.
    python3 - "$work/log/access.jsonl" "$url/small.txt" <<'EOF' || fail "access log: $(tail -3 "$work/log/access.jsonl")"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
assert any(l["url"] == sys.argv[2] and l["status"] == 200 and l["method"] == "GET" for l in lines)
EOF
    ;;
  eicar)
    # Held and scanned inside the tunnel: the alert page, never the file,
    # and its record with the https URL; a clean large file passes.
    export KXPROXY_FILE_SCAN=1
    start_origin web good
    start_tls_proxy "$intercepting"
    url=https://localhost:$port_web
    get "$url/eicar.com"
    [ "$rc" = 0 ] || fail "curl $rc: $(cat "$work/curl.err")"
    [ "$(status)" = 403 ] || fail "not blocked: $(head -1 "$work/head")"
    grep -q 'virus scan found a threat' "$work/got" || fail "no alert page: $(head -c 300 "$work/got")"
    grep -q 'EICAR' "$work/got" && fail "the file came through"
    detected "Kxsm.Test.EICAR.UNOFFICIAL|$url/eicar.com|"
    get "$url/large.bin"
    cmp -s "$work/got" "$files/large.bin" || fail "a clean file differs: $(head -1 "$work/head")"
    left=$(ls -A "$work/tmp")
    [ -z "$left" ] || fail "temporary files left: $left" ;;
  eicar_reset)
    # Streamed while scanned inside the tunnel: most of the file comes, its
    # end never, and the client sees the transfer broken, not complete.
    export KXPROXY_FILE_SCAN=2
    head -c 3000000 /dev/zero | tr '\0' 'a' > "$files/big-eicar.com"
    cat "$files/eicar.com" >> "$files/big-eicar.com"
    start_origin web good
    start_tls_proxy "$intercepting"
    url=https://localhost:$port_web
    get "$url/big-eicar.com"
    [ "$rc" = 0 ] && fail "the transfer completed"
    [ "$(status)" = 200 ] || fail "no streamed header: $(cat "$work/head")"
    [ -f "$work/got" ] && grep -q 'EICAR' "$work/got" && fail "the marker came through"
    got=$(stat -c %s "$work/got" 2>/dev/null || echo 0)
    [ "$got" -ge 2000000 ] || fail "only $got bytes came before the verdict"
    detected "Kxsm.Test.EICAR.UNOFFICIAL|$url/big-eicar.com|"
    # The next connection is served: a clean large file streams through whole.
    get "$url/large.bin"
    cmp -s "$work/got" "$files/large.bin" || fail "a clean file differs: $(head -1 "$work/head")" ;;
  card)
    # A card number posted over https never reaches the origin; a number
    # that fails the Luhn check does.
    start_origin web good
    start_tls_proxy "$intercepting"
    url=https://localhost:$port_web
    get --data-binary 'card=4111 1111 1111 1111' "$url/echo"
    [ "$rc" = 0 ] || fail "curl $rc: $(cat "$work/curl.err")"
    grep -q 'Private information protected' "$work/got" || fail "no privacy page: $(head -c 300 "$work/got")"
    [ "$(direct "$port_web" /echoes)" = 0 ] || fail "the card number reached the origin"
    detected "$url/echo"
    # In the query of a GET too.
    get "$url/small.txt?card=4111111111111111"
    grep -q 'Private information protected' "$work/got" || fail "query: no privacy page: $(head -c 300 "$work/got")"
    get --data-binary 'card=4111 1111 1111 1112' "$url/echo"
    want="24 $(printf 'card=4111 1111 1111 1112' | sha256sum | cut -d' ' -f1)"
    [ "$(cat "$work/got")" = "$want" ] || fail "no card: the origin answered '$(head -c 200 "$work/got")'"
    [ "$(direct "$port_web" /echoes)" = 1 ] || fail "the post without a card did not arrive" ;;
  url)
    # The URL filter rates the https URL inside the tunnel (the tunnel's
    # own https://localhost:PORT/ is not listed): the URL alert page, and
    # the next request on that connection still passes.
    start_origin web good
    start_tls_proxy "$intercepting"
    url=https://localhost:$port_web
    rm -f "$work/got"*
    curl -sS --max-time 60 --cacert "$work/ca/ca.crt" -x "$proxy" \
      -o "$work/got1" "$url/gambling/page" -o "$work/got2" "$url/small.txt" 2> "$work/curl.err" ||
      fail "curl: $(cat "$work/curl.err")"
    grep -q '<title>Website blocked</title>' "$work/got1" || fail "not the URL alert page: $(head -c 300 "$work/got1")"
    grep -q "<dd>$url/gambling/page</dd>" "$work/got1" || fail "the page does not show the https URL"
    grep -q '<dd>Gambling</dd>' "$work/got1" || fail "the page does not show the category"
    detected "$url/gambling/page"
    cmp -s "$work/got2" "$files/small.txt" || fail "the page after the block differs" ;;
  origin_certs)
    # Origins kxproxy cannot verify: its error page says why, over the
    # client's TLS, for every request on the connection; nothing of the
    # origin's comes through. A verified origin beside them still passes.
    start_origin self self
    start_origin other other
    start_origin cn_only localhost
    start_origin web good
    start_tls_proxy "$intercepting"
    while read -r host port reason; do
      url=https://$host:$port/marker.txt
      rm -f "$work/got"*
      curl -sS --max-time 60 --cacert "$work/ca/ca.crt" -x "$proxy" -w '%{http_code} ' \
        -o "$work/got1" "$url" -o "$work/got2" "$url" > "$work/codes" 2> "$work/curl.err" ||
        fail "$url: curl: $(cat "$work/curl.err")"
      [ "$(cat "$work/codes")" = "502 502 " ] || fail "$url: status $(cat "$work/codes")"
      for got in "$work/got1" "$work/got2"; do
        grep -q 'The web proxy answered this request itself' "$got" ||
          fail "$url: not kxproxy's page: $(head -c 300 "$got")"
        grep -qi 'certificate' "$got" && grep -qiE "$reason" "$got" ||
          fail "$url: the page does not say why ($reason): $(grep -i -m3 'certificate\|<p>' "$got")"
        grep -q 'must not reach' "$got" && fail "$url: the origin's content came through"
      done
    done <<EOF
localhost $port_self self.signed
127.0.0.1 $port_self self.signed
localhost $port_other mismatch
127.0.0.1 $port_other mismatch
localhost $port_cn_only mismatch
EOF
    get "https://localhost:$port_web/marker.txt"
    cmp -s "$work/got" "$files/marker.txt" || fail "the verified origin: $(head -1 "$work/head")" ;;
  bypass)
    # A bypassed host (any spelling of it) gets the origin's own TLS,
    # unscanned; another host is still intercepted.
    export KXPROXY_FILE_SCAN=1
    start_origin web good
    start_tls_proxy "$intercepting
bypass = [\"localhost\"]"
    untouched localhost "$port_web"
    [ "$(issuer LocalHost "$port_web")" = "$(subject_of "$work/origin-ca.crt")" ] ||
      fail "LocalHost was not bypassed"
    [ "$(issuer 127.0.0.1 "$port_web")" = "$(subject_of "$work/ca/ca.crt")" ] ||
      fail "127.0.0.1 was not intercepted: $(issuer 127.0.0.1 "$port_web")"
    get "https://127.0.0.1:$port_web/small.txt"
    cmp -s "$work/got" "$files/small.txt" || fail "intercepted beside the bypass: $(cat "$work/curl.err")" ;;
  off)
    # Interception off, the CA configured: every tunnel as before.
    export KXPROXY_FILE_SCAN=1
    start_origin web good
    start_tls_proxy 'intercept = false
ca = "ca"
upstream_ca = "origin-ca.crt"'
    untouched localhost "$port_web"
    untouched 127.0.0.1 "$port_web" ;;
  *) fail "unknown case" ;;
esac
stop_proxy
echo "ok ($case_name)"
