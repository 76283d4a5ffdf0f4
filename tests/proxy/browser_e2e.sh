#!/bin/bash
# browser_e2e.sh KXPROXY ORIGIN EXAMPLES BUILD_DIR
# Headless Chromium opens a URL of a blocked category through kxproxy: the
# page it loads must be the URL alert page, filled in. Its screenshot is
# kept in ${KXSM_ARTIFACTS:-BUILD_DIR/artifacts}/alert-page.png.
# Chromium is taken from $CHROMIUM, else from PATH.
set -u
case_name=browser kxproxy=$1 origin=$2 examples=$3 build_dir=$4

. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/browser_lib.sh"
shot=$artifacts/alert-page.png
rm -f "$shot"  # a screenshot left from an earlier run must not pass

start_proxy
# The proxy resolves names, so this host needs no DNS entry.
url=http://casino.example/
detections=$work/log/detections.jsonl

blocked_count() {
  if [ -f "$detections" ]; then grep -cF "$url" "$detections" || true; else echo 0; fi
}

# Run 1: the DOM Chromium built is the alert page, placeholders replaced.
browse dom --dump-dom "$url"
check_url_alert "$work/dom.out" "$url"

# Run 2: the screenshot, of a page the proxy served and blocked in this run.
before=$(blocked_count)
browse shot "--screenshot=$shot" "$url"
[ "$(blocked_count)" -gt "$before" ] || fail "screenshot run did not come through the proxy"
[ -f "$shot" ] || fail "no screenshot $shot: $(tail -5 "$work/shot.err")"
check_screenshot "$shot"
echo "ok ($case_name): $shot ($shot_size bytes)"
