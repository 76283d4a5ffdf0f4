# shellcheck shell=bash
# Settings for c-icap servers running the kxsm service and for the squid in
# front of them, derived from examples/c-icap.conf and
# examples/squid-icap.conf; sourced by tests/icap/icap_e2e.sh and
# scripts/bench-adaptation.sh.
#
#   icap_write_conf DIR PORT SERVICE ENGINES EXAMPLES
#       DIR/c-icap.conf: the example on 127.0.0.1:PORT with its pid file,
#       commands socket, TmpDir and logs in DIR, the service SERVICE with the
#       engine file ENGINES; without root no User/Group (c-icap cannot switch)
#   icap_squid_conf PORT1 PORT2 failover|balance EXAMPLES OUT
#       the example's squid lines for the two servers, with its failover
#       sets (A) or its load-balancing sets (B) in use

icap_write_conf() {
  local d=$1 port=$2 service=$3 engines=$4 examples=$5
  sed -e "s|^Port .*|Port 127.0.0.1:$port|" -e "s|^PidFile .*|PidFile $d/c-icap.pid|" \
      -e "s|^CommandsSocket .*|CommandsSocket $d/c-icap.ctl|" -e "s|^TmpDir .*|TmpDir $d/tmp|" \
      -e "s|^ServerLog .*|ServerLog $d/server.log|" -e "s|^AccessLog .*|AccessLog $d/access.log|" \
      -e "s|^Service kxsm .*|Service kxsm $service|" \
      -e "s|^kxsm.EngineConfig .*|kxsm.EngineConfig $engines|" \
      "$examples/c-icap.conf" > "$d/c-icap.conf"
  if [ "$(id -u)" -ne 0 ]; then sed -i -e '/^User /d' -e '/^Group /d' "$d/c-icap.conf"; fi
}

icap_squid_conf() {
  sed -e "s|10.0.0.11:1344|127.0.0.1:$1|" -e "s|10.0.0.12:1344|127.0.0.1:$2|" \
      "$4/squid-icap.conf" > "$5"
  if [ "$3" = balance ]; then
    # B in place of A.
    sed -i -e '/^adaptation_/s/^/# /' -e '/^# acl kx_half/,$s/^# //' "$5"
  fi
}

# c-icap's queue of its children in /dev/shm stays behind when c-icap is
# killed, and c-icap takes the first free number of 1024: once they are all
# taken no c-icap starts. Each instance's own file is known from its maps
# (inode and path, so a number another c-icap took since is never touched)
# and removed once the instance is gone.
#
#   icap_shm_of PID       prints "INODE PATH" of c-icap PID's queue (waits,
#                         bounded, for it to be mapped); nothing if none
#   icap_shm_remove "INODE PATH"
#                         removes PATH if it is still that file

icap_shm_of() {
  local line inode path
  for _ in $(seq 50); do
    line=$(grep -m1 ' /dev/shm/c-icap-shared-kids-queue\.[0-9]*$' "/proc/$1/maps" 2>/dev/null)
    if [ -n "$line" ]; then
      # start-end perms offset dev inode path
      read -r _ _ _ _ inode path <<< "$line"
      echo "$inode $path"
      return 0
    fi
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
}

icap_shm_remove() {
  local inode path
  read -r inode path <<< "$1"
  [ -n "$path" ] || return 0
  [ "$(stat -c %i "$path" 2>/dev/null)" = "$inode" ] && rm -f "$path"
  return 0
}
