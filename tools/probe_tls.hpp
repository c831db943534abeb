// The connection options that marquo-probe mqtt and listen share: --protocol
// (3.1, 3.1.1 or auto, the Protocol key's values) and the TLS options --tls,
// --cafile, --cert, --key and --cert-password, with the settings keys'
// meanings and mosquitto_sub's names. As with mosquitto_sub, --cafile and
// --cert choose TLS too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "mqtt/mqtt_client.hpp"
#include "net/tls_engine.hpp"
#include "tools/probe.hpp"
#include "tools/probe_commands.hpp"

namespace marquo {

struct TProbeConnection {
  // Only the options given; a file named is made absolute against the
  // current folder.
  std::optional<std::string> CAFile, CertFile, KeyFile, CertPassword;
  bool Force = false;
  std::optional<TMQTTProtocol> Protocol;

  // anOptions with the options given put over them.
  TTlsOptions Over(TTlsOptions anOptions) const;
};

// Takes the option at anArgs[anIndex] and its value, moving anIndex to the
// last argument used. Returns false when anArgs[anIndex] is not one; sets
// aBad when it is one without its value, or --protocol with another value.
bool TakeConnectionOption(const ProbeArgs &anArgs, std::size_t &anIndex, TProbeConnection &aTls,
                          bool &aBad);

// Reads the files of anOptions as a connection would. When one cannot be
// used, writes why to the error output and returns false: the probe then
// ends at once rather than retrying every 6 s with a file that will not
// change.
bool CheckTlsFiles(const TTlsOptions &anOptions, ProbeOutput &anOutput);

// Lines "cert N FIELD VALUE" for the certificates the broker sent, written
// after a monitor text that says its certificate was refused, so an owner
// can see which certificate the broker has and why it does not fit.
void WriteRefusedChain(const TMQTTClient &aClient, const std::string &aMonitorText,
                       ProbeOutput &anOutput);

} // namespace marquo
