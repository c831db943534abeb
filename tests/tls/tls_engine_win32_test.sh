#!/usr/bin/env bash
# The Schannel engine against Debian's mosquitto, through tls_check under
# Wine: certificates made now by make_pki.sh, a private broker with TLS
# listeners on free ports of 127.0.0.1 (scripts/lib/broker.sh), and a table
# of cases, each one tls_check run:
#
#   tls_engine_win32_test.sh TLS_CHECK PROBE EMULATOR...
#
# TLS_CHECK is the built tls_check.exe, PROBE the built marquo-probe.exe,
# which connects through the system's roots once the test CA is among them,
# EMULATOR the command that runs them (scripts/wine-run.sh). The programs run in a copy of the project's Wine
# prefix, made here and deleted at the end, so the test CA this test adds
# to the user's Root store and any key a failing case leaves behind never
# reach the prefix the other tests share. Every wait is bounded.
set -uo pipefail
check=$1
probe=$2
shift 2
emulator=("$@")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

work=$(mktemp -d)
pki=$work/pki
prefix=$work/prefix
holder_pid=
cleanup() {
  # Only the script's own shell cleans up: should a subshell of it (a
  # command substitution, a job started with &) ever run this trap, it must
  # not take the work folder and the broker from the script still running.
  [ "$BASHPID" = "$$" ] || return 0
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null
  broker_stop
  # The prefix's own wineserver and the programs of this test in it.
  [ -d "$prefix" ] && WINEPREFIX=$prefix timeout 30 wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL (tls_engine_win32): $*"
  echo "---- tls_check output"
  cat "$work/out" 2>/dev/null
  echo "---- broker log"
  tail -n 20 "$work/broker.log" 2>/dev/null
  exit 1
}

. "$root/scripts/lib/broker.sh"

# ---- set-up -------------------------------------------------------------------

timeout 60 bash "$here/make_pki.sh" "$pki" || fail "make_pki.sh failed"
cat "$pki/client.pem" "$pki/client.key" >"$work/combined.pem"

shared=${MARQUO_WINEPREFIX:-$root/build/wineprefix}
if [ -f "$shared/system.reg" ]; then
  cp -a "$shared" "$prefix" || fail "the Wine prefix cannot be copied"
fi
export MARQUO_WINEPREFIX=$prefix
if [ ! -f "$prefix/system.reg" ]; then
  timeout 240 "${emulator[@]}" wineboot -i >/dev/null 2>&1 || fail "no Wine prefix could be made"
fi

broker_start_first || fail "no broker could be started"

# A path as the Windows program sees it: drive Z: is the root.
windows_path() { echo "Z:${1//\//\\}"; }

# tls_check MODE ARGS...: one run, its output in $work/out. File options
# name files of the PKI folder unless they hold a slash.
tls_check() {
  local arguments=() value
  while (($#)); do
    case $1 in
    --cafile | --cert | --key)
      value=$2
      [[ $value == */* ]] || value=$pki/$value
      arguments+=("$1" "$(windows_path "$value")")
      shift 2
      ;;
    *)
      arguments+=("$1")
      shift
      ;;
    esac
  done
  timeout 60 "${emulator[@]}" "$check" "${arguments[@]}" >"$work/out" 2>&1
}

expect_line() { grep -qE "$1" "$work/out" || fail "$case_name: no line matching $1"; }

# The broker certificate as tls_check shows it, against openssl's reading
# of the file the listener serves.
declare -A names=(
  [server]="DNS:localhost IP:127.0.0.1 IP:::1"
  [expired]="DNS:localhost IP:127.0.0.1 IP:::1"
  [other]="DNS:localhost IP:127.0.0.1 IP:::1"
  [wrongname]="DNS:broker.invalid"
)
expect_certificate() {
  local file=$pki/$1.pem
  local subject issuer sha256 from to
  subject=$(openssl x509 -in "$file" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')
  issuer=$(openssl x509 -in "$file" -noout -issuer -nameopt RFC2253 | sed 's/^issuer=//')
  sha256=$(openssl x509 -in "$file" -noout -fingerprint -sha256 | sed 's/^.*=//')
  from=$(date -u -d "$(openssl x509 -in "$file" -noout -startdate | sed 's/^.*=//')" '+%Y-%m-%d %H:%M:%S UTC')
  to=$(date -u -d "$(openssl x509 -in "$file" -noout -enddate | sed 's/^.*=//')" '+%Y-%m-%d %H:%M:%S UTC')
  grep -qxF "subject $subject" "$work/out" || fail "$case_name: subject is not $subject"
  grep -qxF "issuer $issuer" "$work/out" || fail "$case_name: issuer is not $issuer"
  grep -qxF "sha256 $sha256" "$work/out" || fail "$case_name: SHA-256 is not $sha256"
  grep -qxF "valid $from to $to" "$work/out" || fail "$case_name: validity is not $from to $to"
  grep -qxF "names ${names[$1]}" "$work/out" || fail "$case_name: names are not ${names[$1]}"
}

# The key containers and CNG keys of the user, which every case with a
# client certificate must leave as they were.
list_keys() {
  tls_check keys || fail "tls_check keys failed"
  grep '^key' "$work/out"
}
# The prefix was copied while other tests of the suite may have been using
# it, so it can hold the keys of a program that was then running, among
# them the user's default key container, which Wine's PKCS#12 import
# writes into. They are nobody's here, and the cases start without them.
timeout 60 "${emulator[@]}" reg delete 'HKCU\Software\Wine\Crypto' /f >/dev/null 2>&1
tls_check remove-leftovers || fail "remove-leftovers failed"
keys_before=$(list_keys)

# ---- the cases ----------------------------------------------------------------

# connects NAME LISTENER SERVED EXPECTED OPTIONS...: tls_check connect to
# the listener ($port_tls_LISTENER, or $port_tls for "tls"); its result
# line must match EXPECTED (grep -E). A session that is established must carry
# MQTT both ways and end with close_notify; a certificate failure must show
# the certificate. SERVED names the broker's certificate file, "-" when the
# case shows none.
connects() {
  case_name=$1
  local listener=$2 served=$3 expected=$4 port_variable=port_$2
  shift 4
  [ "$listener" = tls ] || port_variable=port_tls_$listener
  tls_check connect "${!port_variable}" "$@" || fail "$case_name: tls_check ended with status $?"
  # The result line; Wine's libraries may write lines of their own before it.
  local result
  result=$(grep -m 1 -E '^(established|failed|error) ' "$work/out")
  grep -qE "$expected" <<<"$result" || fail "$case_name: the result does not match $expected"
  if [[ $result == established* ]]; then
    expect_line '^connack 20 02 00 00$'
    expect_line '^echo 40000 same$'
    expect_line '^closed yes$'
  fi
  [ "$served" = - ] || expect_certificate "$served"
  [ "$(list_keys)" = "$keys_before" ] || fail "$case_name: a key was left behind: $(list_keys)"
}

ok='^established TLS 1\.[23] CN=localhost$'
code='\(0x[0-9A-F]{8}\)'
#        name                listener   served     expected result line           options
connects system-unknown      tls        server     "^failed Untrusted .*$code\$"
tls_check add-root "$(windows_path "$pki/ca.pem")" || fail "the test CA cannot be added to the Root store"
connects system-roots        tls        server     "$ok"
# The program's own client trusts the same store, with no CAFile set.
case_name=probe-system-roots
MARQUO_WINE_DIRECT=1 timeout 60 "${emulator[@]}" "$probe" mqtt --host localhost --port "$port_tls" \
  --tls --seconds 3 >"$work/out" 2>&1 </dev/null
grep -q '^mon TLS connection established: .*subject CN=localhost, issuer CN=Marquo Test CA' \
  "$work/out" || fail "$case_name: no TLS session through the system's roots"
grep -q '^online$' "$work/out" || fail "$case_name: the probe did not go online"
connects cafile              tls        server     "$ok"                          --cafile ca.pem
connects cafile-bundle       tls        server     "$ok"                          --cafile ca-bundle.pem
connects other-ca            other      other      "^failed Untrusted .*$code\$"  --cafile ca.pem
connects only-cafile-anchors tls        server     "^failed Untrusted .*$code\$"  --cafile other-ca.pem
connects expired             expired    expired    '^failed Expired .*2021-01-01 00:00:00 UTC$' --cafile ca.pem
connects wrong-name          wrongname  wrongname  '^failed WrongName .*localhost$' --cafile ca.pem
# A broker that refuses the client's certificate sends an alert and resets
# the connection; the reset can overtake the alert, and then only the
# closed connection is seen.
refused='^failed (NoClientCert|ClientCertRefused|Handshake|ConnectionClosed) '
connects no-client-cert      req        -          "$refused"                     --cafile ca.pem
connects client-pkcs8        req        server     "$ok"                          --cafile ca.pem --cert client.pem --key client.key
connects client-pkcs1        req        server     "$ok"                          --cafile ca.pem --cert client.pem --key client-rsa.key
connects client-combined     req        server     "$ok"                          --cafile ca.pem --cert "$work/combined.pem"
connects client-p12          req        server     "$ok"                          --cafile ca.pem --cert client.p12 --cert-password secret
connects client-p12-nopass   req        server     "$ok"                          --cafile ca.pem --cert client-nopass.p12
connects client-foreign      req        -          "$refused"                     --cafile ca.pem --cert foreign.pem --key foreign.key
connects p12-wrong-password  req        -          '^failed Files the CertFile .*client\.p12 cannot be opened with the CertPassword given' --cafile ca.pem --cert client.p12 --cert-password wrong
connects encrypted-key       req        -          '^failed Files the key in .*client-enc\.key is encrypted, .*; convert it with: openssl pkcs12 -export -in .*client\.pem -inkey .*client-enc\.key -out .*client\.p12$' --cafile ca.pem --cert client.pem --key client-enc.key
connects ec-key              req        -          '^failed Files the key in .*client-ec\.key is an EC key' --cafile ca.pem --cert client-ec.pem --key client-ec.key
connects key-of-another      req        -          '^failed Files the key in .*foreign\.key does not belong to the certificate in .*client\.pem$' --cafile ca.pem --cert client.pem --key foreign.key
connects no-key              req        -          '^failed Files the CertFile .*client\.pem holds no private key' --cafile ca.pem --cert client.pem
connects cert-not-cert       req        -          '^failed Files the CertFile .*client\.key holds no certificate$' --cafile ca.pem --cert client.key --key client.key
connects cafile-not-cert     tls        -          '^failed Files the CAFile .*client\.key holds no certificate$' --cafile client.key
connects cafile-missing      tls        -          "^failed Files the CAFile .*missing\\.pem cannot be read: .*$code\$" --cafile missing.pem
connects certfile-missing    req        -          "^failed Files the CertFile .*missing\\.p12 cannot be read: .*$code\$" --cafile ca.pem --cert missing.p12
connects keyfile-missing     req        -          "^failed Files the KeyFile .*missing\\.key cannot be read: .*$code\$" --cafile ca.pem --cert client.pem --key missing.key

# A key left by a process that crashed: kept while the process runs, removed
# by RemoveLeftoverTlsKeys once it has ended.
case_name=leftover-keys
MARQUO_WINE_DIRECT=1 timeout 120 "${emulator[@]}" "$check" leak-key --hold 15 \
  --cert "$(windows_path "$pki/client.pem")" --key "$(windows_path "$pki/client.key")" \
  >"$work/holder.out" 2>&1 &
holder_pid=$!
end=$((SECONDS + 60))
until grep -q '^leaking$' "$work/holder.out" 2>/dev/null; do
  kill -0 "$holder_pid" 2>/dev/null || fail "leak-key ended early: $(cat "$work/holder.out")"
  ((SECONDS < end)) || fail "leak-key did not store its key within 60 s"
  sleep 0.2
done
tls_check remove-leftovers || fail "remove-leftovers failed"
list_keys | grep -q '^key MarquoVoiceBridge-TLS-' ||
  fail "the key of a running process was removed, or never stored: $(list_keys)"
end=$((SECONDS + 60))
while kill -0 "$holder_pid" 2>/dev/null; do
  ((SECONDS < end)) || fail "leak-key did not end"
  sleep 0.2
done
wait "$holder_pid"
holder_pid=
list_keys | grep -q '^key MarquoVoiceBridge-TLS-' || fail "the crashed process left no key to remove"
tls_check remove-leftovers || fail "remove-leftovers failed"
[ "$(list_keys)" = "$keys_before" ] || fail "the leftover key was not removed: $(list_keys)"

echo "PASS (tls_engine_win32)"
