#!/usr/bin/env bash
# Sets the machine up, builds the module, shows kxsm-scan (a command-line
# host) on sample transactions, then runs kxproxy, the reference proxy, on
# 127.0.0.1:3128 until it is stopped, with a local origin to try it on.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage() {
  cat <<'TEXT'
usage: scripts/run.sh [options] [-- kxproxy options]

Installs what the build needs, builds the module into build/normal, shows
kxsm-scan on two sample transactions, then runs kxproxy in the foreground
until Ctrl-C, beside a local origin that serves examples/site/ on loopback
(so the examples it prints work without a network).

options
  --config FILE      the proxy's TOML file (default examples/kxproxy.toml);
                     its logs go to FILE.state/ beside it unless its
                     [folders] table names others
  --listen ADDR      address to listen on (default 127.0.0.1)
  --port N           port to listen on (default 3128)
  --origin-port N    port of the local origin on 127.0.0.1 (default 8080);
                     0: no local origin
  --no-demo          skip the kxsm-scan transactions
  --help             this text
Anything after -- goes to kxproxy as it is (build/normal/bin/kxproxy --help
lists its options).
TEXT
}

config=examples/kxproxy.toml listen=127.0.0.1 port=3128 origin_port=8080 demo=1
while [ $# -gt 0 ]; do
  case $1 in
    --help|-h) usage; exit 0 ;;
    --no-demo) demo=0; shift ;;
    --config|--listen|--port|--origin-port)
      [ $# -ge 2 ] || { echo "run.sh: $1 needs a value" >&2; exit 2; }
      case $1 in
        --config) config=$2 ;; --listen) listen=$2 ;; --port) port=$2 ;;
        --origin-port) origin_port=$2 ;;
      esac
      shift 2 ;;
    --) shift; break ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

scripts/setup.sh
dir="$root/build/normal"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)" --target KxsmHttp KxQsrDbg kxsm-scan kxproxy >/dev/null

if [ "$demo" = 1 ]; then
  scan="$dir/bin/kxsm-scan"
  rules=examples/rules.txt
  echo "### GET request, rated by the rules in $rules and passed, traced"
  "$scan" --trace --rules "$rules" examples/get-example.http examples/response-ok.http
  echo
  echo "### GET request blocked by the URL filter; its alert page is written to a file"
  "$scan" --rules "$rules" --page-out "$dir/casino-alert.html" examples/get-casino.http
  echo
fi

proxy="http://$listen:$port"
case $listen in *:*) proxy="http://[$listen]:$port" ;; esac

# The local origin: a page to pass through the proxy without a network.
origin_pid=""
if [ "$origin_port" != 0 ]; then
  python3 -m http.server "$origin_port" --bind 127.0.0.1 --directory "$root/examples/site" \
    > /dev/null 2>&1 & origin_pid=$!
  trap 'kill "$origin_pid" 2>/dev/null; wait "$origin_pid" 2>/dev/null' EXIT
  for _ in $(seq 50); do
    # Answering and still alive a moment later: another program on the
    # port would have made it exit.
    if (exec 3<>"/dev/tcp/127.0.0.1/$origin_port") 2>/dev/null; then
      sleep 0.3
      kill -0 "$origin_pid" 2>/dev/null && break
    fi
    if ! kill -0 "$origin_pid" 2>/dev/null; then
      # The proxy runs all the same; only the local page is missing.
      echo "run.sh: no local origin: 127.0.0.1:$origin_port is taken (--origin-port picks another)" >&2
      origin_pid=""
      break
    fi
    sleep 0.1
  done
fi

echo "### kxproxy on $listen:$port with $config (Ctrl-C stops it). Try:"
echo "  curl -x $proxy http://casino.example/      # blocked: the URL alert page"
echo "  curl -x $proxy http://www.blocked.test/    # blocked: the host alert page"
if [ -n "$origin_pid" ]; then
  echo "  curl -x $proxy -d 'card=4111111111111111' http://127.0.0.1:$origin_port/   # blocked: the privacy page"
  echo "  curl -x $proxy http://127.0.0.1:$origin_port/   # passed: the local origin's page"
else
  echo "  curl -x $proxy -d 'card=4111111111111111' http://shop.example/   # blocked: the privacy page"
fi
"$dir/bin/kxproxy" --config "$config" --listen "$listen" --port "$port" "$@"
