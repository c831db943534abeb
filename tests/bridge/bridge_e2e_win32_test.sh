#!/usr/bin/env bash
# The real Windows program end to end under Wine: MarquoGoogInt.exe in a
# private program folder with a settings file, a private mosquitto on a free
# port of 127.0.0.1, marquo-frontend.exe listening as the frontend's control
# window and printing every request the bridge posts, and window_check.exe,
# which looks at the bridge's window from outside as a user would. The
# bridge is a GUI program that writes nothing to a console, so it is judged
# by the frontend's output, the broker's log and the window checker. One
# case per run:
#
#   bridge_e2e_win32_test.sh CASE BRIDGE FRONTEND CHECKER EMULATOR...
#
# CASE is commands, window, wake, tls, elsewhere, release_zip or
# release_installer; EMULATOR the command that runs a Windows program
# (scripts/wine-run.sh). The case elsewhere takes the fake broker
# (hostile_broker, built for this machine) from $MARQUO_HOSTILE_BROKER. The
# release cases test the release scripts/package.sh made in $MARQUO_DIST
# for version $MARQUO_VERSION instead of BRIDGE, and are skipped (status 77)
# when there is none. Every wait is bounded, so a hang fails the case, and
# everything the case started is ended when it ends.
set -uo pipefail
case_name=$1
bridge=$2
frontend=$3
checker=$4
shift 4
emulator=("$@")

# A recognisable name: the last-resort clean-up finds the case's Windows
# processes by it.
work=$(mktemp -d -t marquo-e2e-win32.XXXXXXXX)
. "$(dirname "$0")/../../scripts/lib/broker.sh"
bridge_pid=
frontend_pid=
hostile_pid=
# A Wine prefix of the case's own (release_installer), ended with it.
private_prefix=

# Ends whatever of this case still runs. The programs started here are
# ended by their ids; a process they started in turn (the second copy that
# window_check starts) is found by the case's folder in its command line.
# The Wine session and its wineserver are shared with the rest of the suite
# and are left alone.
cleanup() {
  # Only the script's own shell cleans up: should a subshell of it (a
  # command substitution, a job started with &) ever run this trap, it must
  # not take the work folder and the broker from the script still running.
  [ "$BASHPID" = "$$" ] || return 0
  # The shell's notices of the jobs it kills here ("Killed") say nothing
  # about the case and are kept out of its output.
  exec 2>/dev/null
  [ -n "$bridge_pid" ] && kill -KILL "$bridge_pid" 2>/dev/null
  [ -n "$frontend_pid" ] && kill -KILL "$frontend_pid" 2>/dev/null
  [ -n "$hostile_pid" ] && kill -KILL "$hostile_pid" 2>/dev/null
  broker_stop
  [ -n "$private_prefix" ] && WINEPREFIX=$private_prefix timeout 30 wineserver -k 2>/dev/null
  local pid
  for pid in $(pgrep -f -- "$(basename "$work")"); do
    [ "$pid" = $$ ] || [ "$pid" = "$BASHPID" ] || kill -KILL "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL ($case_name): $*"
  local file
  for file in "$work"/frontend.out "$work"/bridge.out "$work"/window-*.out "$work"/hostile.out; do
    [ -f "$file" ] || continue
    echo "---- $(basename "$file")"
    cat "$file"
  done
  echo "---- broker log"
  tail -n 30 "$work/broker.log" 2>/dev/null
  exit 1
}

note() { echo "[${SECONDS}s] $*"; }

# The Windows name of a path: drive Z: is the root under Wine.
win_path() {
  local path=${1//\//\\}
  echo "Z:$path"
}

# The program folder: the bridge beside its settings file. Copies, not
# links, since the program folder is where the executable really is; the
# other programs are copied too, so that each of them has the case's folder
# in its command line.
app="$work/app"
mkdir -p "$app"
cp "$bridge" "$app/MarquoGoogInt.exe"
cp "$frontend" "$work/marquo-frontend.exe"
cp "$checker" "$work/window_check.exe"

. "$(dirname "$0")/bridge_e2e_common.sh"

# wait_for PATTERN SECONDS TIMES FILE [PID]: waits for a line matching the
# pattern (grep -E) to appear TIMES times in FILE; fails at once when the
# process PID has ended meanwhile.
wait_for() {
  local pattern=$1 seconds=$2 times=$3 file=$4 pid=${5:-}
  local end=$((SECONDS + seconds))
  local count
  while ((SECONDS < end)); do
    # A file not made yet counts no lines.
    count=$(grep -cE -- "$pattern" "$file" 2>/dev/null)
    ((${count:-0} >= times)) && return 0
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      grep -qE -- "$pattern" "$file" 2>/dev/null && return 0
      fail "the process ended before \"$pattern\" appeared in $(basename "$file")"
    fi
    sleep 0.2
  done
  fail "no \"$pattern\" (x$times) in $(basename "$file") within $seconds s"
}

# check_window NAME ARGS...: runs window_check with its output in
# window-NAME.out, shown in the test's output too. The checker bounds its
# own waits; the outer limit catches a Wine start that never finishes.
check_window() {
  local name=$1 status
  shift
  timeout -k 10 60 env MARQUO_WINE_DIRECT=1 "${emulator[@]}" "$work/window_check.exe" \
    --timeout 30 "$@" >"$work/window-$name.out" 2>&1 </dev/null
  status=$?
  sed "s/^/  $name: /" "$work/window-$name.out"
  ((status == 0)) || fail "window_check $name ended with status $status"
}

# The Windows programs are run by the emulator directly, with their output in
# files of the case's own: Wine's services, which the first program of a
# session starts, inherit that output and would hold up CTest had they its
# pipe. Each is started as a simple command, not through a function, so
# that its id is the program's own (the emulator and Wine replace
# themselves with it) and not that of a subshell around it.
start_frontend() {
  MARQUO_WINE_DIRECT=1 "${emulator[@]}" "$work/marquo-frontend.exe" \
    >"$work/frontend.out" 2>&1 </dev/null &
  frontend_pid=$!
  # The first program of a Wine session starts its services first.
  wait_for '^listening$' 60 1 "$work/frontend.out" "$frontend_pid"
  note "frontend listening"
}

start_bridge() {
  MARQUO_WINE_DIRECT=1 "${emulator[@]}" "$app/MarquoGoogInt.exe" \
    >"$work/bridge.out" 2>&1 </dev/null &
  bridge_pid=$!
}


# publish WHAT: a voice command in the voice service's envelope.
publish() {
  mosquitto_pub -h 127.0.0.1 -p "$port" -t Flinto/ga \
    -m "{\"data\":[\"{\\\"action\\\":\\\"process\\\",\\\"what\\\":\\\"$1\\\"}\"]}" ||
    fail "mosquitto_pub failed"
}

# The bridge connected with the settings file's user and subscribed: the
# subscription is sent once the broker has accepted the connection.
online_bridge() {
  broker_start_first || fail "no broker"
  settings "HostEdit=127.0.0.1" "PortEdit=$port" "UserEdit=cabinet"
  # A window left by another run would answer for this one.
  check_window before no-window
  start_frontend
  start_bridge
  wait_for 'Received SUBSCRIBE from CID' 60 1 "$work/broker.log" "$bridge_pid"
  note "bridge connected and subscribed"
}

# The release's files, for the release cases: sets $version, $zip and
# $setup, and checks them against SHA256SUMS; without them the case is
# skipped.
release_files() {
  version=${MARQUO_VERSION:-}
  zip="${MARQUO_DIST:-}/marquo-voice-bridge-$version-windows-x64.zip"
  setup="${MARQUO_DIST:-}/marquo-voice-bridge-$version-setup.exe"
  if [ -z "$version" ] || [ ! -f "$zip" ] || [ ! -f "$setup" ]; then
    echo "SKIP ($case_name): no release $version in ${MARQUO_DIST:-(no folder)}; scripts/package.sh makes it"
    exit 77
  fi
  (cd "$MARQUO_DIST" && sha256sum --quiet -c SHA256SUMS) || fail "the release does not match its SHA256SUMS"
}

# The bridge's one voice command, carried out, then the bridge closed as its
# menu's "close" does: it says goodbye to the broker and exits 0.
command_then_close() {
  publish "Find Game Castle Quest"
  wait_for '^find ' 30 1 "$work/frontend.out" "$bridge_pid"
  expect_requests 'find { "FN":1, "SS":"game castle quest" }'
  check_window close close
  wait_exit 20
  ((exit_status == 0)) || fail "the bridge exited with $exit_status"
  wait_for 'Received DISCONNECT from CID' 10 1 "$work/broker.log"
}

# run_windows SECONDS PROGRAM ARGS...: a Windows program run to its end,
# its output in $work/run.out.
run_windows() {
  local seconds=$1 status
  shift
  timeout -k 10 "$seconds" "${emulator[@]}" "$@" >"$work/run.out" 2>&1 </dev/null
  status=$?
  ((status == 0)) || fail "$* ended with status $status: $(tr '\n' ' ' <"$work/run.out")"
}

# The uninstall entry of the installer, as the registry holds it.
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\MarquoVoiceBridge'

note "case $case_name in $work"
case $case_name in
commands)
  online_bridge
  publish "Find Game Castle Quest"
  # UTF-8, as voice services publish it, arrives as spoken.
  publish "Find Game Pokémon"
  # A payload that tries to write lines of its own into the log.
  mosquitto_pub -h 127.0.0.1 -p "$port" -t Flinto/ga \
    -m $'hello\nConnection ACCEPTED\r\n\x1B]0;owned\x07' || fail "mosquitto_pub failed"
  publish "Function Launch"
  # The bridge handles messages in order, so once the last request has
  # arrived the others have been handled too.
  wait_for '^function ' 30 1 "$work/frontend.out" "$bridge_pid"
  expect_requests \
    'find { "FN":1, "SS":"game castle quest" }' \
    'find { "FN":1, "SS":"game pokémon" }' \
    'function 7'
  note "requests arrived"
  # The log box shows the forged payload on its one line, escaped.
  check_window log log
  grep -qF ' :hello\nConnection ACCEPTED\r\n\x1B]0;owned\x07' "$work/window-log.out" ||
    fail "the forged payload was not shown escaped"
  (($(grep -c 'Connection ACCEPTED$' "$work/window-log.out") == 1)) || fail "a payload forged a line"
  ! grep -qE $'\x1B|\\{(CR|LF)\\}' "$work/window-log.out" || fail "a control character reached the log"
  grep -qF ' :{"data":["{\"action\":\"process\",\"what\":\"Find Game Pokémon\"}"]}' \
    "$work/window-log.out" || fail "the UTF-8 payload was not logged as sent"
  ;;
window)
  online_bridge
  # The edit fields hold the settings file's values and, for what the file
  # does not name, the design's.
  check_window start check-start \
    --edit 127.0.0.1 --edit "$port" --edit cabinet --edit Flinto/ga \
    --edit 'Find,Search,"Find Game"' --edit 'Playlist,List,Find Playlist' \
    --edit '"Set Volume",Volume' --edit 'Function,Do' --edit 'Run,Batch'
  note "window hidden at start, controls as designed"
  check_window show show "$(win_path "$app/MarquoGoogInt.exe")"
  grep -qx 'shown' "$work/window-show.out" || fail "the window was not shown"
  kill -0 "$bridge_pid" 2>/dev/null || fail "the running copy ended"
  (($(grep -c 'New client connected' "$work/broker.log") == 1)) ||
    fail "the second copy connected too"
  note "a second start showed the running copy's window"
  check_window close close
  wait_exit 20
  ((exit_status == 0)) || fail "the bridge exited with $exit_status"
  note "the bridge ended"
  wait_for 'Received DISCONNECT from CID' 10 1 "$work/broker.log"
  ;;
wake)
  # The system's wake-up message, while the connection is dead without a
  # sign (the broker stopped, its socket open and silent): the bridge asks
  # at once and, without an answer in 5 s, connects again at once, so it is
  # online as soon as the broker answers, long before its silence watch
  # (20 s) would have noticed.
  online_bridge
  kill -STOP "$broker_pid"
  check_window resume resume
  note "resume sent with the broker stopped"
  # The check's 5 s, then the new connection waits in the broker's backlog.
  sleep 7
  kill -CONT "$broker_pid"
  resumed=$SECONDS
  wait_for 'Received SUBSCRIBE from CID' 10 2 "$work/broker.log" "$bridge_pid"
  ((SECONDS - resumed <= 5)) || fail "online again only $((SECONDS - resumed)) s after the broker"
  (($(grep -c 'New client connected' "$work/broker.log") == 2)) || fail "no second connection"
  note "online again $((SECONDS - resumed)) s after the broker answered"
  publish "Find Game Castle Quest"
  wait_for '^find ' 30 1 "$work/frontend.out" "$bridge_pid"
  expect_requests 'find { "FN":1, "SS":"game castle quest" }'
  ;;
tls)
  # A voice command received over TLS from a broker whose certificate the
  # bridge checked against the CAFile of its settings, named relative to
  # the program folder.
  pki="$work/pki"
  mkdir -p "$pki" "$app/certs"
  timeout 60 bash "$(dirname "$0")/../tls/make_pki.sh" "$pki" || fail "no test certificates"
  cp "$pki/ca.pem" "$app/certs/ca.pem"
  broker_start_first || fail "no broker"
  settings "HostEdit=mqtts://localhost" "PortEdit=$port_tls" "UserEdit=cabinet" \
    'CAFile=certs\ca.pem'
  check_window before no-window
  start_frontend
  start_bridge
  wait_for "New connection from .* on port $port_tls" 60 1 "$work/broker.log" "$bridge_pid"
  wait_for 'Received SUBSCRIBE from CID' 60 1 "$work/broker.log" "$bridge_pid"
  note "bridge connected over TLS and subscribed"
  publish "Find Game Castle Quest"
  wait_for '^find ' 30 1 "$work/frontend.out" "$bridge_pid"
  expect_requests 'find { "FN":1, "SS":"game castle quest" }'
  note "request arrived"
  ;;
elsewhere)
  # A broker can send a message on any topic; one on a topic the bridge did
  # not subscribe to is logged and not carried out, and the command on the
  # subscribed topic after it is.
  [ -x "${MARQUO_HOSTILE_BROKER:-}" ] || fail "no fake broker in \$MARQUO_HOSTILE_BROKER"
  "$MARQUO_HOSTILE_BROKER" --command-only "$work/hostile.port" "Find Game After Elsewhere" 120 \
    >"$work/hostile.out" 2>&1 &
  hostile_pid=$!
  wait_for '.' 10 1 "$work/hostile.port" "$hostile_pid"
  settings "HostEdit=127.0.0.1" "PortEdit=$(cat "$work/hostile.port")" "UserEdit=cabinet"
  check_window before no-window
  start_frontend
  start_bridge
  wait_for '^(done|fail)' 90 1 "$work/hostile.out" "$hostile_pid"
  grep -qx done "$work/hostile.out" || fail "the fake broker gave up"
  wait_for '^find ' 10 1 "$work/frontend.out" "$bridge_pid"
  expect_requests 'find { "FN":1, "SS":"game after elsewhere" }'
  check_window log log
  grep -qxF "log $elsewhere_line" "$work/window-log.out" || fail "no \"$elsewhere_line\""
  note "the message on another topic was logged and not carried out"
  ;;
release_zip)
  # The zip holds exactly the release's files, and its programs run.
  release_files
  got=$(unzip -Z1 "$zip" | LC_ALL=C sort)
  expected=$(printf '%s\n' MarquoGoogInt.exe marquo-probe.exe Guide.txt LICENSE.txt \
    customvoice.bat launch/ launch/example.bat | LC_ALL=C sort)
  [ "$got" = "$expected" ] || fail "the zip holds:
$got
expected:
$expected"
  rm -f "$app"/*
  unzip -q "$zip" -d "$app" || fail "the zip cannot be unpacked"
  # The guide is text for Notepad, and the programs carry the version.
  head -n 1 "$app/Guide.txt" | grep -qx $'Marquo Voice Bridge '"$version"$': the owner\'s guide\r' ||
    fail "Guide.txt does not start with its title line"
  grep -q 'Subscribe' "$app/Guide.txt" || fail "Guide.txt lacks the fields"
  run_windows 120 "$app/marquo-probe.exe" --version
  grep -qx "marquo-probe $version" "$work/run.out" || fail "marquo-probe --version said $(cat "$work/run.out")"
  online_bridge
  command_then_close
  note "the zip's bridge carried out a command and ended"
  ;;
release_installer)
  # The installer, run silently as a script would, into a folder of the
  # case's own, in a Wine prefix of the case's own: it writes to the
  # user's registry, Start menu and Startup folder, which the prefix the
  # suite shares must not keep.
  release_files
  private_prefix=$work/prefix
  shared=${MARQUO_WINEPREFIX:-$(cd "$(dirname "$0")/../.." && pwd)/build/wineprefix}
  cp -a "$shared" "$private_prefix" || fail "the Wine prefix cannot be copied"
  export MARQUO_WINEPREFIX=$private_prefix
  app="$work/inst"
  installed=(MarquoGoogInt.exe marquo-probe.exe Guide.txt LICENSE.txt Uninstall.exe)
  run_windows 180 "$setup" /S "/D=$(win_path "$app")"
  for file in "${installed[@]}" customvoice.bat launch/example.bat; do
    [ -f "$app/$file" ] || fail "the installer did not put $file in place"
  done
  mapfile -t links < <(find "$private_prefix/drive_c/users" -name 'Marquo Voice Bridge.lnk' | sort)
  # Folder names compare as Windows compares them (Wine says "StartUp").
  ((${#links[@]} == 2)) && [[ ${links[0],,} == */start\ menu/programs/marquo\ voice\ bridge.lnk ]] &&
    [[ ${links[1],,} == */start\ menu/programs/startup/marquo\ voice\ bridge.lnk ]] ||
    fail "the shortcuts are: ${links[*]}"
  run_windows 60 reg query "$uninstall_key"
  for value in "DisplayName REG_SZ Marquo Voice Bridge" "DisplayVersion REG_SZ $version" \
    "Publisher REG_SZ Marquo voice bridge developers" \
    "UninstallString REG_SZ \"$(win_path "$app")\\Uninstall.exe\"" \
    "DisplayIcon REG_SZ $(win_path "$app")\\MarquoGoogInt.exe,0"; do
    tr -d '\r' <"$work/run.out" | tr -s ' \t' '  ' | grep -qxF " $value" ||
      fail "no uninstall value \"$value\""
  done
  grep -qE '^ +EstimatedSize +REG_DWORD +0x[0-9a-f]*[1-9a-f]' "$work/run.out" ||
    fail "no estimated size"
  note "installed: files, both shortcuts and the uninstall entry"

  online_bridge
  publish "Find Game Castle Quest"
  wait_for '^find ' 30 1 "$work/frontend.out" "$bridge_pid"
  expect_requests 'find { "FN":1, "SS":"game castle quest" }'
  note "the installed bridge carried out a command"

  # The owner's settings changed since; installing again while the bridge
  # runs closes it first, as its "close" does, and keeps the file.
  echo '; changed by the owner' >>"$app/MarquoGoogSettings.ini"
  settings_sum=$(sha256sum <"$app/MarquoGoogSettings.ini")
  echo 'rem the owner'"'"'s own' >"$app/launch/example.bat"
  run_windows 180 "$setup" /S "/D=$(win_path "$app")"
  wait_exit 20
  ((exit_status == 0)) || fail "the bridge exited with $exit_status when the installer closed it"
  wait_for 'Received DISCONNECT from CID' 10 1 "$work/broker.log"
  [ "$(sha256sum <"$app/MarquoGoogSettings.ini")" = "$settings_sum" ] || fail "the settings changed"
  grep -qx "rem the owner's own" "$app/launch/example.bat" || fail "the owner's batch file was replaced"
  note "installed again: the running bridge said goodbye, the settings and batch files were kept"

  # The silent uninstall ends the running bridge the same way, removes the
  # programs, the shortcuts and the entry, and keeps the owner's files.
  start_bridge
  wait_for 'Received SUBSCRIBE from CID' 60 2 "$work/broker.log" "$bridge_pid"
  run_windows 120 "$app/Uninstall.exe" /S
  # The uninstaller runs on from a copy of itself, so its work is waited for.
  for _ in $(seq 300); do
    [ -f "$app/Uninstall.exe" ] || [ -f "$app/MarquoGoogInt.exe" ] || break
    sleep 0.2
  done
  wait_exit 20
  ((exit_status == 0)) || fail "the bridge exited with $exit_status when the uninstaller closed it"
  wait_for 'Received DISCONNECT from CID' 10 2 "$work/broker.log"
  for file in "${installed[@]}"; do
    [ ! -e "$app/$file" ] || fail "the uninstaller left $file"
  done
  [ -z "$(find "$private_prefix/drive_c/users" -name 'Marquo Voice Bridge.lnk')" ] ||
    fail "the uninstaller left a shortcut"
  ! timeout 60 "${emulator[@]}" reg query "$uninstall_key" >/dev/null 2>&1 ||
    fail "the uninstall entry is still there"
  [ "$(sha256sum <"$app/MarquoGoogSettings.ini")" = "$settings_sum" ] || fail "the settings were not kept"
  [ -f "$app/customvoice.bat" ] && [ -f "$app/launch/example.bat" ] || fail "the batch files were not kept"
  note "uninstalled: programs, shortcuts and entry gone, settings and batch files kept"
  ;;
*)
  echo "unknown case $case_name"
  exit 2
  ;;
esac
echo "PASS ($case_name)"
