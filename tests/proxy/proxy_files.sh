#!/bin/bash
# proxy_files.sh CASE KXPROXY ORIGIN EXAMPLES
# The files kxproxy writes: who may read them (under umask 000, so only the
# proxy's own modes count), which folder each instance uses when its
# configuration names none, and the folders it refuses.
set -u
case_name=$1 kxproxy=$2 origin=$3 examples=$4

. "$(dirname "$0")/lib.sh"

# instance NAME DIR [SED]: the example configuration as DIR/NAME with its
# folders left to their defaults, then edited by the sed expression SED.
instance() {
  mkdir -p "$2"
  sed -e "s|\"lists/|\"$examples/lists/|" "$examples/kxproxy.toml" > "$2/$1"
  [ -z "${3:-}" ] || sed -i "$3" "$2/$1"
}

# run_proxy TOML LOG [ARGS]: kxproxy under umask 000; sets `proxy`.
run_proxy() {
  local toml=$1 log=$2; shift 2
  rm -f "$toml.port"
  (umask 000; exec "$kxproxy" --config "$toml" --port 0 --port-file "$toml.port" \
     --timeout 10 "$@" > "$log" 2>&1) & pids+=($!)
  wait_file "$toml.port"
  proxy="http://127.0.0.1:$(cat "$toml.port")"
}

# start_origin: sets origin_url.
start_origin() {
  "$origin" --port-file "$work/origin.ports" & pids+=($!)
  wait_file "$work/origin.ports"
  read -r web _ < "$work/origin.ports"
  origin_url="http://127.0.0.1:$web"
}

# expect_modes FOLDER FILE_MODE FOLDER_MODE [GROUP]: every file below FOLDER
# has FILE_MODE, every folder FOLDER_MODE (and GROUP when given).
expect_modes() {
  local f m
  while IFS= read -r f; do
    m=$(stat -c %a "$f")
    if [ -d "$f" ]; then
      [ "$m" = "$3" ] || fail "folder $f is $m, not $3"
    else
      [ "$m" = "$2" ] || fail "file $f is $m, not $2"
    fi
    [ -z "${4:-}" ] || [ "$(stat -c %g "$f")" = "$4" ] || fail "$f has group $(stat -c %g "$f"), not $4"
  done < <(find "$1")
}

# Requests that make kxproxy write what it writes: a detection with its
# notification, and a private upload held in a temporary file (checked while
# it is held). Feedback blobs are checked by the engine host's unit test: the
# module sends none yet.
traffic() {
  curl -sS --max-time 20 -x "$proxy" -o /dev/null http://casino.example/ || fail "blocked request"
  { head -c 300000 /dev/zero | tr '\0' a; printf '&card=4111 1111 1111 1111'; } > "$work/card"
  curl -sS --max-time 30 -x "$proxy" --limit-rate 100K -o "$work/got" \
    --data-binary @"$work/card" "$origin_url/echo" & local up=$!
  held=""
  for _ in $(seq 100); do
    held=$(find "$1" -type f -name 'kxproxy-body-*')
    [ -n "$held" ] && break
    sleep 0.05
  done
  [ -n "$held" ] || fail "the held upload never went to a temporary file in $1"
  for f in $held; do
    [ "$(stat -c %a "$f")" = 600 ] || fail "held body $f is $(stat -c %a "$f"), not 600"
  done
  wait "$up" || fail "upload"
  grep -q 'Private information protected' "$work/got" || fail "the held upload was not scanned"
}

# Every file kxproxy writes, as the README lists them.
expect_files() {
  for f in log/detections.jsonl log/notifications.jsonl log/errors.jsonl \
           spool/events.jsonl spool/feedback.jsonl; do
    [ -f "$1/$f" ] || fail "no $1/$f"
  done
  grep -q casino.example "$1/log/detections.jsonl" || fail "the block is not in $1/log/detections.jsonl"
}

case $case_name in
  modes)
    # Logs, spool, feedback blobs and held bodies: the owner's only, in
    # folders of the owner's only, although the umask would allow all.
    start_origin
    instance kx.toml "$work/a"
    run_proxy "$work/a/kx.toml" "$work/proxy.log" --spool-threshold 4096
    state="$work/a/kx.toml.state"
    traffic "$state/temp"
    expect_files "$state"
    expect_modes "$state" 600 700
    [ -z "$(ls -A "$state/temp")" ] || fail "temporary files left: $(ls -A "$state/temp")" ;;

  group)
    # [folders] group: log and spool files 0640 with that group, their
    # folders 0750; the temporary folder stays the owner's only.
    start_origin
    group=$(id -gn)
    [ "$(id -u)" = 0 ] && getent group nogroup > /dev/null && group=nogroup
    gid=$(getent group "$group" | cut -d: -f3)
    instance kx.toml "$work/g" "s|^# group = .*|group = \"$group\"|"
    run_proxy "$work/g/kx.toml" "$work/proxy.log" --spool-threshold 4096
    state="$work/g/kx.toml.state"
    traffic "$state/temp"
    expect_files "$state"
    expect_modes "$state/log" 640 750 "$gid"
    expect_modes "$state/spool" 640 750 "$gid"
    expect_modes "$state/temp" 600 700
    # An unknown group is refused at start, with the file and the key.
    instance bad.toml "$work/g" 's|^# group = .*|group = "no-such-group-kx"|'
    (umask 000; exec timeout 10 "$kxproxy" --config "$work/g/bad.toml" --port 0) > "$work/bad.log" 2>&1 &&
      fail "started with an unknown group"
    grep -q "bad.toml:[0-9]*:[0-9]*: \[folders\] group \"no-such-group-kx\" is not a group" "$work/bad.log" ||
      fail "unknown group: $(cat "$work/bad.log")"
    [ -e "$work/g/bad.toml.state" ] && fail "a refused start made folders"
    : ;;

  instances)
    # Three configuration files, two in one folder: each instance writes
    # only into its own folder, and nothing goes to a folder of the machine.
    start_origin
    instance kxproxy.toml "$work/one"
    instance other.toml "$work/one"
    instance kxproxy.toml "$work/two"
    i=0
    for toml in "$work/one/kxproxy.toml" "$work/one/other.toml" "$work/two/kxproxy.toml"; do
      i=$((i + 1))
      run_proxy "$toml" "$work/proxy$i.log"
      curl -sS --max-time 20 -x "$proxy" -o /dev/null "http://casino.example/instance$i" ||
        fail "blocked request to instance $i"
      grep -q "instance$i" "$toml.state/log/detections.jsonl" ||
        fail "instance $i did not log into $toml.state/log"
    done
    i=0
    for toml in "$work/one/kxproxy.toml" "$work/one/other.toml" "$work/two/kxproxy.toml"; do
      i=$((i + 1))
      seen=$(grep -o 'casino.example/instance[0-9]' "$toml.state/log/detections.jsonl" | sort -u)
      [ "$seen" = "casino.example/instance$i" ] ||
        fail "instance $i's log holds other lines: $seen"
    done ;;

  refused)
    # A folder another user could change or swap is refused at start, and
    # the message names it; the files are never opened.
    instance kx.toml "$work/r" "s|^log = .*|log = \"$work/open\"|"
    mkdir -p "$work/open" && chmod 0777 "$work/open"
    timeout 10 "$kxproxy" --config "$work/r/kx.toml" --port 0 > "$work/r.log" 2>&1 &&
      fail "started with a folder every user may write to"
    grep -q "$work/open: every user may write to it" "$work/r.log" || fail "why: $(cat "$work/r.log")"
    [ -e "$work/open/detections.jsonl" ] && fail "a log was opened in $work/open"
    if [ "$(id -u)" = 0 ]; then
      instance kx2.toml "$work/r" "s|^spool = .*|spool = \"$work/theirs\"|"
      mkdir -p "$work/theirs" && chown 65534:65534 "$work/theirs" && chmod 0755 "$work/theirs"
      timeout 10 "$kxproxy" --config "$work/r/kx2.toml" --port 0 > "$work/r2.log" 2>&1 &&
        fail "started with a folder of another user"
      grep -q "$work/theirs: belongs to another user" "$work/r2.log" || fail "why: $(cat "$work/r2.log")"
    fi
    : ;;

  planted)
    # A link planted where a log goes (a group-writable or shared folder
    # lets another user do it) is not written through: kxproxy refuses to
    # start and names the file; the link's target is left alone.
    for file in access.jsonl detections.jsonl; do
      instance kx.toml "$work/p" "s|^log = .*|log = \"$work/p/log\"|"
      rm -rf "$work/p/log" && mkdir -p "$work/p/log" && chmod 0700 "$work/p/log"
      printf 'keep\n' > "$work/victim" && chmod 0644 "$work/victim"
      ln -s "$work/victim" "$work/p/log/$file"
      rm -f "$work/p.port"
      timeout 5 "$kxproxy" --config "$work/p/kx.toml" --port 0 --port-file "$work/p.port" \
        > "$work/p.log" 2>&1
      [ -s "$work/p.port" ] && fail "$file: started with a link in the log's place"
      grep -q "$file" "$work/p.log" || fail "$file: why: $(cat "$work/p.log")"
      [ "$(cat "$work/victim")" = keep ] || fail "$file: written through the link: $(head -c 200 "$work/victim")"
      [ "$(stat -c %a "$work/victim")" = 644 ] || fail "$file: the target's mode changed"
    done ;;

  *) fail "unknown case" ;;
esac
echo "ok ($case_name)"
