# A private mosquitto for the shell tests and the demonstration: started on a
# free port of 127.0.0.1 with its own configuration and log, stopped by the
# caller's cleanup. Source this file after setting $work (a private folder);
# it sets $port and $broker_pid.
#
#   broker_config [password]   writes $work/broker.conf for $port
#   broker_start               starts it on $port, waits until it listens
#   broker_start_first [...]   picks a free port and starts it
#   broker_stop                stops it (SIGTERM) and waits for it
#   broker_kill                ends it with SIGKILL, as a crash would
#
# TLS: a caller that sets $pki to a folder made by tests/tls/make_pki.sh
# before broker_config gets, beside the plain listener, TLS listeners on
# 127.0.0.1, on the five ports after $port (picked with it by
# broker_start_first), and these variables naming them:
#
#   $port_tls            server.pem; a client certificate by ca.pem is optional
#   $port_tls_req        server.pem; a client certificate by ca.pem is required
#   $port_tls_expired    expired.pem
#   $port_tls_wrongname  wrongname.pem (broker.invalid only)
#   $port_tls_other      other.pem (by other-ca.pem)
#
# IPv6: a caller that sets $ipv6 to 1 before broker_config gets a listener
# on ::1 too, on the sixth port after $port, named $port_ipv6, and with
# $pki also a TLS listener on ::1 (server.pem) on the seventh, named
# $port_tls_ipv6. A system without IPv6 cannot start that broker.

port=
broker_pid=
port_tls=
port_tls_req=
port_tls_expired=
port_tls_wrongname=
port_tls_other=
port_ipv6=
port_tls_ipv6=

# The TLS listeners for $pki, after the plain one; the settings that follow
# a listener line belong to that listener. Every other setting of the
# configuration (anonymous access, passwords) is global in mosquitto 2.0
# and so holds for these listeners too.
broker_tls_listeners() {
  port_tls=$((port + 1))
  port_tls_req=$((port + 2))
  port_tls_expired=$((port + 3))
  port_tls_wrongname=$((port + 4))
  port_tls_other=$((port + 5))
  local listener cert require
  for listener in "$port_tls server false" "$port_tls_req server true" \
    "$port_tls_expired expired false" "$port_tls_wrongname wrongname false" \
    "$port_tls_other other false"; do
    read -r listener cert require <<<"$listener"
    echo "listener $listener 127.0.0.1"
    echo "certfile $pki/$cert.pem"
    echo "keyfile $pki/$cert.key"
    echo "cafile $pki/ca.pem"
    echo "require_certificate $require"
    echo "use_identity_as_username false"
  done
}

# The listeners on ::1, after the others.
broker_ipv6_listeners() {
  port_ipv6=$((port + 6))
  echo "listener $port_ipv6 ::1"
  [ -n "${pki:-}" ] || return 0
  port_tls_ipv6=$((port + 7))
  echo "listener $port_tls_ipv6 ::1"
  echo "certfile $pki/server.pem"
  echo "keyfile $pki/server.key"
  echo "cafile $pki/ca.pem"
  echo "require_certificate false"
  echo "use_identity_as_username false"
}

broker_config() {
  {
    echo "listener $port 127.0.0.1"
    echo "user $(id -un)"
    echo "persistence false"
    echo "log_dest file $work/broker.log"
    echo "log_type all"
    # Large enough that the broker itself never drops a burst.
    echo "max_queued_messages 100000"
    if [ "${1:-}" = password ]; then
      echo "allow_anonymous false"
      echo "password_file $work/passwords"
    else
      echo "allow_anonymous true"
    fi
    [ -z "${pki:-}" ] || broker_tls_listeners
    [ "${ipv6:-}" != 1 ] || broker_ipv6_listeners
  } >"$work/broker.conf"
}

broker_start() {
  : >"$work/broker.log"
  mosquitto -c "$work/broker.conf" >>"$work/broker.stderr" 2>&1 &
  broker_pid=$!
  # The broker says "running" only once every listener is bound; the line
  # that names the port comes before the bind, and is followed by "Address
  # already in use" when another process holds the port.
  for _ in $(seq 50); do
    grep -q "mosquitto version .* running" "$work/broker.log" 2>/dev/null && return 0
    kill -0 "$broker_pid" 2>/dev/null || break
    sleep 0.1
  done
  # A broker still alive but not yet running after five seconds is stuck;
  # it is ended, since waiting for it as it is would never return.
  broker_kill
  return 1
}

# A free port: tried at random until one is not in use. The ports are taken
# below the system's range for outgoing connections (32768 and up on Linux),
# so the clients of tests running beside this one cannot be holding them;
# with TLS or IPv6 listeners the seven ports after $port stay below that
# range too.
broker_start_first() {
  local span=12768
  [ -z "${pki:-}" ] && [ "${ipv6:-}" != 1 ] || span=$((span - 7))
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % span))
    broker_config "$@"
    broker_start && return 0
  done
  echo "no broker could be started:"
  cat "$work/broker.stderr"
  return 1
}

broker_stop() {
  [ -n "$broker_pid" ] || return 0
  kill -CONT "$broker_pid" 2>/dev/null
  kill "$broker_pid" 2>/dev/null
  wait "$broker_pid" 2>/dev/null
  broker_pid=
}

broker_kill() {
  [ -n "$broker_pid" ] || return 0
  kill -KILL "$broker_pid" 2>/dev/null
  wait "$broker_pid" 2>/dev/null
  broker_pid=
}
