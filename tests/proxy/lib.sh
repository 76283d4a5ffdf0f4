# shellcheck shell=bash
# Sourced by the end-to-end scripts. The caller sets case_name, kxproxy,
# origin and examples, then calls start_proxy: the test origin and kxproxy
# run on loopback (ports picked by the system) in a fresh work folder, and
# everything stops, bounded, when the script exits.

work=$(mktemp -d)
pids=()
groups=()  # process groups (leaders started with setsid), stopped as a whole
cleanup() {
  # A group's processes outlive their leader (a browser's helpers): signal
  # the group, give it 5 s, then kill what is left of it.
  for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null; done
  for g in "${groups[@]}"; do
    for _ in $(seq 50); do kill -0 -- "-$g" 2>/dev/null || break; sleep 0.1; done
    if kill -0 -- "-$g" 2>/dev/null; then
      echo "WARNING ($case_name): process group $g did not stop on SIGTERM; killed" >&2
      kill -KILL -- "-$g" 2>/dev/null
    fi
    wait "$g" 2>/dev/null
  done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  # Bounded: a process that does not stop on SIGTERM within 10 s is killed
  # and named, so a slow shutdown shows in the log instead of hanging ctest.
  for p in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$p" 2>/dev/null; then
      echo "WARNING ($case_name): pid $p did not stop on SIGTERM; killed" >&2
      kill -9 "$p" 2>/dev/null
    fi
    wait "$p" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL ($case_name): $*" >&2; [ -f "$work/proxy.log" ] && cat "$work/proxy.log" >&2; exit 1; }

# Waits (bounded) for a port file.
wait_file() {
  for _ in $(seq 100); do [ -s "$1" ] && return 0; sleep 0.1; done
  fail "no port file $1"
}

# Prints a loopback port from $1 to $2 that nothing listens on now.
free_port() {
  local p
  for p in $(seq "$1" "$2"); do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return 0; }
  done
  return 1
}

# Sets web, echo_port (the origin's ports), proxy and origin_url. The
# proxy tunnels to port 443, the origin's echo port and the ports in
# extra_tunnel_ports (", "-separated).
start_proxy() {
  "$origin" --port-file "$work/origin.ports" --v6-port-file "$work/origin6.port" & pids+=($!)
  wait_file "$work/origin.ports"
  read -r web echo_port < "$work/origin.ports"
  # The example configuration with its folders in the work folder.
  sed -e "s|^log = .*|log = \"$work/log\"|" -e "s|^spool = .*|spool = \"$work/spool\"|" \
      -e "s|\"lists/|\"$examples/lists/|" -e "s|^# temp = .*|temp = \"$work/tmp\"|" \
      -e "s|^tunnel_ports = .*|tunnel_ports = [443, $echo_port${extra_tunnel_ports:+, $extra_tunnel_ports}]|" \
      "$examples/kxproxy.toml" > "$work/kxproxy.toml"
  # KXPROXY_CONTENT_SCAN=1: the module holds HTML bodies to scan them.
  if [ -n "${KXPROXY_CONTENT_SCAN:-}" ]; then
    sed -i '/^\[content_scan\]/,/^\[/ s/^enabled = false/enabled = true/' "$work/kxproxy.toml"
  fi
  # KXPROXY_PRIVACY=off: no feature reads request bodies, so they stream.
  if [ "${KXPROXY_PRIVACY:-}" = off ]; then
    sed -i '/^\[privacy\]/,/^\[/ s/^enabled = true/enabled = false/' "$work/kxproxy.toml"
  fi
  # KXPROXY_ASYNC_RATING=1: a URL missing from the local cache is rated on a
  # thread of its own, its verdict applied to the answer.
  if [ -n "${KXPROXY_ASYNC_RATING:-}" ]; then
    sed -i '/^\[async_rating\]/,/^\[/ s/^enabled = false/enabled = true/' "$work/kxproxy.toml"
  fi
  mkdir -p "$work/tmp"

  local extra=()
  [ -n "${KXPROXY_MAX_BODY:-}" ] && extra+=(--max-body "$KXPROXY_MAX_BODY")
  # KXPROXY_ARGS: more options, split on spaces; a later --timeout wins.
  # shellcheck disable=SC2206
  [ -n "${KXPROXY_ARGS:-}" ] && extra+=($KXPROXY_ARGS)
  "$kxproxy" --config "$work/kxproxy.toml" --port 0 --port-file "$work/proxy.port" \
    --max-header 16384 --timeout 10 "${extra[@]}" > "$work/proxy.log" 2>&1 & pids+=($!)
  wait_file "$work/proxy.port"
  proxy="http://127.0.0.1:$(cat "$work/proxy.port")"
  origin_url="http://127.0.0.1:$web"
}
