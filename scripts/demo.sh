#!/usr/bin/env bash
# Shows the bridge doing its job on this machine, with nothing but loopback:
# installs what is missing, builds the POSIX bridge, starts a private
# mosquitto on a free port of 127.0.0.1, puts the bridge in a temporary
# program folder with a settings file for that broker and a sample launch
# batch, starts the sample frontend (marquo-frontend, which prints every
# request it receives), publishes a few voice commands with mosquitto_pub in
# the voice service's envelope, then prints the bridge's activity log and
# what the frontend received. Everything it started is stopped and its
# folder removed when it ends, also when interrupted.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

. "$root/scripts/lib/packages.sh"
ensure_packages 20m cmake ninja-build g++ googletest libgtest-dev libgmock-dev libbenchmark-dev \
  mosquitto mosquitto-clients pkg-config libpulse-dev libssl-dev || exit 1

echo "== building the bridge"
mkdir -p "$root/build"
timeout 10m cmake --preset posix >"$root/build/demo-configure.log" 2>&1 ||
  { cat "$root/build/demo-configure.log"; exit 1; }
timeout 20m cmake --build --preset posix --parallel "$jobs" \
  --target MarquoGoogInt marquo-frontend || exit 1
bridge="$root/build/posix/bridge/MarquoGoogInt"
frontend="$root/build/posix/tools/marquo-frontend"

work=$(mktemp -d)
. "$root/scripts/lib/broker.sh"
bridge_pid=
frontend_pid=
cleanup() {
  # Only the script's own shell cleans up: should a subshell of it (a
  # command substitution, a job started with &) ever run this trap, it must
  # not take the work folder and the broker from the script still running.
  [ "$BASHPID" = "$$" ] || return 0
  [ -n "$bridge_pid" ] && kill "$bridge_pid" 2>/dev/null
  [ -n "$frontend_pid" ] && kill "$frontend_pid" 2>/dev/null
  broker_stop
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# wait_for PATTERN FILE SECONDS: waits for a line matching PATTERN.
wait_for() {
  local end=$((SECONDS + $3))
  while ((SECONDS < end)); do
    grep -qE -- "$1" "$2" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "== gave up waiting for \"$1\" in $(basename "$2")"
  cat "$2"
  exit 1
}

broker_start_first || exit 1
echo "== mosquitto listens on 127.0.0.1:$port"

# The program folder, as a cabinet owner would set it up: the bridge, its
# settings file (a user name is set, so it connects) and a launch batch.
app="$work/MarquoGoogInt"
mkdir -p "$app/launch"
cp "$bridge" "$app/"
cat >"$app/MarquoGoogSettings.ini" <<EOF_INI
[MarquoGoogInt]
HostEdit=127.0.0.1
PortEdit=$port
UserEdit=cabinet
PassEdit=
SubEdit=Flinto/ga
EOF_INI
cat >"$app/launch/backglass.sh" <<EOF_BATCH
#!/bin/sh
echo "launch/backglass.sh ran in \$(pwd)" >"$work/backglass.txt"
EOF_BATCH

# The frontend's control endpoint lives in XDG_RUNTIME_DIR; a private one
# keeps the demonstration away from a real frontend.
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
"$frontend" >"$work/frontend.out" 2>&1 &
frontend_pid=$!
wait_for '^listening$' "$work/frontend.out" 10

# A command left retained on the broker before the bridge starts: the broker
# replays it to the bridge's subscription, and the bridge must not carry it
# out.
envelope() {
  printf '{"data":["{\\"action\\":\\"%s\\",\\"what\\":\\"%s\\"}"]}' "$1" "$2"
}
publish() {
  echo "   mosquitto_pub -t Flinto/ga ${3:-}-m '$(envelope "$1" "$2")'"
  timeout 10 mosquitto_pub -h 127.0.0.1 -p "$port" -t Flinto/ga ${3:-} -m "$(envelope "$1" "$2")"
}
echo "== a retained command waits on the broker"
publish process "Function Shutdown" "-r "

"$app/MarquoGoogInt" >"$work/bridge.out" 2>&1 &
bridge_pid=$!
wait_for '^now online:$' "$work/bridge.out" 20

echo "== publishing voice commands"
publish process "Find Game Castle Quest"
publish process "Playlist Classics"
publish process "Set Volume 40"
publish process "Function Launch"
publish process "Run Backglass"
publish process "Find Game Last"
wait_for 'game last' "$work/frontend.out" 10
sleep 0.5

echo
echo "== the bridge's activity log"
cat "$work/bridge.out"
echo
echo "== what the frontend received"
grep -v '^listening$' "$work/frontend.out"
echo
echo "== what the launch batch did"
cat "$work/backglass.txt" 2>/dev/null || echo "(it did not run)"

# "close": the bridge says goodbye to the broker and ends.
kill -TERM "$bridge_pid"
wait "$bridge_pid"
echo
echo "== the bridge ended with status $? after SIGTERM"
bridge_pid=
