#!/bin/bash
# proxy_canon.sh CASE KXPROXY ORIGIN EXAMPLES
# Other spellings of a listed host or URL prefix, sent through kxproxy as
# raw request lines (a client library would tidy them first): each one is
# blocked and never reaches the origin, and a request that passes reaches
# the origin exactly as the client wrote it.
#   hosts  the host filter lists localhost and 127.0.0.1
#   paths  the URL filter lists localhost and the prefix 127.0.0.1/blocked
set -u
case_name=$1 kxproxy=$2 origin=$3 examples=$4

. "$(dirname "$0")/lib.sh"
# The example lists, with entries for the loopback origin.
cp -r "$examples" "$work/examples"
examples=$work/examples
case "$case_name" in
  hosts) printf 'localhost\n127.0.0.1\n' >> "$examples/lists/hosts" ;;
  paths)
    echo localhost >> "$examples/lists/categories/gambling/domains"
    echo 127.0.0.1/blocked >> "$examples/lists/categories/gambling/urls" ;;
  *) fail "unknown case" ;;
esac
start_proxy
python3 "$(dirname "$0")/canon_origin.py" "$work/canon.port" "$work/canon.log" & pids+=($!)
wait_file "$work/canon.port"
cport=$(cat "$work/canon.port")
: > "$work/canon.log"

# GET of the absolute URL $1, written as it is; the whole answer in
# $work/got, its status in `status`.
get() {
  status=
  exec 3<>"/dev/tcp/127.0.0.1/${proxy##*:}" || fail "cannot connect"
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$1" "$cport" >&3
  timeout 10 cat <&3 > "$work/got"
  exec 3<&-
  status=$(head -n 1 "$work/got" | cut -d ' ' -f 2)
}

# Each URL is answered by the page TITLE and none reaches the origin.
blocked() {
  local title=$1; shift
  for url in "$@"; do
    get "$url"
    grep -q "<title>$title</title>" "$work/got" ||
      fail "$url: not blocked (status $status): $(grep -o "kxproxy could[^<]*" "$work/got" || head -c 300 "$work/got")"
  done
  [ ! -s "$work/canon.log" ] || fail "the origin was reached: $(cat "$work/canon.log")"
}

# The request line the origin got for URL $1 is "GET $2 HTTP/1.1".
reaches() {
  get "$1"
  [ "$status" = 200 ] || fail "$1: status $status: $(head -c 300 "$work/got")"
  grep -qxF "GET $2 HTTP/1.1" "$work/canon.log" ||
    fail "$1: the origin got $(tail -n 1 "$work/canon.log"), not $2"
}

o=$cport
case "$case_name" in
  hosts)
    blocked 'Connection blocked' \
      "http://localhost:$o/" "http://LOCALHOST:$o/" "http://localhost.:$o/" \
      "http://127.0.0.1:$o/" "http://127.0.0.1.:$o/" "http://2130706433:$o/" \
      "http://0x7f000001:$o/" "http://017700000001:$o/" "http://0177.0.0.1:$o/" \
      "http://0x7f.0.0.1:$o/" "http://127.1:$o/" "http://127.0.1:$o/" \
      "http://[::ffff:127.0.0.1]:$o/" "http://[::ffff:7f00:1]:$o/" \
      "http://[::FFFF:7F00:0001]:$o/"
    # An escaped host name, or an IPv4 form in brackets (the resolver reads
    # what is inside), is refused before any rating.
    for h in 'local%68ost' '[127.1]' '[2130706433]' '[127.0.0.1]'; do
      get "http://$h:$o/"
      [ "$status" = 400 ] || fail "$h: status $status"
    done
    [ ! -s "$work/canon.log" ] || fail "the origin was reached: $(cat "$work/canon.log")" ;;
  paths)
    blocked 'Website blocked' \
      "http://localhost:$o/" "http://LocalHost:$o/" "http://localhost.:$o/x" \
      "http://127.0.0.1:$o/blocked" "http://127.0.0.1:$o/a/../blocked" \
      "http://127.0.0.1:$o//blocked" "http://127.0.0.1:$o/%62locked" \
      "http://127.0.0.1:$o/./blocked" "http://127.0.0.1:$o/%2e/blocked" \
      "http://127.0.0.1:$o/x/%2E%2E/blocked" "http://127.0.0.1:$o/../blocked" \
      "http://127.0.0.1:$o/a//..//blocked?x=1" "http://2130706433:$o/%42LOCKED" \
      "http://[::ffff:127.0.0.1]:$o/./blocked"
    # What passes goes on as written: no segment resolved, no escape decoded.
    reaches "http://127.0.0.1:$o/x/./y/../%7euser//z?q=%41%2f&r=/../" \
      "/x/./y/../%7euser//z?q=%41%2f&r=/../"
    reaches "http://127.0.0.1:$o/blocked/../open" "/blocked/../open"
    reaches "http://127.0.0.1:$o/a/%62locked" "/a/%62locked" ;;
esac
echo "ok ($case_name)"
