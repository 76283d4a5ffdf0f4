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
echo "### GET request, traced"
"$scan" --trace examples/get-example.http examples/response-ok.http
echo
echo "### POST request with a form body"
"$scan" examples/post-form.http examples/response-ok.http
