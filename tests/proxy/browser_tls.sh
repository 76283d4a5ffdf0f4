#!/bin/bash
# browser_tls.sh KXPROXY ORIGIN EXAMPLES BUILD_DIR
# Headless Chromium through kxproxy with TLS interception on, the CA made
# by kxproxy --make-ca trusted in its NSS database: an https page of a TLS
# origin loads, and a blocked https URL gets the URL alert page. Both
# screenshots are kept in ${KXSM_ARTIFACTS:-BUILD_DIR/artifacts}/
# (https-page.png, https-alert-page.png). Chromium is taken from $CHROMIUM,
# else from PATH.
set -u
case_name=browser_tls kxproxy=$1 origin=$2 examples=$3 build_dir=$4
: "$origin"

. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/browser_lib.sh"
command -v certutil > /dev/null || fail "no certutil (scripts/setup.sh installs libnss3-tools)"
page_shot=$artifacts/https-page.png
alert_shot=$artifacts/https-alert-page.png
rm -f "$page_shot" "$alert_shot"  # screenshots left from an earlier run must not pass

. "$(dirname "$0")/tls_lib.sh"

# A page with enough on it that its screenshot cannot be near-blank; its
# script shows the scheme the browser loaded it with.
{
  cat <<'EOF'
<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>TLS origin page</title>
<style>
  body { font: 18px/1.5 sans-serif; margin: 32px; background: #f4f7fb; color: #1f2933; }
  h1 { color: #1d4ed8; } td { padding: 4px 14px; border-bottom: 1px solid #cbd5e1; }
  tr:nth-child(odd) { background: #e0e7ff; }
</style></head>
<body>
<h1>Served over https</h1>
<p>Loaded by <span id="scheme">no script ran</span> through the proxy, which made the
certificate this page came with and verified the origin's own.</p>
<table>
EOF
  for i in $(seq 1 16); do
    printf '<tr><td>row %d</td><td>%s</td></tr>\n' "$i" "$(head -c 24 /dev/urandom | base64)"
  done
  cat <<'EOF'
</table>
<script>document.getElementById("scheme").textContent = location.protocol;</script>
</body>
</html>
EOF
} > "$files/page.html"

start_origin web good
start_tls_proxy "$intercepting"
page_url=https://localhost:$port_web/page.html
alert_url=https://localhost:$port_web/gambling/page

# The browser's certificate store: a private HOME whose NSS database trusts
# the made CA for servers, and nothing else of this machine's.
browser_home=$work/home
mkdir -p "$browser_home/.pki/nssdb"
certutil -N --empty-password -d "sql:$browser_home/.pki/nssdb" > "$work/certutil.out" 2>&1 ||
  fail "certutil -N: $(cat "$work/certutil.out")"
certutil -A -t "C,," -n kxproxy -i "$work/ca/ca.crt" -d "sql:$browser_home/.pki/nssdb" \
  > "$work/certutil.out" 2>&1 || fail "certutil -A: $(cat "$work/certutil.out")"

# served URL: the access log lines of URL (the proxy's, inside the tunnel).
served() {
  if [ -f "$work/log/access.jsonl" ]; then grep -cF "\"$1\"" "$work/log/access.jsonl" || true
  else echo 0; fi
}
# screenshot FILE URL: a screenshot of a page the proxy served in this run,
# 1024x768 and not near-blank.
screenshot() {
  local before
  before=$(served "$2")
  browse "shot-$(basename "$1" .png)" "--screenshot=$1" "$2"
  [ "$(served "$2")" -gt "$before" ] || fail "the screenshot of $2 did not come through the proxy"
  check_screenshot "$1"
  echo "$1 ($shot_size bytes)"
}

# The page, as the origin sent it, run as an https page (no certificate
# warning in its place).
browse page --dump-dom "$page_url"
dom=$work/page.out
grep -q '<title>TLS origin page</title>' "$dom" || fail "not the origin's page: $(head -c 400 "$dom")"
grep -q '<span id="scheme">https:</span>' "$dom" || fail "the page did not run as https"
grep -qF "$(sed -n 's/.*<td>row 16<\/td><td>\(.*\)<\/td>.*/\1/p' "$files/page.html")" "$dom" ||
  fail "the page's table differs"
screenshot "$page_shot" "$page_url"

# The blocked https URL: the URL alert page, filled in, with the https URL.
browse alert --dump-dom "$alert_url"
check_url_alert "$work/alert.out" "$alert_url"
screenshot "$alert_shot" "$alert_url"
stop_proxy
echo "ok ($case_name)"
