#include "tools/probe_session.hpp"

#include <chrono>

#include "net/tls_engine.hpp"

#include "tools/probe_stop.hpp"
#include "tools/probe_text.hpp"

namespace marquo {
namespace {

using namespace std::chrono_literals;

enum : unsigned { kStopCheckTimer = 1, kDeadlineTimer = 2 };
// How often a stop signal is looked for, and how long the goodbye to the
// broker may take before the probe ends anyway.
constexpr LoopDuration kStopCheck = 100ms;
constexpr LoopDuration kGoodbyeLimit = 5s;

std::unique_ptr<EventLoop> CreateReportingLoop(ProbeOutput &anOutput) {
  std::unique_ptr<EventLoop> loop = CreateEventLoop();
  loop->OnUnhandledException = [&anOutput](const std::string &aWhat) {
    WriteProbeLine(anOutput, "error " + EscapeLineBytes(aWhat));
  };
  return loop;
}

} // namespace

TProbeSession::TProbeSession(ProbeOutput &anOutput)
    : FOutput(anOutput), FLoop(CreateReportingLoop(anOutput)),
      FClient(CreateComponent<TMQTTClient>(FOwner, *FLoop)) {
  // A probe that was killed may have left the key of a client certificate
  // behind, as the bridge may.
  RemoveLeftoverTlsKeys();
}

void TProbeSession::Run(std::optional<LoopDuration> aLimit) {
  CatchStopSignals();
  const std::unique_ptr<EventTarget> timers = FLoop->CreateTarget([&](unsigned aNumber) {
    if (aNumber == kDeadlineTimer || StopSignalled())
      FStopping = true;
    else
      timers->Arm(kStopCheckTimer, kStopCheck);
  });
  timers->Arm(kStopCheckTimer, kStopCheck);
  if (aLimit)
    timers->Arm(kDeadlineTimer, *aLimit);

  FClient.Activate(true);
  // The loop is asked again after every dispatch, so "stopping" is seen as
  // soon as a handler or a timer has set it.
  while (!FLoop->RunUntil([this] { return Done(); }, 24h)) {
  }
  timers->Disarm(kStopCheckTimer);
  timers->Disarm(kDeadlineTimer);
  FClient.Activate(false);
  FLoop->RunUntil(
      [this] {
        Done();
        return FClient.Link.State() == TSocketState::wsClosed;
      },
      kGoodbyeLimit);
  Done();
}

bool TProbeSession::Done() {
  if (FOutput.flush)
    FOutput.flush();
  return FStopping;
}

} // namespace marquo
