#!/usr/bin/env bash
# Takes the README's picture of the bridge's window, docs/main-window.png:
# the Windows program under Wine in a private X server (Xvfb), connected to a
# private mosquitto on a free port of 127.0.0.1, its window shown the way a
# user shows it (a second start brings the running copy's window up), then
# captured with ImageMagick's import. Needs the Windows build and the Wine
# prefix that scripts/test.sh makes; installs ImageMagick and x11-utils when
# they are missing. Everything it started is stopped when it ends, also
# when interrupted.
#
#   scripts/screenshot.sh [OUTPUT]
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)
output=${1:-$root/docs/main-window.png}

. "$root/scripts/lib/packages.sh"
ensure_packages 20m imagemagick x11-utils xvfb xauth mosquitto wine wine64 || exit 1

bridge="$root/build/windows/bridge/MarquoGoogInt.exe"
checker="$root/build/windows/tests/window_check.exe"
for file in "$bridge" "$checker"; do
  [ -f "$file" ] || { echo "missing $file: build the windows preset first"; exit 1; }
done

# Inside a private X server, which this script starts around itself.
if [ -z "${MARQUO_IN_XVFB:-}" ]; then
  exec timeout -k 10 300 env MARQUO_IN_XVFB=1 xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$output"
fi

work=$(mktemp -d)
. "$root/scripts/lib/broker.sh"
bridge_pid=
x11_key='HKCU\Software\Wine\X11 Driver'
decorated=
cleanup() {
  # Only the script's own shell cleans up: should a subshell of it (a
  # command substitution, a job started with &) ever run this trap, it must
  # not take the work folder and the broker from the script still running.
  [ "$BASHPID" = "$$" ] || return 0
  [ -n "$bridge_pid" ] && kill -KILL "$bridge_pid" 2>/dev/null
  [ -n "$decorated" ] && wine_run reg delete "$x11_key" /v Decorated /f >/dev/null 2>&1
  broker_stop
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wine_run() { MARQUO_WINE_DIRECT=1 timeout -k 5 60 "$root/scripts/wine-run.sh" "$@" </dev/null; }

# Without a window manager the X window holds only the client area; Wine
# draws the caption and frame itself when told the windows are not
# decorated. The setting is the prefix's, which the tests share, so it is
# taken back at the end.
wine_run reg add "$x11_key" /v Decorated /t REG_SZ /d N /f >/dev/null 2>&1 && decorated=1

broker_start_first || exit 1
app="$work/app"
mkdir -p "$app"
cp "$bridge" "$app/MarquoGoogInt.exe"
printf '%s\n' "[MarquoGoogInt]" "HostEdit=127.0.0.1" "PortEdit=$port" "UserEdit=cabinet" \
  >"$app/MarquoGoogSettings.ini"

MARQUO_WINE_DIRECT=1 "$root/scripts/wine-run.sh" "$app/MarquoGoogInt.exe" \
  >"$work/bridge.out" 2>&1 </dev/null &
bridge_pid=$!
wine_run "$checker" --timeout 60 wait-window >/dev/null || { echo "no window"; exit 1; }
# Online and subscribed, so the log shows a working bridge.
for _ in $(seq 300); do
  grep -q 'Received SUBSCRIBE' "$work/broker.log" 2>/dev/null && break
  sleep 0.2
done
wine_run "$checker" --timeout 30 show "Z:${app//\//\\}\\MarquoGoogInt.exe" >/dev/null ||
  { echo "the window was not shown"; exit 1; }
# Let the window paint before it is captured.
sleep 2
import -window MarquoGoogInt "$output" || exit 1
wine_run "$checker" --timeout 20 close >/dev/null
echo "wrote $output"
