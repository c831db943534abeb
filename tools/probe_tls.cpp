/*
 * Reads the connection options shared by the mqtt and listen commands one at a time, lays the
 * given ones over a connection's TLS options, checks up front that named certificate and key files
 * can be used, and prints the broker's certificate chain after a refusal.
 */
#include "tools/probe_tls.hpp"

#include "common/utf.hpp"
#include "net/tls_layer.hpp"
#include "tools/probe_text.hpp"

namespace marquo {

// Each field left unset keeps the value anOptions came with, so the settings stay in force for any
// option not typed.
TTlsOptions TProbeConnection::Over(TTlsOptions anOptions) const {
  if (CAFile)
    anOptions.CAFile = *CAFile;
  if (CertFile)
    anOptions.CertFile = *CertFile;
  if (KeyFile)
    anOptions.KeyFile = *KeyFile;
  if (CertPassword)
    anOptions.CertPassword = *CertPassword;
  return anOptions;
}

bool TakeConnectionOption(const ProbeArgs &anArgs, std::size_t &anIndex, TProbeConnection &aTls,
                          bool &aBad) {
  const std::u16string &option = anArgs[anIndex];
  if (option == u"--tls") {
    aTls.Force = true;
    return true;
  }
  if (option == u"--protocol") {
    // Unlike the settings key, which falls back to auto, a value typed here
    // is meant exactly.
    const bool known = anIndex + 1 < anArgs.size() &&
                       (anArgs[anIndex + 1] == u"3.1" || anArgs[anIndex + 1] == u"3.1.1" ||
                        anArgs[anIndex + 1] == u"auto");
    // On a missing or unknown value anIndex is not moved and true is still returned, so the caller
    // sees the option as taken but bad.
    if (!known) {
      aBad = true;
      return true;
    }
    aTls.Protocol = ParseProtocol(anArgs[++anIndex]);
    return true;
  }
  std::optional<std::string> *target = nullptr;
  bool isFile = true;
  if (option == u"--cafile") {
    target = &aTls.CAFile;
  } else if (option == u"--cert") {
    target = &aTls.CertFile;
  } else if (option == u"--key") {
    target = &aTls.KeyFile;
  } else if (option == u"--cert-password") {
    target = &aTls.CertPassword;
    isFile = false;
  } else {
    return false;
  }
  // An empty value names no file and is refused, while an empty password is allowed.
  if (anIndex + 1 >= anArgs.size() || (isFile && anArgs[anIndex + 1].empty())) {
    aBad = true;
    return true;
  }
  const std::u16string &value = anArgs[++anIndex];
  *target = isFile ? Utf16ToUtf8(AbsoluteFileName(value)) : Utf16ToUtf8(value);
  // --key and --cert-password alone do not turn TLS on.
  if (option == u"--cafile" || option == u"--cert")
    aTls.Force = true;
  return true;
}

bool CheckTlsFiles(const TTlsOptions &anOptions, ProbeOutput &anOutput) {
  if (anOptions.CAFile.empty() && anOptions.CertFile.empty() && anOptions.KeyFile.empty())
    return true;
  TTlsError error;
  // Only a failure of kind Files is reported here; any other failure is left to the connection
  // attempt itself.
  if (CreateTlsEngine(anOptions, "localhost", error) || error.Kind != TTlsFailure::Files)
    return true;
  anOutput.err += "marquo-probe: " + error.Detail + "\n";
  return false;
}

void WriteRefusedChain(const TMQTTClient &aClient, const std::string &aMonitorText,
                       ProbeOutput &anOutput) {
  // A prefix test: only monitor texts starting with this sentence lead to the chain being printed.
  if (aMonitorText.rfind("TLS handshake failed: the broker's certificate", 0) != 0)
    return;
  const std::vector<TTlsCertificate> chain = aClient.Link.TlsPeerChain();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const TTlsCertificate &cert = chain[i];
    const std::string lead = "cert " + std::to_string(i) + " ";
    const std::string names = CertificateNames(cert);
    WriteProbeLine(anOutput, lead + "subject " + EscapeLineBytes(cert.Subject));
    WriteProbeLine(anOutput, lead + "issuer " + EscapeLineBytes(cert.Issuer));
    WriteProbeLine(anOutput, lead + "valid " + cert.NotBefore + " to " + cert.NotAfter);
    WriteProbeLine(anOutput, lead + "sha256 " + cert.Sha256);
    WriteProbeLine(anOutput, lead + "names " + (names.empty() ? "(none)" : EscapeLineBytes(names)));
  }
}

} // namespace marquo
