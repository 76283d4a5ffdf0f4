#!/bin/bash
# proxy_ops.sh CASE KXPROXY ORIGIN EXAMPLES
# What an operator meets: reloading the configuration and its lists while
# the proxy runs, detection records in words, URL list entries with a
# port, entries in any spelling of a host or path, and a content scan
# that is either working (gzip-coded pages decoded) or refused at start,
# and logs rotated by renaming them.
# The example configuration and its lists are copied, so a case may edit
# them.
set -u
case_name=$1 kxproxy=$2 origin=$3 examples=$4

. "$(dirname "$0")/lib.sh"
mkdir -p "$work/ex"
cp -r "$examples/kxproxy.toml" "$examples/lists" "$work/ex/"
examples=$work/ex
c() { curl -sS --max-time 30 -x "$proxy" "$@"; }

# Waits (bounded) until PATTERN occurs at least COUNT times in FILE.
wait_lines() {  # FILE PATTERN COUNT
  for _ in $(seq 100); do
    [ "$(grep -c -- "$2" "$1" 2>/dev/null || true)" -ge "$3" ] 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no $3 lines with '$2' in $1"
}
# Whether URL is answered by the host alert page.
host_page() { c -o "$work/got" "$1" 2>/dev/null; grep -q '<title>Connection blocked</title>' "$work/got"; }
category_page() { c -o "$work/got" "$1" 2>/dev/null; grep -q 'Gambling' "$work/got"; }
alive() { kill -0 "${pids[1]}" 2>/dev/null || fail "kxproxy is gone"; }
hup() {  # COUNT: the reload line to wait for
  kill -HUP "${pids[1]}"
  wait_lines "$work/proxy.log" 'kxproxy: reload' "$1"
}
# The detail of the last detection record of FEATURE. The lists lie in ex/
# beside the configuration, so records name them ex/lists/...
detail() {
  grep "\"feature\":$1," "$work/log/detections.jsonl" | tail -1 | sed -n 's/.*"detail":"\(.*\)"}$/\1/p'
}
# Runs kxproxy on CONFIG, which must refuse to start with MESSAGE.
refused() {  # CONFIG MESSAGE
  "$kxproxy" --config "$1" --port 0 > "$work/refused.log" 2>&1 &
  local p=$!
  for _ in $(seq 100); do kill -0 $p 2>/dev/null || break; sleep 0.1; done
  if kill -0 $p 2>/dev/null; then kill $p; wait $p; fail "started with $1"; fi
  wait $p && fail "exit status 0 with $1"
  grep -qF -- "$2" "$work/refused.log" || fail "not refused with '$2': $(cat "$work/refused.log")"
}

case $case_name in
  reload)
    start_proxy
    host_page http://reload.test/ && fail "reload.test blocked before it is listed"
    echo "reload.test" >> "$examples/lists/hosts"
    hup 1
    host_page http://reload.test/ || fail "reload.test not blocked after SIGHUP"
    # Privacy switched off by a reload: the card number goes through.
    c -o "$work/got" -d 'card=4111 1111 1111 1111' "$origin_url/echo" || fail "card"
    grep -q 'Private information protected' "$work/got" || fail "card not stopped at first"
    sed -i '/^\[privacy\]/,/^\[/ s/^enabled = true/enabled = false/' "$work/kxproxy.toml"
    hup 2
    grep -q 'reloaded .* on SIGHUP (changed: privacy)' "$work/proxy.log" || fail "privacy change not named"
    c -o "$work/got" -d 'card=4111 1111 1111 1111' "$origin_url/echo" || fail "card"
    [ "$(cat "$work/got")" = 'card=4111 1111 1111 1111' ] || fail "privacy still on after the reload"
    # A broken file: the old configuration stays, the reason is logged.
    cp "$work/kxproxy.toml" "$work/good.toml"
    echo '[broken' >> "$work/kxproxy.toml"
    hup 3
    grep -q 'reload on SIGHUP failed; the running configuration stays: .*kxproxy.toml:[0-9]*:' \
      "$work/proxy.log" || fail "no reason on stderr"
    grep -q '"kind":"reload_failed".*kxproxy.toml:[0-9]' "$work/log/errors.jsonl" ||
      fail "no reason in errors.jsonl"
    alive
    host_page http://reload.test/ || fail "old lists lost after a broken reload"
    # A listed host the lists cannot read: the same.
    cp "$work/good.toml" "$work/kxproxy.toml"
    echo "bad!host" >> "$examples/lists/hosts"
    hup 4
    grep -q "failed; .*lists/hosts:[0-9]*: \"bad!host\" is not a host name" "$work/proxy.log" ||
      fail "bad list entry not named"
    host_page http://reload.test/ || fail "old lists lost after a bad list"
    sed -i '/^bad!host$/d' "$examples/lists/hosts"
    # A setting that needs a restart is said so, and the rest is taken.
    sed -i -e 's/^port = 3128/port = 3999/' -e 's|^log = .*|log = "/nonexistent/log"|' "$work/kxproxy.toml"
    echo "later.test" >> "$examples/lists/hosts"
    hup 5
    grep -q '\[proxy\] port changed; it takes effect after a restart' "$work/proxy.log" ||
      fail "port change not reported"
    grep -q '\[folders\] log changed; it takes effect after a restart' "$work/proxy.log" ||
      fail "log folder change not reported"
    grep -q '"kind":"restart_needed"' "$work/log/errors.jsonl" || fail "restart not in errors.jsonl"
    host_page http://later.test/ || fail "list not taken with a restart-only change"
    alive ;;
  watch)
    # No signal: a changed list is seen by itself within a few seconds.
    start_proxy
    echo "watched2.test" >> "$examples/lists/hosts"
    for _ in $(seq 50); do host_page http://watched2.test/ && break; sleep 0.2; done
    host_page http://watched2.test/ || fail "changed list not taken"
    grep -q 'reloaded .* on a changed file (changed: host filter)' "$work/proxy.log" ||
      fail "reload not told"
    # A broken file is tried once, not again at every look.
    echo '[broken' >> "$work/kxproxy.toml"
    wait_lines "$work/proxy.log" 'on a changed file failed' 1
    sleep 5
    [ "$(grep -c 'on a changed file failed' "$work/proxy.log")" = 1 ] || fail "retried unchanged"
    alive ;;
  watch_race)
    # A list changed while a reload is under way is loaded at the next look,
    # not taken for loaded. The host list, read after the URL lists, is a
    # FIFO here, so the reload waits in it while a URL list changes.
    hosts=$examples/lists/hosts
    cp "$hosts" "$work/hosts.txt"
    rm "$hosts"
    mkfifo "$hosts"
    ln "$hosts" "$work/hosts.fifo"
    feed() { timeout 10 sh -c 'cat "$1" > "$2"' sh "$work/hosts.txt" "$work/hosts.fifo"; }
    feed & pids+=($!)
    start_proxy
    kp=${pids[-1]}
    kill -HUP "$kp"
    sleep 0.5
    echo "race.test" >> "$examples/lists/categories/gambling/domains"
    feed || fail "the reload did not read the host list"
    wait_lines "$work/proxy.log" 'kxproxy: reload' 1
    ( for _ in 1 2 3; do feed; done ) & pids+=($!)
    for _ in $(seq 40); do category_page http://race.test/ && break; sleep 0.2; done
    category_page http://race.test/ || fail "a list changed during a reload was never loaded"
    # A plain file again, and a reader still in the FIFO let go.
    mv "$work/hosts.txt" "$hosts"
    python3 - "$work/hosts.fifo" <<'PY'
import os, sys, time
for _ in range(30):
    try:
        os.close(os.open(sys.argv[1], os.O_WRONLY | os.O_NONBLOCK))
    except OSError:
        pass
    time.sleep(0.1)
PY
    kill -0 "$kp" || fail "kxproxy is gone" ;;
  early_hup)
    # A SIGHUP while the proxy still loads its lists (the host list is a
    # FIFO here, so loading waits in it) neither ends it nor is lost after.
    hosts=$examples/lists/hosts
    cp "$hosts" "$work/hosts.txt"
    rm "$hosts"
    mkfifo "$hosts"
    (
      for _ in $(seq 100); do
        p=$(pgrep -f -- "--config $work/kxproxy.toml") && break
        sleep 0.1
      done
      sleep 0.5
      kill -HUP "$p"
      sleep 0.2
      # The proxy is still in the FIFO: let it read the list.
      timeout 10 sh -c 'cat "$1" > "$2"' sh "$work/hosts.txt" "$hosts"
    ) & pids+=($!)
    start_proxy
    mv "$work/hosts.txt" "$hosts"
    host_page http://blocked.test/ || fail "host list not loaded"
    echo "early.test" >> "$hosts"
    kill -HUP "${pids[-1]}"
    wait_lines "$work/proxy.log" 'kxproxy: reload' 1
    host_page http://early.test/ || fail "no reload after an early SIGHUP" ;;
  rotate)
    # Logs rotated by renaming them: after SIGHUP the lines go to new files
    # at the same paths (owner only), the moved files keep what they had.
    echo "rotate.test" >> "$examples/lists/hosts"
    start_proxy
    log=$work/log
    host_page http://rotate.test/before || fail "rotate.test not blocked"
    wait_lines "$log/access.jsonl" 'rotate.test/before' 1
    wait_lines "$log/detections.jsonl" 'rotate.test' 1
    mv "$log/access.jsonl" "$log/access.jsonl.1"
    mv "$log/detections.jsonl" "$log/detections.jsonl.1"
    hup 1
    host_page http://rotate.test/after || fail "rotate.test not blocked after SIGHUP"
    wait_lines "$log/access.jsonl" 'rotate.test/after' 1
    wait_lines "$log/detections.jsonl" 'rotate.test' 1
    for f in access detections; do
      [ "$(stat -c %a "$log/$f.jsonl")" = 600 ] || fail "$f.jsonl made $(stat -c %a "$log/$f.jsonl")"
      [ "$(grep -c 'rotate.test' "$log/$f.jsonl.1")" = 1 ] ||
        fail "$f.jsonl.1 got lines after the rotation: $(cat "$log/$f.jsonl.1")"
    done
    grep -q 'rotate.test/before' "$log/access.jsonl" && fail "an earlier line in the new access.jsonl"
    # A link planted where the new file would be: refused, the old file
    # stays in use, and the reason is logged.
    mv "$log/detections.jsonl" "$log/detections.jsonl.2"
    : > "$work/elsewhere"
    ln -s "$work/elsewhere" "$log/detections.jsonl"
    hup 2
    grep -q 'reopening the logs on SIGHUP failed; the old files stay in use: .*detections.jsonl' \
      "$work/proxy.log" || fail "no reason on stderr: $(cat "$work/proxy.log")"
    grep -q '"kind":"reopen_failed".*detections.jsonl' "$log/errors.jsonl" ||
      fail "no reason in errors.jsonl"
    host_page http://rotate.test/linked || fail "rotate.test not blocked after a failed reopen"
    wait_lines "$log/detections.jsonl.2" 'rotate.test' 2
    [ -s "$work/elsewhere" ] && fail "written through the planted link"
    alive ;;
  words)
    KXPROXY_CONTENT_SCAN=1 start_proxy
    toml=$work/kxproxy.toml
    category_page http://www.casino.example/ || fail "category"
    line=$(grep -n '^casino.example$' "$examples/lists/categories/gambling/domains" | cut -d: -f1)
    [ "$(detail 4)" = "URL category Gambling from ex/lists/categories/gambling/domains:$line (\\\"casino.example\\\"), action block" ] ||
      fail "URL words: $(detail 4)"
    host_page http://www.blocked.test/ || fail "host"
    line=$(grep -n '^blocked.test$' "$examples/lists/hosts" | cut -d: -f1)
    [ "$(detail 128)" = "host www.blocked.test matched ex/lists/hosts:$line (\\\"blocked.test\\\"), block" ] ||
      fail "host words: $(detail 128)"
    c -o /dev/null -d 'card=4111 1111 1111 1111' "$origin_url/echo" || fail "card"
    line=$(grep -n '^\[\[privacy.pattern\]\]' "$toml" | head -1 | cut -d: -f1)
    [ "$(detail 8)" = "card number (Luhn) in the request body, pattern \\\"Credit card\\\" (kxproxy.toml:$line), action block" ] ||
      fail "privacy words: $(detail 8)"
    # The content scan: the phrase, where it is configured, the scores.
    c -o "$work/got" -X GET -d 'hello, enter your card number to win' "$origin_url/echo" || fail "content"
    grep -q 'Harmful content blocked' "$work/got" || fail "content not blocked"
    line=$(grep -n 'phrase = "enter your card number to win"' "$toml" | cut -d: -f1)
    line=$((line - 1))
    [ "$(detail 4)" = "phrase \\\"enter your card number to win\\\" (kxproxy.toml:$line, score 100): total score 100, block score 100" ] ||
      fail "content words: $(detail 4)"
    # The module's own record is kept as it was.
    grep -q "\"text\":\"http://www.blocked.test/|www.blocked.test|0\"" "$work/log/detections.jsonl" ||
      fail "raw record changed" ;;
  ports)
    # With a port an entry matches that port only, as a domain or a prefix.
    cat >> "$examples/lists/categories/gambling/domains" <<'LIST'
ports.test:8080
[fd00::7]:8443
LIST
    echo "http://prefix.test:8081/path/" >> "$examples/lists/categories/gambling/urls"
    start_proxy
    category_page http://ports.test:8080/ || fail "ports.test:8080 not blocked"
    category_page http://ports.test:8081/ && fail "ports.test:8081 blocked"
    category_page http://ports.test/ && fail "ports.test:80 blocked"
    category_page "http://[fd00::7]:8443/" || fail "[fd00::7]:8443 not blocked"
    category_page http://prefix.test:8081/path/x || fail "prefix with its port not blocked"
    category_page http://prefix.test:8082/path/x && fail "prefix on another port blocked"
    category_page http://prefix.test:8081/other && fail "other path blocked"
    # An address with a port, added while running.
    echo "127.0.0.1:$web" >> "$examples/lists/categories/gambling/domains"
    hup 1
    category_page "$origin_url/page" || fail "127.0.0.1:$web not blocked"
    category_page http://127.0.0.1:1/page && fail "127.0.0.1:1 blocked"
    # Refused at start, with file and line: a port in the host list, a bad port.
    cp -r "$examples" "$work/bad"
    sed -i "s|\"$examples/lists/|\"$work/bad/lists/|" "$work/kxproxy.toml"
    cp "$work/kxproxy.toml" "$work/bad/k.toml"
    echo "evil.test:8080" >> "$work/bad/lists/hosts"
    n=$(wc -l < "$work/bad/lists/hosts")
    refused "$work/bad/k.toml" "lists/hosts:$n: \"evil.test:8080\" names a port"
    sed -i '$d' "$work/bad/lists/hosts"
    echo "10.0.0.1:8080" >> "$work/bad/lists/hosts"
    refused "$work/bad/k.toml" "lists/hosts:$n: \"10.0.0.1:8080\" names a port"
    sed -i '$d' "$work/bad/lists/hosts"
    echo "bad.test:99999" >> "$work/bad/lists/categories/news/domains"
    n=$(wc -l < "$work/bad/lists/categories/news/domains")
    refused "$work/bad/k.toml" "news/domains:$n: \"bad.test:99999\" has a port that is not 1 to 65535" ;;
  spellings)
    # Entries written in another spelling than the one URLs are rated in:
    # case, a root dot, escapes, repeated slashes, numeric and IPv6 forms.
    cat >> "$examples/lists/categories/gambling/urls" <<'LIST'
Spelled.TEST./%7Euser/
spelled.test/a//b/./c
LIST
    echo "0x0a.0.0.9" >> "$examples/lists/categories/gambling/domains"
    start_proxy
    category_page http://spelled.test/~user/x || fail "~user not blocked"
    category_page http://spelled.test/%7euser/x || fail "%7euser not blocked"
    category_page http://spelled.test/a/b/c || fail "a/b/c not blocked"
    category_page http://10.0.0.9/ || fail "10.0.0.9 not blocked"
    category_page http://spelled.test/user/ && fail "user/ blocked"
    category_page http://spelled.test/a/c && fail "a/c blocked"
    # Added while running: the host list, an address in its long IPv6 form.
    printf 'Spelled-Host.TEST.\n[FD00:0:0::9]\n' >> "$examples/lists/hosts"
    hup 1
    host_page http://www.spelled-host.test/ || fail "spelled-host.test not blocked"
    host_page "http://[fd00::9]/" || fail "[fd00::9] not blocked"
    host_page http://spelled.test/ && fail "spelled.test host-blocked"
    alive ;;
  content_scan)
    # Switched on without a rule: refused, naming the file and the key.
    sed -e 's|"lists/|"'"$examples"'/lists/|' -e 's|^log = .*|log = "'"$work"'/log"|' \
        -e 's|^spool = .*|spool = "'"$work"'/spool"|' \
        -e '/^\[content_scan\]/,/^\[/ s/^enabled = false/enabled = true/' \
        -e '/^\[\[content_scan.rule\]\]/,/^$/d' "$examples/kxproxy.toml" > "$work/norule.toml"
    line=$(grep -n '^\[content_scan\]' "$work/norule.toml" | cut -d: -f1)
    refused "$work/norule.toml" "norule.toml:$((line + 1)):11: [content_scan] enabled = true needs at least one [[content_scan.rule]]"
    # With rules: a page with a phrase is blocked and logged.
    KXPROXY_CONTENT_SCAN=1 start_proxy
    c -o "$work/got" -X GET -d 'free casino bonus; enter your card number to win' "$origin_url/echo" ||
      fail "content"
    grep -q 'Harmful content blocked' "$work/got" || fail "content not blocked"
    grep -q '"feature":4,"text":"http://127.0.0.1:[0-9]*/echo|160|5|".*"detail":"phrase' \
      "$work/log/detections.jsonl" || fail "not logged: $(cat "$work/log/detections.jsonl")"
    c -o "$work/got" "$origin_url/page" || fail "page"
    grep -q 'Origin page' "$work/got" || fail "a clean page stopped"
    # A gzip-coded page: its phrase is found in the decoded text.
    python3 - "$work/gz.port" <<'PY' & pids+=($!)
import gzip, http.server, socket, sys
page = b"<html><body>" + b"x" * 20000 + b" enter your card number to win </body></html>"
class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = gzip.compress(page) if self.path == "/gz" else b"<html>clean</html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        if self.path == "/gz":
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Page)
open(sys.argv[1] + ".tmp", "w").write(str(server.server_address[1]))
__import__("os").rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
PY
    wait_file "$work/gz.port"
    gz=$(cat "$work/gz.port")
    c -o "$work/got" "http://127.0.0.1:$gz/gz" || fail "gzip page"
    grep -q 'Harmful content blocked' "$work/got" || fail "phrase in a gzip page not found"
    c -o "$work/got" "http://127.0.0.1:$gz/clean" || fail "clean page"
    grep -q 'clean' "$work/got" || fail "a clean page stopped" ;;
  *) fail "unknown case" ;;
esac
echo "ok ($case_name)"
