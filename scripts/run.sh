#!/usr/bin/env bash
# Sets the machine up, builds the module and runs kxsm-scan, a command-line
# host, over the sample transactions in examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh
dir="$root/build/normal"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)" --target KxsmHttp KxQsrDbg kxsm-scan >/dev/null

scan="$dir/bin/kxsm-scan"
rules=examples/rules.txt
echo "### GET request, rated by the rules in $rules and passed, traced"
"$scan" --trace --rules "$rules" examples/get-example.http examples/response-ok.http
echo
echo "### GET request blocked by the URL filter; its alert page is written to a file"
"$scan" --rules "$rules" --page-out "$dir/casino-alert.html" examples/get-casino.http
