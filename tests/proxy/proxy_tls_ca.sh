#!/bin/bash
# proxy_tls_ca.sh CASE KXPROXY ORIGIN EXAMPLES
# The local CA of TLS interception: what --make-ca writes and says, and the
# start that refuses a key others could read, without ever showing the key.
set -u
case_name=$1 kxproxy=$2 origin=$3 examples=$4

. "$(dirname "$0")/lib.sh"

# make_ca DIR: a CA made under umask 000, so only kxproxy's own modes count.
make_ca() {
  (umask 000; exec "$kxproxy" --make-ca "$1") > "$work/make.out" 2> "$work/make.err"
}

# instance TLS_LINES: the example configuration in the work folder, its
# folders beside it, with a [tls] table of TLS_LINES.
instance() {
  sed -e "s|\"lists/|\"$examples/lists/|" "$examples/kxproxy.toml" > "$work/kx.toml"
  printf '\n[tls]\n%b' "$1" >> "$work/kx.toml"
}

# run_proxy: kxproxy on the instance; sets status (empty while it runs) and
# proxy once it listens.
run_proxy() {
  rm -f "$work/kx.port"
  "$kxproxy" --config "$work/kx.toml" --port 0 --port-file "$work/kx.port" --timeout 10 \
    > "$work/proxy.out" 2> "$work/proxy.err" & local pid=$!
  status=
  for _ in $(seq 100); do
    [ -s "$work/kx.port" ] && { pids+=("$pid"); proxy="http://127.0.0.1:$(cat "$work/kx.port")"; return; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  wait "$pid"; status=$?
}

# no_key_anywhere: no line of the key's secret in what kxproxy printed or
# wrote. The first two lines of its base64 hold the secret; the rest is the
# public key, which the certificate holds too.
no_key_anywhere() {
  local line
  grep -v -e ----- "$work/ca/ca.key" | head -n 2 > "$work/secret.lines"
  [ "$(wc -l < "$work/secret.lines")" = 2 ] || fail "ca.key has no body"
  while IFS= read -r line; do
    if grep -rqF -e "$line" --exclude=ca.key --exclude=secret.lines "$work"; then
      fail "a line of the key shows in $(grep -rlF -e "$line" --exclude=ca.key --exclude=secret.lines "$work" | tr '\n' ' ')"
    fi
  done < "$work/secret.lines"
  rm "$work/secret.lines"
}

case $case_name in
make_ca)
  make_ca "$work/ca" || fail "--make-ca exited $?: $(cat "$work/make.err")"
  [ "$(stat -c %a "$work/ca")" = 700 ] || fail "the folder is $(stat -c %a "$work/ca"), not 700"
  [ "$(stat -c %a "$work/ca/ca.key")" = 600 ] || fail "ca.key is $(stat -c %a "$work/ca/ca.key")"
  [ "$(stat -c %a "$work/ca/ca.crt")" = 644 ] || fail "ca.crt is $(stat -c %a "$work/ca/ca.crt")"
  for said in "$work/ca/ca.crt" "$work/ca/ca.key" "--cacert $work/ca/ca.crt" \
      "/usr/local/share/ca-certificates/" update-ca-certificates \
      "certutil -d sql:\$HOME/.pki/nssdb -A -t \"C,,\" -n kxproxy -i $work/ca/ca.crt" private; do
    grep -qF -e "$said" "$work/make.out" || fail "--make-ca does not say '$said': $(cat "$work/make.out")"
  done
  # What a client sees: a CA for signing certificates, and the key pairs with it.
  openssl x509 -in "$work/ca/ca.crt" -noout -text > "$work/ca.txt" || fail "ca.crt does not parse"
  grep -q "CA:TRUE, pathlen:0" "$work/ca.txt" || fail "no CA:TRUE: $(cat "$work/ca.txt")"
  grep -q "Subject: CN = \"\?kxproxy local CA (.*, 20[0-9-]*)\"\?, O = kxproxy" "$work/ca.txt" ||
    fail "subject: $(grep Subject: "$work/ca.txt")"
  [ "$(openssl pkey -in "$work/ca/ca.key" -pubout)" = "$(openssl x509 -in "$work/ca/ca.crt" -noout -pubkey)" ] ||
    fail "the key is not the certificate's"
  openssl verify -CAfile "$work/ca/ca.crt" "$work/ca/ca.crt" > /dev/null || fail "ca.crt does not verify as a root"
  no_key_anywhere
  # Never overwritten: a second run fails and leaves both files as they were.
  sum=$(md5sum "$work/ca/ca.key" "$work/ca/ca.crt")
  make_ca "$work/ca"; r=$?
  [ "$r" = 2 ] || fail "a second --make-ca exited $r, not 2"
  grep -q "ca.key\" exists already" "$work/make.err" || fail "no reason: $(cat "$work/make.err")"
  [ "$(md5sum "$work/ca/ca.key" "$work/ca/ca.crt")" = "$sum" ] || fail "the CA was overwritten"
  # A folder every user may write to is refused; no key is left in it.
  mkdir -m 777 "$work/open"; chmod 777 "$work/open"
  make_ca "$work/open"; r=$?
  [ "$r" = 2 ] || fail "--make-ca in a folder others may write exited $r"
  [ ! -e "$work/open/ca.key" ] || fail "a key was left in the refused folder"
  "$kxproxy" --make-ca > /dev/null 2>&1; r=$?
  [ "$r" = 2 ] || fail "--make-ca without a folder exited $r"
  "$kxproxy" --config "$work/kx.toml" --make-ca "$work/other" > /dev/null 2> "$work/make.err"; r=$?
  [ "$r" = 2 ] && [ ! -e "$work/other" ] || fail "--make-ca with other options exited $r"
  ;;
key_mode)
  make_ca "$work/ca" || fail "--make-ca exited $?"
  instance 'intercept = true\nca = "ca"\n'
  for mode in 644 640 604; do
    chmod "$mode" "$work/ca/ca.key"
    run_proxy
    [ -n "$status" ] || fail "kxproxy started on a key of mode $mode"
    [ "$status" = 2 ] || fail "kxproxy exited $status on a key of mode $mode, not 2"
    grep -qF "\"$work/ca/ca.key\" is readable by group or others (mode 0$mode); run chmod 600 on it" \
      "$work/proxy.err" || fail "the refusal does not name the file and mode: $(cat "$work/proxy.err")"
  done
  # A link to a good key is not followed either.
  chmod 600 "$work/ca/ca.key"
  mv "$work/ca/ca.key" "$work/real.key"; ln -s "$work/real.key" "$work/ca/ca.key"
  run_proxy
  [ "$status" = 2 ] || fail "kxproxy exited '$status' on a linked key"
  grep -q "symbolic link" "$work/proxy.err" || fail "the refusal does not say why: $(cat "$work/proxy.err")"
  rm "$work/ca/ca.key"; mv "$work/real.key" "$work/ca/ca.key"
  # Interception asked for without a CA: the key to set is named.
  instance 'intercept = true\n'
  run_proxy
  [ "$status" = 2 ] || fail "kxproxy exited '$status' with intercept and no ca"
  grep -q '"intercept" in \[tls\] needs "ca"' "$work/proxy.err" || fail "$(cat "$work/proxy.err")"
  # Off, the CA is not read: a bad key does not matter.
  chmod 644 "$work/ca/ca.key"
  instance 'intercept = false\nca = "ca"\n'
  run_proxy
  [ -z "$status" ] || fail "kxproxy with interception off exited $status: $(cat "$work/proxy.err")"
  kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null; unset 'pids[-1]'
  # 0600: it starts and serves.
  chmod 600 "$work/ca/ca.key"
  instance 'intercept = true\nca = "ca"\n'
  run_proxy
  [ -z "$status" ] || fail "kxproxy did not start on a 0600 key (exit $status): $(cat "$work/proxy.err")"
  curl -sS --max-time 10 -x "$proxy" -o /dev/null http://casino.example/ || fail "no answer through kxproxy"
  no_key_anywhere
  ;;
reload)
  # [tls] is read at start only: a reload that changes it says so, never
  # "nothing changed" while the old settings stay in use.
  make_ca "$work/ca" || fail "--make-ca exited $?"
  instance 'intercept = true\nca = "ca"\nleaf_cache = 10\nbypass = ["bank.example"]\n'
  run_proxy
  [ -z "$status" ] || fail "kxproxy did not start (exit $status): $(cat "$work/proxy.err")"
  sed -i -e 's/^leaf_cache = 10/leaf_cache = 20/' -e 's/^bypass = .*/bypass = ["other.example"]/' "$work/kx.toml"
  kill -HUP "${pids[-1]}"
  for _ in $(seq 100); do grep -q 'reloaded .* on SIGHUP' "$work/proxy.out" && break; sleep 0.1; done
  grep -q 'reloaded .* on SIGHUP' "$work/proxy.out" || fail "no reload: $(cat "$work/proxy.out" "$work/proxy.err")"
  for key in leaf_cache bypass; do
    grep -q "\[tls\] $key changed; it takes effect after a restart" "$work/proxy.err" ||
      fail "the $key change is not named: $(cat "$work/proxy.err")"
  done
  grep -q '\[tls\] \(intercept\|ca\|upstream_ca\) changed' "$work/proxy.err" && fail "unchanged keys named"
  # A reload that turns interception on without a CA is refused; the old one stays.
  sed -i 's/^ca = .*//' "$work/kx.toml"
  kill -HUP "${pids[-1]}"
  for _ in $(seq 100); do grep -q 'reload on SIGHUP failed' "$work/proxy.err" && break; sleep 0.1; done
  grep -q 'reload on SIGHUP failed.*"intercept" in \[tls\] needs "ca"' "$work/proxy.err" ||
    fail "a reload without ca was taken: $(cat "$work/proxy.err")"
  ;;
*) fail "unknown case" ;;
esac
echo "PASS ($case_name)"
