#!/usr/bin/env bash
# Load benchmark of kxproxy: requests per second and latency with wrk through
# kxproxy (URL filter, host filter, privacy and content scan on), beside
# direct access to the origin and beside tinyproxy on the same origin, in one
# run; kxproxy's memory (RSS) over many requests; then how kxproxy scales with
# --threads 1, 2, 4 and 8, each pinned to that many CPUs; https with TLS
# interception (our own load client, bench/proxy/tls_load.cpp, as wrk has no
# proxy support) beside direct https and squid's ssl_bump. The results section of
# docs/performance.md is rewritten with the figures. A benchmark, not a test:
# everything runs on loopback with ports picked at run time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

duration=10s
connections=32
threads=2
mem_requests=100000
build_dir=
label=default
server_cpus=
client_cpus=
doc="$root/docs/performance.md"
scale_duration=5s
scale_proxy_cpus=7-14
scale_client_cpus=0-3
scale_origin_cpus=4-6
# The peer table (kxproxy, squid, tinyproxy) and the idle-connections run.
peers=yes
peers_duration=
origin_cpus=
idle_connections=10000
# The 100 MB download with the virus scan of downloads on.
file_scan=yes
# squid alone, with eCAP and with ICAP (scripts/bench-adaptation.sh).
adaptation=yes
icap_cpus=
# The https table: direct, kxproxy with [tls] intercept, squid-openssl's ssl_bump.
https=yes
https_squid=yes

usage() {
  cat <<EOF
usage: scripts/bench-proxy.sh [options]

Measures req/s and latency (wrk --latency) of GET /page from the test origin:
direct, through kxproxy (all its module features on) and through tinyproxy;
then sends --requests-memory requests through kxproxy and samples its RSS.
Writes the figures into the results section of docs/performance.md named by
--label (other labels' sections are kept). Exit 1 when a check fails: a
wrong body through a proxy, errors or non-2xx answers from kxproxy, or RSS
growing more than 10% + 8 MB after warm-up.

options
  --duration D          length of each timed wrk run, wrk syntax (default $duration)
  --connections N       wrk connections (default $connections)
  --threads N           wrk threads (default $threads)
  --requests-memory N   requests through kxproxy for the memory check (default $mem_requests)
  --build DIR           build folder to use (default build-bench/, configured as
                        Release when new; an existing one is built as it is)
  --label NAME          name of this run's results section (default $label)
  --server-cpus LIST    pin origin, kxproxy and tinyproxy to these CPUs (taskset
                        list, e.g. 0-1); default: not pinned
  --client-cpus LIST    pin wrk to these CPUs (e.g. 2-5); default: not pinned
  --doc FILE            the document to write (default docs/performance.md)
  --scale-duration D    length of each run of the scaling table (default $scale_duration)
  --scale-proxy-cpus L  8 CPUs for kxproxy in the scaling table; the run with
                        --threads N takes the first N (default $scale_proxy_cpus)
  --scale-client-cpus L CPUs for wrk in the scaling table (default $scale_client_cpus)
  --scale-origin-cpus L CPUs for the origin in the scaling table (default $scale_origin_cpus)

The scaling table runs kxproxy with the engines of examples/kxproxy.toml as
they are (content scan off), tracing off (the trace library is present, no
KxProxy.ini switches it on), and wrk with one connection per worker thread
on small pages (GET /page).

  the peer table: kxproxy, squid (caching off, as many workers as kxproxy has
  CPUs) and tinyproxy on the same CPUs, for a 1 KB, 10 KB and 1 MB page, a
  blocked page (req/s) and one 100 MB download (s); then kxproxy's 1 KB row
  again with --idle idle client connections held open, p99 and RSS beside
  the run without them
  --no-peers            skip it
  --peers-duration D    length of each of its wrk runs (default: --duration)
  --origin-cpus LIST    pin the origin here instead of on --server-cpus, so the
                        proxies have --server-cpus to themselves
  --idle N              idle connections held (default $idle_connections)

  the file-scan row: one clean 100 MB download, direct and through a second
  kxproxy with [file_scan] on (libclamav, the body held on disk and scanned
  whole), best of 3, with the proxy's CPU seconds for that download
  --no-file-scan        skip it

  the adaptation rows: scripts/bench-adaptation.sh on the same workload, with
  squid (as many workers as kxproxy's CPUs) on --server-cpus, the origin on
  --origin-cpus and wrk on --client-cpus: squid alone, squid + eCAP, squid +
  ICAP with one and two c-icap servers, req/s and p99 (its own section of
  the document)
  --no-adaptation       skip them
  --icap-cpus LIST      pin the c-icap servers here; default: not pinned

  the https table: a 1 KB and a 1 MB page over TLS from the origin's https
  port (certificate from a test CA made with openssl), with bench/proxy/
  tls_load (--connections connections on --threads event-loop threads,
  certificates always verified): direct, through kxproxy with [tls]
  intercept = true (a CA made by kxproxy --make-ca, the test CA as
  upstream_ca) and through squid-openssl with ssl_bump (unpacked from its
  Debian package into the build folder, never installed); each keep-alive
  and with a new connection and full handshake per request; req/s, p50 and
  p99; kxproxy on --server-cpus, the origin on --origin-cpus, the client on
  --client-cpus. The scaling table gains an https keep-alive column.
  --no-https            skip it
  --no-https-squid      leave squid out of it
  --help                this text
EOF
}

need_value() { [ $# -ge 2 ] || { echo "bench-proxy: $1 needs a value (see --help)" >&2; exit 2; }; }
number() {
  [[ $2 =~ ^[1-9][0-9]{0,8}$ ]] || { echo "bench-proxy: $1 takes a positive number, not '$2'" >&2; exit 2; }
}
# The command as given, for the results section: every option in it, not
# only those the section shows otherwise.
command_line=scripts/bench-proxy.sh
for given in "$@"; do command_line+=" $(printf %q "$given")"; done
while [ $# -gt 0 ]; do
  case $1 in
    --help|-h) usage; exit 0 ;;
    --duration) need_value "$@"; duration=$2
      [[ $duration =~ ^[1-9][0-9]*[smh]?$ ]] || { echo "bench-proxy: --duration takes e.g. 10s, not '$duration'" >&2; exit 2; } ;;
    --connections) need_value "$@"; number "$1" "$2"; connections=$2 ;;
    --threads) need_value "$@"; number "$1" "$2"; threads=$2 ;;
    --requests-memory) need_value "$@"; number "$1" "$2"; mem_requests=$2 ;;
    --build) need_value "$@"; build_dir=$2 ;;
    --label) need_value "$@"; label=$2
      [[ $label =~ ^[A-Za-z0-9_.-]+$ ]] || { echo "bench-proxy: --label takes letters, digits, _ . -" >&2; exit 2; } ;;
    --server-cpus) need_value "$@"; server_cpus=$2 ;;
    --client-cpus) need_value "$@"; client_cpus=$2 ;;
    --doc) need_value "$@"; doc=$2 ;;
    --scale-duration) need_value "$@"; scale_duration=$2
      [[ $scale_duration =~ ^[1-9][0-9]*s?$ ]] || { echo "bench-proxy: --scale-duration takes seconds, e.g. 5s" >&2; exit 2; } ;;
    --scale-proxy-cpus) need_value "$@"; scale_proxy_cpus=$2 ;;
    --scale-client-cpus) need_value "$@"; scale_client_cpus=$2 ;;
    --scale-origin-cpus) need_value "$@"; scale_origin_cpus=$2 ;;
    --no-peers) peers=no; shift; continue ;;
    --no-file-scan) file_scan=no; shift; continue ;;
    --no-adaptation) adaptation=no; shift; continue ;;
    --no-https) https=no; shift; continue ;;
    --no-https-squid) https_squid=no; shift; continue ;;
    --icap-cpus) need_value "$@"; icap_cpus=$2 ;;
    --peers-duration) need_value "$@"; peers_duration=$2
      [[ $peers_duration =~ ^[1-9][0-9]*s$ ]] || { echo "bench-proxy: --peers-duration takes seconds, e.g. 10s" >&2; exit 2; } ;;
    --origin-cpus) need_value "$@"; origin_cpus=$2 ;;
    --idle) need_value "$@"; number "$1" "$2"; idle_connections=$2 ;;
    *) echo "bench-proxy: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift 2
done
[ "$threads" -le "$connections" ] || { echo "bench-proxy: --threads must not exceed --connections" >&2; exit 2; }
case $duration in *s) secs=${duration%s} ;; *m) secs=$(( ${duration%m} * 60 )) ;;
  *h) secs=$(( ${duration%h} * 3600 )) ;; *) secs=$duration ;; esac

# ---- dependencies and build ---------------------------------------------------
scripts/setup.sh wrk tinyproxy util-linux iproute2 squid python3

[ -n "$build_dir" ] || build_dir="$root/build-bench"
build_log=$(mktemp)
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release > "$build_log" 2>&1 ||
    { tail -30 "$build_log" >&2; rm -f "$build_log"; echo "bench-proxy: configure failed" >&2; exit 1; }
fi
targets=(KxsmHttp KxQsrDbg kxproxy proxy_test_origin)
if [ "$https" = yes ]; then
  # The load client is a benchmark target.
  grep -q '^KXSM_BUILD_BENCH:BOOL=ON' "$build_dir/CMakeCache.txt" ||
    cmake -S "$root" -B "$build_dir" -DKXSM_BUILD_BENCH=ON > "$build_log" 2>&1 ||
    { tail -30 "$build_log" >&2; rm -f "$build_log"; echo "bench-proxy: configure failed" >&2; exit 1; }
  targets+=(tls_load)
fi
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]}" \
  > "$build_log" 2>&1 || { tail -30 "$build_log" >&2; rm -f "$build_log"; echo "bench-proxy: build failed" >&2; exit 1; }
rm -f "$build_log"
build_dir=$(cd "$build_dir" && pwd)  # squid's configuration names its helper by path
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
[ "$build_type" = Release ] || echo "bench-proxy: note: $build_dir is a '${build_type:-no type}' build" >&2
kxproxy="$build_dir/bin/kxproxy"
origin="$build_dir/bin/proxy_test_origin"
lua="$root/bench/proxy/absolute-form.lua"
tls_load="$build_dir/bin/tls_load"

# ---- processes ------------------------------------------------------------------
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # Bounded: what does not stop on SIGTERM within 10 s is killed.
  for p in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$p" 2>/dev/null; then
      echo "bench-proxy: pid $p did not stop on SIGTERM; killed" >&2
      kill -9 "$p" 2>/dev/null || true
    fi
    wait "$p" 2>/dev/null || true
  done
  # squid names its shared memory after its service name (-n), and a killed
  # squid leaves it behind.
  rm -f /dev/shm/"kxb$$"-cf__*.shm /dev/shm/"kxbtls$$"-cf__*.shm
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "bench-proxy: FAIL: $*" >&2
  [ -s "$work/kxproxy.log" ] && tail -20 "$work/kxproxy.log" >&2
  exit 1
}
wait_file() {
  for _ in $(seq 100); do [ -s "$1" ] && return 0; sleep 0.1; done
  fail "no port file $1"
}
# Prefixes, not functions: a function started with & runs in a subshell and
# $! would name that subshell instead of the server.
server=() client=()
[ -z "$server_cpus" ] || server=(taskset -c "$server_cpus")
[ -z "$client_cpus" ] || client=(taskset -c "$client_cpus")
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# The example configuration with its folders in the work folder and the
# content scan switched on.
examples="$root/examples"
sed -e "s|^log = .*|log = \"$work/log\"|" -e "s|^spool = .*|spool = \"$work/spool\"|" \
    -e "s|\"lists/|\"$examples/lists/|" \
    -e '/^\[content_scan\]/,/^\[/ s/^enabled = false/enabled = true/' \
    "$examples/kxproxy.toml" > "$work/kxproxy.toml"
grep -A1 '^\[content_scan\]' "$work/kxproxy.toml" | grep -q 'enabled = true' ||
  fail "content scan not switched on in the derived configuration"
# CPUs in a taskset list ("0-1,4" is 3); the machine's without one.
count_cpus() {
  [ -n "$1" ] || { nproc; return; }
  local n=0 part
  for part in ${1//,/ }; do
    if [[ $part =~ ^([0-9]+)-([0-9]+)$ ]]; then n=$(( n + BASH_REMATCH[2] - BASH_REMATCH[1] + 1 ))
    else n=$(( n + 1 )); fi
  done
  echo "$n"
}
# Connections do not hold threads: the scan pool and the event loops get one
# thread per CPU the proxy runs on.
proxy_threads=$(count_cpus "$server_cpus")
origin_prefix=("${server[@]}")
[ -z "$origin_cpus" ] || origin_prefix=(taskset -c "$origin_cpus")

# The https origin's certificate, for localhost and 127.0.0.1, from a test CA
# made here with the openssl command line (the upstream_ca of the proxies).
origin_tls=()
if [ "$https" = yes ]; then
  tls="$work/tls"
  mkdir -p "$tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout "$tls/test-ca.key" -out "$tls/test-ca.crt" -subj "/CN=bench-proxy test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    > "$tls/openssl.log" 2>&1 &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
    -keyout "$tls/origin.key" -out "$tls/origin.csr" >> "$tls/openssl.log" 2>&1 &&
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    > "$tls/origin.ext" &&
  openssl x509 -req -in "$tls/origin.csr" -CA "$tls/test-ca.crt" -CAkey "$tls/test-ca.key" \
    -CAcreateserial -days 2 -extfile "$tls/origin.ext" -out "$tls/origin.crt" >> "$tls/openssl.log" 2>&1 ||
    fail "test certificates: $(tail -3 "$tls/openssl.log")"
  origin_tls=(--tls-cert "$tls/origin.crt" --tls-key "$tls/origin.key" --tls-port-file "$work/origin.tls")
fi
"${origin_prefix[@]}" "$origin" --port-file "$work/origin.ports" "${origin_tls[@]}" > "$work/origin.log" 2>&1 & pids+=($!)
# Idle connections stay for the idle run; the bound leaves room for them.
# The module holds a download whole to scan it: --max-body lets the 100 MB
# one be held instead of refused.
"${server[@]}" "$kxproxy" --config "$work/kxproxy.toml" --port 0 --port-file "$work/proxy.port" \
  --threads "$proxy_threads" --io-threads "$proxy_threads" --keepalive-timeout 600 \
  --max-connections $(( idle_connections + connections + 100 )) --max-body 209715200 \
  > "$work/kxproxy.log" 2>&1 & kx_pid=$!; pids+=("$kx_pid")
wait_file "$work/origin.ports"
wait_file "$work/proxy.port"
read -r web _ < "$work/origin.ports"
kx_port=$(cat "$work/proxy.port")
rss_start=$(rss_kb "$kx_pid")

# tinyproxy on a free loopback port: a bounded search, then a bounded wait
# for it to listen (another program may take the port in between: retried).
port_free() {
  local listening=
  command -v ss >/dev/null && listening=$(ss -ltnH | awk '{ print $4 }')
  if grep -q ":$1\$" <<< "$listening"; then return 1; fi
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}
# free_port NAME: sets cand to a port that is free now (bounded search).
free_port() {
  cand=
  for _ in $(seq 200); do
    p=$(( 20000 + RANDOM % 40000 ))
    port_free "$p" && { cand=$p; return; }
  done
  fail "no free port for $1"
}
tp_port=
for _ in 1 2 3; do
  free_port tinyproxy
  cat > "$work/tinyproxy.conf" <<EOF
Port $cand
Listen 127.0.0.1
Timeout 600
MaxClients $(( connections * 2 + 16 ))
Allow 127.0.0.1
LogLevel Error
LogFile "$work/tinyproxy.log"
EOF
  "${server[@]}" tinyproxy -d -c "$work/tinyproxy.conf" > "$work/tinyproxy.out" 2>&1 & tp_pid=$!; pids+=("$tp_pid")
  for _ in $(seq 50); do
    kill -0 "$tp_pid" 2>/dev/null || break
    if (exec 3<>"/dev/tcp/127.0.0.1/$cand") 2>/dev/null; then tp_port=$cand; break; fi
    sleep 0.1
  done
  [ -n "$tp_port" ] && break
  kill "$tp_pid" 2>/dev/null || true
done
[ -n "$tp_port" ] || fail "tinyproxy did not start: $(cat "$work/tinyproxy.out" "$work/tinyproxy.log" 2>/dev/null)"

page="http://127.0.0.1:$web/page"
kx_url="http://127.0.0.1:$kx_port/"
tp_url="http://127.0.0.1:$tp_port/"

# ---- the proxies really do their job ---------------------------------------------
"$origin" --print-page > "$work/want"
for proxy in "$kx_url" "$tp_url"; do
  curl -sS --max-time 10 -x "$proxy" -o "$work/got" "$page" || fail "curl through $proxy"
  cmp -s "$work/want" "$work/got" || fail "body through $proxy differs from the origin's"
done
curl -sS --max-time 10 -x "$kx_url" -o "$work/got" "http://casino.example/" || fail "curl blocked URL"
grep -q 'Gambling' "$work/got" || fail "kxproxy did not block the gambling category: URL filter off?"
curl -sS --max-time 10 -x "$kx_url" -o "$work/got" "http://www.blocked.test/" || fail "curl blocked host"
grep -q '<title>Connection blocked</title>' "$work/got" || fail "kxproxy did not block the host list entry"

# ---- timed runs --------------------------------------------------------------------
# run_wrk NAME DURATION URL [absolute URL]: the KXBENCH line into $work/NAME.kx
run_wrk() {
  local name=$1 d=$2 url=$3; shift 3
  local bound=$(( ${d%s} + 30 ))
  "${client[@]}" timeout "$bound" wrk -t "$threads" -c "$connections" -d "$d" --latency -s "$lua" \
    "$url" ${1:+-- "$1"} > "$work/$name.out" 2>&1 || fail "wrk $name: $(tail -3 "$work/$name.out")"
  grep '^KXBENCH ' "$work/$name.out" > "$work/$name.kx" || fail "wrk $name gave no figures"
}
field() { sed -n "s/.* $2=\([0-9.]*\).*/\1/p" "$work/$1.kx"; }

# The memory check first, so "start" is the RSS of a proxy that has served
# nothing but the checks above. wrk runs of 1 s until the count is reached,
# and at least min_runs of them so the growth after warm-up has samples;
# bounded by the number of runs.
mem_done=0 mem_errors=0 mem_non2xx=0 rss_warm='' rss_max=$rss_start runs=0
warm_at=$(( mem_requests / 10 ))
min_runs=5 max_runs=1200
while [ "$mem_done" -lt "$mem_requests" ] || [ "$runs" -lt "$min_runs" ]; do
  runs=$(( runs + 1 ))
  [ "$runs" -le "$max_runs" ] || fail "only $mem_done of $mem_requests requests in $max_runs runs"
  run_wrk mem 1s "$kx_url" "$page"
  mem_done=$(( mem_done + $(field mem requests) ))
  mem_errors=$(( mem_errors + $(field mem connect) + $(field mem read) + $(field mem write) + $(field mem timeout) ))
  mem_non2xx=$(( mem_non2xx + $(field mem status) ))
  kill -0 "$kx_pid" 2>/dev/null || fail "kxproxy exited during the memory run"
  r=$(rss_kb "$kx_pid")
  if [ "$r" -gt "$rss_max" ]; then rss_max=$r; fi
  if [ -z "$rss_warm" ] && [ "$mem_done" -ge "$warm_at" ]; then rss_warm=$r warm_done=$mem_done; fi
done
rss_end=$(rss_kb "$kx_pid")
limit_kb=$(( rss_warm + rss_warm / 10 + 8192 ))
mem_ok=yes
[ "$rss_end" -le "$limit_kb" ] || mem_ok=no

for name in direct kxproxy tinyproxy; do
  case $name in
    direct) url=$page abs= ;;
    kxproxy) url=$kx_url abs=$page ;;
    tinyproxy) url=$tp_url abs=$page ;;
  esac
  run_wrk "$name-warm" 2s "$url" "$abs"
  run_wrk "$name" "${secs}s" "$url" "$abs"
  kill -0 "$kx_pid" 2>/dev/null || fail "kxproxy exited during the $name run"
done

# ---- https helpers ---------------------------------------------------------------
# The part of a squid configuration both squids share, their files in DIR:
# caching off, as many workers as kxproxy has CPUs, loopback clients only.
squid_common_conf() {
  cat <<EOF
workers $proxy_threads
cache deny all
cache_mem 0 MB
access_log none
cache_store_log none
cache_log $1/cache.log
pid_filename $1/squid.pid
coredump_dir $1/cache
http_access allow localhost
http_access deny all
visible_hostname kxbench
shutdown_lifetime 1 seconds
max_filedescriptors $(( connections * 4 + 1024 ))
EOF
}
# run_tls NAME ARGS...: tls_load (a 2 s warm-up, then the timed part) into
# $work/NAME.kx; a failed request (a wrong status or length, a refused
# certificate, a timeout) fails the run.
run_tls() {
  local name=$1 d=$2 c=$3 t=$4; shift 4
  "${client[@]}" timeout $(( d + 40 )) "$tls_load" --connections "$c" --threads "$t" --warmup 2 \
    --duration "$d" "$@" > "$work/$name.kx" 2> "$work/$name.err" ||
    fail "tls_load $name: $(tail -3 "$work/$name.err") $(cat "$work/$name.kx")"
  grep -q '^KXBENCH ' "$work/$name.kx" || fail "tls_load $name gave no figures"
}
# kxproxy's CA for interception, made once.
make_kxca() {
  [ -s "$tls/kxca/ca.crt" ] && return
  "$kxproxy" --make-ca "$tls/kxca" > "$tls/make-ca.log" 2>&1 ||
    fail "kxproxy --make-ca: $(tail -3 "$tls/make-ca.log")"
  [ -s "$tls/kxca/ca.crt" ] || fail "kxproxy --make-ca wrote no $tls/kxca/ca.crt"
}
# tls_config IN OUT PORT: the configuration IN with interception on (the CA
# made below, the test CA for origins) and the https port PORT tunnelable.
tls_config() {
  awk '/^\[/ { skip = ($0 == "[tls]") } !skip' "$1" |
    sed -e "s|^tunnel_ports = .*|tunnel_ports = [443, $3]|" > "$2"
  cat >> "$2" <<EOF

[tls]
intercept = true
ca = "$tls/kxca"
upstream_ca = "$tls/test-ca.crt"
EOF
}
# The public key algorithm of the certificate a TLS client sees through
# proxy PORT (or directly without one) for localhost:TLS_PORT.
leaf_key() {
  local via=()
  [ -z "$1" ] || via=(-proxy "127.0.0.1:$1")
  openssl s_client "${via[@]}" -connect "localhost:$2" -servername localhost < /dev/null 2>/dev/null |
    openssl x509 -noout -text 2>/dev/null | sed -n 's/^ *Public Key Algorithm: //p; s/^ *Public-Key: //p' |
    paste -sd ' '
}
# squid-openssl (Debian's squid with OpenSSL, which can bump TLS) unpacked
# into the build folder, never installed: it conflicts with the installed
# squid. Sets sqtls (its root) or sqtls_why.
prepare_squid_openssl() {
  local d="$build_dir/squid-openssl" deb
  sqtls= sqtls_why=
  if [ ! -x "$d/root/usr/sbin/squid" ]; then
    rm -rf "$d"
    mkdir -p "$d"
    if ! (cd "$d" && timeout 300 apt-get download squid-openssl) > "$work/squid-openssl.log" 2>&1; then
      sqtls_why="apt-get download squid-openssl failed: $(grep -E '^(E|W):' "$work/squid-openssl.log" | head -2 | tr '\n' ' ' || true)"
      return
    fi
    deb=$(ls "$d"/squid-openssl_*.deb 2>/dev/null | head -1)
    if [ -z "$deb" ] || ! dpkg-deb -x "$deb" "$d/root" 2>> "$work/squid-openssl.log"; then
      sqtls_why="could not unpack the squid-openssl package: $(tail -2 "$work/squid-openssl.log" | tr '\n' ' ' || true)"
      return
    fi
  fi
  if ! "$d/root/usr/sbin/squid" -v > "$work/squid-openssl.version" 2>&1; then
    sqtls_why="the unpacked squid does not run: $(head -2 "$work/squid-openssl.version" | tr '\n' ' ' || true)"
    return
  fi
  sqtls="$d/root"
}
# squid with ssl_bump on a free loopback port: its own bumping CA with the
# key type kxproxy's leaves have (squid signs every leaf with the CA's key),
# leaves made by its security_file_certgen helper and kept in memory, the
# test CA trusted for origins; caching off, as many workers as kxproxy has
# CPUs. Sets sqtls_port, or sqtls_why.
start_squid_tls() {
  local d="$work/squid-tls" keyopt
  mkdir -p "$d/cache"
  chmod 777 "$d" "$d/cache"  # squid drops to its own user when started as root
  case $kx_leaf_key in
    *rsaEncryption*) keyopt=(-newkey "rsa:$(sed -n 's/.*(\([0-9]*\) bit.*/\1/p' <<< "$kx_leaf_key")") ;;
    *) keyopt=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1) ;;
  esac
  openssl req -x509 "${keyopt[@]}" -nodes -days 2 -keyout "$d/bump.key" -out "$d/bump.crt" \
    -subj "/CN=bench-proxy squid bump CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" > "$d/openssl.log" 2>&1 ||
    { sqtls_why="openssl could not make squid's CA: $(tail -2 "$d/openssl.log" || true)"; return; }
  cat "$d/bump.crt" "$d/bump.key" > "$d/bump.pem"
  rm -f "$d/bump.key"
  chmod 600 "$d/bump.pem"
  "$sqtls/usr/lib/squid/security_file_certgen" -c -s "$d/ssl_db" -M 16MB > "$d/certgen.log" 2>&1 ||
    { sqtls_why="security_file_certgen -c failed: $(tail -2 "$d/certgen.log" || true)"; return; }
  # As root squid runs its helpers as its own user, who must reach ssl_db:
  # the work folder becomes traversable, not listable.
  if [ "$(id -u)" = 0 ]; then chown -R proxy "$d/ssl_db" "$d/bump.pem"; chmod 711 "$work"; fi
  for _ in 1 2 3; do
    free_port squid-tls
    cat > "$d/squid.conf" <<EOF
http_port 127.0.0.1:$cand ssl-bump tls-cert=$d/bump.pem generate-host-certificates=on dynamic_cert_mem_cache_size=16MB
sslcrtd_program $sqtls/usr/lib/squid/security_file_certgen -s $d/ssl_db -M 16MB
sslcrtd_children 8 startup=2 idle=1
acl step1 at_step SslBump1
ssl_bump peek step1
ssl_bump bump all
tls_outgoing_options cafile=$tls/test-ca.crt
$(squid_common_conf "$d")
EOF
    "${server[@]}" "$sqtls/usr/sbin/squid" --foreground -n "kxbtls$$" -f "$d/squid.conf" > "$d/out" 2>&1 & sqtls_pid=$!
    pids+=("$sqtls_pid")
    for _ in $(seq 100); do
      kill -0 "$sqtls_pid" 2>/dev/null || break
      if curl -s --max-time 2 -o /dev/null --cacert "$d/bump.crt" -x "http://127.0.0.1:$cand" \
           "https://localhost:$web_tls/html/1024"; then
        sqtls_port=$cand sqtls_ca="$d/bump.crt"
        return
      fi
      sleep 0.1
    done
    kill "$sqtls_pid" 2>/dev/null || true
  done
  sqtls_why="squid-openssl with ssl_bump did not start or did not answer: $(tail -3 "$d/cache.log" "$d/out" 2>/dev/null | tr '\n' ' ' || true)"
}

# ---- scaling with worker threads ------------------------------------------------
# A taskset list ("7-14" or "1,3,5-6") as one CPU number a line.
expand_cpus() {
  local part
  for part in ${1//,/ }; do
    if [[ $part =~ ^([0-9]+)-([0-9]+)$ ]]; then seq "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    elif [[ $part =~ ^[0-9]+$ ]]; then echo "$part"
    else fail "not a CPU list: $1"; fi
  done
}
mapfile -t scale_cpus < <(expand_cpus "$scale_proxy_cpus")
[ "${#scale_cpus[@]}" -ge 8 ] || fail "--scale-proxy-cpus needs 8 CPUs, not '$scale_proxy_cpus'"
scale_secs=${scale_duration%s}
sed -e "s|^log = .*|log = \"$work/scale-log\"|" -e "s|^spool = .*|spool = \"$work/scale-spool\"|" \
    -e "s|\"lists/|\"$examples/lists/|" "$examples/kxproxy.toml" > "$work/scale.toml"
scale_tls=()
[ "$https" = yes ] && scale_tls=(--tls-cert "$tls/origin.crt" --tls-key "$tls/origin.key" --tls-port-file "$work/scale-origin.tls")
taskset -c "$scale_origin_cpus" "$origin" --port-file "$work/scale-origin.ports" "${scale_tls[@]}" \
  > "$work/scale-origin.log" 2>&1 & pids+=($!)
wait_file "$work/scale-origin.ports"
read -r scale_web _ < "$work/scale-origin.ports"
scale_page="http://127.0.0.1:$scale_web/page"
# With the https column: interception on (it changes nothing for http) and
# the origin's https port tunnelable; the CA is made here once.
if [ "$https" = yes ]; then
  wait_file "$work/scale-origin.tls"
  scale_web_tls=$(cat "$work/scale-origin.tls")
  make_kxca
  tls_config "$work/scale.toml" "$work/scale-tls.toml" "$scale_web_tls"
  mv "$work/scale-tls.toml" "$work/scale.toml"
fi
for n in 1 2 4 8; do
  cpus=$(IFS=,; echo "${scale_cpus[*]:0:$n}")
  rm -f "$work/scale.port"
  taskset -c "$cpus" "$kxproxy" --config "$work/scale.toml" --port 0 --port-file "$work/scale.port" \
    --threads "$n" --io-threads "$n" > "$work/scale-$n.log" 2>&1 & sp=$!; pids+=("$sp")
  wait_file "$work/scale.port"
  url="http://127.0.0.1:$(cat "$work/scale.port")/"
  wt=$(( n < 4 ? n : 4 ))
  for phase in warm timed; do
    d=$([ $phase = warm ] && echo 2 || echo "$scale_secs")
    taskset -c "$scale_client_cpus" timeout $(( d + 30 )) wrk -t "$wt" -c "$n" -d "${d}s" --latency -s "$lua" \
      "$url" -- "$scale_page" > "$work/scale-$n.out" 2>&1 || fail "wrk scaling $n: $(tail -3 "$work/scale-$n.out")"
  done
  grep '^KXBENCH ' "$work/scale-$n.out" > "$work/scale-$n.kx" || fail "wrk scaling $n gave no figures"
  if [ "$https" = yes ]; then
    saved_client=("${client[@]}")
    client=(taskset -c "$scale_client_cpus")
    run_tls "scale-tls-$n" "$scale_secs" "$n" "$wt" \
      --connect "localhost:$scale_web_tls" --path /page --length "$(wc -c < "$work/want")" \
      --cafile "$tls/kxca/ca.crt" --proxy "127.0.0.1:$(cat "$work/scale.port")"
    client=("${saved_client[@]}")
  fi
  kill -0 "$sp" 2>/dev/null || fail "kxproxy --threads $n exited during its run"
  kill "$sp"
  for _ in $(seq 100); do kill -0 "$sp" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$sp" 2>/dev/null && { kill -9 "$sp" 2>/dev/null || true; fail "kxproxy --threads $n did not stop on SIGTERM"; }
  wait "$sp" 2>/dev/null || true
  echo "$cpus" > "$work/scale-$n.cpus"
done
# ---- peers: kxproxy, squid and tinyproxy on the same CPUs --------------------------
# squid on a free loopback port with caching off and its own folders; as
# many workers as kxproxy has CPUs. Sets sq_port.
start_squid() {
  local d="$work/squid"
  mkdir -p "$d/cache"
  chmod 777 "$d" "$d/cache"  # squid drops to its own user when started as root
  for _ in 1 2 3; do
    free_port squid
    cat > "$d/squid.conf" <<EOF
http_port 127.0.0.1:$cand
acl blocked dstdomain casino.example
http_access deny blocked
$(squid_common_conf "$d")
EOF
    "${server[@]}" squid --foreground -n "kxb$$" -f "$d/squid.conf" > "$d/out" 2>&1 & sq_pid=$!; pids+=("$sq_pid")
    for _ in $(seq 100); do
      kill -0 "$sq_pid" 2>/dev/null || break
      if curl -s --max-time 2 -o /dev/null -x "http://127.0.0.1:$cand" "$page"; then sq_port=$cand; return; fi
      sleep 0.1
    done
    kill "$sq_pid" 2>/dev/null || true
  done
  fail "squid did not start: $(tail -5 "$d/cache.log" "$d/out" 2>/dev/null)"
}

# One 100 MB download through PROXY: the best time of three, in seconds.
download_s() {
  local best= t
  for _ in 1 2 3; do
    # A refusal (a 502 from a proxy that may not pass the body) is fast:
    # only a whole 200 answer counts.
    t=$("${client[@]}" curl -sS --max-time 120 -x "$1" -o /dev/null \
      -w '%{http_code} %{size_download} %{time_total}' \
      "http://127.0.0.1:$web/file/104857600") || fail "download through $1"
    [ "${t% *}" = "200 104857600" ] || fail "download through $1: status and bytes ${t% *}"
    t=${t##* }
    best=$(awk -v a="$t" -v b="${best:-$t}" 'BEGIN { print (a < b ? a : b) }')
  done
  echo "$best"
}

if [ "$peers" = yes ]; then
  pd=${peers_duration:-${secs}s}
  start_squid
  sq_url="http://127.0.0.1:$sq_port/"
  curl -sS --max-time 10 -x "$sq_url" -o "$work/got" "$page" || fail "curl through squid"
  cmp -s "$work/want" "$work/got" || fail "body through squid differs from the origin's"
  url_of() {
    case $1 in
      1k) echo "http://127.0.0.1:$web/html/1024" ;;
      10k) echo "http://127.0.0.1:$web/html/10240" ;;
      1m) echo "http://127.0.0.1:$web/html/1048576" ;;
      blocked) echo "http://casino.example/" ;;
    esac
  }
  for w in 1k 10k 1m blocked; do
    for name in kxproxy squid tinyproxy; do
      case $name in kxproxy) purl=$kx_url ;; squid) purl=$sq_url ;; tinyproxy) purl=$tp_url ;; esac
      # tinyproxy has no filter here: it would fetch casino.example itself.
      [ "$name/$w" = tinyproxy/blocked ] && continue
      run_wrk "peer-$name-$w-warm" 2s "$purl" "$(url_of "$w")"
      run_wrk "peer-$name-$w" "$pd" "$purl" "$(url_of "$w")"
      if [ "$name/$w" = kxproxy/1k ]; then kx_rss_1k=$(rss_kb "$kx_pid"); fi
    done
  done
  kx_dl=$(download_s "$kx_url") sq_dl=$(download_s "$sq_url") tp_dl=$(download_s "$tp_url")

  # The idle run: connections that send nothing, held by a helper, while
  # wrk measures the 1 KB page again.
  cat > "$work/hold.py" <<'EOF'
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(n):
    held.append(socket.create_connection(("127.0.0.1", port)))
print("held", len(held), flush=True)
sys.stdin.readline()  # until told to check
closed = 0
for s in held:
    s.setblocking(False)
    try:
        if s.recv(1, socket.MSG_PEEK) == b"":
            closed += 1
    except BlockingIOError:
        pass
    except OSError:
        closed += 1
print("closed", closed, flush=True)
EOF
  mkfifo "$work/hold.in"
  exec 7<>"$work/hold.in"
  "${client[@]}" python3 "$work/hold.py" "$kx_port" "$idle_connections" < "$work/hold.in" \
    > "$work/hold.out" 2>&1 & hold_pid=$!; pids+=("$hold_pid")
  for _ in $(seq 600); do
    grep -q '^held' "$work/hold.out" && break
    kill -0 "$hold_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "^held $idle_connections\$" "$work/hold.out" ||
    fail "could not hold $idle_connections connections: $(tail -3 "$work/hold.out")"
  rss_idle_before=$(rss_kb "$kx_pid")
  small_ms=$(curl -sS --max-time 10 -x "$kx_url" -o /dev/null -w '%{time_total}' "$(url_of 1k)" |
    awk '{ printf "%.1f", $1 * 1000 }')
  run_wrk "peer-idle-warm" 2s "$kx_url" "$(url_of 1k)"
  run_wrk "peer-idle" "$pd" "$kx_url" "$(url_of 1k)"
  rss_idle=$(rss_kb "$kx_pid")
  echo check >&7
  for _ in $(seq 300); do grep -q '^closed' "$work/hold.out" && break; sleep 0.1; done
  idle_closed=$(sed -n 's/^closed //p' "$work/hold.out")
  exec 7>&-
  peer_errors=0
  for n in peer-kxproxy-1k peer-kxproxy-10k peer-kxproxy-1m peer-idle; do
    peer_errors=$(( peer_errors + $(field "$n" connect) + $(field "$n" read) + $(field "$n" write) +
      $(field "$n" timeout) + $(field "$n" status) ))
  done
fi

# ---- https: direct, kxproxy intercepting, squid bumping ----------------------------
if [ "$https" = yes ]; then
  wait_file "$work/origin.tls"
  web_tls=$(cat "$work/origin.tls")
  make_kxca
  tls_config "$work/kxproxy.toml" "$work/kxproxy-tls.toml" "$web_tls"
  "${server[@]}" "$kxproxy" --config "$work/kxproxy-tls.toml" --port 0 --port-file "$work/kxtls.port" \
    --threads "$proxy_threads" --io-threads "$proxy_threads" --max-connections $(( connections * 2 + 100 )) \
    > "$work/kxproxy-tls.log" 2>&1 & kxtls_pid=$!; pids+=("$kxtls_pid")
  wait_file "$work/kxtls.port"
  kxtls_port=$(cat "$work/kxtls.port")

  # Both paths give the origin's bytes; through kxproxy the client sees
  # kxproxy's certificate (the test CA alone is not enough), so the exchange
  # really is opened and scanned.
  "$origin" --print-html 1024 > "$work/want-1k"
  curl -sS --max-time 10 --cacert "$tls/test-ca.crt" -o "$work/got" "https://localhost:$web_tls/html/1024" ||
    fail "curl https direct"
  cmp -s "$work/want-1k" "$work/got" || fail "https body direct differs from the origin's"
  curl -sS --max-time 10 --cacert "$tls/kxca/ca.crt" -x "http://127.0.0.1:$kxtls_port" -o "$work/got" \
    "https://localhost:$web_tls/html/1024" || fail "curl https through kxproxy: $(tail -5 "$work/kxproxy-tls.log")"
  cmp -s "$work/want-1k" "$work/got" || fail "https body through kxproxy differs from the origin's"
  if curl -s --max-time 10 --cacert "$tls/test-ca.crt" -x "http://127.0.0.1:$kxtls_port" -o /dev/null \
       "https://localhost:$web_tls/html/1024"; then
    fail "kxproxy tunnelled https untouched: is [tls] intercept on?"
  fi
  kx_leaf_key=$(leaf_key "$kxtls_port" "$web_tls")
  origin_leaf_key=$(leaf_key "" "$web_tls")

  sqtls_port= sqtls_why=
  if [ "$https_squid" = yes ]; then
    prepare_squid_openssl
    [ -n "$sqtls" ] && start_squid_tls
    if [ -n "$sqtls_port" ]; then
      curl -sS --max-time 10 --cacert "$sqtls_ca" -x "http://127.0.0.1:$sqtls_port" -o "$work/got" \
        "https://localhost:$web_tls/html/1024" || fail "curl https through squid-openssl"
      cmp -s "$work/want-1k" "$work/got" || fail "https body through squid-openssl differs from the origin's"
      squid_leaf_key=$(leaf_key "$sqtls_port" "$web_tls")
    else
      echo "bench-proxy: note: no squid rows in the https table: $sqtls_why" >&2
    fi
  else
    sqtls_why="left out (--no-https-squid)"
  fi

  tls_load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  tls_paths=(direct kxproxy)
  [ -z "$sqtls_port" ] || tls_paths+=(squid)
  for w in 1k 1m; do
    case $w in 1k) len=1024 ;; 1m) len=1048576 ;; esac
    for mode in keepalive new; do
      for name in "${tls_paths[@]}"; do
        args=(--connect "localhost:$web_tls" --path "/html/$len" --length "$len")
        case $name in
          direct) args+=(--cafile "$tls/test-ca.crt") ;;
          kxproxy) args+=(--cafile "$tls/kxca/ca.crt" --proxy "127.0.0.1:$kxtls_port") ;;
          squid) args+=(--cafile "$sqtls_ca" --proxy "127.0.0.1:$sqtls_port") ;;
        esac
        [ $mode = keepalive ] || args+=(--new-connection)
        run_tls "tls-$name-$w-$mode" "$secs" "$connections" "$threads" "${args[@]}"
      done
      kill -0 "$kxtls_pid" 2>/dev/null || fail "kxproxy exited during the https runs"
    done
  done
  kxtls_rss=$(rss_kb "$kxtls_pid")
  tls_load_after=$(cut -d' ' -f1-3 /proc/loadavg)
fi

# ---- a 100 MB download with the file scan on --------------------------------------
# CPU seconds (user + system) a process has used.
cpu_s() {
  awk -v tck="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / tck }' "/proc/$1/stat"
}
# file_scan_download: sets fs_direct_s, fs_kx_s (best of 3, seconds) and
# fs_kx_cpu_s (the proxy's CPU seconds for the best download).
file_scan_download() {
  local url="http://127.0.0.1:$web/file/104857600" t before after
  sed -e '/^\[file_scan\]/,/^\[/ s/^enabled = false/enabled = true\nsize_limit_kb = 204800/' \
      -e 's/^max_file_mb = .*/max_file_mb = 300/' -e 's/^max_scan_mb = .*/max_scan_mb = 1200/' \
      "$work/kxproxy.toml" > "$work/filescan.toml"
  grep -A1 '^\[file_scan\]' "$work/filescan.toml" | grep -q 'enabled = true' ||
    fail "file scan not switched on in the derived configuration"
  "${server[@]}" "$kxproxy" --config "$work/filescan.toml" --port 0 --port-file "$work/fs.port" \
    --threads "$proxy_threads" --io-threads "$proxy_threads" --max-body 209715200 \
    > "$work/filescan.log" 2>&1 & fs_pid=$!; pids+=("$fs_pid")
  wait_file "$work/fs.port"
  local fs_url="http://127.0.0.1:$(cat "$work/fs.port")/"
  # It really scans: the origin's pattern file passes whole.
  "${client[@]}" curl -sS --max-time 120 -x "$fs_url" -o "$work/fs.got" "$url" || fail "download through file scan"
  [ "$(stat -c %s "$work/fs.got")" = 104857600 ] || fail "file scan download came short"
  rm -f "$work/fs.got"
  fs_direct_s= fs_kx_s= fs_kx_cpu_s=
  for _ in 1 2 3; do
    t=$("${client[@]}" curl -sS --max-time 120 -o /dev/null -w '%{time_total}' "$url") || fail "direct download"
    fs_direct_s=$(awk -v a="$t" -v b="${fs_direct_s:-$t}" 'BEGIN { print (a < b ? a : b) }')
    before=$(cpu_s "$fs_pid")
    t=$("${client[@]}" curl -sS --max-time 120 -x "$fs_url" -o /dev/null -w '%{time_total}' "$url") ||
      fail "download through file scan"
    after=$(cpu_s "$fs_pid")
    if [ -z "$fs_kx_s" ] || awk -v a="$t" -v b="$fs_kx_s" 'BEGIN { exit !(a < b) }'; then
      fs_kx_s=$t fs_kx_cpu_s=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.2f", a - b }')
    fi
  done
  grep -q not_scanned "$work/log/detections.jsonl" 2>/dev/null && fail "the download was not scanned"
  kill "$fs_pid" 2>/dev/null || true
}
[ "$file_scan" = yes ] && file_scan_download

# ---- the document ----------------------------------------------------------------
ms() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f MB", kb / 1024 }'; }
row() {
  local n=$1
  printf '| %s | %.0f | %s | %s | %s | %s | %s | %s |\n' "$n" "$(field "$n" rps)" \
    "$(ms "$(field "$n" p50_us)")" "$(ms "$(field "$n" p90_us)")" "$(ms "$(field "$n" p99_us)")" \
    "$(ms "$(field "$n" max_us)")" \
    "$(( $(field "$n" connect) + $(field "$n" read) + $(field "$n" write) + $(field "$n" timeout) ))" \
    "$(field "$n" status)"
}
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git -C "$root" status --porcelain -- host Lib scanmanagers Common 2>/dev/null)" ]; then
  commit="$commit (with uncommitted changes)"
fi
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
pin_text="not pinned"
[ -z "$server_cpus$client_cpus" ] || pin_text="servers on CPUs ${server_cpus:-any}, wrk on CPUs ${client_cpus:-any}"

section="$work/section.md"
{
  echo "<!-- results:$label:begin -->"
  echo "### Run \"$label\""
  echo
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC'); commit $commit; $build_type build ($(basename "$build_dir")/)"
  echo "- Machine: $(nproc) CPUs ($cpu), Linux $(uname -r); $pin_text"
  echo "- $(wrk --version 2>&1 | head -1 | cut -d' ' -f1-3), $(tinyproxy -v 2>&1 | head -1)"
  echo "- Command: \`$command_line\`"
  echo "- Each row: \`wrk -t $threads -c $connections -d ${secs}s --latency\` after a 2 s warm-up run;"
  echo "  through a proxy with \`-s bench/proxy/absolute-form.lua PROXY -- $page\` (port numbers vary per run)."
  echo "  kxproxy: $proxy_threads scan threads and $proxy_threads I/O threads, other settings as examples/kxproxy.toml with the content scan on."
  echo
  echo "| path | req/s | p50 ms | p90 ms | p99 ms | max ms | socket errors | non-2xx |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
  row direct
  row kxproxy
  row tinyproxy
  echo
  echo "- kxproxy / direct: $(ratio "$(field kxproxy rps)" "$(field direct rps)") of the req/s;" \
       "p50 latency $(ratio "$(field kxproxy p50_us)" "$(field direct p50_us)")x"
  echo "- kxproxy / tinyproxy: $(ratio "$(field kxproxy rps)" "$(field tinyproxy rps)") of the req/s;" \
       "p50 latency $(ratio "$(field kxproxy p50_us)" "$(field tinyproxy p50_us)")x"
  echo "- Memory (kxproxy VmRSS over $mem_done requests in $runs wrk runs of 1 s, $mem_errors socket errors," \
       "$mem_non2xx non-2xx): start $(mb "$rss_start"), after warm-up ($warm_done requests)" \
       "$(mb "$rss_warm"), end $(mb "$rss_end"), highest sample $(mb "$rss_max");" \
       "limit $(mb "$limit_kb") (warm-up + 10% + 8 MB): $([ $mem_ok = yes ] && echo pass || echo FAIL)"
  echo
  echo "Scaling: kxproxy \`--threads N\` pinned to N CPUs (\`taskset -c\`), engines of examples/kxproxy.toml"
  echo "as they are, tracing off; \`wrk -t min(N,4) -c N -d ${scale_secs}s\` on CPUs $scale_client_cpus after a 2 s"
  echo "warm-up, GET /page ($(wc -c < "$work/want") bytes) from the origin on CPUs $scale_origin_cpus."
  echo
  if [ "$https" = yes ]; then
    echo "https columns: the same kxproxy with \`[tls] intercept = true\`, bench/proxy/tls_load keep-alive"
    echo "(\`--threads min(N,4) --connections N\`, 2 s warm-up, ${scale_secs} s) through CONNECT and TLS"
    echo "to the origin's https port, GET /page; no request failed."
    echo
    echo "| threads | kxproxy CPUs | req/s | speed-up | p50 ms | p99 ms | socket errors | non-2xx | https req/s | https speed-up | https p99 ms |"
    echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  else
    echo "| threads | kxproxy CPUs | req/s | speed-up | p50 ms | p99 ms | socket errors | non-2xx |"
    echo "|---:|---|---:|---:|---:|---:|---:|---:|"
  fi
  one=$(field scale-1 rps)
  for n in 1 2 4 8; do
    printf '| %s | %s | %.0f | %sx | %s | %s | %s | %s |' "$n" "$(cat "$work/scale-$n.cpus")" \
      "$(field "scale-$n" rps)" "$(awk -v a="$(field "scale-$n" rps)" -v b="$one" 'BEGIN { printf "%.2f", a / b }')" \
      "$(ms "$(field "scale-$n" p50_us)")" "$(ms "$(field "scale-$n" p99_us)")" \
      "$(( $(field "scale-$n" connect) + $(field "scale-$n" read) + $(field "scale-$n" write) + $(field "scale-$n" timeout) ))" \
      "$(field "scale-$n" status)"
    if [ "$https" = yes ]; then
      printf ' %.0f | %sx | %s |' "$(field "scale-tls-$n" rps)" \
        "$(awk -v a="$(field "scale-tls-$n" rps)" -v b="$(field scale-tls-1 rps)" 'BEGIN { printf "%.2f", a / b }')" \
        "$(ms "$(field "scale-tls-$n" p99_us)")"
    fi
    echo
  done
  echo "<!-- results:$label:end -->"
} > "$section"

mkdir -p "$(dirname "$doc")"
[ -f "$doc" ] || printf '# Performance\n\n## Results\n\n' > "$doc"
# put_section KIND FILE: FILE in place of the document's KIND section of this
# label, or after the rest when there is none yet.
put_section() {
  if grep -q "^<!-- $1:$label:begin -->\$" "$doc"; then
    awk -v kind="$1" -v label="$label" -v file="$2" '
      $0 == "<!-- " kind ":" label ":begin -->" { while ((getline line < file) > 0) print line; skip = 1; next }
      $0 == "<!-- " kind ":" label ":end -->" { skip = 0; next }
      !skip { print }' "$doc" > "$work/doc.new"
  else
    { cat "$doc"; echo; cat "$2"; } > "$work/doc.new"
  fi
  cp "$work/doc.new" "$doc"
  cat "$2"
}
put_section results "$section"

# The peer table: a section of its own, replaced the same way.
if [ "$peers" = yes ]; then
  rps() { printf '%.0f' "$(field "$1" rps)"; }
  peers_section="$work/peers.md"
  {
    echo "<!-- peers:$label:begin -->"
    echo "### Peers, run \"$label\""
    echo
    echo "- Same run as above; proxies on CPUs ${server_cpus:-any} (kxproxy $proxy_threads scan + $proxy_threads I/O threads," \
         "squid $proxy_threads workers), origin on CPUs ${origin_cpus:-${server_cpus:-any}}, wrk on CPUs ${client_cpus:-any}"
    echo "- $(squid -v 2>&1 | head -1), caching off (\`cache deny all\`, \`cache_mem 0\`), no access log;" \
         "blocked page: squid's own 403 for an \`acl dstdomain\` deny, kxproxy's URL-category alert page"
    echo "- Each req/s cell: \`wrk -t $threads -c $connections -d $pd\` after a 2 s warm-up; pages are text/html" \
         "with Content-Length from the test origin; the download is application/octet-stream, best of 3 with curl," \
         "only whole 200 answers counted; kxproxy's module wants that body whole, so kxproxy holds it" \
         "(\`--max-body\` 200 MB, past 1 MB in a temporary file) and scans it before it goes on"
    echo
    echo "| workload | kxproxy | squid | tinyproxy | kxproxy / squid | kxproxy / tinyproxy |"
    echo "|---|---:|---:|---:|---:|---:|"
    for w in 1k 10k 1m blocked; do
      case $w in 1k) t="1 KB page, req/s" ;; 10k) t="10 KB page, req/s" ;; 1m) t="1 MB page, req/s" ;; blocked) t="blocked page, req/s" ;; esac
      k=$(rps "peer-kxproxy-$w") q=$(rps "peer-squid-$w")
      if [ "$w" = blocked ]; then tp=n/a tr=n/a; else tp=$(rps "peer-tinyproxy-$w") tr=$(ratio "$k" "$tp"); fi
      echo "| $t | $k | $q | $tp | $(ratio "$k" "$q") | $tr |"
    done
    echo "| one 100 MB download, s | $kx_dl | $sq_dl | $tp_dl | $(ratio "$sq_dl" "$kx_dl") (speed) | $(ratio "$tp_dl" "$kx_dl") (speed) |"
    echo
    echo "- Socket errors and non-2xx answers of kxproxy over the page rows and the idle run: $peer_errors" \
         "(tinyproxy closes after every answer, which wrk counts as read errors)"
    echo
    echo "With $idle_connections idle client connections held open (kxproxy --keepalive-timeout 600):"
    echo
    echo "| kxproxy, 1 KB page | req/s | p50 ms | p99 ms | RSS |"
    echo "|---|---:|---:|---:|---:|"
    echo "| without idle connections | $(rps peer-kxproxy-1k) | $(ms "$(field peer-kxproxy-1k p50_us)") | $(ms "$(field peer-kxproxy-1k p99_us)") | $(mb "$kx_rss_1k") |"
    echo "| with $idle_connections idle | $(rps peer-idle) | $(ms "$(field peer-idle p50_us)") | $(ms "$(field peer-idle p99_us)") | $(mb "$rss_idle") |"
    echo
    echo "- RSS with the idle connections held, before the run: $(mb "$rss_idle_before");" \
         "one curl of the 1 KB page meanwhile: ${small_ms:-?} ms; idle connections the proxy closed by the end: ${idle_closed:-?}"
    echo "<!-- peers:$label:end -->"
  } > "$peers_section"
  put_section peers "$peers_section"
fi

# The file-scan row: a section of its own.
if [ "$file_scan" = yes ]; then
  fs_section="$work/filescan.md"
  {
    echo "<!-- filescan:$label:begin -->"
    echo "### File scan, run \"$label\""
    echo
    echo "- One clean 100 MB download (application/octet-stream with Content-Length, GET /file/104857600" \
         "from the test origin), best of 3 with curl; kxproxy with [file_scan] on (libclamav, test" \
         "signatures, scan limit 200 MB): the body is held in a temporary file and scanned whole before" \
         "its first byte goes on"
    echo
    echo "| path | time, s | kxproxy CPU, s |"
    echo "|---|---:|---:|"
    echo "| direct | $fs_direct_s | n/a |"
    echo "| kxproxy, file scan on | $fs_kx_s | $fs_kx_cpu_s |"
    echo "<!-- filescan:$label:end -->"
  } > "$fs_section"
  put_section filescan "$fs_section"
fi

# The https table: a section of its own.
if [ "$https" = yes ]; then
  https_section="$work/https.md"
  tls_cell() {  # tls_cell NAME: "req/s | p50 | p99"
    printf '%.0f | %s | %s' "$(field "$1" rps)" "$(ms "$(field "$1" p50_us)")" "$(ms "$(field "$1" p99_us)")"
  }
  {
    echo "<!-- https:$label:begin -->"
    echo "### https, run \"$label\""
    echo
    echo "- Same run as above; proxies on CPUs ${server_cpus:-any} (kxproxy $proxy_threads scan + $proxy_threads I/O threads" \
         "with \`[tls] intercept = true\`, other settings as the http rows, content scan on)," \
         "origin on CPUs ${origin_cpus:-${server_cpus:-any}}, client on CPUs ${client_cpus:-any}"
    echo "- Client: bench/proxy/tls_load, \`--connections $connections --threads $threads --warmup 2 --duration $secs\`;" \
         "every certificate verified (SNI localhost, name and chain checked), every answer checked" \
         "(200, body length); TLS 1.2 or later, ALPN http/1.1, the client resumes no session (kxproxy may resume its own with the origin). Keep-alive: each" \
         "connection GETs over and over; new handshake: one request per connection (\`--new-connection\`)," \
         "its latency counted from the TCP connect, so through a proxy it holds the CONNECT and both handshakes."
    echo "- Origin: the test origin's https port (thread per connection), certificate for localhost and" \
         "127.0.0.1 from a test CA made with the openssl command line, key ${origin_leaf_key:-?};" \
         "kxproxy's leaf (from the CA of \`kxproxy --make-ca\`, \`upstream_ca\` = the test CA): ${kx_leaf_key:-?}"
    if [ -n "$sqtls_port" ]; then
      echo "- squid: $(head -1 "$work/squid-openssl.version") from Debian's squid-openssl package unpacked into the build" \
           "folder (not installed: it conflicts with the installed squid), \`ssl_bump peek step1\` then \`bump all\`," \
           "leaves from security_file_certgen kept in memory, signed with a CA key like kxproxy's leaves" \
           "(${squid_leaf_key:-?}), \`tls_outgoing_options cafile=\` the test CA, $proxy_threads workers, caching off"
    else
      echo "- squid: no rows: $sqtls_why"
    fi
    echo
    if [ -n "$sqtls_port" ]; then
      echo "| page, connections | direct req/s | p50 ms | p99 ms | kxproxy req/s | p50 ms | p99 ms | squid req/s | p50 ms | p99 ms | kxproxy / direct | kxproxy / squid |"
      echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    else
      echo "| page, connections | direct req/s | p50 ms | p99 ms | kxproxy req/s | p50 ms | p99 ms | kxproxy / direct |"
      echo "|---|---:|---:|---:|---:|---:|---:|---:|"
    fi
    for w in 1k 1m; do
      for mode in keepalive new; do
        case $w/$mode in
          1k/keepalive) t="1 KB, keep-alive" ;; 1k/new) t="1 KB, new handshake each" ;;
          1m/keepalive) t="1 MB, keep-alive" ;; 1m/new) t="1 MB, new handshake each" ;;
        esac
        d="tls-direct-$w-$mode" k="tls-kxproxy-$w-$mode" q="tls-squid-$w-$mode"
        if [ -n "$sqtls_port" ]; then
          echo "| $t | $(tls_cell "$d") | $(tls_cell "$k") | $(tls_cell "$q") |" \
               "$(ratio "$(field "$k" rps)" "$(field "$d" rps)") | $(ratio "$(field "$k" rps)" "$(field "$q" rps)") |"
        else
          echo "| $t | $(tls_cell "$d") | $(tls_cell "$k") | $(ratio "$(field "$k" rps)" "$(field "$d" rps)") |"
        fi
      done
    done
    echo
    echo "- Failed requests (connect, tunnel, handshake, read, write, status, length, timeout): none; a" \
         "single one fails the run. kxproxy's RSS after the https rows: $(mb "$kxtls_rss")"
    echo "- Load average of the machine (1, 5, 15 min) before the https rows: $tls_load_before; after: $tls_load_after"
    echo "<!-- https:$label:end -->"
  } > "$https_section"
  put_section https "$https_section"
fi

status=0
if [ "$adaptation" = yes ]; then
  adapt_args=(--duration "${peers_duration:-${secs}s}" --connections "$connections" --threads "$threads"
              --workers "$proxy_threads" --doc "$doc")
  [ -z "$build_dir" ] || adapt_args+=(--build "$build_dir")
  [ -z "$server_cpus" ] || adapt_args+=(--squid-cpus "$server_cpus")
  [ -z "$icap_cpus" ] || adapt_args+=(--icap-cpus "$icap_cpus")
  [ -z "$client_cpus" ] || adapt_args+=(--client-cpus "$client_cpus")
  if [ -n "$origin_cpus" ]; then adapt_args+=(--origin-cpus "$origin_cpus")
  elif [ -n "$server_cpus" ]; then adapt_args+=(--origin-cpus "$server_cpus"); fi
  bash "$root/scripts/bench-adaptation.sh" "${adapt_args[@]}" ||
    { echo "bench-proxy: FAIL: the adaptation rows (scripts/bench-adaptation.sh)" >&2; status=1; }
fi
[ $mem_ok = yes ] || { echo "bench-proxy: FAIL: kxproxy RSS grew from $(mb "$rss_warm") to $(mb "$rss_end")" >&2; status=1; }
kx_err=$(( $(field kxproxy connect) + $(field kxproxy read) + $(field kxproxy write) + $(field kxproxy timeout) + $(field kxproxy status) + mem_errors + mem_non2xx + ${peer_errors:-0} ))
for n in 1 2 4 8; do
  kx_err=$(( kx_err + $(field "scale-$n" connect) + $(field "scale-$n" read) + $(field "scale-$n" write) + $(field "scale-$n" timeout) + $(field "scale-$n" status) ))
done
[ "$kx_err" -eq 0 ] || { echo "bench-proxy: FAIL: $kx_err errors or non-2xx answers through kxproxy" >&2; status=1; }
exit $status
