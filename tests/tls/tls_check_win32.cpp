// Drives the Schannel engine against a real broker for
// tls_engine_win32_test.sh, over a plain blocking socket to 127.0.0.1.
//
//   tls_check connect PORT [--host NAME] [--cafile FILE] [--cert FILE]
//                          [--key FILE] [--cert-password TEXT]
//       Runs the handshake for NAME (default localhost) and prints
//       "established PROTOCOL SUBJECT" or "failed KIND DETAIL", then the
//       broker's certificate ("subject", "issuer", "valid", "sha256",
//       "names", "chain" lines). Once established it talks MQTT through
//       the session: CONNECT and CONNACK ("connack" line), a subscription
//       and a 40000-byte message to itself that comes back ("echo" line,
//       many records each way), then a close_notify ("closed" line once
//       the broker has ended the connection).
//   tls_check keys
//       Lists every key container and CNG key of the user, one "key NAME"
//       line each.
//   tls_check leak-key --cert FILE [--key FILE] [--cert-password TEXT]
//                      [--hold SECONDS]
//       Makes an engine, which stores the key, says "leaking", waits
//       SECONDS (default 0) and ends the process without destroying the
//       engine, as a crash would.
//   tls_check remove-leftovers
//       Calls RemoveLeftoverTlsKeys.
//   tls_check add-root FILE
//       Adds the PEM certificate FILE to the user's Root store (only ever
//       in the test's own Wine prefix).
//
// The socket waits at most 20 s for each read, so a stuck exchange fails.
#include "net/tls_engine.hpp"

// Winsock 2 before windows.h, which would otherwise bring the old one;
// the crypto headers after it, which they need.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <ncrypt.h>
#include <wincrypt.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace marquo;

namespace {

std::string Narrow(const wchar_t *aText) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, aText, -1, nullptr, 0, nullptr, nullptr);
  std::string text(size > 0 ? size - 1 : 0, '\0');
  if (size > 1)
    WideCharToMultiByte(CP_UTF8, 0, aText, -1, text.data(), size, nullptr, nullptr);
  return text;
}

std::wstring WideArgument(const char *aText) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, aText, -1, nullptr, 0);
  std::wstring text(size > 0 ? size - 1 : 0, L'\0');
  if (size > 1)
    MultiByteToWideChar(CP_UTF8, 0, aText, -1, text.data(), size);
  return text;
}

const char *KindName(TTlsFailure aKind) {
  switch (aKind) {
  case TTlsFailure::None:
    return "None";
  case TTlsFailure::Files:
    return "Files";
  case TTlsFailure::Handshake:
    return "Handshake";
  case TTlsFailure::Untrusted:
    return "Untrusted";
  case TTlsFailure::Expired:
    return "Expired";
  case TTlsFailure::NotYetValid:
    return "NotYetValid";
  case TTlsFailure::WrongName:
    return "WrongName";
  case TTlsFailure::NoClientCert:
    return "NoClientCert";
  case TTlsFailure::ClientCertRefused:
    return "ClientCertRefused";
  case TTlsFailure::Protocol:
    return "Protocol";
  }
  return "?";
}

void PrintCertificate(const TTlsCertificate &aCertificate, size_t aChainLength) {
  std::printf("subject %s\nissuer %s\nvalid %s to %s\nsha256 %s\nnames",
              aCertificate.Subject.c_str(), aCertificate.Issuer.c_str(),
              aCertificate.NotBefore.c_str(), aCertificate.NotAfter.c_str(),
              aCertificate.Sha256.c_str());
  for (const std::string &name : aCertificate.Names)
    std::printf(" %s", name.c_str());
  std::printf("\nchain %zu\n", aChainLength);
}

[[noreturn]] void Die(const std::string &aText) {
  std::printf("error %s\n", aText.c_str());
  std::fflush(stdout);
  std::exit(2);
}

// ---- a blocking connection that cuts what arrives into whole records ----

class TConnection {
public:
  explicit TConnection(int aPort) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data))
      Die("WSAStartup failed");
    FSocket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (FSocket == INVALID_SOCKET)
      Die("no socket");
    const DWORD timeout = 20000;
    setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout),
               sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(aPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(FSocket, reinterpret_cast<sockaddr *>(&address), sizeof address))
      Die("cannot connect to 127.0.0.1:" + std::to_string(aPort));
  }
  ~TConnection() {
    closesocket(FSocket);
    WSACleanup();
  }

  void Send(const std::string &aBytes) {
    size_t sent = 0;
    while (sent < aBytes.size()) {
      const int done =
          send(FSocket, aBytes.data() + sent, static_cast<int>(aBytes.size() - sent), 0);
      if (done <= 0)
        Die("send failed");
      sent += done;
    }
  }

  // The next complete records; empty when the broker has ended the
  // connection.
  std::string Records() {
    for (;;) {
      size_t complete = 0;
      while (FBuffer.size() - complete >= kTlsRecordHeader) {
        const size_t length = static_cast<unsigned char>(FBuffer[complete + 3]) << 8 |
                              static_cast<unsigned char>(FBuffer[complete + 4]);
        if (length > kMaxTlsRecordBody)
          Die("the broker sent what is not TLS");
        if (FBuffer.size() - complete < kTlsRecordHeader + length)
          break;
        complete += kTlsRecordHeader + length;
      }
      if (complete) {
        std::string records = FBuffer.substr(0, complete);
        FBuffer.erase(0, complete);
        return records;
      }
      char chunk[8192];
      const int got = recv(FSocket, chunk, sizeof chunk, 0);
      if (got == 0 || (got < 0 && WSAGetLastError() != WSAETIMEDOUT))
        return {};
      if (got < 0)
        Die("nothing from the broker for 20 s");
      FBuffer.append(chunk, got);
    }
  }

private:
  SOCKET FSocket = INVALID_SOCKET;
  std::string FBuffer;
};

// ---- MQTT, as much as the exchange needs ----

std::string Length(size_t aLength) {
  std::string bytes;
  do {
    unsigned char byte = aLength % 128;
    aLength /= 128;
    if (aLength)
      byte |= 128;
    bytes += static_cast<char>(byte);
  } while (aLength);
  return bytes;
}

std::string Text(const std::string &aText) {
  return std::string{static_cast<char>(aText.size() >> 8), static_cast<char>(aText.size() & 255)} +
         aText;
}

std::string Packet(unsigned char aType, const std::string &aBody) {
  return static_cast<char>(aType) + Length(aBody.size()) + aBody;
}

// Takes one whole packet off the front of aStream, if there is one.
bool NextPacket(std::string &aStream, std::string &aPacket) {
  size_t length = 0, position = 1;
  for (unsigned shift = 0;; shift += 7, ++position) {
    if (position >= aStream.size())
      return false;
    const auto byte = static_cast<unsigned char>(aStream[position]);
    length |= static_cast<size_t>(byte & 127) << shift;
    if (!(byte & 128))
      break;
  }
  if (aStream.size() < position + 1 + length)
    return false;
  aPacket = aStream.substr(0, position + 1 + length);
  aStream.erase(0, aPacket.size());
  return true;
}

std::string Hex(const std::string &aBytes) {
  std::string text;
  char byte[4];
  for (unsigned char each : aBytes) {
    std::snprintf(byte, sizeof byte, text.empty() ? "%02x" : " %02x", each);
    text += byte;
  }
  return text;
}

// ---- the modes ----

struct TArguments {
  TTlsOptions Options;
  std::string Host = "localhost";
  std::string Hold = "0";
  std::vector<std::string> Rest;
};

TArguments Parse(int argc, char **argv, int aFirst) {
  TArguments arguments;
  const std::map<std::string, std::string *> options = {
      {"--host", &arguments.Host},
      {"--cafile", &arguments.Options.CAFile},
      {"--cert", &arguments.Options.CertFile},
      {"--key", &arguments.Options.KeyFile},
      {"--cert-password", &arguments.Options.CertPassword},
      {"--hold", &arguments.Hold}};
  for (int i = aFirst; i < argc; ++i) {
    const auto option = options.find(argv[i]);
    if (option == options.end())
      arguments.Rest.push_back(argv[i]);
    else if (i + 1 < argc)
      *option->second = argv[++i];
    else
      Die(std::string("no value for ") + argv[i]);
  }
  return arguments;
}

class TSession {
public:
  TSession(TConnection &aConnection, TlsEngine &anEngine)
      : FConnection(aConnection), FEngine(anEngine) {}

  // Feeds records to the engine until aDone; false when the session
  // failed or ended first.
  template <typename TDone> bool Until(TDone &&aDone) {
    while (!aDone()) {
      const std::string records = FConnection.Records();
      if (records.empty()) {
        FEnded = true;
        return false;
      }
      std::string out;
      FStatus = FEngine.Receive(records, out, FPlain);
      if (!out.empty())
        FConnection.Send(out);
      if (FStatus != TTlsStatus::Ok)
        return false;
    }
    return true;
  }

  void Send(const std::string &aPlain) {
    std::string out;
    if (FEngine.Send(aPlain, out) != TTlsStatus::Ok)
      Die(std::string("Send failed: ") + FEngine.Error().Detail);
    FConnection.Send(out);
  }

  // The next MQTT packet from the broker.
  std::string Packet() {
    std::string packet;
    if (!Until([&] { return NextPacket(FPlain, packet); }))
      Die("the session ended while waiting for a packet: " + FEngine.Error().Detail);
    return packet;
  }

  bool Ended() const { return FEnded; }
  TTlsStatus Status() const { return FStatus; }

private:
  TConnection &FConnection;
  TlsEngine &FEngine;
  std::string FPlain;
  TTlsStatus FStatus = TTlsStatus::Ok;
  bool FEnded = false;
};

int Connect(const TArguments &anArguments) {
  if (anArguments.Rest.size() != 1)
    Die("usage: tls_check connect PORT [options]");
  TTlsError error;
  const auto engine = CreateTlsEngine(anArguments.Options, anArguments.Host, error);
  if (!engine) {
    std::printf("failed %s %s\n", KindName(error.Kind), error.Detail.c_str());
    return 0;
  }
  TConnection connection(std::stoi(anArguments.Rest[0]));
  std::string out;
  if (engine->Start(out) != TTlsStatus::Ok) {
    std::printf("failed %s %s\n", KindName(engine->Error().Kind), engine->Error().Detail.c_str());
    return 0;
  }
  connection.Send(out);
  TSession session(connection, *engine);
  if (!session.Until([&] { return engine->Established(); })) {
    if (session.Ended())
      std::printf("failed ConnectionClosed the broker ended the connection\n");
    else
      std::printf("failed %s %s\n", KindName(engine->Error().Kind), engine->Error().Detail.c_str());
    const TTlsError &failure = engine->Error();
    if (!failure.Certificate.Subject.empty())
      PrintCertificate(failure.Certificate, engine->PeerChain().size());
    return 0;
  }
  const auto chain = engine->PeerChain();
  if (chain.empty())
    Die("established without a peer chain");
  std::printf("established %s %s\n", engine->Protocol().c_str(), chain.front().Subject.c_str());
  PrintCertificate(chain.front(), chain.size());
  std::fflush(stdout);

  const std::string topic = "tls-check/" + std::to_string(GetCurrentProcessId());
  session.Send(Packet(0x10, Text("MQTT") + std::string{4, 2, 0, 60} +
                                Text("tls-check-" + std::to_string(GetCurrentProcessId()))));
  std::printf("connack %s\n", Hex(session.Packet()).c_str());
  session.Send(Packet(0x82, std::string{0, 1} + Text(topic) + std::string(1, '\0')));
  const std::string suback = session.Packet();
  if (suback != std::string{'\x90', 3, 0, 1, 0})
    Die("SUBACK expected, got " + Hex(suback));
  std::string payload(40000, '\0');
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>('a' + i % 26);
  const std::string publish = Packet(0x30, Text(topic) + payload);
  session.Send(publish);
  const std::string echo = session.Packet();
  std::printf("echo %zu %s\n", payload.size(), echo == publish ? "same" : "different");

  out.clear();
  engine->Close(out);
  if (out.empty())
    Die("no close_notify");
  connection.Send(out);
  // The broker ends the connection: with its own close_notify (Closed) or
  // without.
  session.Until([] { return false; });
  std::printf("closed %s\n",
              session.Ended() || session.Status() == TTlsStatus::Closed ? "yes" : "no");
  return 0;
}

int ListKeys() {
  std::vector<std::string> names;
  HCRYPTPROV provider = 0;
  if (CryptAcquireContextW(&provider, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                           CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
    char name[1024];
    for (DWORD flag = CRYPT_FIRST;; flag = CRYPT_NEXT) {
      DWORD size = sizeof name;
      if (!CryptGetProvParam(provider, PP_ENUMCONTAINERS, reinterpret_cast<BYTE *>(name), &size,
                             flag))
        break;
      names.push_back(name);
    }
    CryptReleaseContext(provider, 0);
  }
  NCRYPT_PROV_HANDLE storage = 0;
  if (NCryptOpenStorageProvider(&storage, MS_KEY_STORAGE_PROVIDER, 0) == ERROR_SUCCESS) {
    void *state = nullptr;
    NCryptKeyName *key = nullptr;
    while (NCryptEnumKeys(storage, nullptr, &key, &state, NCRYPT_SILENT_FLAG) == ERROR_SUCCESS) {
      names.push_back(Narrow(key->pszName));
      NCryptFreeBuffer(key);
    }
    if (state)
      NCryptFreeBuffer(state);
    NCryptFreeObject(storage);
  }
  for (const std::string &name : names)
    std::printf("key %s\n", name.c_str());
  std::printf("keys %zu\n", names.size());
  return 0;
}

int LeakKey(const TArguments &anArguments) {
  TTlsError error;
  const auto engine = CreateTlsEngine(anArguments.Options, anArguments.Host, error);
  if (!engine)
    Die(std::string("no engine: ") + error.Detail);
  std::printf("leaking\n");
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(std::stoul(anArguments.Hold)) * 1000);
  // No destructor runs, as when the program crashes.
  TerminateProcess(GetCurrentProcess(), 0);
  return 1;
}

int AddRoot(const TArguments &anArguments) {
  if (anArguments.Rest.size() != 1)
    Die("usage: tls_check add-root FILE");
  const std::wstring path = WideArgument(anArguments.Rest[0].c_str());
  const HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    Die("cannot open " + anArguments.Rest[0]);
  std::string pem(65536, '\0');
  DWORD size = 0;
  ReadFile(file, pem.data(), static_cast<DWORD>(pem.size()), &size, nullptr);
  CloseHandle(file);
  BYTE der[16384];
  DWORD derSize = sizeof der;
  if (!CryptStringToBinaryA(pem.data(), size, CRYPT_STRING_BASE64HEADER, der, &derSize, nullptr,
                            nullptr))
    Die("no certificate in " + anArguments.Rest[0]);
  const HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!store)
    Die("cannot open the Root store");
  const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, derSize,
                                                      CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(store, 0);
  if (!added)
    Die("cannot add the root");
  std::printf("root added\n");
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  // Lines end in "\n" alone, as the script that reads them expects.
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc < 2)
    Die("usage: tls_check connect|keys|leak-key|remove-leftovers|add-root ...");
  const std::string mode = argv[1];
  const TArguments arguments = Parse(argc, argv, 2);
  int status = 2;
  if (mode == "connect")
    status = Connect(arguments);
  else if (mode == "keys")
    status = ListKeys();
  else if (mode == "leak-key")
    status = LeakKey(arguments);
  else if (mode == "remove-leftovers") {
    RemoveLeftoverTlsKeys();
    std::printf("removed\n");
    status = 0;
  } else if (mode == "add-root")
    status = AddRoot(arguments);
  else
    Die("unknown mode " + mode);
  std::fflush(stdout);
  return status;
}
