// What the Schannel engine shares with its own tests: the name under which
// it stores the private key of a client certificate while a session uses it.
#pragma once

namespace marquo {

// Every key container (CryptoAPI) or key (CNG) the engine creates is named
// with this prefix, followed by "<process id>-<process start as 16 hex
// digits>-<counter>", so that RemoveLeftoverTlsKeys can tell the keys of a
// process that has ended from those of one still running.
inline constexpr wchar_t kTlsKeyNamePrefix[] = L"MarquoVoiceBridge-TLS-";

} // namespace marquo
