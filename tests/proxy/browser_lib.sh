# shellcheck shell=bash
# Sourced by the browser tests after lib.sh: headless Chromium through the
# proxy, and the checks of the screenshots it takes. Sets chromium and
# artifacts (${KXSM_ARTIFACTS:-$build_dir/artifacts}).

chromium=${CHROMIUM:-$(command -v chromium || true)}
[ -n "$chromium" ] ||
  fail "no chromium: not on PATH and \$CHROMIUM not set (scripts/setup.sh installs it)"
[ -x "$chromium" ] || fail "chromium '$chromium' is not an executable file"
artifacts=${KXSM_ARTIFACTS:-$build_dir/artifacts}
mkdir -p "$artifacts" || fail "cannot create $artifacts"

# browse NAME ARGS...: one Chromium run through $proxy with a profile of its
# own, bounded to 60 s. Its HOME is $browser_home when set, else one of its
# own. It leads a process group of its own (a background job of this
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
  # A private HOME keeps its certificate store and caches in the work folder.
  local home=${browser_home:-$work/home-$name}
  mkdir -p "$home"
  HOME="$home" setsid timeout 60 "$chromium" "${flags[@]}" "$@" \
    > "$work/$name.out" 2> "$work/$name.err" &
  local g=$!
  groups+=("$g")
  wait "$g"
  local rc=$?
  [ "$rc" = 124 ] && fail "$name: chromium did not finish in 60 s"
  [ "$rc" = 0 ] || fail "$name: chromium exit $rc: $(tail -5 "$work/$name.err")"
}

# check_screenshot FILE: a 1024x768 PNG, not near-blank; its size in
# $shot_size.
check_screenshot() {
  [ -f "$1" ] || fail "no screenshot $1"
  [ "$(od -An -tx1 -N8 "$1" | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$1 is no PNG"
  # IHDR: width and height, 4 bytes each, big-endian, from byte 16.
  [ "$(od -An -tx1 -j16 -N8 "$1" | tr -d ' \n')" = 0000040000000300 ] ||
    fail "$1 is not 1024x768"
  shot_size=$(stat -c %s "$1")
  # A blank or near-blank 1024x768 page compresses to a few KB.
  [ "$shot_size" -gt 10000 ] || fail "$1 only $shot_size bytes"
}

# check_url_alert DOM URL: the DOM Chromium built is the URL alert page for
# URL of the example's gambling category, placeholders replaced.
check_url_alert() {
  grep -q '<title>Website blocked</title>' "$1" || fail "not the alert page: $(head -c 400 "$1")"
  grep -q '<h1>This website is blocked</h1>' "$1" || fail "no heading"
  grep -q "<dd>$2</dd>" "$1" || fail "blocked URL $2 not shown"
  grep -q '<dd>Gambling</dd>' "$1" || fail "category not shown"
  grep -q '<dd>18</dd>' "$1" || fail "score not shown"
  local left
  left=$(grep -oE '%[A-Za-z]+%' "$1" | sort -u | tr '\n' ' ')
  [ -z "$left" ] || fail "placeholders left: $left"
}
