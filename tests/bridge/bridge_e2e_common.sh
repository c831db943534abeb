# What the bridge's two end-to-end scripts share, the POSIX one and the one
# under Wine. Source it once $app (the program folder) is set; the functions
# use the script's $bridge_pid, $work and its fail.

# settings KEY=VALUE...: the settings file as a save leaves it. The Windows
# profile functions read a file without a byte-order mark as ANSI, which is
# the same as UTF-8 for the ASCII the tests write.
settings() {
  {
    echo "[MarquoGoogInt]"
    printf '%s\n' "$@"
  } >"$app/MarquoGoogSettings.ini"
}

# wait_exit SECONDS: waits for the bridge to exit and sets $exit_status;
# fails after SECONDS.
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

# expect_requests REQUEST...: the frontend received exactly these requests,
# in this order.
expect_requests() {
  local expected got
  expected=$(printf '%s\n' "$@")
  got=$(grep -v '^listening$' "$work/frontend.out")
  [ "$got" = "$expected" ] || fail "requests were:
$got
expected:
$expected"
}

# The line that says the hostile broker's message on a topic the bridge did
# not subscribe to was not carried out; the bridge subscribes to Flinto/ga.
elsewhere_line='not carried out: it came on the topic "elsewhere/voice", not on the subscribed "Flinto/ga"'
