// The Schannel engine is being written; until then a TLS connection fails
// with a message that says so.
#include "net/tls_engine.hpp"

namespace marquo {

std::unique_ptr<TlsEngine> CreateTlsEngine(const TTlsOptions &, const std::string &,
                                           TTlsError &anError) {
  anError.Kind = TTlsFailure::Handshake;
  anError.Detail = "TLS is not available in this build";
  return nullptr;
}

void RemoveLeftoverTlsKeys() {}

} // namespace marquo
