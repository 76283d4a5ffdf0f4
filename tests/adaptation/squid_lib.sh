# shellcheck shell=bash
# Sourced by the squid end-to-end scripts, after tests/proxy/lib.sh (which
# gives work, pids, cleanup on exit, fail and wait_file). squid runs on
# loopback on a free port picked at run time, with its own pid file and its
# cache and log folders in the work folder (owned by `proxy` when run as
# root, as squid switches to that user); it stops, bounded, with the
# script.
#
#   squid_start EXTRA-CONF   writes squid.conf (the lines of EXTRA-CONF
#                            appended), starts squid and waits for its port;
#                            sets squid_proxy ("http://127.0.0.1:PORT");
#                            squid runs as service $squid_service (pass
#                            -n "$squid_service" to other squid commands)
#   squid_stop               stops it (bounded), waits for it to be gone and
#                            removes its shared memory files
#   squid_alive              true while squid serves its port
#   free_port                prints a port nothing listens on now
#   as_squid_user PATH...    makes PATH readable (folders: writable) by the
#                            user squid runs as

squid_bin=${SQUID:-/usr/sbin/squid}
# squid names its shared memory after its service name: squids started at
# once under the default name collide ("shm_open ... File exists").
squid_service="kxsmtest$$"
squid_dir="$work/squid"
squid_user=""
[ "$(id -u)" -eq 0 ] && squid_user=proxy
# squid stops before lib.sh's cleanup, which would SIGTERM it without
# removing its shared memory.
trap 'squid_stop; cleanup' EXIT
# The work folder must be reachable by squid's user.
chmod 755 "$work"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

as_squid_user() {
  [ -n "$squid_user" ] || return 0
  chown -R "$squid_user:" "$@"
}

# Bounded wait for a TCP port on loopback to accept connections.
wait_port() {
  local port=$1 tries=${2:-100}
  for _ in $(seq "$tries"); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

squid_alive() {
  [ -n "${squid_pid:-}" ] && kill -0 "$squid_pid" 2>/dev/null && wait_port "$squid_port" 1
}

squid_fail() {
  echo "--- squid cache.log" >&2
  tail -n 60 "$squid_dir/log/cache.log" >&2 2>/dev/null
  fail "$@"
}

squid_start() {
  local extra=${1:-/dev/null}
  mkdir -p "$squid_dir/log" "$squid_dir/run" "$squid_dir/cache"
  as_squid_user "$squid_dir"
  # A port found free may be taken before squid binds it: then another one.
  for _ in 1 2 3 4 5; do
    squid_port=$(free_port)
    squid_write_conf "$extra"
    : > "$squid_dir/log/cache.log"
    as_squid_user "$squid_dir/log/cache.log"
    "$squid_bin" -N -n "$squid_service" -f "$squid_dir/squid.conf" > "$squid_dir/log/stdout.log" 2>&1 &
    squid_pid=$!
    pids+=("$squid_pid")
    # Listening is what its log says, not a connection, which another
    # program on the port would accept too.
    for _ in $(seq 150); do
      grep -q "Accepting HTTP Socket connections at .* local=127.0.0.1:$squid_port " \
        "$squid_dir/log/cache.log" 2>/dev/null && break
      kill -0 "$squid_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$squid_pid" 2>/dev/null && wait_port "$squid_port" 1; then
      squid_proxy="http://127.0.0.1:$squid_port"
      return 0
    fi
    grep -q "Cannot bind socket .*127.0.0.1:$squid_port" "$squid_dir/log/cache.log" ||
      squid_fail "squid did not start on $squid_port"
    squid_stop
  done
  squid_fail "squid found no free port"
}

# squid_write_conf EXTRA-CONF: squid.conf for $squid_port.
squid_write_conf() {
  local user_line="# not root: squid runs as the caller"
  [ -n "$squid_user" ] && user_line="cache_effective_user $squid_user"
  cat > "$squid_dir/squid.conf" <<EOF
http_port 127.0.0.1:$squid_port
$user_line
pid_filename $squid_dir/run/squid.pid
cache_log $squid_dir/log/cache.log
access_log stdio:$squid_dir/log/access.log
cache_store_log none
coredump_dir $squid_dir/cache
netdb_filename none
# Loopback only: no name servers, no peers, no caching.
dns_nameservers 127.0.0.1
dns_timeout 2 seconds
cache deny all
cache_mem 8 MB
http_access allow localhost
http_access deny all
pinger_enable off
shutdown_lifetime 1 second
logfile_rotate 0
forward_timeout 10 seconds
read_timeout 30 seconds
EOF
  cat "$1" >> "$squid_dir/squid.conf"
}

# squid_shm_remove: squid's shared memory files (named after its service),
# which a killed squid leaves in /dev/shm. Only once squid is gone.
squid_shm_remove() {
  rm -f /dev/shm/"$squid_service"-cf__*.shm
}

squid_stop() {
  [ -n "${squid_pid:-}" ] || { squid_shm_remove; return 0; }
  kill -TERM "$squid_pid" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$squid_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$squid_pid" 2>/dev/null; then
    echo "WARNING ($case_name): squid did not stop on SIGTERM; killed" >&2
    kill -KILL "$squid_pid" 2>/dev/null
  fi
  wait "$squid_pid" 2>/dev/null
  squid_pid=""
  squid_shm_remove
}
