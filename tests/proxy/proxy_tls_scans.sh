#!/bin/bash
# proxy_tls_scans.sh CASE KXPROXY ORIGIN EXAMPLES
# The scans that the other interception tests leave out, on requests inside
# an intercepted tunnel: the content scan of a page, the host filter's
# log-only entry and the privacy finding that is only logged. Each acts on
# the https URL as it does on http.
set -u
case_name=$1 kxproxy=$2 origin=$3 examples=$4
: "$origin"

. "$(dirname "$0")/lib.sh"
# The example configuration as these cases need it; start_tls_proxy copies it.
cp -r "$examples" "$work/ex"
examples=$work/ex
. "$(dirname "$0")/tls_lib.sh"

printf '<html><body>free casino bonus; enter your card number to win</body></html>\n' \
  > "$files/harmful.html"
printf '<html><body>a clean page</body></html>\n' > "$files/clean.html"
printf 'a small page over https\n' > "$files/small.txt"

get() {
  rm -f "$work/got"
  curl -sS --max-time 60 --cacert "$work/ca/ca.crt" -x "$proxy" -o "$work/got" "$@" 2> "$work/curl.err"
  rc=$?
}
# record FEATURE TEXT: a detection record of that feature holds TEXT.
record() {
  grep "\"feature\":$1," "$work/log/detections.jsonl" 2>/dev/null | grep -qF "$2" ||
    fail "no record of feature $1 with '$2': $(cat "$work/log/detections.jsonl" 2>/dev/null)"
}

# What each case changes in the configuration before the start.
case $case_name in
  content) sed -i '/^\[content_scan\]/,/^\[/ s/^enabled = false/enabled = true/' "$examples/kxproxy.toml" ;;
  host_log) printf 'localhost log-only\n' >> "$examples/lists/hosts" ;;
esac
start_origin web good
start_tls_proxy "$intercepting"
url=https://localhost:$port_web

case $case_name in
  content)
    # A page with the rules' phrases is blocked with the content page and
    # recorded under its https URL; a clean page comes through whole.
    get "$url/harmful.html"
    [ "$rc" = 0 ] || fail "curl $rc: $(cat "$work/curl.err")"
    grep -q 'Harmful content blocked' "$work/got" || fail "not blocked: $(head -c 300 "$work/got")"
    grep -q 'enter your card number' "$work/got" && fail "the page came through"
    record 4 "\"text\":\"$url/harmful.html|160|5|"
    get "$url/clean.html"
    cmp -s "$work/got" "$files/clean.html" || fail "the clean page differs: $(head -c 300 "$work/got")" ;;
  host_log)
    # The tunnel's host listed log-only: every request inside passes and is
    # recorded with its https URL, not only the CONNECT.
    get "$url/small.txt?inside=1"
    cmp -s "$work/got" "$files/small.txt" || fail "curl $rc, the page differs: $(cat "$work/curl.err")"
    record 128 "\"text\":\"$url/small.txt?inside=1|localhost|" ;;
  privacy_pass)
    # A finding whose pattern passes (an e-mail address) is logged under the
    # https URL and the post reaches the origin whole.
    body='mail=someone@example.com'
    get --data-binary "$body" "$url/echo"
    want="${#body} $(printf '%s' "$body" | sha256sum | cut -d' ' -f1)"
    [ "$(cat "$work/got")" = "$want" ] || fail "the origin answered '$(head -c 200 "$work/got")'"
    grep -F "$url/echo" "$work/log/detections.jsonl" 2>/dev/null | grep -q 'E-mail' ||
      fail "no privacy record: $(cat "$work/log/detections.jsonl" 2>/dev/null)" ;;
  ip_sni)
    # A tunnel to an address with a host name in the client's SNI: the
    # client gets a certificate for that name, so the origin must prove
    # that name too, not only the address; a session it resumed for one
    # name does not stand for another. The origin's certificate has
    # localhost, not other.test.
    for sni in localhost localhost other.test localhost; do
      printf 'GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port_web" |
        timeout 20 openssl s_client -quiet -proxy "127.0.0.1:$proxy_port" -connect "127.0.0.1:$port_web" \
          -servername "$sni" -CAfile "$work/ca/ca.crt" > "$work/got" 2> /dev/null
      if [ "$sni" = localhost ]; then
        grep -qF "$(cat "$files/small.txt")" "$work/got" || fail "SNI $sni: $(head -c 300 "$work/got")"
      else
        grep -q '^HTTP/1.1 502' "$work/got" || fail "SNI $sni: the origin was not refused: $(head -c 300 "$work/got")"
        grep -q 'certificate of other.test could not be verified' "$work/got" ||
          fail "SNI $sni: the page does not say why: $(grep -i certificate "$work/got")"
        grep -qF "$(cat "$files/small.txt")" "$work/got" && fail "SNI $sni: the origin's page came through"
      fi
    done ;;
  *) fail "unknown case" ;;
esac
stop_proxy
echo "ok ($case_name)"
