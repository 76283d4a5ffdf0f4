#!/bin/bash
# proxy_module.sh CASE KXPROXY ORIGIN EXAMPLES
# The module's request sequence through kxproxy with the example lists:
# every method rated by the URL filter, every request body and query
# checked for private data, whatever its type or length.
set -u
case_name=$1 kxproxy=$2 origin=$3 examples=$4

. "$(dirname "$0")/lib.sh"
start_proxy
c() { curl -sS --max-time 20 -x "$proxy" "$@"; }
uploads() { curl -sS --max-time 5 --noproxy '*' "$origin_url/uploads"; }
card='4111 1111 1111 1111'
privacy_page='Private information protected'

case $case_name in
  methods)
    # casino.example is listed as gambling; it does not resolve, so only a
    # request the filter rates gets an answer other than the proxy's 502.
    for method in PUT DELETE PATCH OPTIONS; do
      code=$(c -X "$method" -o "$work/got" -w '%{http_code}' "http://casino.example/x") ||
        fail "$method: curl"
      [ "$code" = 200 ] || fail "$method: status $code"
      grep -q 'Gambling' "$work/got" || fail "$method: no category page: $(head -c 200 "$work/got")"
    done
    code=$(c -I -o "$work/head" -w '%{http_code}' "http://casino.example/x") || fail "HEAD: curl"
    [ "$code" = 200 ] || fail "HEAD: status $code"
    grep -qi '^Content-Type: text/html' "$work/head" || fail "HEAD: $(cat "$work/head")"
    [ "$(grep -c 'casino.example/x' "$work/log/detections.jsonl")" -ge 5 ] ||
      fail "not every method logged: $(cat "$work/log/detections.jsonl")" ;;
  private_bodies)
    # A card number in a body of any method and type is held and blocked:
    # nothing of it reaches the origin.
    read -r started_before _ <<< "$(uploads)"
    while IFS='|' read -r method type body; do
      c -X "$method" -H "Content-Type: $type" --data-binary "$body" -o "$work/got" \
        "$origin_url/upload" || fail "$method $type: curl"
      grep -q "$privacy_page" "$work/got" ||
        fail "$method $type: not blocked: $(head -c 200 "$work/got")"
      # The page says what was kept back and where it was going.
      grep -q '<dd>Credit&nbsp;card</dd>' "$work/got" || fail "$method $type: the page names no item"
      grep -qF "<dd>$origin_url/upload</dd>" "$work/got" || fail "$method $type: the page names no URL"
    done <<TABLE
PUT|application/json|{"card":"$card"}
POST|application/json|{"card":"$card"}
PUT|text/plain|$card
POST|text/plain|$card
PATCH|application/x-www-form-urlencoded|c=4111+1111%201111+1111
DELETE|application/octet-stream|$card
TABLE
    read -r started _ <<< "$(uploads)"
    [ "$started" = "$started_before" ] || fail "a blocked body reached the origin"
    # Without a card number the same bodies go through.
    got=$(c -X PUT -H 'Content-Type: application/json' --data-binary '{"card":"none"}' \
      "$origin_url/upload") || fail "clean PUT"
    [ "$got" = '{"card":"none"}' ] || fail "clean PUT answered '$got'" ;;
  long_query)
    # More query than the module's records carry: the card number after
    # 2,100 characters is still found, in a GET and in a HEAD.
    pad=$(head -c 2100 /dev/zero | tr '\0' x)
    url="$origin_url/page?pad=$pad&c=4111+1111+1111+1111"
    c -o "$work/got" "$url" || fail "curl"
    grep -q "$privacy_page" "$work/got" || fail "long query not blocked: $(head -c 200 "$work/got")"
    # Without one it reaches the origin (which knows no query: 404).
    code=$(c -o "$work/got" -w '%{http_code}' "$origin_url/page?pad=$pad&c=none") || fail "clean"
    [ "$code" = 404 ] || fail "clean long query: status $code, $(head -c 200 "$work/got")" ;;
  held_upload)
    # A body with private data, sent slowly, is held and blocked: nothing of
    # it reaches the origin; a POST and a PUT alike.
    { head -c 50000 /dev/zero | tr '\0' a; printf '&card=%s' "$card"; } > "$work/card"
    for method in POST PUT; do
      read -r started_before _ <<< "$(uploads)"
      c -X "$method" --limit-rate 50k -o "$work/got" --data-binary @"$work/card" \
        "$origin_url/upload" || fail "$method: card"
      grep -q "$privacy_page" "$work/got" || fail "the held $method was not blocked"
      read -r started _ <<< "$(uploads)"
      [ "$started" = "$started_before" ] || fail "the blocked $method reached the origin"
    done
    # A held body is bounded by --max-body (100000 here).
    head -c 150000 /dev/zero > "$work/big"
    for method in POST PUT; do
      code=$(c -X "$method" -o /dev/null -w '%{http_code}' --data-binary @"$work/big" "$origin_url/upload")
      [ "$code" = 413 ] || fail "held $method over --max-body: status $code"
    done ;;
  hidden_cards)
    # A card number as a query name, or past a NUL byte of a form body,
    # leaves with the request as any other: blocked, nothing reaches the
    # origin.
    read -r started_before _ <<< "$(uploads)"
    c -o "$work/got" "$origin_url/upload?4111+1111+1111+1111=1" || fail "query name: curl"
    grep -q "$privacy_page" "$work/got" || fail "card as a query name: $(head -c 200 "$work/got")"
    printf 'a=b\0&card=%s' "$card" > "$work/form"
    c -H 'Content-Type: application/x-www-form-urlencoded' --data-binary @"$work/form" \
      -o "$work/got" "$origin_url/upload" || fail "form: curl"
    grep -q "$privacy_page" "$work/got" || fail "card after a NUL byte: $(head -c 200 "$work/got")"
    read -r started _ <<< "$(uploads)"
    [ "$started" = "$started_before" ] || fail "a blocked request reached the origin" ;;
  host_page)
    # A host name with markup, under a listed domain: the engine names the
    # server by it (it has no address), and the page shows it as text.
    port=${proxy##*:}
    exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect"
    printf 'GET http://x<b>.blocked.test/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n' >&3
    timeout 5 cat <&3 > "$work/got"
    exec 3<&-
    # Refusing such a host outright (400) is as good.
    if ! head -1 "$work/got" | grep -q '^HTTP/1.1 400'; then
      grep -q '<title>Connection blocked</title>' "$work/got" || fail "no host page: $(head -c 300 "$work/got")"
      grep -q '<dt>Server</dt><dd>x&lt;b&gt;.blocked.test</dd>' "$work/got" ||
        fail "server field: $(grep -o '<dt>Server</dt><dd>.\{0,40\}' "$work/got")"
    fi
    grep -q 'x<b>' "$work/got" && fail "the host's markup reached the page"
    true ;;
  encoded_body)
    # A body sent gzip- or deflate-encoded is checked decoded: a card number
    # inside is blocked, nothing reaches the origin. One that cannot be
    # decoded (br here) is refused.
    form='Content-Type: application/x-www-form-urlencoded'
    printf 'card=%s' "$card" | gzip -c > "$work/card.gz"
    gzip -c "$work/card.gz" > "$work/card.gz.gz"
    printf 'card=%s' "$card" | python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))' \
      > "$work/card.zz"
    read -r started_before _ <<< "$(uploads)"
    while IFS='|' read -r method coding file; do
      c -X "$method" -H "$form" -H "Content-Encoding: $coding" --data-binary @"$work/$file" \
        -o "$work/got" "$origin_url/upload" || fail "$method $coding: curl"
      grep -q "$privacy_page" "$work/got" ||
        fail "$method $coding: not blocked: $(head -c 200 "$work/got")"
    done <<TABLE
POST|gzip|card.gz
PUT|x-gzip|card.gz
POST|gzip, gzip|card.gz.gz
POST|deflate|card.zz
TABLE
    code=$(c -H "$form" -H 'Content-Encoding: br' --data-binary @"$work/card.gz" \
      -o "$work/got" -w '%{http_code}' "$origin_url/upload") || fail "br: curl"
    [ "$code" = 502 ] || fail "br: status $code, $(head -c 200 "$work/got")"
    read -r started _ <<< "$(uploads)"
    [ "$started" = "$started_before" ] || fail "an encoded card number reached the origin"
    # A clean encoded body goes through as the client sent it.
    printf 'card=none' | gzip -c > "$work/clean.gz"
    c -H "$form" -H 'Content-Encoding: gzip' --data-binary @"$work/clean.gz" -o "$work/got" \
      "$origin_url/upload" || fail "clean: curl"
    cmp -s "$work/got" "$work/clean.gz" || fail "clean gzip body: $(head -c 200 "$work/got" | od -c | head -3)" ;;
  *) fail "unknown case" ;;
esac
echo "ok ($case_name)"
