#!/usr/bin/env bash
# The whole bridge, end to end: the real MarquoGoogInt program in a private
# program folder with a settings file, a private mosquitto on a free port of
# 127.0.0.1, and marquo-frontend listening on the control endpoint, which
# prints every request the bridge posts. Voice commands are published with
# mosquitto_pub in the voice service's envelope. One case per run:
#
#   bridge_e2e_test.sh CASE BRIDGE FRONTEND
#
# CASE is commands, launch, restart, nouser, port, retained, second or
# sigterm. Every wait is bounded, so a hang fails the case.
set -uo pipefail
case_name=$1
bridge=$2
frontend=$3

work=$(mktemp -d)
. "$(dirname "$0")/../../scripts/lib/broker.sh"
bridge_pid=
frontend_pid=
cleanup() {
  [ -n "$bridge_pid" ] && kill -KILL "$bridge_pid" 2>/dev/null
  [ -n "$frontend_pid" ] && kill "$frontend_pid" 2>/dev/null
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

# settings KEY=VALUE...: the settings file as a save leaves it.
settings() {
  {
    echo "[MarquoGoogInt]"
    printf '%s\n' "$@"
  } >"$app/MarquoGoogSettings.ini"
}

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
    (($(grep -cE -- "$pattern" "$file" 2>/dev/null) >= times)) && return 0
    sleep 0.1
  done
  fail "no \"$pattern\" (x$times) in $(basename "$file") within $seconds s"
}

# Waits for the bridge to exit and sets $exit_status; fails after $1 s.
wait_exit() {
  local end=$((SECONDS + $1))
  while ((SECONDS < end)); do
    if ! kill -0 "$bridge_pid" 2>/dev/null; then
      wait "$bridge_pid"
      exit_status=$?
      bridge_pid=
      return 0
    fi
    sleep 0.1
  done
  fail "the bridge did not exit within $1 s"
}

# publish WHAT [ACTION [-r]]: a voice command in the service's envelope.
publish() {
  local what=$1 action=${2:-process}
  shift 2 2>/dev/null || shift $#
  mosquitto_pub -h 127.0.0.1 -p "$port" -t Flinto/ga "$@" \
    -m "{\"data\":[\"{\\\"action\\\":\\\"$action\\\",\\\"what\\\":\\\"$what\\\"}\"]}" ||
    fail "mosquitto_pub failed"
}

# The bridge handles messages in order, so once a marker's request has
# arrived every command published before it has been handled.
publish_marker() {
  publish "Find Game Marker $1"
  wait_for "^find .*marker $1" 10 1 "$work/frontend.out"
}

expect_requests() {
  local expected
  expected=$(printf '%s\n' "$@")
  local got
  got=$(grep -v '^listening$' "$work/frontend.out")
  [ "$got" = "$expected" ] || fail "requests were:
$got
expected:
$expected"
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
*)
  echo "unknown case $case_name"
  exit 2
  ;;
esac
echo "PASS ($case_name)"
