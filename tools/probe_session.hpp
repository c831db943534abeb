// The program's own MQTT client on the platform's real loop, for the probe
// commands that stay connected until they are told to stop (mqtt, listen).
// Both end the same way: on a stop signal (probe_stop.hpp), on Stop() from
// one of their handlers, or when their time is up; the client is then
// deactivated and the session waits a little for the connection to close,
// so the broker gets its DISCONNECT.
#pragma once

#include <memory>
#include <optional>

#include "loop/event_loop.hpp"
#include "mqtt/mqtt_client.hpp"
#include "settings/component.hpp"
#include "tools/probe.hpp"

namespace marquo {

class TProbeSession {
public:
  // An exception that reaches the loop is printed to anOutput as one line
  // "error TEXT", escaped like every other byte text of the probe.
  explicit TProbeSession(ProbeOutput &anOutput);
  TProbeSession(const TProbeSession &) = delete;
  TProbeSession &operator=(const TProbeSession &) = delete;

  // Inactive, with the client's defaults; the command sets it up and binds
  // its events before Run.
  TMQTTClient &Client() { return FClient; }

  // Catches the stop signals, activates the client and dispatches until a
  // stop signal arrives, Stop() is called or aLimit (when given) has passed;
  // then deactivates the client and waits at most 5 s for the connection to
  // close.
  void Run(std::optional<LoopDuration> aLimit);
  // Makes Run end as soon as the current handler has returned.
  void Stop() { FStopping = true; }

private:
  // Whether Run should end; the output is flushed on the way, after every
  // dispatched event.
  bool Done();

  ProbeOutput &FOutput;
  // The loop outlives the owner, which frees the client.
  std::unique_ptr<EventLoop> FLoop;
  TComponent FOwner{nullptr};
  TMQTTClient &FClient;
  bool FStopping = false;
};

} // namespace marquo
