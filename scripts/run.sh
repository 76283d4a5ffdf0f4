#!/usr/bin/env bash
# Sets the machine up, builds the module, shows kxsm-scan (a command-line
# host) on sample transactions, then runs kxproxy, the reference proxy, on
# 127.0.0.1:3128 until it is stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh
dir="$root/build/normal"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)" --target KxsmHttp KxQsrDbg kxsm-scan kxproxy >/dev/null

scan="$dir/bin/kxsm-scan"
rules=examples/rules.txt
echo "### GET request, rated by the rules in $rules and passed, traced"
"$scan" --trace --rules "$rules" examples/get-example.http examples/response-ok.http
echo
echo "### GET request blocked by the URL filter; its alert page is written to a file"
"$scan" --rules "$rules" --page-out "$dir/casino-alert.html" examples/get-casino.http

echo
echo "### kxproxy on 127.0.0.1:3128 with examples/kxproxy.toml (Ctrl-C stops it). Try:"
echo "  curl -x http://127.0.0.1:3128 http://casino.example/      # blocked: the URL alert page"
echo "  curl -x http://127.0.0.1:3128 -I http://example.com/   # passed (needs an internet connection)"
exec "$dir/bin/kxproxy" --config examples/kxproxy.toml --listen 127.0.0.1 --port 3128
