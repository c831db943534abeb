#!/usr/bin/env bash
# Measures the bridge next to a reference on this machine and prints one
# table (Markdown), each figure as ours, the reference's and the ratio:
#
#   1. end to end over loopback: publishing a voice command to the control
#      endpoint receiving the bridge's datagram, next to mosquitto_sub
#      printing the same message (median and 99th percentile), once over
#      plain TCP and once with both subscribers on the broker's TLS
#      listener;
#   2. messages per second for a burst at QoS 0, 1 and 2: marquo-probe mqtt
#      next to mosquitto_sub, each against the same mosquitto_pub; and at
#      QoS 0 and 1 again with both subscribers on the TLS listener;
#   3. in process (Google Benchmark): the MQTT receive parser next to a plain
#      copy of the same bytes, and the whole handling of one command next to
#      parsing its envelope with nlohmann::json;
#   4. the running bridge's idle cost over a minute (CPU time, wake-ups,
#      resident memory) next to an idle mosquitto_sub, its resident memory
#      after a burst of handled messages, and the Windows exe's size (with
#      its TLS through Schannel) as built for the tests and as released;
#   5. under Wine, what one short line costs in the Windows window's log box
#      with the log as the window starts it, with the log at its bound and
#      right after 100 lines of 60 KB (bench/log_box_bench_win32.cpp), each
#      next to the first.
#
# It installs what is missing (apt-get only), builds in build/bench (and
# build/bench-windows for the exe and the log box's benchmark, with a Wine
# prefix of its own there, and build/bench-windows-release for the released
# exe), makes a test PKI with
# tests/tls/make_pki.sh, and runs everything against a private mosquitto
# with a plain and a TLS listener on free ports of 127.0.0.1 (the TLS
# listener's certificate names localhost); nothing else is touched and no
# traffic leaves the loopback address. Every step is bounded in time, and
# everything it started is stopped, and its folder removed, when it ends,
# also when interrupted.
#
# The counts can be lowered for a quick try (the README's table is taken
# with the defaults):
#   MARQUO_BENCH_LATENCY_COUNT (1000)   single messages for the latency
#   MARQUO_BENCH_BURST         (100000) messages per burst
#   MARQUO_BENCH_IDLE_SECONDS  (60)     length of the idle measurement
#   MARQUO_BENCH_STARTS        (20)     starts timed for start to online
#   MARQUO_BENCH_JOBS          (2)      parallel build jobs
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)

latency_count=${MARQUO_BENCH_LATENCY_COUNT:-1000}
burst=${MARQUO_BENCH_BURST:-100000}
idle_seconds=${MARQUO_BENCH_IDLE_SECONDS:-60}
starts=${MARQUO_BENCH_STARTS:-20}
jobs=${MARQUO_BENCH_JOBS:-2}
build="$root/build/bench"
build_windows="$root/build/bench-windows"
build_release="$root/build/bench-windows-release"
wine_prefix="$build_windows/wineprefix"
topic=Flinto/ga
burst_topic=bench/burst

. "$root/scripts/lib/packages.sh"
ensure_packages 20m cmake ninja-build g++ pkg-config libpulse-dev libbenchmark-dev \
  nlohmann-json3-dev mosquitto mosquitto-clients g++-mingw-w64-x86-64-posix libssl-dev openssl \
  wine wine64 xvfb xauth || exit 1

work=$(mktemp -d)
. "$root/scripts/lib/broker.sh"

# Our own broker configuration in place of the shared one: the burst must be
# queued whole, never dropped, at every QoS. In mosquitto 2.0 a
# max_queued_messages of 0 queues QoS 1 and 2 messages without a count
# limit and delivers every QoS 0 message, and a max_queued_bytes of 0 lifts
# the byte limit. The in-flight window is large but not unlimited: a message
# identifier has 16 bits, and with more than 65535 messages in flight the
# broker would hand out an identifier that is still in use. The log keeps
# connections and subscriptions, which the script waits for, but not every
# message, whose logging would slow the broker down. The TLS listeners are
# the shared ones (broker.sh, for $pki); the queue settings above are global
# in mosquitto 2.0 and so hold for them too.
broker_config() {
  {
    echo "listener $port 127.0.0.1"
    echo "user $(id -un)"
    echo "persistence false"
    echo "allow_anonymous true"
    echo "max_inflight_messages 20000"
    echo "max_queued_messages 0"
    echo "max_queued_bytes 0"
    echo "log_dest file $work/broker.log"
    for type in error warning notice information subscribe; do
      echo "log_type $type"
    done
    [ -z "${pki:-}" ] || broker_tls_listeners
  } >"$work/broker.conf"
}

# Processes started in the background; all of them are ended by cleanup.
bridge_pid=
frontend_pid=
idle_sub_pid=
sub_pid=
pub_pid=
step_pid=
cleanup() {
  # Only the script's own shell cleans up: should a subshell of it (a
  # command substitution, a job started with &) ever run this trap, it must
  # not take the work folder and the broker from the script still running.
  [ "$BASHPID" = "$$" ] || return 0
  [ -z "$step_pid" ] || kill -TERM -- "-$step_pid" "$step_pid" 2>/dev/null
  local pid
  for pid in "$bridge_pid" "$frontend_pid" "$idle_sub_pid" "$sub_pid" "$pub_pid"; do
    [ -z "$pid" ] || kill -TERM "$pid" 2>/dev/null
  done
  broker_stop
  [ ! -f "$wine_prefix/system.reg" ] ||
    WINEPREFIX="$wine_prefix" timeout 1m wineserver -k 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() {
  echo "== $*" >&2
  exit 1
}

# bounded LIMIT COMMAND...: runs COMMAND under timeout. It runs in the
# background while the shell waits for it, so an interrupt cuts the wait
# short and the trap ends the step; timeout gives it a process group of its
# own, which the cleanup signals whole.
bounded() {
  local limit=$1 status
  shift
  timeout --kill-after=10s "$limit" "$@" <&0 &
  step_pid=$!
  wait "$step_pid"
  status=$?
  step_pid=
  return "$status"
}

# wait_for SECONDS COMMAND...: polls until COMMAND succeeds; false after
# SECONDS.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  while ((SECONDS < end)); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

# wait_exit SECONDS PID: waits for a background child to end and returns its
# status; 124 when it is still running after SECONDS (it is then ended).
wait_exit() {
  local end=$((SECONDS + $1)) pid=$2
  while ((SECONDS < end)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      return
    fi
    sleep 0.01
  done
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  return 124
}

subscribed() { grep -qE "^[0-9]+: $1 [0-2] " "$work/broker.log"; }
# subscribed_after LINES PATTERN: like subscribed, for the broker log's lines
# after the first LINES only, so that a client that subscribes again under a
# name seen before is not taken for subscribed by its earlier line.
subscribed_after() { tail -n "+$(($1 + 1))" "$work/broker.log" | grep -qE "^[0-9]+: $2 [0-2] "; }

# ---- build ------------------------------------------------------------------
# Optimised as the programs ship: -O2, as the posix preset's build and the
# Windows release are (CMake's Release alone would mean -O3).
echo "== building in $build"
bounded 10m cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DMARQUO_BUILD_BENCH=ON -DMARQUO_BUILD_TESTS=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; die "configure failed"; }
bounded 30m cmake --build "$build" --parallel "$jobs" \
  --target MarquoGoogInt marquo-probe marquo-frontend bridge_latency start_to_online mqtt_parser_bench \
  command_bench >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log"; die "build failed"; }

# The Windows program is built with the windows preset's own settings, in a
# folder of its own so that it never shares a build tree with a test run.
echo "== building the Windows bridge in $build_windows"
bounded 10m cmake --preset windows -B "$build_windows" -DMARQUO_BUILD_TESTS=OFF \
  -DMARQUO_BUILD_BENCH=ON >"$work/configure-windows.log" 2>&1 ||
  { cat "$work/configure-windows.log"; die "configure (windows) failed"; }
bounded 30m cmake --build "$build_windows" --parallel "$jobs" \
  --target MarquoGoogInt log_box_bench >"$work/build-windows.log" 2>&1 ||
  { tail -n 40 "$work/build-windows.log"; die "build (windows) failed"; }
# The exe as released: the windows-release preset, as scripts/package.sh
# builds it.
echo "== building the released Windows bridge in $build_release"
bounded 10m cmake --preset windows-release -B "$build_release" \
  >"$work/configure-release.log" 2>&1 ||
  { cat "$work/configure-release.log"; die "configure (windows-release) failed"; }
bounded 30m cmake --build "$build_release" --parallel "$jobs" --target MarquoGoogInt \
  >"$work/build-release.log" 2>&1 ||
  { tail -n 40 "$work/build-release.log"; die "build (windows-release) failed"; }

bridge="$build/bridge/MarquoGoogInt"
probe="$build/tools/marquo-probe"
frontend="$build/tools/marquo-frontend"
exe="$build_windows/bridge/MarquoGoogInt.exe"

# The table's rows, added as they are measured: figure, ours, reference,
# ratio of ours to the reference.
rows=()
# row FIGURE OURS REFERENCE: the ratio is computed here.
row() {
  local ratio
  ratio=$(awk -v a="$2" -v b="$3" 'BEGIN { if (a == "n/a" || b == "n/a" || b == 0) print "n/a"; else printf "%.2f", a / b }')
  rows+=("| $1 | $2 | $3 | $ratio |")
}
fmt() { awk -v v="$1" -v d="${2:-1}" 'BEGIN { printf "%.*f", d, v }'; }

# publish_burst PORT QOS TOPIC ID FILE: publishes every line of FILE with
# mosquitto_pub -l, one process for each 50,000 lines. At QoS 1 and 2 a
# single mosquitto_pub (2.0.11) that sends more than 65535 messages stops
# early: it disconnects when the acknowledgement for the identifier of its
# last message arrives, and after the identifiers have wrapped round that is
# an earlier message's. Exported, so that a bounded step (timeout bash -c)
# can run it.
publish_burst() {
  local port=$1 qos=$2 topic=$3 id=$4 file=$5 part
  rm -f "$file".part-*
  split -l 50000 -d -a 3 "$file" "$file.part-" || return 1
  # Each process has a client identifier of its own: one that reused the
  # last one's would take its session over, and the broker would close the
  # last one's connection with its final messages still unread.
  for part in "$file".part-*; do
    mosquitto_pub -h 127.0.0.1 -p "$port" -t "$topic" -q "$qos" -i "$id-${part##*-}" -l <"$part" ||
      return 1
  done
}
export -f publish_burst

# ---- in process -------------------------------------------------------------
echo "== in-process benchmarks"
# median_ns BINARY-OUTPUT NAME: the median real time of a benchmark in ns.
median_ns() {
  awk -F, -v name="\"$2_median\"" '$1 == name {
    t = $3; u = $5
    if (u == "us") t *= 1e3; else if (u == "ms") t *= 1e6; else if (u == "s") t *= 1e9
    print t }' "$1"
}
bench_args=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true
  --benchmark_format=csv)
bounded 10m "$build/bench/mqtt_parser_bench" --benchmark_filter='PublishStream' \
  "${bench_args[@]}" >"$work/parser.csv" 2>/dev/null || die "mqtt_parser_bench failed"
bounded 10m "$build/bench/command_bench" "${bench_args[@]}" >"$work/command.csv" 2>/dev/null ||
  die "command_bench failed"
# The stream holds 1024 packets; per packet reads better than per stream.
parse_ns=$(awk -v t="$(median_ns "$work/parser.csv" BM_PublishStreamParse)" 'BEGIN { print t / 1024 }')
copy_ns=$(awk -v t="$(median_ns "$work/parser.csv" BM_PublishStreamCopy)" 'BEGIN { print t / 1024 }')
handle_ns=$(median_ns "$work/command.csv" BM_HandleCommand)
nlohmann_ns=$(median_ns "$work/command.csv" BM_NlohmannEnvelope)
[ -n "$nlohmann_ns" ] || nlohmann_ns=n/a
row "Receive parser, ns per PUBLISH (ref: memcpy of the same bytes)" \
  "$(fmt "$parse_ns" 1)" "$(fmt "$copy_ns" 1)"
if [ "$nlohmann_ns" = n/a ]; then
  row "One command handled, ns (ref: nlohmann::json parse of the envelope, not built)" \
    "$(fmt "$handle_ns" 0)" n/a
else
  row "One command handled, ns (ref: nlohmann::json parse of the envelope)" \
    "$(fmt "$handle_ns" 0)" "$(fmt "$nlohmann_ns" 0)"
fi

# ---- the broker and the bridge ----------------------------------------------
# The test PKI: the TLS listener's certificate (server.pem, for localhost and
# 127.0.0.1) and the CA that both TLS subscribers are told to trust.
pki="$work/pki"
bounded 2m "$root/tests/tls/make_pki.sh" "$pki" || die "make_pki.sh failed"
broker_start_first || die "no broker"
echo "== mosquitto listens on 127.0.0.1:$port, with TLS on 127.0.0.1:$port_tls"

app="$work/app"
mkdir -p "$app"
cp "$bridge" "$app/MarquoGoogInt"
printf '[MarquoGoogInt]\nHostEdit=127.0.0.1\nPortEdit=%s\nUserEdit=bench\n' "$port" \
  >"$app/MarquoGoogSettings.ini"
# A private runtime folder, so that the control endpoint is ours alone.
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# ---- start to online --------------------------------------------------------
# From the start of the program to its subscription granted: the bridge's
# log line for the SUBACK of its first request, mosquitto_sub's debug line
# for its SUBACK (line-buffered, since its output is a pipe here). The
# bridge starts from a program folder of its own, each
# start after the last one has said goodbye, as a cabinet starts it.
echo "== start to online, $starts starts each"
mkdir -p "$work/app-start"
cp "$bridge" "$app/MarquoGoogSettings.ini" "$work/app-start/"
bounded 10m "$build/bench/start_to_online" "$starts" ' :Message 1 disposed of.' -- \
  "$work/app-start/MarquoGoogInt" >"$work/start-bridge.out" ||
  die "the bridge's start to online could not be timed"
bounded 10m "$build/bench/start_to_online" "$starts" 'received SUBACK' -- \
  stdbuf -oL mosquitto_sub -d -h 127.0.0.1 -p "$port" -t "$topic" >"$work/start-sub.out" ||
  die "mosquitto_sub's start to subscribed could not be timed"
start_ms() { awk '$1 == "median_ms" { print $2 }' "$1"; }
row "Start to online (subscription granted), median of $starts starts, ms (ref: mosquitto_sub -d to its SUBACK)" \
  "$(start_ms "$work/start-bridge.out")" "$(start_ms "$work/start-sub.out")"

"$app/MarquoGoogInt" >"$work/bridge.out" 2>"$work/bridge.err" &
bridge_pid=$!
wait_for 20 grep -qsx 'now online:' "$work/bridge.out" || die "the bridge did not come online"
mosquitto_sub -h 127.0.0.1 -p "$port" -t "$topic" -i bench-idle-sub >"$work/idle-sub.out" &
idle_sub_pid=$!
wait_for 10 subscribed bench-idle-sub || die "mosquitto_sub did not subscribe"
wait_for 10 subscribed 'CID[0-9]+' || die "the bridge did not subscribe"

# ---- idle cost --------------------------------------------------------------
# CPU time in clock ticks (utime + stime, the fields after the command name,
# which may hold blanks), context switches of all threads, and VmRSS in kB.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
switches() {
  cat "/proc/$1"/task/*/status | awk '/^(non)?voluntary_ctxt_switches/ { s += $2 } END { print s }'
}
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
tick=$(getconf CLK_TCK)

echo "== idle for $idle_seconds s"
sleep 2
b_cpu0=$(cpu_ticks "$bridge_pid") b_sw0=$(switches "$bridge_pid")
s_cpu0=$(cpu_ticks "$idle_sub_pid") s_sw0=$(switches "$idle_sub_pid")
bounded $((idle_seconds + 10)) sleep "$idle_seconds"
b_cpu1=$(cpu_ticks "$bridge_pid") b_sw1=$(switches "$bridge_pid")
s_cpu1=$(cpu_ticks "$idle_sub_pid") s_sw1=$(switches "$idle_sub_pid")
b_rss_idle=$(rss_kb "$bridge_pid") s_rss_idle=$(rss_kb "$idle_sub_pid")
ms() { awk -v d="$(($2 - $1))" -v t="$tick" 'BEGIN { printf "%.0f", d * 1000 / t }'; }
per_s() { awk -v d="$(($2 - $1))" -v s="$idle_seconds" 'BEGIN { printf "%.1f", d / s }'; }
row "Idle, CPU time over ${idle_seconds} s, ms (ref: mosquitto_sub)" \
  "$(ms "$b_cpu0" "$b_cpu1")" "$(ms "$s_cpu0" "$s_cpu1")"
row "Idle, wake-ups per second (ref: mosquitto_sub)" \
  "$(per_s "$b_sw0" "$b_sw1")" "$(per_s "$s_sw0" "$s_sw1")"
row "Idle, resident memory, KiB (ref: mosquitto_sub)" "$b_rss_idle" "$s_rss_idle"

# ---- resident memory after a burst ------------------------------------------
# The burst goes to the bridge's own topic with the sample frontend on the
# control endpoint, so every message takes the whole path; the idle
# mosquitto_sub receives the same burst.
echo "== $burst messages to the bridge"
"$frontend" --out "$work/frontend.out" 2>"$work/frontend.err" &
frontend_pid=$!
wait_for 10 grep -qsx listening "$work/frontend.out" || die "marquo-frontend did not start"
awk -v n="$burst" 'BEGIN { for (i = 1; i <= n; i++)
  printf "{\"data\":[\"{\\\"action\\\":\\\"process\\\",\\\"what\\\":\\\"Find Game Burst %d\\\"}\"]}\n", i }' \
  >"$work/bridge-burst.txt"
bounded 5m bash -c 'publish_burst "$@"' _ "$port" 0 "$topic" bench-burst-pub \
  "$work/bridge-burst.txt" ||
  die "mosquitto_pub failed"
# Only the files' ends are searched, so that the wait costs little CPU
# beside the bridge at work.
last="Find Game Burst $burst\\\""
ends_with_last() { tail -c 4096 "$1" | grep -qF "$last"; }
wait_for 300 ends_with_last "$work/bridge.out" ||
  die "the bridge did not receive the burst's last message"
wait_for 60 ends_with_last "$work/idle-sub.out" ||
  die "mosquitto_sub did not receive the burst's last message"
sleep 2
handled=$(grep -c 'Find Game Burst ' "$work/bridge.out")
((handled == burst)) || die "the bridge handled $handled of $burst messages"
b_rss_burst=$(rss_kb "$bridge_pid") s_rss_burst=$(rss_kb "$idle_sub_pid")
row "Resident memory after $burst messages, KiB (ref: mosquitto_sub)" "$b_rss_burst" "$s_rss_burst"
kill -TERM "$frontend_pid" "$idle_sub_pid"
wait "$frontend_pid" "$idle_sub_pid" 2>/dev/null
frontend_pid= idle_sub_pid=

# ---- end to end -------------------------------------------------------------
echo "== end to end, $latency_count single messages"
bounded 10m "$build/bench/bridge_latency" --port "$port" --topic "$topic" \
  --count "$latency_count" >"$work/latency.out" || die "bridge_latency failed"
value() { awk -v k="$1" '$1 == k { print $2 }' "$work/latency.out"; }
row "End to end, median, µs (ref: mosquitto_sub printing it)" \
  "$(value ours_median_us)" "$(value reference_median_us)"
row "End to end, 99th percentile, µs (ref: mosquitto_sub)" \
  "$(value ours_p99_us)" "$(value reference_p99_us)"

kill -TERM "$bridge_pid"
wait_exit 10 "$bridge_pid" || die "the bridge did not end cleanly on SIGTERM"
bridge_pid=

# ---- end to end over TLS ----------------------------------------------------
# The same bridge in a second program folder whose settings name the TLS
# listener, with the CA as a relative path from the program folder, as a
# cabinet would have it. mosquitto_sub is on the same TLS listener with
# --cafile; the publisher stays on the plain listener for both, so each side
# differs from the plain rows by the TLS between the broker and itself only.
echo "== end to end over TLS, $latency_count single messages"
app_tls="$work/app-tls"
mkdir -p "$app_tls/certs"
cp "$bridge" "$app_tls/MarquoGoogInt"
cp "$pki/ca.pem" "$app_tls/certs/ca.pem"
printf '[MarquoGoogInt]\nHostEdit=mqtts://localhost\nPortEdit=%s\nUserEdit=bench\n%s\n' \
  "$port_tls" 'CAFile=certs/ca.pem' >"$app_tls/MarquoGoogSettings.ini"
log_lines=$(wc -l <"$work/broker.log")
"$app_tls/MarquoGoogInt" >"$work/bridge-tls.out" 2>"$work/bridge-tls.err" &
bridge_pid=$!
wait_for 20 grep -qsx 'now online:' "$work/bridge-tls.out" ||
  die "the bridge did not come online over TLS"
# The log line names the protocol the handshake settled on; it goes under
# the table, and its absence would mean the bridge is not on TLS at all.
tls_line=$(grep -o 'TLS connection established: TLS [0-9.]*' "$work/bridge-tls.out" | head -n 1)
[ -n "$tls_line" ] || die "the bridge is online, but without a TLS handshake"
wait_for 10 subscribed_after "$log_lines" 'CID[0-9]+' || die "the bridge did not subscribe over TLS"
bounded 10m "$build/bench/bridge_latency" --port "$port" --topic "$topic" \
  --count "$latency_count" --sub-host localhost --sub-port "$port_tls" \
  --cafile "$pki/ca.pem" >"$work/latency.out" || die "bridge_latency failed over TLS"
row "End to end over TLS, median, µs (ref: mosquitto_sub --cafile printing it)" \
  "$(value ours_median_us)" "$(value reference_median_us)"
row "End to end over TLS, 99th percentile, µs (ref: mosquitto_sub --cafile)" \
  "$(value ours_p99_us)" "$(value reference_p99_us)"

kill -TERM "$bridge_pid"
wait_exit 10 "$bridge_pid" || die "the bridge did not end cleanly on SIGTERM (TLS)"
bridge_pid=

# ---- bursts -----------------------------------------------------------------
# The same publisher for both subscribers: mosquitto_pub reading the burst
# line by line. Each subscriber runs alone, subscribed before the first
# message goes out, and the time runs from the publisher's start to the
# subscriber's exit after the last message.
awk -v n="$burst" 'BEGIN { for (i = 1; i <= n; i++) printf "message %d of the burst\n", i }' \
  >"$work/burst.txt"
# burst_rate QOS NAME COMMAND...: sets $rate to the messages per second and
# $cpu_us to the subscriber's CPU time (user and system) per message in µs,
# or dies. It runs in the script's own shell, not in a command substitution,
# so that the trap knows its processes. The subscriber runs under a shell
# whose "times" reports what its child used.
rate=
cpu_us=
burst_rate() {
  local qos=$1 name=$2 status start end received
  shift 2
  timeout 3m bash -c '"$@"; status=$?; times >"$0"; exit $status' "$work/$name.times" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" &
  sub_pid=$!
  wait_for 10 subscribed "$name" || die "$name did not subscribe"
  start=$EPOCHREALTIME
  timeout 3m bash -c 'publish_burst "$@"' _ "$port" "$qos" "$burst_topic" "$name-pub" \
    "$work/burst.txt" &
  pub_pid=$!
  wait "$sub_pid"
  status=$?
  end=$EPOCHREALTIME
  sub_pid=
  wait "$pub_pid" || die "mosquitto_pub failed for $name"
  pub_pid=
  ((status == 0)) || die "$name ended with status $status (124: timed out)"
  received=$(grep -c 'message [0-9]* of the burst' "$work/$name.out")
  ((received == burst)) || die "$name received $received of $burst messages"
  rate=$(awk -v n="$burst" -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", n / (b - a) }')
  # The second line of "times" is the children's: "0m1.234s 0m0.567s".
  cpu_us=$(awk -v n="$burst" 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%.2f", (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * 1e6 / n }' "$work/$name.times")
}
for qos in 0 1 2; do
  echo "== burst of $burst at QoS $qos"
  burst_rate "$qos" "bench-probe-q$qos" "$probe" mqtt --port "$port" --id "bench-probe-q$qos" \
    --sub "$burst_topic" "$qos" --count "$burst"
  ours=$rate ours_cpu=$cpu_us
  burst_rate "$qos" "bench-sub-q$qos" mosquitto_sub -h 127.0.0.1 -p "$port" \
    -i "bench-sub-q$qos" -t "$burst_topic" -q "$qos" -C "$burst"
  reference=$rate reference_cpu=$cpu_us
  row "Burst at QoS $qos, messages per second (marquo-probe mqtt; ref: mosquitto_sub)" \
    "$ours" "$reference"
  row "Burst at QoS $qos, subscriber's CPU time per message, µs (same)" \
    "$ours_cpu" "$reference_cpu"
done
# The same bursts with both subscribers on the TLS listener, trusting the
# test CA; the publisher stays on the plain listener, as above, so the
# difference from the plain rows is the subscriber's TLS reception (and the
# broker's encryption for it).
for qos in 0 1; do
  echo "== burst of $burst at QoS $qos over TLS"
  burst_rate "$qos" "bench-probe-tls-q$qos" "$probe" mqtt --host localhost --port "$port_tls" \
    --cafile "$pki/ca.pem" --id "bench-probe-tls-q$qos" --sub "$burst_topic" "$qos" \
    --count "$burst"
  ours=$rate ours_cpu=$cpu_us
  burst_rate "$qos" "bench-sub-tls-q$qos" mosquitto_sub --cafile "$pki/ca.pem" -h localhost \
    -p "$port_tls" -i "bench-sub-tls-q$qos" -t "$burst_topic" -q "$qos" -C "$burst"
  reference=$rate reference_cpu=$cpu_us
  row "Burst over TLS at QoS $qos, messages per second (marquo-probe mqtt --cafile; ref: mosquitto_sub --cafile)" \
    "$ours" "$reference"
  row "Burst over TLS at QoS $qos, subscriber's CPU time per message, µs (same)" \
    "$ours_cpu" "$reference_cpu"
done
broker_stop

# ---- sizes ------------------------------------------------------------------
released="$build_release/bridge/MarquoGoogInt.exe"
sub_binary=$(readlink -f "$(command -v mosquitto_sub)")
libmosquitto=$(readlink -f "$(ldd "$sub_binary" | awk '/libmosquitto/ { print $3 }')")
kib() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.0f", b / 1024 }'; }
row "MarquoGoogInt.exe with TLS (Schannel) as built (windows preset), KiB (ref: mosquitto_sub)" \
  "$(kib "$exe")" "$(kib "$sub_binary")"
row "MarquoGoogInt.exe with TLS (Schannel) as released (windows-release preset, stripped), KiB (ref: mosquitto_sub)" \
  "$(kib "$released")" "$(kib "$sub_binary")"
# The exe's TLS is the system's: the DLLs it imports are listed under the
# table, so that a reader sees what its size leaves out.
imports=$(timeout 1m x86_64-w64-mingw32-objdump -p "$exe" |
  awk '/DLL Name:/ { printf "%s%s", sep, $3; sep = ", " }')

# ---- the Windows log box under Wine -----------------------------------------
# The window is real but hidden, on a private X display; the program never
# connects anywhere. Each figure is next to a short line with the log as the
# window starts it, so a ratio near 1 says a line costs the same however
# long the bridge has run.
echo "== the Windows log box under Wine"
export MARQUO_WINEPREFIX="$wine_prefix"
if [ ! -f "$wine_prefix/system.reg" ]; then
  bounded 5m "$root/scripts/wine-run.sh" wineboot -i >/dev/null 2>&1 ||
    die "the Wine prefix could not be made"
fi
# A server of this prefix left by an earlier run would still hold that
# run's X display, which is gone, and no window could be made; one try more
# covers a first start that Wine spends on updating the prefix. Without
# figures the rows say n/a, and the rest of the table is still printed.
log_box_ok=0
for _ in 1 2; do
  WINEPREFIX="$wine_prefix" timeout 30 wineserver -k 2>/dev/null
  if bounded 10m xvfb-run -a "$root/scripts/wine-run.sh" "$build_windows/bench/log_box_bench.exe" \
    --lines 1000 >"$work/log_box.txt" 2>&1; then
    log_box_ok=1
    break
  fi
  cat "$work/log_box.txt"
done
((log_box_ok)) || echo "== log_box_bench failed twice; its rows say n/a"
log_box() {
  local value
  value=$(awk -v n="$1" '$1 == n { print $2 }' "$work/log_box.txt")
  echo "${value:-n/a}"
}
row "Windows log box under Wine, one short line, log as started, median µs (ref: none)" \
  "$(log_box empty_median_us)" n/a
row "Windows log box, one short line, log at its bound, median µs (ref: log as started)" \
  "$(log_box full_median_us)" "$(log_box empty_median_us)"
row "Windows log box, one short line, log at its bound, mean with the cuts, µs (ref: log as started, mean)" \
  "$(log_box full_mean_us)" "$(log_box empty_mean_us)"
row "Windows log box, one short line right after 100 lines of 60 KB, median µs (ref: log as started)" \
  "$(log_box after_huge_median_us)" "$(log_box empty_median_us)"
row "Windows log box, one 60 KB line (shown shortened), median µs (ref: a short line, log as started)" \
  "$(log_box huge_line_median_us)" "$(log_box empty_median_us)"

# ---- the table --------------------------------------------------------------
echo
echo "Taken $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores," \
  "$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)," \
  "$(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo) memory;" \
  "end to end: $latency_count messages, bursts: $burst messages;" \
  "over TLS the bridge said \"${tls_line#TLS connection established: }\"."
echo
echo "| Figure | Ours | Reference | Ratio |"
echo "| --- | ---: | ---: | ---: |"
printf '%s\n' "${rows[@]}"
echo
echo "mosquitto_sub links libmosquitto dynamically: $(basename "$libmosquitto") is" \
  "$(kib "$libmosquitto") KiB more; MarquoGoogInt.exe is linked statically and imports" \
  "only system DLLs: $imports."
