#!/bin/bash
# browser_e2e.sh KXPROXY ORIGIN EXAMPLES BUILD_DIR
# Headless Chromium opens a URL of a blocked category through kxproxy: the
# page it loads must be the URL alert page, filled in. Its screenshot is
# kept in ${KXSM_ARTIFACTS:-BUILD_DIR/artifacts}/alert-page.png.
# Chromium is taken from $CHROMIUM, else from PATH.
set -u
case_name=browser kxproxy=$1 origin=$2 examples=$3 build_dir=$4

. "$(dirname "$0")/lib.sh"

chromium=${CHROMIUM:-$(command -v chromium || true)}
[ -n "$chromium" ] ||
  fail "no chromium: not on PATH and \$CHROMIUM not set (scripts/setup.sh installs it)"
[ -x "$chromium" ] || fail "chromium '$chromium' is not an executable file"
artifacts=${KXSM_ARTIFACTS:-$build_dir/artifacts}
mkdir -p "$artifacts" || fail "cannot create $artifacts"
shot=$artifacts/alert-page.png
rm -f "$shot"  # a screenshot left from an earlier run must not pass

start_proxy
# The proxy resolves names, so this host needs no DNS entry.
url=http://casino.example/
detections=$work/log/detections.jsonl

# browse NAME ARGS...: one Chromium run with a profile of its own, bounded
# to 60 s. It leads a process group of its own (a background job of this
# script is no group leader, so setsid needs no fork and $! is the group),
# so cleanup stops the helpers it spawns too.
browse() {
  local name=$1; shift
  local flags=(--headless --disable-gpu --disable-quic --no-first-run
    --disable-background-networking --disable-component-update --disable-sync
    "--user-data-dir=$work/profile-$name" "--proxy-server=$proxy"
    "--proxy-bypass-list=<-loopback>" --window-size=1024,768)
  # Its sandbox cannot start as root.
  [ "$(id -u)" = 0 ] && flags+=(--no-sandbox)
  mkdir -p "$work/home-$name"
  # A private HOME keeps its certificate store and caches in the work folder.
  HOME="$work/home-$name" setsid timeout 60 "$chromium" "${flags[@]}" "$@" \
    > "$work/$name.out" 2> "$work/$name.err" &
  local g=$!
  groups+=("$g")
  wait "$g"
  local rc=$?
  [ "$rc" = 124 ] && fail "$name: chromium did not finish in 60 s"
  [ "$rc" = 0 ] || fail "$name: chromium exit $rc: $(tail -5 "$work/$name.err")"
}
blocked_count() {
  if [ -f "$detections" ]; then grep -cF "$url" "$detections" || true; else echo 0; fi
}

# Run 1: the DOM Chromium built is the alert page, placeholders replaced.
browse dom --dump-dom "$url"
dom=$work/dom.out
grep -q '<title>Website blocked</title>' "$dom" || fail "not the alert page: $(head -c 400 "$dom")"
grep -q '<h1>This website is blocked</h1>' "$dom" || fail "no heading"
grep -q "<dd>$url</dd>" "$dom" || fail "blocked URL not shown"
grep -q '<dd>Gambling</dd>' "$dom" || fail "category not shown"
grep -q '<dd>18</dd>' "$dom" || fail "score not shown"
left=$(grep -oE '%[A-Za-z]+%' "$dom" | sort -u | tr '\n' ' ')
[ -z "$left" ] || fail "placeholders left: $left"

# Run 2: the screenshot, of a page the proxy served and blocked in this run.
before=$(blocked_count)
browse shot "--screenshot=$shot" "$url"
[ "$(blocked_count)" -gt "$before" ] || fail "screenshot run did not come through the proxy"
[ -f "$shot" ] || fail "no screenshot $shot: $(tail -5 "$work/shot.err")"
[ "$(od -An -tx1 -N8 "$shot" | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$shot is no PNG"
# IHDR: width and height, 4 bytes each, big-endian, from byte 16.
[ "$(od -An -tx1 -j16 -N8 "$shot" | tr -d ' \n')" = 0000040000000300 ] ||
  fail "screenshot is not 1024x768"
size=$(stat -c %s "$shot")
# A blank or near-blank 1024x768 page compresses to a few KB.
[ "$size" -gt 10000 ] || fail "screenshot only $size bytes"
echo "ok ($case_name): $shot ($size bytes)"
