#!/usr/bin/env bash
# Load benchmark of squid with the scan module inside it: req/s and p99 with
# wrk through squid alone, squid with the eCAP adapter (when it is built),
# and squid with the kxsm ICAP service on one and on two c-icap servers
# (load-balanced), for a 1 KB and a 10 KB page and a blocked page, the
# workload of scripts/bench-proxy.sh. The table goes into docs/performance.md
# between the adaptation markers. A benchmark, not a test: everything runs on
# loopback with ports picked at run time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

duration=10s
connections=32
threads=2
build_dir=
squid_cpus=
icap_cpus=
client_cpus=
origin_cpus=
workers=1
doc="$root/docs/performance.md"

usage() {
  cat <<EOF
usage: scripts/bench-adaptation.sh [options]

Measures req/s and latency (wrk --latency) through squid alone, squid + eCAP
(skipped with a message when the adapter is not built) and squid + ICAP
(srv_kxsm.so in c-icap, one server, then two with the load-balancing sets of
examples/squid-icap.conf), for GET of a 1 KB and a 10 KB page from the test
origin and for a blocked page (squid alone: its own 403 for an acl deny).
The engines are those of examples/kxproxy.toml with the content scan on, as
in scripts/bench-proxy.sh. Writes the table into docs/performance.md between
<!-- adaptation:begin --> and <!-- adaptation:end --> (added at the end when
missing). Exit 1 when a check fails: a wrong body, a page not blocked, or
socket errors or non-2xx answers on a page row.

options
  --duration D        length of each timed wrk run (default $duration)
  --connections N     wrk connections (default $connections)
  --threads N         wrk threads (default $threads)
  --workers N         squid workers (default $workers)
  --build DIR         build folder (default build-bench/, configured as Release
                      when new)
  --squid-cpus LIST   pin squid here (taskset list); default: not pinned
  --icap-cpus LIST    pin the c-icap servers here; default: not pinned
  --origin-cpus LIST  pin the origin here; default: not pinned
  --client-cpus LIST  pin wrk here; default: not pinned
  --doc FILE          the document to write (default docs/performance.md)
  --help              this text
EOF
}

need_value() { [ $# -ge 2 ] || { echo "bench-adaptation: $1 needs a value (see --help)" >&2; exit 2; }; }
number() {
  [[ $2 =~ ^[1-9][0-9]{0,5}$ ]] || { echo "bench-adaptation: $1 takes a positive number, not '$2'" >&2; exit 2; }
}
while [ $# -gt 0 ]; do
  case $1 in
    --help|-h) usage; exit 0 ;;
    --duration) need_value "$@"; duration=$2
      [[ $duration =~ ^[1-9][0-9]*s$ ]] || { echo "bench-adaptation: --duration takes seconds, e.g. 10s" >&2; exit 2; } ;;
    --connections) need_value "$@"; number "$1" "$2"; connections=$2 ;;
    --threads) need_value "$@"; number "$1" "$2"; threads=$2 ;;
    --workers) need_value "$@"; number "$1" "$2"; workers=$2 ;;
    --build) need_value "$@"; build_dir=$2 ;;
    --squid-cpus) need_value "$@"; squid_cpus=$2 ;;
    --icap-cpus) need_value "$@"; icap_cpus=$2 ;;
    --origin-cpus) need_value "$@"; origin_cpus=$2 ;;
    --client-cpus) need_value "$@"; client_cpus=$2 ;;
    --doc) need_value "$@"; doc=$2 ;;
    *) echo "bench-adaptation: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift 2
done
[ "$threads" -le "$connections" ] || { echo "bench-adaptation: --threads must not exceed --connections" >&2; exit 2; }
secs=${duration%s}

# ---- dependencies and build ---------------------------------------------------
scripts/setup.sh wrk util-linux squid c-icap libicapapi-dev python3

[ -n "$build_dir" ] || build_dir="$root/build-bench"
build_dir=$(realpath -m "$build_dir")  # c-icap takes the service's path as given
build_log=$(mktemp)
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release > "$build_log" 2>&1 ||
    { tail -30 "$build_log" >&2; rm -f "$build_log"; echo "bench-adaptation: configure failed" >&2; exit 1; }
fi
cmake --build "$build_dir" -j "$(nproc)" --target KxsmHttp KxQsrDbg srv_kxsm proxy_test_origin \
  > "$build_log" 2>&1 || { tail -30 "$build_log" >&2; rm -f "$build_log"; echo "bench-adaptation: build failed" >&2; exit 1; }
# The eCAP adapter, when this tree has one.
ecap_target=$(cmake --build "$build_dir" --target help 2>/dev/null | sed -n 's/^\([A-Za-z0-9_]*ecap[A-Za-z0-9_]*\): .*/\1/p' | head -1)
[ -z "$ecap_target" ] || cmake --build "$build_dir" -j "$(nproc)" --target "$ecap_target" > "$build_log" 2>&1 || ecap_target=
rm -f "$build_log"
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
[ "$build_type" = Release ] || echo "bench-adaptation: note: $build_dir is a '${build_type:-no type}' build" >&2
service="$build_dir/bin/srv_kxsm.so"
origin="$build_dir/bin/proxy_test_origin"
lua="$root/bench/proxy/absolute-form.lua"
examples="$root/examples"
. "$root/tests/icap/icap_lib.sh"

# ---- processes ------------------------------------------------------------------
work=$(mktemp -d)
chmod 755 "$work"
pids=()   # stopped with SIGTERM
groups=() # c-icap process groups
icap_shm=() # "INODE PATH" of each c-icap's queue
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done
  # Bounded: what does not stop within 10 s is killed.
  for p in "${pids[@]}" "${groups[@]}"; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  for g in "${groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null || true; done
  # Killed servers leave their shared memory behind: only this run's goes.
  for g in "${groups[@]}"; do
    for _ in $(seq 50); do kill -0 -- "-$g" 2>/dev/null || break; sleep 0.1; done
  done
  for q in "${icap_shm[@]}"; do icap_shm_remove "$q"; done
  rm -f /dev/shm/"kxbench$$"-cf__*.shm
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "bench-adaptation: FAIL: $*" >&2; exit 1; }
wait_file() {
  for _ in $(seq 100); do [ -s "$1" ] && return 0; sleep 0.1; done
  fail "no port file $1"
}
wait_port() {
  for _ in $(seq 150); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
pin() { [ -n "$1" ] && echo "taskset -c $1" || true; }
root_user=no
[ "$(id -u)" -eq 0 ] && root_user=yes

# The engines: the example's, with the content scan on and the folders here.
mkdir -p "$work/engines/log" "$work/engines/spool" "$work/engines/tmp"
sed -e "s|^log = .*|log = \"$work/engines/log\"|" -e "s|^spool = .*|spool = \"$work/engines/spool\"|" \
    -e "s|^# temp = .*|temp = \"$work/engines/tmp\"|" -e "s|\"lists/|\"$examples/lists/|" \
    -e '/^\[content_scan\]/,/^\[/ s/^enabled = false/enabled = true/' \
    "$examples/kxproxy.toml" > "$work/engines.toml"
[ $root_user = yes ] && chown -R c-icap "$work/engines"

# shellcheck disable=SC2046
$(pin "$origin_cpus") "$origin" --port-file "$work/origin.ports" > "$work/origin.log" 2>&1 & pids+=($!)
wait_file "$work/origin.ports"
read -r web _ < "$work/origin.ports"

# icap_start N: c-icap instance N from examples/c-icap.conf; sets icapN_port.
icap_start() {
  local n=$1 d="$work/icap$1" port
  mkdir -p "$d/tmp"
  [ $root_user = yes ] && chown -R c-icap "$d"
  port=$(free_port)
  icap_write_conf "$d" "$port" "$service" "$work/engines.toml" "$examples"
  # shellcheck disable=SC2046
  setsid $(pin "$icap_cpus") c-icap -N -f "$d/c-icap.conf" > "$d/stdout.log" 2>&1 &
  groups+=($!)
  local q
  q=$(icap_shm_of "$!")
  [ -n "$q" ] && icap_shm+=("$q")
  eval "icap${n}_port=$port"
  wait_port "$port" || fail "c-icap $n did not start: $(tail -5 "$d/server.log" 2>/dev/null)"
}

# squid_run NAME EXTRA-FILE [deny]: squid with caching off and EXTRA-FILE's
# lines; with "deny", squid itself refuses the blocked page's domain. Sets
# sq_pid and sq_url.
squid_run() {
  local deny="# no domain denied"
  [ "${3:-}" = deny ] && deny="acl blocked dstdomain casino.example
http_access deny blocked"
  local d="$work/squid-$1" port
  mkdir -p "$d/cache"
  chmod 777 "$d" "$d/cache"  # squid drops to its own user when started as root
  port=$(free_port)
  cat > "$d/squid.conf" <<EOF
http_port 127.0.0.1:$port
workers $workers
cache deny all
cache_mem 0 MB
access_log none
cache_store_log none
cache_log $d/cache.log
pid_filename $d/squid.pid
coredump_dir $d/cache
netdb_filename none
dns_nameservers 127.0.0.1
pinger_enable off
$deny
http_access allow localhost
http_access deny all
visible_hostname kxbench
shutdown_lifetime 1 seconds
max_filedescriptors $(( connections * 8 + 1024 ))
EOF
  cat "$2" >> "$d/squid.conf"
  # shellcheck disable=SC2046
  # Its own service name: squid names its shared memory after it.
  $(pin "$squid_cpus") squid --foreground -n "kxbench$$" -f "$d/squid.conf" > "$d/out" 2>&1 & sq_pid=$!
  pids+=("$sq_pid")
  wait_port "$port" || fail "squid ($1) did not start: $(tail -5 "$d/cache.log" "$d/out" 2>/dev/null)"
  sq_url="http://127.0.0.1:$port/"
}
squid_end() {
  kill "$sq_pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$sq_pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$sq_pid" 2>/dev/null || true
  wait "$sq_pid" 2>/dev/null || true
  rm -f /dev/shm/"kxbench$$"-cf__*.shm
}

url_of() {
  case $1 in
    1k) echo "http://127.0.0.1:$web/html/1024" ;;
    10k) echo "http://127.0.0.1:$web/html/10240" ;;
    blocked) echo "http://casino.example/" ;;
  esac
}
# run_wrk NAME URL: the KXBENCH line into $work/NAME.kx (after a 2 s warm-up).
run_wrk() {
  local name=$1 url=$2
  for phase in warm timed; do
    local d=$([ $phase = warm ] && echo 2 || echo "$secs")
    # shellcheck disable=SC2046
    $(pin "$client_cpus") timeout $(( d + 30 )) wrk -t "$threads" -c "$connections" -d "${d}s" \
      --latency -s "$lua" "$sq_url" -- "$url" > "$work/$name.out" 2>&1 ||
      fail "wrk $name: $(tail -3 "$work/$name.out")"
  done
  grep '^KXBENCH ' "$work/$name.out" > "$work/$name.kx" || fail "wrk $name gave no figures"
}
field() { sed -n "s/.* $2=\([0-9.]*\).*/\1/p" "$work/$1.kx"; }
errors() {
  echo $(( $(field "$1" connect) + $(field "$1" read) + $(field "$1" write) + $(field "$1" timeout) +
           $(field "$1" status) ))
}

# check_setup NAME: pages arrive whole through squid, the blocked one does not.
check_setup() {
  for w in 1k 10k; do
    curl -sS --max-time 10 -x "$sq_url" -o "$work/got" "$(url_of $w)" || fail "$1: curl $w"
    curl -sS --max-time 10 -o "$work/want" "$(url_of $w)" || fail "curl $w from the origin"
    cmp -s "$work/got" "$work/want" || fail "$1: the $w page differs through squid"
  done
  curl -sS --max-time 10 -x "$sq_url" -o "$work/got" -w '%{http_code}' "$(url_of blocked)" > "$work/code" ||
    fail "$1: curl blocked"
  if [ "$1" = squid ]; then
    [ "$(cat "$work/code")" = 403 ] || fail "squid alone did not deny the blocked page"
  else
    grep -q Gambling "$work/got" || fail "$1: no category page for the blocked URL"
  fi
}

rows=()
measure() {
  local name=$1 label=$2
  check_setup "$name"
  for w in 1k 10k blocked; do run_wrk "$name-$w" "$(url_of $w)"; done
  rows+=("$name|$label")
}

# squid alone: the blocked page is its own 403 for an acl deny.
: > "$work/none.extra"
squid_run squid "$work/none.extra" deny
measure squid "squid alone"
squid_end

# squid + eCAP: the adapter's example settings, when it is built.
ecap_note=
ecap_lib=$(ls "$build_dir"/bin/*ecap*.so 2>/dev/null | head -1 || true)
if [ -n "$ecap_target" ] && [ -n "$ecap_lib" ] && [ -f "$examples/squid-ecap.conf" ]; then
  # The example's adapter path and engine file, pointed at this build.
  sed -e "s|[^ ]*/[^ ]*ecap[^ ]*\.so|$ecap_lib|g" \
      -e "s|config=[^ ]*|config=$work/engines.toml|g" \
      "$examples/squid-ecap.conf" | grep -v -e '^#' -e '^http_port' -e '^acl localnet' -e '^http_access' \
      > "$work/ecap.extra"
  [ $root_user = yes ] && chmod -R a+rX "$work/engines.toml" && chown -R proxy "$work/engines"
  squid_run ecap "$work/ecap.extra"
  if curl -sS --max-time 10 -x "$sq_url" -o "$work/got" "http://casino.example/" && grep -q Gambling "$work/got"; then
    measure ecap "squid + eCAP"
  else
    ecap_note="squid + eCAP: skipped, the example settings did not load the adapter ($ecap_lib)"
    echo "bench-adaptation: $ecap_note" >&2
  fi
  squid_end
  [ $root_user = yes ] && chown -R c-icap "$work/engines"
else
  ecap_note="squid + eCAP: skipped, no eCAP adapter is built in this tree"
  echo "bench-adaptation: $ecap_note" >&2
fi

# squid + ICAP: one server, then two with the load-balancing sets.
icap_start 1
icap_start 2
# Both services of the one-server set on server 1, then the two servers
# with the load-balancing sets.
icap_squid_conf "$icap1_port" "$icap1_port" failover "$examples" "$work/icap-one.extra"
icap_squid_conf "$icap1_port" "$icap2_port" balance "$examples" "$work/icap-two.extra"
squid_run icap1 "$work/icap-one.extra"
measure icap1 "squid + ICAP, 1 server"
squid_end
squid_run icap2 "$work/icap-two.extra"
measure icap2 "squid + ICAP, 2 servers"
squid_end

# ---- the document ----------------------------------------------------------------
ms() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1000 }'; }
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
pin_text="squid on CPUs ${squid_cpus:-any}, c-icap on CPUs ${icap_cpus:-any}, origin on CPUs ${origin_cpus:-any}, wrk on CPUs ${client_cpus:-any}"
status=0
section="$work/section.md"
{
  echo "<!-- adaptation:begin -->"
  echo "## squid with the module inside: eCAP and ICAP"
  echo
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC'); commit $commit; $build_type build ($(basename "$build_dir")/)"
  echo "- Machine: $(nproc) CPUs ($cpu), Linux $(uname -r); $pin_text; load average $load_start at the end"
  echo "- $(squid -v 2>&1 | head -1), $workers worker(s), caching off; c-icap $(c-icap-config --version 2>/dev/null)," \
       "examples/c-icap.conf (2 children x 20 threads per server); engines of examples/kxproxy.toml with the content scan on"
  echo "- Command: \`scripts/bench-adaptation.sh --duration $duration --connections $connections --threads $threads --workers $workers${squid_cpus:+ --squid-cpus $squid_cpus}${icap_cpus:+ --icap-cpus $icap_cpus}${origin_cpus:+ --origin-cpus $origin_cpus}${client_cpus:+ --client-cpus $client_cpus}\`"
  echo "- Each cell: \`wrk -t $threads -c $connections -d ${secs}s --latency\` after a 2 s warm-up, req/s and p99 ms;"
  echo "  blocked page: squid alone answers its own 403 for an acl deny, with the module the URL-category page"
  [ -z "$ecap_note" ] || echo "- $ecap_note"
  echo
  echo "| path | 1 KB req/s | 1 KB p99 ms | 10 KB req/s | 10 KB p99 ms | blocked req/s | blocked p99 ms | errors |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
  for r in "${rows[@]}"; do
    n=${r%%|*} label=${r#*|}
    e=$(( $(errors "$n-1k") + $(errors "$n-10k") ))
    [ "$e" -eq 0 ] || status=1
    printf '| %s | %.0f | %s | %.0f | %s | %.0f | %s | %s |\n' "$label" \
      "$(field "$n-1k" rps)" "$(ms "$(field "$n-1k" p99_us)")" \
      "$(field "$n-10k" rps)" "$(ms "$(field "$n-10k" p99_us)")" \
      "$(field "$n-blocked" rps)" "$(ms "$(field "$n-blocked" p99_us)")" "$e"
  done
  echo
  echo "errors: socket errors and non-2xx answers on the page rows (the blocked rows are 403 or the alert page by design)."
  echo "<!-- adaptation:end -->"
} > "$section"

mkdir -p "$(dirname "$doc")"
[ -f "$doc" ] || printf '# Performance\n' > "$doc"
if grep -q '^<!-- adaptation:begin -->$' "$doc"; then
  awk -v file="$section" '
    $0 == "<!-- adaptation:begin -->" { while ((getline line < file) > 0) print line; skip = 1; next }
    $0 == "<!-- adaptation:end -->" { skip = 0; next }
    !skip { print }' "$doc" > "$work/doc.new"
else
  { cat "$doc"; echo; cat "$section"; } > "$work/doc.new"
fi
cp "$work/doc.new" "$doc"
cat "$section"
[ $status -eq 0 ] || echo "bench-adaptation: FAIL: errors or non-2xx answers on a page row" >&2
exit $status
