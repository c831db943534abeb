#!/usr/bin/env bash
# The client against a real broker, through `marquo-probe mqtt`: Debian's
# mosquitto, started here on a free port of 127.0.0.1 and stopped when the
# test ends. One case per run:
#
#   broker_probe_test.sh CASE PROBE [EMULATOR...]
#
# CASE is receive, restart, password, sigstop, qos, publish, persistent,
# listen, v311, ipv6 or localhost, or one of the TLS cases (tls_trust,
# tls_refused, tls_clientcert, tls_burst, tls_restart, tls_sigstop,
# tls_mixup, tls_files, tls_listen, tls_ipv6), whose broker has TLS
# listeners with certificates made at the start; PROBE the built
# marquo-probe; EMULATOR the command that runs it (scripts/wine-run.sh for
# the Windows build). The IPv6 cases (ipv6, localhost, tls_ipv6) give the
# broker listeners on ::1 as well, and exit with 77 (skipped) where the
# system has no IPv6. The cases v311_refuse, v311_close and noread play a
# broker mosquitto cannot be made into, the fake version_broker named by
# MARQUO_VERSION_BROKER (POSIX builds only). Every wait is bounded, so a
# hang fails the case.
set -uo pipefail
case_name=$1
probe=$2
shift 2
emulator=("$@")

work=$(mktemp -d)
probe_pid=
fake_pid=
cleanup() {
  # Only the script's own shell cleans up: should a subshell of it (a
  # command substitution, a job started with &) ever run this trap, it must
  # not take the work folder and the broker from the script still running.
  [ "$BASHPID" = "$$" ] || return 0
  [ -n "$probe_pid" ] && kill "$probe_pid" 2>/dev/null
  [ -n "$fake_pid" ] && kill -KILL "$fake_pid" 2>/dev/null
  broker_stop
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL ($case_name): $*"
  echo "---- probe output"
  cat "$work/probe.out" 2>/dev/null
  echo "---- broker log"
  tail -n 30 "$work/broker.log" 2>/dev/null
  echo "---- fake broker output"
  cat "$work/fake.out" 2>/dev/null
  # What the probe, the broker and Wine's server were doing, for a case
  # that waited in vain: a stopped process shows as T, a blocked one with
  # the kernel function it waits in.
  echo "---- processes"
  ps -eo pid,stat,wchan:24,etime,args 2>/dev/null | grep -E 'marquo-probe|mosquitto|wineserver' |
    grep -v grep
  exit 1
}

pub_auth=() # the credentials mosquitto_pub needs, if any
. "$(dirname "$0")/../../scripts/lib/broker.sh"

# The TLS cases get a test PKI and a broker with TLS listeners beside the
# plain one (scripts/lib/broker.sh names their ports).
if [[ $case_name == tls_* ]]; then
  pki="$work/pki"
  mkdir -p "$pki"
  timeout 60 bash "$(dirname "$0")/../tls/make_pki.sh" "$pki" || {
    echo "FAIL ($case_name): the test certificates could not be made"
    exit 1
  }
fi

# A file's name as the probe takes it: under Wine drive Z: is the root.
native_path() {
  if ((${#emulator[@]})); then
    printf 'Z:%s' "${1//\//\\}"
  else
    printf '%s' "$1"
  fi
}
windows() { ((${#emulator[@]})); }
start_broker() { broker_start; }
start_first_broker() { broker_start_first "$@" || fail "no broker could be started"; }
# The broker with listeners on ::1 too; a system that cannot listen there
# skips the case.
start_ipv6_broker() {
  ipv6=1
  if ! broker_start_first; then
    if grep -qiE 'address (family )?not (supported|available)|cannot assign' "$work/broker.stderr" \
      "$work/broker.log" 2>/dev/null; then
      echo "SKIP ($case_name): no IPv6 loopback on this system"
      exit 77
    fi
    fail "no broker could be started"
  fi
}
# Ends a probe started with --seconds that is online, and keeps its output.
end_probe_as() {
  kill "$probe_pid" 2>/dev/null
  wait_probe_end 20
  mv "$work/probe.out" "$work/probe-$1.out"
}
stop_broker() { broker_stop; }

# Starts the probe with its output in a file. Under Wine the program writes
# that file itself (wine-run.sh would pass the output on only at the end).
start_probe() {
  if ((${#emulator[@]})); then
    MARQUO_WINE_DIRECT=1 "${emulator[@]}" "$probe" mqtt --port "$port" "$@" >"$work/probe.out" 2>&1 &
  else
    "$probe" mqtt --port "$port" "$@" >"$work/probe.out" 2>&1 &
  fi
  probe_pid=$!
}

# Starts `marquo-probe listen` on the settings file $1, like start_probe.
# Under Wine the file is named by its Windows path: drive Z: is the root.
start_listen() {
  if ((${#emulator[@]})); then
    MARQUO_WINE_DIRECT=1 "${emulator[@]}" "$probe" listen "Z:${1//\//\\}" >"$work/probe.out" 2>&1 &
  else
    "$probe" listen "$1" >"$work/probe.out" 2>&1 &
  fi
  probe_pid=$!
}

# Waits up to $2 seconds for a line matching the pattern $1 (grep -E) to
# appear $3 times (default 1).
wait_for() {
  local pattern=$1 seconds=$2 times=${3:-1}
  local end=$((SECONDS + seconds))
  while ((SECONDS < end)); do
    local count
    count=$(grep -cE "$pattern" "$work/probe.out" 2>/dev/null)
    ((${count:-0} >= times)) && return 0
    sleep 0.1
  done
  fail "no \"$pattern\" (x$times) within $seconds s"
}

# The probe is subscribed once one of these markers has come back to it.
wait_subscribed() {
  local end=$((SECONDS + 20))
  while ((SECONDS < end)); do
    mosquitto_pub -p "$port" "${pub_auth[@]}" -t "$1" -m ready 2>/dev/null
    grep -qE "^msg 0 0 $1 ready$" "$work/probe.out" && return 0
    sleep 0.2
  done
  fail "the subscription to $1 did not take within 20 s"
}

wait_probe_end() {
  local end=$((SECONDS + ${1:-30}))
  while ((SECONDS < end)); do
    if ! kill -0 "$probe_pid" 2>/dev/null; then
      wait "$probe_pid"
      probe_status=$?
      probe_pid=
      return 0
    fi
    sleep 0.1
  done
  fail "the probe did not end"
}

# start_fake MODE: the fake broker, with $port set to the port it listens on.
start_fake() {
  [ -x "${MARQUO_VERSION_BROKER:-}" ] || fail "no fake broker in MARQUO_VERSION_BROKER"
  "$MARQUO_VERSION_BROKER" "$work/port" "$1" 100 >"$work/fake.out" 2>&1 &
  fake_pid=$!
  local end=$((SECONDS + 10))
  until [ -s "$work/port" ]; do
    ((SECONDS < end)) || fail "the fake broker did not start"
    sleep 0.1
  done
  port=$(cat "$work/port")
}

# wait_fake_done SECONDS: the fake broker has seen what it waits for.
wait_fake_done() {
  local end=$((SECONDS + $1))
  until grep -q '^done$' "$work/fake.out"; do
    grep -q '^fail' "$work/fake.out" && fail "the fake broker failed"
    ((SECONDS < end)) || fail "the fake broker was not done within $1 s"
    sleep 0.1
  done
}

# The probe's peak resident memory in KiB.
probe_peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$probe_pid/status"; }

case "$case_name" in
receive)
  # A 64 KiB message and a burst of a thousand, each once and in order.
  start_first_broker
  start_probe --sub t 0 --sub ready 0 --seconds 60
  wait_for '^online$' 20
  wait_subscribed ready
  head -c 65536 /dev/zero | tr '\0' 'x' | mosquitto_pub -p "$port" -t t -s ||
    fail "mosquitto_pub failed"
  seq 1 1000 | mosquitto_pub -p "$port" -t t -l || fail "mosquitto_pub failed"
  wait_for '^msg 0 0 t ' 30 1001
  big=$(grep '^msg 0 0 t ' "$work/probe.out" | head -n 1 | cut -d' ' -f5)
  [ "${#big}" -eq 65536 ] || fail "the 64 KiB message arrived with ${#big} bytes"
  grep '^msg 0 0 t ' "$work/probe.out" | tail -n +2 | cut -d' ' -f5 >"$work/burst"
  seq 1 1000 | cmp -s - "$work/burst" || fail "the burst did not arrive once each, in order"
  kill -TERM "$probe_pid" 2>/dev/null
  # Under Wine a POSIX signal does not reach the program as Ctrl+C; its
  # --seconds ends it there.
  ;;
restart)
  # The broker stopped and started again on the same port: the client
  # notices, reconnects within about 7 s and renews its subscription.
  start_first_broker
  start_probe --sub ready 0 --seconds 90
  wait_for '^online$' 20
  wait_subscribed ready
  stop_broker
  wait_for '^offline dropped$' 10
  start_broker || fail "the broker did not start again on port $port"
  restarted=$SECONDS
  wait_for '^online$' 10 2
  ((SECONDS - restarted <= 8)) || fail "online again only after $((SECONDS - restarted)) s"
  wait_subscribed ready
  ;;
password)
  # Bad credentials are refused, and the next attempt waits a minute (the
  # refusal's pause), so the broker is not hammered; good ones connect.
  : >"$work/passwords"
  mosquitto_passwd -b "$work/passwords" cabinet right >/dev/null 2>&1 ||
    fail "mosquitto_passwd failed"
  start_first_broker password
  pub_auth=(-u cabinet -P right)
  start_probe --user cabinet --password wrong --seconds 8
  wait_probe_end 40
  grep -qE '^mon Connection (BAD LOGIN|NOT AUTHORISED)$' "$work/probe.out" ||
    fail "no refusal text"
  (($(grep -c '^mon Connecting to ' "$work/probe.out") == 1)) || fail "attempted again"
  grep -q '^online$' "$work/probe.out" && fail "online with bad credentials"
  start_probe --user cabinet --password right --sub ready 0 --seconds 60
  wait_for '^online$' 20
  wait_subscribed ready
  ;;
sigstop)
  # A broker that stops answering while the TCP connection stays open is
  # noticed within about 20 s; once it answers again the client is back.
  start_first_broker
  start_probe --sub ready 0 --seconds 120
  wait_for '^online$' 20
  wait_subscribed ready
  kill -STOP "$broker_pid"
  stopped=$SECONDS
  wait_for '^mon Nothing received from the broker' 30
  ((SECONDS - stopped <= 25)) || fail "noticed only after $((SECONDS - stopped)) s"
  kill -CONT "$broker_pid"
  resumed=$SECONDS
  wait_for '^online$' 40 2
  ((SECONDS - resumed <= 32)) || fail "online again only after $((SECONDS - resumed)) s"
  ;;
qos)
  # Bursts of a thousand at QoS 1 and at QoS 2, each delivered once and in
  # order.
  start_first_broker
  start_probe --sub t 2 --sub ready 0 --seconds 120
  wait_for '^online$' 20
  wait_subscribed ready
  seq 1 1000 | mosquitto_pub -p "$port" -t t -q 1 -l || fail "mosquitto_pub failed"
  seq 1 1000 | mosquitto_pub -p "$port" -t t -q 2 -l || fail "mosquitto_pub failed"
  wait_for '^msg 2 0 t ' 60 1000
  for qos in 1 2; do
    grep "^msg $qos 0 t " "$work/probe.out" | cut -d' ' -f5 >"$work/burst$qos"
    seq 1 1000 | cmp -s - "$work/burst$qos" ||
      fail "the QoS $qos burst did not arrive once each, in order"
  done
  ;;
publish)
  # What the client publishes at QoS 1 and 2 arrives once, and its
  # in-flight store is empty afterwards (every packet answered).
  start_first_broker
  mosquitto_sub -p "$port" -q 2 -t 'out/#' -v -C 2 -W 60 >"$work/sub.out" 2>&1 &
  sub_pid=$!
  sleep 1
  start_probe --pub out/1 one 1 0 --pub out/2 two 2 0 --seconds 5
  wait_probe_end 40
  wait "$sub_pid" || fail "mosquitto_sub did not get both messages: $(cat "$work/sub.out")"
  [ "$(cat "$work/sub.out")" = $'out/1 one\nout/2 two' ] || fail "mosquitto_sub got: $(cat "$work/sub.out")"
  grep -q '^mon ACK Message 1 disposed of\.$' "$work/probe.out" || fail "no PUBACK handled"
  grep -q '^mon COMP Message 2 disposed of\.$' "$work/probe.out" || fail "no PUBCOMP handled"
  grep -q 'Re-issuing' "$work/probe.out" && fail "a packet was sent again"
  ;;
persistent)
  # A persistent session whose connection is cut while QoS 1 and 2 messages
  # are published for it gets all of them after it reconnects, each QoS 2
  # message once. The cut: the probe is stopped until the broker gives up
  # on it (1.5 x its keep-alive of 2 s), so the broker drops the connection
  # while the client, its stores and its session live on.
  start_first_broker
  start_probe --id cabinet-test --no-clean --keepalive 2 --sub p 2 --sub ready 0 --seconds 120
  wait_for '^online$' 20
  wait_subscribed ready
  kill -STOP "$probe_pid"
  seq 1 50 | mosquitto_pub -p "$port" -t p -q 1 -l || fail "mosquitto_pub failed"
  seq 51 100 | mosquitto_pub -p "$port" -t p -q 2 -l || fail "mosquitto_pub failed"
  end=$((SECONDS + 15))
  until grep -q 'cabinet-test.*timeout\|timeout.*cabinet-test' "$work/broker.log" || ((SECONDS > end)); do
    sleep 0.2
  done
  kill -CONT "$probe_pid"
  wait_for '^offline dropped$' 20
  wait_for '^online$' 30 2
  # Every message arrives; at QoS 1 a message may come twice (a PUBACK lost
  # in the cut), at QoS 2 never.
  end=$((SECONDS + 30))
  while ((SECONDS < end)); do
    grep -E '^msg [12] 0 p ' "$work/probe.out" | cut -d' ' -f5 | sort -n | uniq >"$work/got"
    seq 1 100 | cmp -s - "$work/got" && break
    sleep 0.2
  done
  seq 1 100 | cmp -s - "$work/got" || fail "messages queued for the session were lost"
  grep -E '^msg 2 0 p ' "$work/probe.out" | cut -d' ' -f5 | sort -n >"$work/qos2"
  seq 51 100 | cmp -s - "$work/qos2" || fail "a QoS 2 message was not delivered exactly once"
  ;;
listen)
  # The bridge's handling of what arrives, shown and not carried out: the
  # connection and topic come from a settings file, and so does a phrase
  # list of the user's own; a retained message, which the broker hands to
  # every new subscription, is shown as not carried out.
  start_first_broker
  envelope() { echo "{\"data\":[\"{\\\"action\\\":\\\"process\\\",\\\"what\\\":\\\"$1\\\"}\"]}"; }
  mosquitto_pub -p "$port" -t cabinet/voice -r -m "$(envelope 'Find Game Old Quest')" ||
    fail "mosquitto_pub failed"
  printf '[MarquoGoogInt]\r\nHostEdit=127.0.0.1\r\nPortEdit=%s\r\nSubEdit=cabinet/voice\r\nEditFind=Locate,Find\r\n' \
    "$port" >"$work/settings.ini"
  start_listen "$work/settings.ini"
  wait_for '^now online:$' 20
  head -n 1 "$work/probe.out" | grep -q '^the user name is empty: the bridge itself would not connect$' ||
    fail "no word that the bridge would not connect without a user name"
  grep -qE "^.* :Connecting to 127\.0\.0\.1 on Port $port\$" "$work/probe.out" ||
    fail "no stamped monitor text for the connection"
  wait_for '^none$' 20
  grep -A 2 -E '^.* :\{"data".*Old Quest' "$work/probe.out" >"$work/retained"
  [ "$(tail -n 2 "$work/retained")" = $'not carried out: a retained message is a replay, not a new command\nnone' ] ||
    fail "the retained message was not shown as not carried out"
  mosquitto_pub -p "$port" -t cabinet/voice -m "$(envelope 'Find Game Castle Quest')" ||
    fail "mosquitto_pub failed"
  mosquitto_pub -p "$port" -t cabinet/voice -m "$(envelope 'Locate Castle Quest')" ||
    fail "mosquitto_pub failed"
  wait_for '^search 1 ' 20 2
  [ "$(grep -E '^(processed|search) ' "$work/probe.out")" = 'processed find ->  game castle quest
search 1 { "FN":1, "SS":"game castle quest" }
processed find ->  castle quest
search 1 { "FN":1, "SS":"castle quest" }' ] || fail "the messages were not resolved as the bridge resolves them"
  if ((${#emulator[@]} == 0)); then
    kill -TERM "$probe_pid"
    wait_probe_end 20
    ((probe_status == 0)) || fail "the probe ended with status $probe_status"
  fi
  ;;
tls_trust)
  # The broker's certificate is trusted through CAFile, through a CAFile of
  # several anchors, and through the system's own roots.
  start_first_broker
  start_probe --host localhost --port "$port_tls" --cafile "$(native_path "$pki/ca.pem")" \
    --sub ready 0 --seconds 60
  wait_for '^online$' 20
  wait_for '^mon TLS connection established: TLS 1\.[23], broker certificate subject CN=localhost, issuer CN=Marquo Test CA$' 1
  wait_subscribed ready
  kill "$probe_pid" 2>/dev/null
  wait_probe_end 20
  start_probe --host mqtts://localhost --port "$port_tls" --cafile "$(native_path "$pki/ca-bundle.pem")" \
    --seconds 60
  wait_for '^online$' 20
  kill "$probe_pid" 2>/dev/null
  wait_probe_end 20
  if ! windows; then
    # OpenSSL's default locations follow SSL_CERT_FILE.
    SSL_CERT_FILE="$pki/ca.pem" start_probe --host localhost --port "$port_tls" --tls --seconds 60
    wait_for '^online$' 20
    kill "$probe_pid" 2>/dev/null
    wait_probe_end 20
  fi
  # Without the test CA among the system's roots the same broker is refused.
  start_probe --host localhost --port "$port_tls" --tls --seconds 3
  wait_probe_end 30
  grep -q "^mon TLS handshake failed: the broker's certificate is not trusted" "$work/probe.out" ||
    fail "a certificate of an unknown CA was not refused"
  grep -q '^online$' "$work/probe.out" && fail "online with an untrusted certificate"
  ;;
tls_refused)
  # Each refused certificate names its cause and is tried again 6 s later.
  start_first_broker
  ca=$(native_path "$pki/ca.pem")
  for refused in "other|is not trusted \\(.*\\): subject CN=localhost, issuer CN=Marquo Other CA" \
    "expired|expired on 2021-01-01 00:00:00 UTC: subject CN=localhost, issuer CN=Marquo Test CA" \
    "wrongname|is for DNS:broker\\.invalid, not for localhost"; do
    name=${refused%%|*}
    text=${refused#*|}
    listener_port=port_tls_$name
    start_probe --host localhost --port "${!listener_port}" --cafile "$ca" --seconds 8
    wait_probe_end 40
    mv "$work/probe.out" "$work/probe-$name.out"
    (($(grep -cE "^mon TLS handshake failed: the broker's certificate $text\$" "$work/probe-$name.out") == 2)) || {
      cp "$work/probe-$name.out" "$work/probe.out"
      fail "$name: not refused twice with its text"
    }
    grep -q '^online$' "$work/probe-$name.out" && fail "$name: online"
    # The refused certificate is shown in full.
    grep -qE '^cert 0 sha256 ([0-9A-F]{2}:){31}[0-9A-F]{2}$' "$work/probe-$name.out" || {
      cp "$work/probe-$name.out" "$work/probe.out"
      fail "$name: the certificate was not shown"
    }
  done
  ;;
tls_clientcert)
  # A listener that requires a client certificate: accepted from our CA as
  # PEM (PKCS#8 and PKCS#1 keys) and PKCS#12 (with and without a
  # password), refused when missing or from another CA.
  start_first_broker
  ca=$(native_path "$pki/ca.pem")
  accepted=("--cert $(native_path "$pki/client.pem") --key $(native_path "$pki/client.key")"
    "--cert $(native_path "$pki/client.pem") --key $(native_path "$pki/client-rsa.key")"
    "--cert $(native_path "$pki/client.p12") --cert-password secret"
    "--cert $(native_path "$pki/client-nopass.p12")")
  if ! windows; then
    accepted+=("--cert $pki/client-ec.pem --key $pki/client-ec.key"
      "--cert $pki/client.pem --key $pki/client-enc.key --cert-password secret")
  fi
  for credentials in "${accepted[@]}"; do
    # The probe ends by itself, so it removes the key it stored: under Wine
    # a signal ends the program without its clean-up, and a key left in
    # the user's profile by a PKCS#12 import would be in the next one's way.
    # The paths hold no blanks, so the words split where they should.
    # shellcheck disable=SC2086
    start_probe --host localhost --port "$port_tls_req" --cafile "$ca" $credentials --seconds 4
    wait_probe_end 30
    grep -q '^online$' "$work/probe.out" || fail "not online with $credentials"
    mv "$work/probe.out" "$work/probe-accepted.out"
  done
  start_probe --host localhost --port "$port_tls_req" --cafile "$ca" --seconds 2
  wait_probe_end 30
  grep -q '^mon TLS handshake failed: .*client certificate' "$work/probe.out" ||
    fail "a missing client certificate was not named"
  start_probe --host localhost --port "$port_tls_req" --cafile "$ca" \
    --cert "$(native_path "$pki/foreign.pem")" --key "$(native_path "$pki/foreign.key")" --seconds 2
  wait_probe_end 30
  grep -q '^mon TLS handshake failed: .*refused the client certificate' "$work/probe.out" ||
    fail "a foreign client certificate was not named as refused"
  grep -q '^online$' "$work/probe.out" && fail "online with a foreign client certificate"
  if windows; then
    # Windows cannot read an encrypted PEM key; the probe says how to
    # convert it and ends at once.
    start_probe --host localhost --port "$port_tls_req" --cafile "$ca" \
      --cert "$(native_path "$pki/client.pem")" --key "$(native_path "$pki/client-enc.key")" \
      --cert-password secret --seconds 30
    wait_probe_end 30
    ((probe_status == 2)) || fail "an encrypted key ended the probe with $probe_status"
    grep -q 'openssl pkcs12 -export' "$work/probe.out" || fail "no conversion command"
  fi
  ;;
tls_burst)
  # A 64 KiB message and a burst of a thousand at QoS 1 over TLS, each once
  # and in order.
  start_first_broker
  start_probe --host localhost --port "$port_tls" --cafile "$(native_path "$pki/ca.pem")" \
    --sub t 1 --sub ready 0 --seconds 90
  wait_for '^online$' 20
  wait_subscribed ready
  head -c 65536 /dev/zero | tr '\0' 'x' |
    mosquitto_pub -h localhost -p "$port_tls" --cafile "$pki/ca.pem" -t t -q 1 -s ||
    fail "mosquitto_pub failed"
  seq 1 1000 | mosquitto_pub -h localhost -p "$port_tls" --cafile "$pki/ca.pem" -t t -q 1 -l ||
    fail "mosquitto_pub failed"
  wait_for '^msg 1 0 t ' 60 1001
  big=$(grep '^msg 1 0 t ' "$work/probe.out" | head -n 1 | cut -d' ' -f5)
  [ "${#big}" -eq 65536 ] || fail "the 64 KiB message arrived with ${#big} bytes"
  grep '^msg 1 0 t ' "$work/probe.out" | tail -n +2 | cut -d' ' -f5 >"$work/burst"
  seq 1 1000 | cmp -s - "$work/burst" || fail "the burst did not arrive once each, in order"
  ;;
tls_restart)
  # The broker stopped and started again: the TLS session comes back.
  start_first_broker
  start_probe --host localhost --port "$port_tls" --cafile "$(native_path "$pki/ca.pem")" \
    --sub ready 0 --seconds 90
  wait_for '^online$' 20
  wait_subscribed ready
  stop_broker
  wait_for '^offline dropped$' 10
  start_broker || fail "the broker did not start again on port $port"
  restarted=$SECONDS
  wait_for '^online$' 10 2
  ((SECONDS - restarted <= 8)) || fail "online again only after $((SECONDS - restarted)) s"
  wait_for '^mon TLS connection established' 1 2
  wait_subscribed ready
  ;;
tls_sigstop)
  # A broker that stops answering under a TLS session is noticed by the
  # silence watch (twice the keep-alive of 2 s), and the session comes back
  # once it answers again.
  start_first_broker
  start_probe --host localhost --port "$port_tls" --cafile "$(native_path "$pki/ca.pem")" \
    --keepalive 2 --sub ready 0 --seconds 90
  wait_for '^online$' 20
  wait_subscribed ready
  kill -STOP "$broker_pid"
  stopped=$SECONDS
  wait_for '^mon Nothing received from the broker for 4 seconds' 15
  ((SECONDS - stopped <= 8)) || fail "noticed only after $((SECONDS - stopped)) s"
  kill -CONT "$broker_pid"
  wait_for '^online$' 40 2
  wait_subscribed ready
  ;;
tls_mixup)
  # TLS to the plain port and plain MQTT to a TLS port: neither connects,
  # and each says what happened. mosquitto answers both with a reset and
  # no byte; a peer that does answer is recognised by the connection's own
  # tests on the scripted socket.
  start_first_broker
  start_probe --host mqtts://localhost --port "$port" --cafile "$(native_path "$pki/ca.pem")" --seconds 2
  wait_probe_end 30
  grep -qE '^mon TLS handshake failed: the connection was (reset|closed) before the broker answered$' \
    "$work/probe.out" || fail "TLS to the plain port was not explained"
  mv "$work/probe.out" "$work/probe-tls.out"
  start_probe --host mqtt://localhost --port "$port_tls" --seconds 2
  wait_probe_end 30
  grep -qE '^mon Connection (reset|closed) before the broker answered$' "$work/probe.out" ||
    fail "plain MQTT to the TLS port was not explained"
  grep -q '^online$' "$work/probe.out" "$work/probe-tls.out" && fail "a mixed-up connection went online"
  ;;
tls_files)
  # A file named on the command line that cannot be used ends the probe at
  # once with status 2 and a message; the broker is not even tried.
  start_first_broker
  for files in "--cafile $(native_path "$work/missing.pem")|CAFile .*missing\.pem cannot be read" \
    "--cafile $(native_path "$pki/ca.key")|CAFile .*ca\.key holds no certificate" \
    "--cert $(native_path "$pki/client.p12") --cert-password wrong|CertFile .*client\\.p12 cannot be opened with the CertPassword given"; do
    # shellcheck disable=SC2086
    start_probe --host localhost --port "$port_tls" ${files%%|*} --seconds 30
    wait_probe_end 30
    ((probe_status == 2)) || fail "${files%%|*}: the probe ended with $probe_status"
    grep -qE "^marquo-probe: the ${files#*|}" "$work/probe.out" || fail "${files%%|*}: no message"
    grep -q '^mon Connecting' "$work/probe.out" && fail "${files%%|*}: the broker was tried"
  done
  ;;
tls_listen)
  # listen takes the TLS keys of a settings file, with paths relative to
  # the file's folder, as the bridge takes them from its program folder.
  start_first_broker
  mkdir -p "$work/app/certs"
  cp "$pki/ca.pem" "$work/app/certs/ca.pem"
  printf '[MarquoGoogInt]\r\nHostEdit=mqtts://localhost\r\nPortEdit=%s\r\nUserEdit=cabinet\r\nSubEdit=cabinet/voice\r\nCAFile=certs%sca.pem\r\n' \
    "$port_tls" "$(windows && echo '\' || echo /)" >"$work/app/settings.ini"
  start_listen "$work/app/settings.ini"
  wait_for '^now online:$' 20
  grep -qE '^.* :TLS connection established: ' "$work/probe.out" || fail "no TLS line"
  ;;
v311)
  # mosquitto speaks both versions and logs which one each client used
  # ("p2" for 3.1.1): a fixed 3.1.1 is all it sees, across a restart too.
  start_first_broker
  start_probe --protocol 3.1.1 --sub ready 0 --seconds 60
  wait_for '^online$' 20
  wait_subscribed ready
  grep -q '^mon The broker accepted MQTT 3\.1\.1$' "$work/probe.out" || fail "no acceptance text"
  stop_broker
  wait_for '^offline dropped$' 10
  start_broker || fail "the broker did not start again on port $port"
  wait_for '^online$' 10 2
  wait_subscribed ready
  (($(grep -cE 'New client connected from .* \(p2, ' "$work/broker.log") >= 1)) ||
    fail "mosquitto did not see MQTT 3.1.1"
  grep -qE 'New client connected from .* \(p1, ' "$work/broker.log" && fail "MQTT 3.1 was sent"
  ;;
v311_refuse | v311_close)
  # A broker that takes 3.1.1 only, refusing 3.1 with CONNACK 1 or hanging
  # up on it: auto reaches it without a setting, keeps 3.1.1 for the rest of
  # the run, and comes back in it after the broker's restart.
  start_fake "$([ "$case_name" = v311_refuse ] && echo refuse-31 || echo close-31)"
  start_probe --sub ready 0 --seconds 60
  wait_fake_done 40
  expected=$'connect MQIsdp 3\nconnect MQTT 4\nsubscribed\nrestart\nconnect MQTT 4\nsubscribed\ndone'
  [ "$(cat "$work/fake.out")" = "$expected" ] || fail "the connections went otherwise"
  wait_for '^online$' 10 2
  grep -q '^mon The broker accepted MQTT 3\.1\.1$' "$work/probe.out" || fail "no acceptance text"
  ;;
noread)
  # A broker that floods QoS 1 messages and never reads: the PUBACKs it
  # does not take may not pile up in the client. The connection is left
  # once they pass the bound, with a text, and the next one is served.
  start_fake noread
  start_probe --sub ready 0 --seconds 90
  wait_fake_done 60
  peak=$(probe_peak_kib)
  grep -q '^mon the broker does not read what we send; closing the connection$' "$work/probe.out" ||
    fail "the jammed connection was not named"
  limit=${MARQUO_PEAK_LIMIT_KIB:-32768}
  echo "  $(grep '^flooded' "$work/fake.out"); peak resident memory of the probe: $peak KiB"
  ((peak < limit)) || fail "the probe's peak memory was $peak KiB"
  ;;
ipv6)
  # The broker's listener on ::1, reached by the address as typed, with and
  # without brackets; messages published on the IPv4 listener reach it.
  start_ipv6_broker
  for host in '::1' '[::1]'; do
    start_probe --host "$host" --port "$port_ipv6" --sub ready 0 --seconds 60
    wait_for '^online$' 20
    grep -q '^mon Trying address ::1$' "$work/probe.out" || fail "$host: no attempt named ::1"
    wait_subscribed ready
    end_probe_as "$host"
  done
  ;;
localhost)
  # A name with addresses of both families connects wherever the broker
  # listens: an address that refuses gives way to the next one.
  start_ipv6_broker
  start_probe --host localhost --port "$port" --seconds 60
  wait_for '^online$' 20
  grep -q '^mon Trying address 127\.0\.0\.1$' "$work/probe.out" || fail "127.0.0.1 was not tried"
  if grep '^mon Address ' "$work/probe.out" | grep -vqE ': Connection refused \(#10061\); trying the next one$'; then
    fail "an address of localhost failed otherwise than refused"
  fi
  end_probe_as ipv4
  # The listener on ::1 alone: reached when localhost names ::1 here;
  # otherwise every address of localhost refuses.
  start_probe --host localhost --port "$port_ipv6" --seconds 60
  wait_for '^(online|mon Connection failed: .*)$' 20
  if grep -q '^mon Trying address ::1$' "$work/probe.out"; then
    wait_for '^online$' 20
  else
    grep -q '^mon Connection failed: Connection refused (#10061 in Connect)$' "$work/probe.out" ||
      fail "localhost without ::1 did not fail as refused"
    echo "note: localhost has no IPv6 address here; the listener on ::1 was not reachable by name"
  fi
  end_probe_as ipv6
  ;;
tls_ipv6)
  # TLS to an IPv6 address in brackets: the broker's certificate names
  # IP:::1, which is what it is checked against (on Windows by the engine
  # itself, since the system's SSL policy matches names).
  start_ipv6_broker
  start_probe --host 'mqtts://[::1]' --port "$port_tls_ipv6" --cafile "$(native_path "$pki/ca.pem")" \
    --sub ready 0 --seconds 60
  wait_for '^online$' 20
  grep -q '^mon Trying address ::1$' "$work/probe.out" || fail "no attempt named ::1"
  grep -qE '^mon TLS connection established: TLS 1\.[23], broker certificate subject CN=localhost, issuer CN=Marquo Test CA$' \
    "$work/probe.out" || fail "no TLS line"
  wait_subscribed ready
  end_probe_as ipv6
  # An address the certificate does not name is refused, by that address.
  start_probe --host mqtts://127.0.0.1 --port "$port_tls_wrongname" \
    --cafile "$(native_path "$pki/ca.pem")" --seconds 3
  wait_probe_end 30
  grep -q "^mon TLS handshake failed: the broker's certificate is for DNS:broker\.invalid, not for 127\.0\.0\.1$" \
    "$work/probe.out" || fail "a certificate that does not name the address was not refused"
  grep -q '^online$' "$work/probe.out" && fail "online with a certificate for another name"
  ;;
*)
  echo "unknown case $case_name"
  exit 2
  ;;
esac
echo "PASS ($case_name)"
