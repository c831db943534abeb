#!/usr/bin/env bash
# The whole bridge, end to end: the real MarquoGoogInt program in a private
# program folder with a settings file, a private mosquitto on a free port of
# 127.0.0.1, and marquo-frontend listening on the control endpoint, which
# prints every request the bridge posts. Voice commands are published with
# mosquitto_pub in the voice service's envelope. One case per run:
#
#   bridge_e2e_test.sh CASE BRIDGE FRONTEND HOSTILE-BROKER
#
# CASE is commands, launch, restart, wake, nouser, port, retained, second,
# sigterm, sighup, closedfds, slowreader, slowreader_drain, payloads,
# hostile, tls_hostile, kills or tls. HOSTILE-BROKER is the
# fake broker of the hostile cases. Every wait is bounded, so a hang fails
# the case.
set -uo pipefail
case_name=$1
bridge=$2
frontend=$3
hostile_broker=${4:-}
# The most resident memory the bridge may reach in the hostile cases: a few
# MiB of its own, half of the 64 MiB the fake broker sends after announcing
# 256 MiB. Sanitized builds need more for the sanitizer's own bookkeeping.
peak_limit_kib=${MARQUO_PEAK_LIMIT_KIB:-32768}

work=$(mktemp -d)
. "$(dirname "$0")/../../scripts/lib/broker.sh"
bridge_pid=
frontend_pid=
publisher_pid=
reader_pid=
hostile_pid=
cleanup() {
  # Only the script's own shell cleans up: should a subshell of it (a
  # command substitution, a job started with &) ever run this trap, it must
  # not take the work folder and the broker from the script still running.
  [ "$BASHPID" = "$$" ] || return 0
  [ -n "$bridge_pid" ] && kill -KILL "$bridge_pid" 2>/dev/null
  [ -n "$frontend_pid" ] && kill "$frontend_pid" 2>/dev/null
  [ -n "$publisher_pid" ] && kill "$publisher_pid" 2>/dev/null
  [ -n "$reader_pid" ] && touch "$work/go"
  [ -n "$hostile_pid" ] && kill -KILL "$hostile_pid" 2>/dev/null
  broker_stop
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL ($case_name): $*"
  echo "---- bridge output"
  cat "$work/bridge.out" 2>/dev/null
  echo "---- frontend output"
  cat "$work/frontend.out" 2>/dev/null
  echo "---- broker log"
  tail -n 30 "$work/broker.log" 2>/dev/null
  exit 1
}

# The program folder: the bridge beside its settings file and launch folder.
# A copy, not a link, since the program folder is where the executable
# really is.
app="$work/app"
mkdir -p "$app/launch"
cp "$bridge" "$app/MarquoGoogInt"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

. "$(dirname "$0")/bridge_e2e_common.sh"

start_frontend() {
  "$frontend" >"$work/frontend.out" 2>&1 &
  frontend_pid=$!
  wait_for listening 10 1 "$work/frontend.out"
}

start_bridge() {
  "$app/MarquoGoogInt" >"$work/bridge.out" 2>"$work/bridge.err" &
  bridge_pid=$!
}

# wait_for PATTERN SECONDS [TIMES [FILE]]: waits for a line matching the
# pattern (grep -E) to appear TIMES times in FILE (the bridge's output).
wait_for() {
  local pattern=$1 seconds=$2 times=${3:-1} file=${4:-$work/bridge.out}
  local end=$((SECONDS + seconds))
  while ((SECONDS < end)); do
    local count
    count=$(grep -cE -- "$pattern" "$file" 2>/dev/null)
    ((${count:-0} >= times)) && return 0
    sleep 0.1
  done
  fail "no \"$pattern\" (x$times) in $(basename "$file") within $seconds s"
}


# publish WHAT [ACTION [-r]]: a voice command in the service's envelope.
publish() {
  local what=$1 action=${2:-process}
  shift 2 2>/dev/null || shift $#
  mosquitto_pub -h 127.0.0.1 -p "$port" -t Flinto/ga "$@" \
    -m "{\"data\":[\"{\\\"action\\\":\\\"$action\\\",\\\"what\\\":\\\"$what\\\"}\"]}" ||
    fail "mosquitto_pub failed"
}

# publish_file FILE: the file's bytes, exactly, as one message.
publish_file() {
  mosquitto_pub -h 127.0.0.1 -p "$port" -t Flinto/ga -f "$1" || fail "mosquitto_pub -f failed"
}

# envelope WHAT [ACTION]: the voice service's envelope around a command
# whose "what" is WHAT as it stands, escapes and all.
envelope() {
  printf '{"data":["{\\"action\\":\\"%s\\",\\"what\\":\\"%s\\"}"]}' "${2:-process}" "$1"
}

# The bridge's peak resident memory in KiB.
peak_memory() {
  awk '/^VmHWM:/ { print $2 }' "/proc/$bridge_pid/status"
}

# The bridge handles messages in order, so once a marker's request has
# arrived every command published before it has been handled.
publish_marker() {
  publish "Find Game Marker $1"
  wait_for "^find .*marker $1" 10 1 "$work/frontend.out"
}

# start_fake_broker ARGS...: the fake broker with ARGS before its port
# file, its command's text and its time limit; sets $port.
start_fake_broker() {
  "$hostile_broker" "$@" "$work/hostile.port" "$fake_command" 200 >"$work/hostile.out" 2>&1 &
  hostile_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/hostile.port" ] && break
    sleep 0.1
  done
  [ -s "$work/hostile.port" ] || fail "the fake broker did not start"
  port=$(cat "$work/hostile.port")
}

# Waits for the fake broker's seven connections, the client waiting 6 s
# after each one closes, and for its command to reach the frontend.
fake_broker_done() {
  wait_for '^(done|fail)' 200 1 "$work/hostile.out"
  sed 's/^/  fake broker: /' "$work/hostile.out"
  grep -qx done "$work/hostile.out" || fail "the fake broker gave up"
  wait_for "^find .*$fake_command_match" 10 1 "$work/frontend.out"
  kill -0 "$bridge_pid" 2>/dev/null || fail "the bridge ended"
}

# The 256 MiB announcement and 64 MiB of its body are not buffered.
check_peak_memory() {
  peak=$(peak_memory)
  echo "  peak resident memory of the bridge: $peak KiB"
  ((peak < peak_limit_kib)) || fail "the bridge's peak memory was $peak KiB"
}

# slow_reader_bridge: the bridge online with its standard output into a
# FIFO whose reader opens it at once but reads nothing until $work/go
# exists (30 s at most), then copies it into bridge.out. The bridge's log
# fills the FIFO with payloads of 60 KB and then queues or drops its lines;
# a voice command still reaches the frontend meanwhile.
slow_reader_bridge() {
  broker_start_first || fail "no broker"
  settings "HostEdit=127.0.0.1" "PortEdit=$port" "UserEdit=cabinet"
  start_frontend
  mkfifo "$work/out.fifo"
  {
    for _ in $(seq 300); do
      [ -f "$work/go" ] && break
      sleep 0.1
    done
    cat >"$work/bridge.out"
  } <"$work/out.fifo" 2>/dev/null &
  reader_pid=$!
  "$app/MarquoGoogInt" >"$work/out.fifo" 2>"$work/bridge.err" &
  bridge_pid=$!
  wait_for 'Received SUBSCRIBE from CID' 20 1 "$work/broker.log"
  head -c 61440 /dev/zero | tr '\0' 'x' >"$work/large"
  for _ in $(seq 30); do
    publish_file "$work/large"
  done
  # The log shows a long payload shortened, so the lines that fill the
  # queue come from many payloads of 1000 bytes, which it shows whole: 2000
  # of them are about 2 MiB of log, twice the queue.
  yes "$(head -c 1000 /dev/zero | tr '\0' 'x')" | head -n 2000 >"$work/lines"
  mosquitto_pub -h 127.0.0.1 -p "$port" -t Flinto/ga -l <"$work/lines" ||
    fail "mosquitto_pub -l failed"
  publish "Find Game Slow Reader"
  wait_for '^find .*game slow reader' 10 1 "$work/frontend.out"
  kill -0 "$bridge_pid" 2>/dev/null || fail "the bridge ended"
}

online_bridge() {
  broker_start_first || fail "no broker"
  settings "HostEdit=127.0.0.1" "PortEdit=$port" "UserEdit=cabinet"
  start_frontend
  start_bridge
  wait_for '^now online:$' 20
}

case $case_name in
commands)
  online_bridge
  # An idle bridge has not loaded the sound server's client library, and
  # the libraries it brings; the first volume command loads it.
  ! grep -q 'libpulse' "/proc/$bridge_pid/maps" || fail "the idle bridge mapped libpulse"
  publish "Find Game Castle Quest"
  publish "Find Playlist Classics"
  publish "Playlist Classics"
  publish "Function Launch"
  publish "Function Exit"
  publish "Set Volume 40"
  publish "Launch" do
  publish "Volume"
  publish "Castle Quest" find
  publish_marker 1
  expect_requests \
    'find { "FN":1, "SS":"game castle quest" }' \
    'find { "FN":1, "SS":"playlist classics" }' \
    'find { "FN":2, "SS":"classics" }' \
    'function 7' \
    'function 15' \
    'find { "FN":1, "SS":"Castle Quest" }' \
    'find { "FN":1, "SS":"game marker 1" }'
  grep -qx 'processed volume ->  40' "$work/bridge.out" || fail "no volume line"
  grep -qx 'processed process -> Volume' "$work/bridge.out" || fail "no unmatched line"
  grep -q 'libpulse' "/proc/$bridge_pid/maps" || fail "the volume command did not load libpulse"
  ;;
launch)
  online_bridge
  printf 'echo ran >"%s/ran-backglass"\n' "$work" >"$app/launch/backglass.sh"
  # What a name that climbs out of the launch folder would reach.
  printf 'echo ran >"%s/ran-outside"\n' "$work" >"$app/x.sh"
  publish "Run Backglass"
  publish "../x" run
  publish '..\\\\x' run
  publish_marker 1
  for _ in $(seq 50); do
    [ -f "$work/ran-backglass" ] && break
    sleep 0.1
  done
  [ -f "$work/ran-backglass" ] || fail "launch/backglass.sh did not run"
  grep -qx "running: $app/launch/backglass.sh" "$work/bridge.out" || fail "no running line"
  grep -qx 'refused launch name: ../x' "$work/bridge.out" || fail "../x not refused"
  grep -qxF 'refused launch name: ..\x' "$work/bridge.out" || fail '..\x not refused'
  sleep 0.5
  [ ! -f "$work/ran-outside" ] || fail "a batch outside the launch folder ran"
  ;;
restart)
  online_bridge
  broker_stop
  broker_start || fail "the broker did not start again"
  # The client tries again 6 s after the connection closed.
  wait_for '^now online:$' 20 2
  publish_marker 1
  ;;
wake)
  # After a sleep the connection may be dead without a sign: here the
  # broker is stopped, so the connection stays open and silent. SIGUSR1 (a
  # system's resume hook) makes the bridge ask at once; without an answer
  # in 5 s it connects again at once, and is online as soon as the broker
  # answers, long before the silence watch (20 s) would have noticed.
  online_bridge
  kill -STOP "$broker_pid"
  kill -USR1 "$bridge_pid"
  wait_for ' :SIGUSR1 received$' 5
  wait_for ' :Checking the connection: the broker must answer within 5 seconds$' 5
  wait_for ' :No answer from the broker within 5 seconds; closing the connection$' 8
  wait_for ' :Connecting to 127\.0\.0\.1 on Port ' 3 2
  kill -CONT "$broker_pid"
  resumed=$SECONDS
  wait_for '^now online:$' 10 2
  ((SECONDS - resumed <= 5)) || fail "online again only $((SECONDS - resumed)) s after the broker"
  ! grep -q 'Nothing received from the broker' "$work/bridge.out" ||
    fail "the silence watch, not the check, found the dead connection"
  publish_marker 1
  ;;
nouser)
  broker_start_first || fail "no broker"
  settings "HostEdit=127.0.0.1" "PortEdit=$port" "UserEdit="
  start_bridge
  wait_for '^Log:$' 10
  sleep 2
  ! grep -q 'Connecting to' "$work/bridge.out" || fail "an empty user name connected"
  ! grep -q 'New connection' "$work/broker.log" || fail "the broker saw a connection"
  kill -TERM "$bridge_pid"
  wait_exit 10
  ;;
port)
  settings "HostEdit=127.0.0.1" "PortEdit=abc" "UserEdit=cabinet"
  start_bridge
  wait_for ' :Connecting to 127\.0\.0\.1 on Port 1883$' 10
  ;;
retained)
  broker_start_first || fail "no broker"
  # A command the broker keeps and hands to every new subscription.
  publish "Function Exit" process -r
  settings "HostEdit=127.0.0.1" "PortEdit=$port" "UserEdit=cabinet"
  start_frontend
  start_bridge
  wait_for '^not carried out: a retained message is a replay, not a new command$' 20
  grep -qF '"what\":\"Function Exit\"' "$work/bridge.out" || fail "the retained payload was not logged"
  publish_marker 1
  expect_requests 'find { "FN":1, "SS":"game marker 1" }'
  ;;
second)
  online_bridge
  first_pid=$bridge_pid
  "$app/MarquoGoogInt" >"$work/second.out" 2>"$work/second.err" &
  bridge_pid=$!
  wait_exit 10
  ((exit_status == 0)) || fail "the second copy exited with $exit_status"
  grep -q 'already running' "$work/second.err" || fail "the second copy did not say why it ended"
  bridge_pid=$first_pid
  (($(grep -c 'New client connected' "$work/broker.log") == 1)) ||
    fail "more than one copy connected"
  publish_marker 1
  ;;
sigterm)
  online_bridge
  kill -TERM "$bridge_pid"
  wait_exit 10
  ((exit_status == 0)) || fail "the bridge exited with $exit_status"
  grep -q 'Received DISCONNECT from CID' "$work/broker.log" || fail "no DISCONNECT reached the broker"
  ;;
sighup)
  # The end of the terminal or session that started the bridge: a close,
  # with a DISCONNECT, as SIGTERM.
  online_bridge
  kill -HUP "$bridge_pid"
  wait_exit 10
  ((exit_status == 0)) || fail "the bridge exited with $exit_status"
  grep -q 'Received DISCONNECT from CID' "$work/broker.log" || fail "no DISCONNECT reached the broker"
  ;;
closedfds)
  # Started with its standard descriptors closed, the bridge puts /dev/null
  # on them before it opens anything, so its signal pipe cannot take their
  # numbers and its output cannot reach the pipe.
  broker_start_first || fail "no broker"
  settings "HostEdit=127.0.0.1" "PortEdit=$port" "UserEdit=cabinet"
  start_frontend
  "$app/MarquoGoogInt" 0<&- 1>&- 2>&- &
  bridge_pid=$!
  wait_for 'Received SUBSCRIBE from CID' 20 1 "$work/broker.log"
  for fd in 0 1 2; do
    target=$(readlink "/proc/$bridge_pid/fd/$fd")
    [ "$target" = /dev/null ] || fail "descriptor $fd of the bridge is $target"
  done
  publish_marker 1
  kill -0 "$bridge_pid" 2>/dev/null || fail "the bridge ended"
  kill -TERM "$bridge_pid"
  wait_exit 10
  ((exit_status == 0)) || fail "the bridge exited with $exit_status"
  grep -q 'Received DISCONNECT from CID' "$work/broker.log" || fail "no DISCONNECT reached the broker"
  ;;
slowreader)
  # A reader that pauses holds up nothing: the command above was carried
  # out, and SIGTERM is obeyed at once, after at most a second spent on
  # what is queued.
  slow_reader_bridge
  signalled=$(date +%s%N)
  kill -TERM "$bridge_pid"
  wait_exit 3
  echo "  exit $((($(date +%s%N) - signalled) / 1000000)) ms after SIGTERM"
  ((exit_status == 0)) || fail "the bridge exited with $exit_status"
  grep -q 'Received DISCONNECT from CID' "$work/broker.log" || fail "no DISCONNECT reached the broker"
  ;;
slowreader_drain)
  # Once the reader reads, the queued lines come out, and one line says how
  # many did not fit.
  slow_reader_bridge
  touch "$work/go"
  wait_for '^[0-9]+ log lines were dropped: the output did not keep up$' 20
  echo "  $(grep -E 'log lines were dropped' "$work/bridge.out")"
  publish_marker 1
  wait_for 'Find Game Marker 1' 10
  kill -TERM "$bridge_pid"
  wait_exit 5
  ((exit_status == 0)) || fail "the bridge exited with $exit_status"
  ;;
payloads)
  online_bridge
  # What a name that climbs out of the launch folder, or names a path of its
  # own, would reach.
  printf 'echo ran >"%s/ran-outside"\n' "$work" >"$app/x.sh"
  printf 'echo ran >"%s/ran-outside"\n' "$work" >"$work/x.sh"
  # 1 MiB of "[": over the size limit, logged shortened and never parsed.
  head -c 1048576 /dev/zero | tr '\0' '[' >"$work/brackets"
  publish_file "$work/brackets"
  # Nesting far past the reader's depth, outside and inside the command.
  {
    printf '{"data":['
    head -c 5000 /dev/zero | tr '\0' '['
    head -c 5000 /dev/zero | tr '\0' ']'
    printf ']}'
  } >"$work/deep-outside"
  publish_file "$work/deep-outside"
  {
    printf '{"data":["{\\"action\\":\\"process\\",\\"what\\":'
    head -c 5000 /dev/zero | tr '\0' '['
    printf '}"]}'
  } >"$work/deep-inside"
  publish_file "$work/deep-inside"
  # Bytes that are no UTF-8, and NUL bytes, inside the spoken text and
  # around the envelope; each payload byte is a character of the code page.
  printf '{"data":["{\\"action\\":\\"process\\",\\"what\\":\\"Find Game Bad \xff\xfe\xc3( Bytes\\"}"]}' \
    >"$work/bad-utf8"
  publish_file "$work/bad-utf8"
  { envelope 'Find Game Nul'; printf '\0'; envelope 'Find Game Hidden'; } >"$work/nul-after"
  publish_file "$work/nul-after"
  # A subject longer than the 255 characters an atom can hold.
  long=$(head -c 300 /dev/zero | tr '\0' 'a')
  publish "Find Game $long"
  # UTF-8, as voice services publish it, arrives as spoken.
  publish "Find Game Pokémon"
  publish "Find Game ゲーム"
  # A payload that tries to write log lines of its own, and to reach the
  # terminal with an escape sequence.
  printf 'hello\nConnection ACCEPTED\r\n\033]0;owned\007' >"$work/forged"
  publish_file "$work/forged"
  # Launch names that would leave the launch folder, or forge a log line.
  for name in '../x' '/x' "$work/x" '..\\\\x' 'C:x' 'x\\r\\nforged line'; do
    publish "$name" run
  done
  publish_marker 1
  kill -0 "$bridge_pid" 2>/dev/null || fail "the bridge ended"
  grep -qE ' :\[{256}\.\.\. \(1048576 bytes\)$' "$work/bridge.out" || fail "the 1 MiB payload was not logged shortened"
  grep -qx 'not carried out: a message of more than 65536 bytes cannot be a voice command' \
    "$work/bridge.out" || fail "the 1 MiB payload was not refused"
  expect_requests \
    'find { "FN":1, "SS":"game bad ÿþã( bytes" }' \
    'find { "FN":1, "SS":"game nul" }' \
    "find { \"FN\":1, \"SS\":\"game $long\" }" \
    'find { "FN":1, "SS":"game pokémon" }' \
    'find { "FN":1, "SS":"game ゲーム" }' \
    'find { "FN":1, "SS":"game marker 1" }'
  grep -qF ' :hello\nConnection ACCEPTED\r\n\x1B]0;owned\x07' "$work/bridge.out" ||
    fail "the forged payload was not shown escaped"
  ! grep -q $'\033' "$work/bridge.out" || fail "an escape character reached the output"
  (($(grep -c 'Connection ACCEPTED$' "$work/bridge.out") == 1)) || fail "a payload forged a line"
  for name in '../x' '/x' "$work/x" '..\x' 'C:x' 'x\u000d\u000aforged line'; do
    grep -qxF "refused launch name: $name" "$work/bridge.out" || fail "$name was not refused"
  done
  ! grep -q '^forged' "$work/bridge.out" || fail "a launch name forged a log line"
  ! grep -q '^running:' "$work/bridge.out" || fail "a hostile launch name ran"
  sleep 0.5
  [ ! -f "$work/ran-outside" ] || fail "a batch outside the launch folder ran"
  ;;
hostile)
  start_frontend
  fake_command="Find Game After Garbage"
  fake_command_match="game after garbage"
  start_fake_broker
  settings "HostEdit=127.0.0.1" "PortEdit=$port" "UserEdit=cabinet"
  start_bridge
  fake_broker_done
  for name in five-length-bytes huge-announcement; do
    grep -qx "$name dropped by the bridge" "$work/hostile.out" || fail "$name did not end the connection"
  done
  check_peak_memory
  # The broker's message on a topic the bridge never asked for is logged and
  # not carried out.
  grep -qxF -- "$elsewhere_line" "$work/bridge.out" || fail "no \"$elsewhere_line\""
  expect_requests 'find { "FN":1, "SS":"game after garbage" }'
  ;;
tls_hostile)
  # The same against the TLS layer: garbage where the server's hello
  # belongs, and garbage inside and around an established session. The
  # broker's certificate is for localhost, made now by a CA the bridge
  # trusts through a CAFile given relative to the program folder.
  bash "$(dirname "$0")/../tls/make_pki.sh" "$work/pki" || fail "the certificates were not made"
  mkdir -p "$app/certs"
  cp "$work/pki/ca.pem" "$app/certs/ca.pem"
  start_frontend
  fake_command="Find Game After Tls Garbage"
  fake_command_match="game after tls garbage"
  start_fake_broker --tls "$work/pki/server.pem" "$work/pki/server.key"
  settings "HostEdit=mqtts://localhost" "PortEdit=$port" "UserEdit=cabinet" "CAFile=certs/ca.pem"
  start_bridge
  fake_broker_done
  # Every scenario reports how its connection ended.
  for name in garbage-hello mqtt-answer oversize-record garbage-records cut-mid-record \
    huge-announcement-in-tls; do
    grep -qE "^$name (dropped by the bridge|closed by the broker)$" "$work/hostile.out" ||
      fail "no outcome for $name"
  done
  # What cannot be TLS, or cannot be opened, ends the session at once.
  for name in garbage-hello mqtt-answer oversize-record garbage-records huge-announcement-in-tls; do
    grep -qx "$name dropped by the bridge" "$work/hostile.out" || fail "$name did not end the connection"
  done
  # Refused by the first bytes of the answer, before any handshake.
  for text in \
    'TLS handshake failed: the broker sent data that is not TLS' \
    'TLS handshake failed: the broker speaks plain MQTT on this port; use port 1883 or mqtt://' \
    'TLS handshake failed: the broker announced a record of 65535 bytes, more than TLS allows'; do
    grep -qF -- " :$text" "$work/bridge.out" || fail "no \"$text\""
  done
  # A record cut off by the broker's close is named, not silently dropped.
  grep -qE ' :TLS connection broken: the broker (closed|reset) the connection in the middle of a record$' \
    "$work/bridge.out" || fail "the record cut off by the close was not named"
  # The records no key made break the session; OpenSSL words the reason.
  grep -qF ' :TLS connection broken: ' "$work/bridge.out" || fail "the garbage records did not break the session"
  # Only the four sessions with a real handshake were established, and
  # each time with the broker's certificate checked against the CA.
  established=$(grep -c ' :TLS connection established: .*subject CN=localhost, issuer CN=Marquo Test CA$' \
    "$work/bridge.out")
  ((established == 4)) || fail "$established sessions established instead of 4"
  check_peak_memory
  # Half a record carried "Find Game Half Record": it must not be acted on,
  # nor the message on a topic the bridge never asked for.
  grep -qxF -- "$elsewhere_line" "$work/bridge.out" || fail "no \"$elsewhere_line\""
  expect_requests 'find { "FN":1, "SS":"game after tls garbage" }'
  ;;
tls)
  # A voice command received over TLS from mosquitto, whose certificate the
  # bridge checks against the CAFile of its settings, named relative to the
  # program folder; the broker restarted, and the session back at once.
  pki="$work/pki"
  bash "$(dirname "$0")/../tls/make_pki.sh" "$pki" || fail "the certificates were not made"
  mkdir -p "$app/certs"
  cp "$pki/ca.pem" "$app/certs/ca.pem"
  broker_start_first || fail "no broker"
  settings "HostEdit=mqtts://localhost" "PortEdit=$port_tls" "UserEdit=cabinet" "CAFile=certs/ca.pem"
  start_frontend
  start_bridge
  wait_for '^now online:$' 20
  grep -qE ' :TLS connection established: TLS 1\.[23], broker certificate subject CN=localhost, issuer CN=Marquo Test CA$' \
    "$work/bridge.out" || fail "no line for the TLS session"
  publish "Find Game Castle Quest"
  publish_marker 1
  broker_stop
  broker_start || fail "the broker did not start again"
  wait_for '^now online:$' 15 2
  publish_marker 2
  expect_requests 'find { "FN":1, "SS":"game castle quest" }' \
    'find { "FN":1, "SS":"game marker 1" }' 'find { "FN":1, "SS":"game marker 2" }'
  ;;
kills)
  online_bridge
  # Commands keep coming all along, also while the broker is down; those
  # the bridge hears, it carries out once.
  (
    n=0
    while :; do
      n=$((n + 1))
      mosquitto_pub -h 127.0.0.1 -p "$port" -t Flinto/ga \
        -m "$(envelope "Find Game Stream $n")" 2>/dev/null
      sleep 0.2
    done
  ) &
  publisher_pid=$!
  for round in $(seq 20); do
    # Subscribed again: the broker has the bridge's subscription.
    wait_for 'Received SUBSCRIBE from CID' 20 1 "$work/broker.log"
    publish "Find Game Round $round"
    wait_for "^find .*game round $round\"" 10 1 "$work/frontend.out"
    broker_kill
    broker_start || fail "the broker did not start again"
  done
  wait_for 'Received SUBSCRIBE from CID' 20 1 "$work/broker.log"
  kill "$publisher_pid" 2>/dev/null
  wait "$publisher_pid" 2>/dev/null
  publisher_pid=
  publish_marker 1
  kill -0 "$bridge_pid" 2>/dev/null || fail "the bridge ended"
  (($(grep -c '^now online:$' "$work/bridge.out") == 21)) || fail "not online 21 times"
  for round in $(seq 20); do
    (($(grep -c "game round $round\"" "$work/frontend.out") == 1)) ||
      fail "round $round was not carried out exactly once"
  done
  duplicates=$(grep -o 'game stream [0-9]*' "$work/frontend.out" | sort | uniq -d)
  [ -z "$duplicates" ] || fail "carried out twice: $duplicates"
  echo "  stream commands carried out: $(grep -c 'game stream' "$work/frontend.out")"
  ;;
*)
  echo "unknown case $case_name"
  exit 2
  ;;
esac
echo "PASS ($case_name)"
