// The TLS engine on Schannel, the system's TLS library, with CryptoAPI for
// the broker's certificate and for the files of the settings.
//
// Schannel is asked never to judge the broker's certificate itself
// (SCH_CRED_MANUAL_CRED_VALIDATION): Wine's Schannel would accept any, and
// on Windows its own check cannot be limited to the roots of a CAFile. Once
// the handshake has ended, the chain is built by the system's chain engine,
// or by one whose only roots are those of CAFile, and judged by the SSL
// policy with the host's name; a host given as an address is matched
// against the certificate's IP addresses by the engine itself.
//
// A client certificate's private key must live in a key store of the
// system for Schannel to use it: a persisted CNG key where the system can
// import one, a CryptoAPI key container otherwise (Wine). Each is named
// with kTlsKeyNamePrefix and removed when the session ends.
#include "net/tls_engine_win32.hpp"
#include "net/tls_engine.hpp"

#include "common/system_error_win32.hpp"
#include "common/utf.hpp"
#include "net/socket_address.hpp"

// The groups below come in this order: each header builds on the ones
// before it.
#include <windows.h>

#include <wincrypt.h>
#include <winternl.h>

#define SECURITY_WIN32
// SCH_CREDENTIALS, the settings of Windows 10 1809 and later.
#define SCHANNEL_USE_BLACKLISTS
#include <ncrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

namespace marquo {

namespace {

// ---- text -------------------------------------------------------------------

std::wstring Wide(std::string_view aText) {
  const std::u16string text = Utf8ToUtf16(aText);
  return std::wstring(text.begin(), text.end());
}

std::string Narrow(std::wstring_view aText) {
  return Utf16ToUtf8(std::u16string(aText.begin(), aText.end()));
}

std::string Hex32(DWORD aCode) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(aCode));
  return text;
}

// A failure met while the engine is made or runs; turned into TTlsError at
// the entry points.
struct TTlsProblem {
  TTlsFailure Kind;
  std::string Detail;
};

[[noreturn]] void FailFiles(std::string aDetail) {
  throw TTlsProblem{TTlsFailure::Files, std::move(aDetail)};
}

// ---- owners of system handles ------------------------------------------------

// An owned handle that a release function frees; empty when it is the
// type's null value.
template <typename THandleType, void (*Release)(THandleType)> class TOwned {
public:
  TOwned() = default;
  explicit TOwned(THandleType aHandle) : FHandle(aHandle) {}
  TOwned(TOwned &&anOther) noexcept : FHandle(std::exchange(anOther.FHandle, THandleType{})) {}
  TOwned &operator=(TOwned &&anOther) noexcept {
    if (this != &anOther)
      Reset(std::exchange(anOther.FHandle, THandleType{}));
    return *this;
  }
  ~TOwned() { Reset(); }

  THandleType Get() const { return FHandle; }
  explicit operator bool() const { return FHandle != THandleType{}; }
  // For the functions that return a new handle through a pointer.
  THandleType *Receive() {
    Reset();
    return &FHandle;
  }
  // For the functions that free the handle themselves.
  void Detach() { FHandle = THandleType{}; }
  void Reset(THandleType aHandle = THandleType{}) {
    if (FHandle != THandleType{})
      Release(FHandle);
    FHandle = aHandle;
  }

private:
  THandleType FHandle{};
};

void CloseStore(HCERTSTORE aStore) { CertCloseStore(aStore, 0); }
void FreeCertificate(PCCERT_CONTEXT aCertificate) { CertFreeCertificateContext(aCertificate); }
void FreeChain(PCCERT_CHAIN_CONTEXT aChain) { CertFreeCertificateChain(aChain); }
void FreeChainEngine(HCERTCHAINENGINE anEngine) { CertFreeCertificateChainEngine(anEngine); }
void ReleaseProvider(HCRYPTPROV aProvider) { CryptReleaseContext(aProvider, 0); }
void DestroyKey(HCRYPTKEY aKey) { CryptDestroyKey(aKey); }
void FreeNcryptObject(NCRYPT_HANDLE anObject) { NCryptFreeObject(anObject); }
void FreeLocal(void *aMemory) { LocalFree(aMemory); }
void FreeContextBuffer_(void *aBuffer) { FreeContextBuffer(aBuffer); }

using TCertStore = TOwned<HCERTSTORE, CloseStore>;
using TCertificate = TOwned<PCCERT_CONTEXT, FreeCertificate>;
using TChain = TOwned<PCCERT_CHAIN_CONTEXT, FreeChain>;
using TChainEngine = TOwned<HCERTCHAINENGINE, FreeChainEngine>;
using TProvider = TOwned<HCRYPTPROV, ReleaseProvider>;
using TCryptKey = TOwned<HCRYPTKEY, DestroyKey>;
using TNcryptProvider = TOwned<NCRYPT_PROV_HANDLE, FreeNcryptObject>;
using TNcryptKey = TOwned<NCRYPT_KEY_HANDLE, FreeNcryptObject>;
using TLocalMemory = TOwned<void *, FreeLocal>;
using TContextBuffer = TOwned<void *, FreeContextBuffer_>;

// CredHandle and CtxtHandle are pairs of numbers that any value may fill,
// so these owners keep a flag of their own.
class TCredentials {
public:
  TCredentials() = default;
  TCredentials(const TCredentials &) = delete;
  TCredentials &operator=(const TCredentials &) = delete;
  ~TCredentials() {
    if (FValid)
      FreeCredentialsHandle(&FHandle);
  }
  CredHandle *Get() { return &FHandle; }
  void SetValid() { FValid = true; }

private:
  CredHandle FHandle{};
  bool FValid = false;
};

class TSecurityContext {
public:
  TSecurityContext() = default;
  TSecurityContext(const TSecurityContext &) = delete;
  TSecurityContext &operator=(const TSecurityContext &) = delete;
  ~TSecurityContext() {
    if (FValid)
      DeleteSecurityContext(&FHandle);
  }
  CtxtHandle *Get() { return &FHandle; }
  bool Valid() const { return FValid; }
  void SetValid() { FValid = true; }

private:
  CtxtHandle FHandle{};
  bool FValid = false;
};

// CryptDecodeObjectEx with the result in memory of its own.
TLocalMemory Decode(LPCSTR aStructType, const BYTE *aData, DWORD aSize, DWORD &aResultSize) {
  void *result = nullptr;
  aResultSize = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, aStructType, aData, aSize,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &result, &aResultSize))
    return {};
  return TLocalMemory(result);
}

// ---- files -------------------------------------------------------------------

// Settings files are small; anything larger is not one.
constexpr DWORD kMaxSettingsFile = 4 * 1024 * 1024;

// The whole of a file named in the settings (aRole: "CAFile", "CertFile",
// "KeyFile").
std::string ReadSettingsFile(std::string_view aRole, const std::string &aPath) {
  const std::wstring path = Wide(aPath);
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const auto cannot = [&](DWORD anError) {
    FailFiles("the " + std::string(aRole) + " " + aPath +
              " cannot be read: " + SystemErrorText(anError));
  };
  if (file == INVALID_HANDLE_VALUE)
    cannot(GetLastError());
  std::string content;
  LARGE_INTEGER size{};
  DWORD error = ERROR_SUCCESS;
  if (!GetFileSizeEx(file, &size))
    error = GetLastError();
  else if (size.QuadPart > kMaxSettingsFile)
    error = ERROR_FILE_TOO_LARGE;
  else {
    content.resize(static_cast<size_t>(size.QuadPart));
    DWORD done = 0;
    if (!ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &done, nullptr))
      error = GetLastError();
    content.resize(done);
  }
  CloseHandle(file);
  if (error != ERROR_SUCCESS)
    cannot(error);
  return content;
}

// One "-----BEGIN LABEL-----" ... "-----END LABEL-----" block of a PEM file.
struct TPemBlock {
  std::string Label;
  std::string Text; // the whole block, both lines included
  bool Encrypted;   // an OpenSSL "Proc-Type: 4,ENCRYPTED" header
};

std::vector<TPemBlock> PemBlocks(std::string_view aText) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  std::vector<TPemBlock> blocks;
  size_t position = 0;
  while ((position = aText.find(kBegin, position)) != std::string_view::npos) {
    const size_t labelStart = position + kBegin.size();
    const size_t labelEnd = aText.find(kDashes, labelStart);
    if (labelEnd == std::string_view::npos)
      break;
    const std::string label(aText.substr(labelStart, labelEnd - labelStart));
    const std::string end = "-----END " + label + "-----";
    const size_t endStart = aText.find(end, labelEnd);
    if (endStart == std::string_view::npos)
      break;
    const std::string_view text = aText.substr(position, endStart + end.size() - position);
    blocks.push_back(
        {label, std::string(text), text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos});
    position = endStart + end.size();
  }
  return blocks;
}

// The DER inside a PEM block; empty when its base64 is broken.
std::string PemToDer(const TPemBlock &aBlock) {
  DWORD size = 0;
  const auto text = aBlock.Text.data();
  const auto length = static_cast<DWORD>(aBlock.Text.size());
  if (!CryptStringToBinaryA(text, length, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                            nullptr))
    return {};
  std::string der(size, '\0');
  if (!CryptStringToBinaryA(text, length, CRYPT_STRING_BASE64HEADER,
                            reinterpret_cast<BYTE *>(der.data()), &size, nullptr, nullptr))
    return {};
  der.resize(size);
  return der;
}

const BYTE *Bytes(const std::string &aData) { return reinterpret_cast<const BYTE *>(aData.data()); }

// A command line argument for the conversion hints, quoted when it needs it.
std::string Argument(const std::string &aPath) {
  return aPath.find(' ') == std::string::npos ? aPath : "\"" + aPath + "\"";
}

std::string WithExtension(const std::string &aPath, std::string_view anExtension) {
  const size_t dot = aPath.find_last_of('.');
  const size_t separator = aPath.find_last_of("\\/:");
  const bool hasExtension =
      dot != std::string::npos && (separator == std::string::npos || dot > separator);
  return (hasExtension ? aPath.substr(0, dot) : aPath) + std::string(anExtension);
}

// ---- certificates as the log shows them --------------------------------------

std::string NameText(const CERT_NAME_BLOB &aName) {
  // Most significant part last and without quotes, as OpenSSL shows names.
  const DWORD type =
      CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG;
  const DWORD size =
      CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB *>(&aName), type, nullptr, 0);
  if (size <= 1)
    return {};
  std::wstring text(size, L'\0');
  CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB *>(&aName), type, text.data(), size);
  text.resize(size - 1);
  return Narrow(text);
}

std::string TimeText(const FILETIME &aTime) {
  SYSTEMTIME time{};
  if (!FileTimeToSystemTime(&aTime, &time))
    return {};
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u UTC", time.wYear, time.wMonth,
                time.wDay, time.wHour, time.wMinute, time.wSecond);
  return text;
}

std::string Sha256Text(PCCERT_CONTEXT aCertificate) {
  BYTE hash[32];
  DWORD size = sizeof hash;
  if (!CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, aCertificate->pbCertEncoded,
                             aCertificate->cbCertEncoded, hash, &size) ||
      size != sizeof hash)
    return {};
  std::string text;
  char byte[4];
  for (DWORD i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, i ? ":%02X" : "%02X", hash[i]);
    text += byte;
  }
  return text;
}

// An IP address of a certificate (four or sixteen bytes), or nothing.
std::optional<TSocketAddress> AddressOf(const CRYPT_DATA_BLOB &anAddress) {
  if (anAddress.cbData == 4) {
    std::array<std::uint8_t, 4> bytes;
    std::memcpy(bytes.data(), anAddress.pbData, bytes.size());
    return TSocketAddress::IPv4(bytes);
  }
  if (anAddress.cbData == 16) {
    TSocketAddress::Bytes bytes;
    std::memcpy(bytes.data(), anAddress.pbData, bytes.size());
    return TSocketAddress::IPv6(bytes);
  }
  return std::nullopt;
}

std::string AddressText(const CRYPT_DATA_BLOB &anAddress) {
  const std::optional<TSocketAddress> address = AddressOf(anAddress);
  return address ? address->ToString() : "?";
}

// The entries of a certificate's subject alternative names; nullptr
// without any.
TLocalMemory DecodedAlternativeNames(PCCERT_CONTEXT aCertificate) {
  const CERT_INFO *info = aCertificate->pCertInfo;
  const CERT_EXTENSION *extension =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (!extension)
    return {};
  DWORD size = 0;
  return Decode(X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData, size);
}

// Whether the certificate names anAddress among its IP addresses, byte for
// byte (an IPv4 address is not its IPv4-mapped IPv6 form, and the scope of
// a link-local address is the client's, not the certificate's).
bool NamesAddress(PCCERT_CONTEXT aCertificate, const TSocketAddress &anAddress) {
  const TLocalMemory decoded = DecodedAlternativeNames(aCertificate);
  if (!decoded)
    return false;
  const auto *alternatives = static_cast<const CERT_ALT_NAME_INFO *>(decoded.Get());
  for (DWORD i = 0; i < alternatives->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY &entry = alternatives->rgAltEntry[i];
    if (entry.dwAltNameChoice != CERT_ALT_NAME_IP_ADDRESS)
      continue;
    const std::optional<TSocketAddress> named = AddressOf(entry.IPAddress);
    if (named && named->Family() == anAddress.Family() && named->Octets() == anAddress.Octets())
      return true;
  }
  return false;
}

std::vector<std::string> AlternativeNames(PCCERT_CONTEXT aCertificate) {
  std::vector<std::string> names;
  const TLocalMemory decoded = DecodedAlternativeNames(aCertificate);
  if (!decoded)
    return names;
  const auto *alternatives = static_cast<const CERT_ALT_NAME_INFO *>(decoded.Get());
  for (DWORD i = 0; i < alternatives->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY &entry = alternatives->rgAltEntry[i];
    if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && entry.pwszDNSName)
      names.push_back("DNS:" + Narrow(entry.pwszDNSName));
    else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS)
      names.push_back("IP:" + AddressText(entry.IPAddress));
  }
  return names;
}

TTlsCertificate Describe(PCCERT_CONTEXT aCertificate) {
  const CERT_INFO *info = aCertificate->pCertInfo;
  return {NameText(info->Subject),  NameText(info->Issuer),   TimeText(info->NotBefore),
          TimeText(info->NotAfter), Sha256Text(aCertificate), AlternativeNames(aCertificate)};
}

TCertificate Duplicate(PCCERT_CONTEXT aCertificate) {
  return TCertificate(CertDuplicateCertificateContext(aCertificate));
}

// The certificates the peer sent, its own first and then each one's
// issuer, as far as the peer sent them; any others after those.
std::vector<TCertificate> PeerCertificates(PCCERT_CONTEXT aLeaf) {
  std::vector<TCertificate> rest;
  if (aLeaf->hCertStore) {
    PCCERT_CONTEXT each = nullptr;
    while ((each = CertEnumCertificatesInStore(aLeaf->hCertStore, each)))
      if (!CertCompareCertificate(X509_ASN_ENCODING, each->pCertInfo, aLeaf->pCertInfo))
        rest.push_back(Duplicate(each));
  }
  std::vector<TCertificate> chain;
  chain.push_back(Duplicate(aLeaf));
  for (;;) {
    const CERT_INFO *last = chain.back().Get()->pCertInfo;
    if (CertCompareCertificateName(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB *>(&last->Issuer),
                                   const_cast<CERT_NAME_BLOB *>(&last->Subject)))
      break; // self-signed: the chain is at its root
    const auto issuer = std::find_if(rest.begin(), rest.end(), [&](const TCertificate &aCandidate) {
      return CertCompareCertificateName(X509_ASN_ENCODING,
                                        const_cast<CERT_NAME_BLOB *>(&last->Issuer),
                                        &aCandidate.Get()->pCertInfo->Subject);
    });
    if (issuer == rest.end())
      break;
    chain.push_back(std::move(*issuer));
    rest.erase(issuer);
  }
  for (auto &each : rest)
    chain.push_back(std::move(each));
  return chain;
}

// ---- trust -------------------------------------------------------------------

// The trust anchors of a CAFile: a chain engine whose only roots are its
// certificates.
struct TTrust {
  TCertStore Anchors;
  TChainEngine Engine;
};

std::unique_ptr<TTrust> LoadTrust(const std::string &aCaFile) {
  const std::string text = ReadSettingsFile("CAFile", aCaFile);
  auto trust = std::make_unique<TTrust>();
  trust->Anchors.Reset(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!trust->Anchors)
    FailFiles("the CAFile " + aCaFile + " cannot be read: " + SystemErrorText(GetLastError()));
  int count = 0;
  for (const TPemBlock &block : PemBlocks(text)) {
    if (block.Label != "CERTIFICATE" && block.Label != "TRUSTED CERTIFICATE" &&
        block.Label != "X509 CERTIFICATE")
      continue;
    const std::string der = PemToDer(block);
    if (der.empty() || !CertAddEncodedCertificateToStore(trust->Anchors.Get(), X509_ASN_ENCODING,
                                                         Bytes(der), static_cast<DWORD>(der.size()),
                                                         CERT_STORE_ADD_USE_EXISTING, nullptr))
      FailFiles(
          "the CAFile " + aCaFile + " holds a certificate that cannot be read: " +
          SystemErrorText(der.empty() ? static_cast<DWORD>(CRYPT_E_ASN1_BADTAG) : GetLastError()));
    ++count;
  }
  if (!count)
    FailFiles("the CAFile " + aCaFile + " holds no certificate");

  CERT_CHAIN_ENGINE_CONFIG config{};
  // The size of the Windows 7 structure, which ends with
  // hExclusiveTrustedPeople: Wine refuses the longer one of newer SDKs, and
  // every Windows since 7 takes this one.
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) + sizeof(HCERTSTORE);
  config.hExclusiveRoot = trust->Anchors.Get();
  // The anchors are all there is; nothing is to be fetched from the
  // network for them.
  config.dwFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
  if (!CertCreateCertificateChainEngine(&config, trust->Engine.Receive()))
    throw TTlsProblem{TTlsFailure::Handshake,
                      "the system refuses the trust anchors of the CAFile " + aCaFile + ": " +
                          SystemErrorText(GetLastError())};
  return trust;
}

// ---- keys of client certificates ---------------------------------------------

// The CryptoAPI provider of the key containers: the one that signs with
// SHA-256, which TLS 1.2 servers ask for.
const wchar_t *const kCapiProvider = MS_ENH_RSA_AES_PROV_W;
constexpr DWORD kCapiProviderType = PROV_RSA_AES;

std::atomic<unsigned> GKeyCounter{0};

std::wstring HexText(ULONGLONG aValue) {
  std::wstring text(16, L'0');
  for (size_t i = text.size(); i-- > 0; aValue >>= 4)
    text[i] = L"0123456789ABCDEF"[aValue & 15];
  return text;
}

// The start of a process as a number, or nothing when it cannot be read.
std::optional<ULONGLONG> ProcessStart(HANDLE aProcess) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(aProcess, &created, &exited, &kernel, &user))
    return std::nullopt;
  return static_cast<ULONGLONG>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

std::wstring NewKeyName() {
  return kTlsKeyNamePrefix + std::to_wstring(GetCurrentProcessId()) + L"-" +
         HexText(ProcessStart(GetCurrentProcess()).value_or(0)) + L"-" +
         std::to_wstring(++GKeyCounter);
}

// A key the engine stored under its own name, deleted with the owner.
class TStoredKey {
public:
  enum class TKind { Cng, CryptoApi };

  TStoredKey(TKind aKind, std::wstring aName) : FKind(aKind), FName(std::move(aName)) {}
  TStoredKey(const TStoredKey &) = delete;
  TStoredKey &operator=(const TStoredKey &) = delete;
  ~TStoredKey() { Delete(FKind, FName); }

  TKind Kind() const { return FKind; }
  const std::wstring &Name() const { return FName; }

  static void Delete(TKind aKind, const std::wstring &aName) {
    if (aKind == TKind::Cng) {
      TNcryptProvider provider;
      TNcryptKey key;
      if (NCryptOpenStorageProvider(provider.Receive(), MS_KEY_STORAGE_PROVIDER, 0) ==
              ERROR_SUCCESS &&
          NCryptOpenKey(provider.Get(), key.Receive(), aName.c_str(), 0, NCRYPT_SILENT_FLAG) ==
              ERROR_SUCCESS &&
          NCryptDeleteKey(key.Get(), NCRYPT_SILENT_FLAG) == ERROR_SUCCESS)
        key.Detach(); // NCryptDeleteKey has freed the handle
    } else {
      HCRYPTPROV ignored = 0; // CRYPT_DELETEKEYSET returns no handle
      CryptAcquireContextW(&ignored, aName.c_str(), kCapiProvider, kCapiProviderType,
                           CRYPT_DELETEKEYSET | CRYPT_SILENT);
    }
  }

private:
  TKind FKind;
  std::wstring FName;
};

// A CNG key, persisted under aName, from a CryptoAPI PRIVATEKEYBLOB.
bool StoreCngKey(const std::string &aBlob, const std::wstring &aName) {
  TNcryptProvider provider;
  if (NCryptOpenStorageProvider(provider.Receive(), MS_KEY_STORAGE_PROVIDER, 0) != ERROR_SUCCESS)
    return false;
  std::wstring name = aName;
  NCryptBuffer parameter{static_cast<ULONG>((name.size() + 1) * sizeof(wchar_t)),
                         NCRYPTBUFFER_PKCS_KEY_NAME, name.data()};
  NCryptBufferDesc parameters{NCRYPTBUFFER_VERSION, 1, &parameter};
  TNcryptKey key;
  std::string blob = aBlob;
  const SECURITY_STATUS status = NCryptImportKey(
      provider.Get(), 0, LEGACY_RSAPRIVATE_BLOB, &parameters, key.Receive(),
      reinterpret_cast<BYTE *>(blob.data()), static_cast<DWORD>(blob.size()), NCRYPT_SILENT_FLAG);
  SecureZeroMemory(blob.data(), blob.size());
  if (status != ERROR_SUCCESS)
    return false;
  // A key imported without being stored would be refused by Schannel; the
  // name must open it again.
  key.Reset();
  TNcryptKey stored;
  return NCryptOpenKey(provider.Get(), stored.Receive(), aName.c_str(), 0, NCRYPT_SILENT_FLAG) ==
         ERROR_SUCCESS;
}

bool StoreCapiKey(const std::string &aBlob, const std::wstring &aName) {
  TProvider provider;
  if (!CryptAcquireContextW(provider.Receive(), aName.c_str(), kCapiProvider, kCapiProviderType,
                            CRYPT_NEWKEYSET | CRYPT_SILENT))
    return false;
  TCryptKey key;
  if (!CryptImportKey(provider.Get(), Bytes(aBlob), static_cast<DWORD>(aBlob.size()), 0, 0,
                      key.Receive())) {
    const DWORD error = GetLastError();
    provider.Reset();
    TStoredKey::Delete(TStoredKey::TKind::CryptoApi, aName);
    SetLastError(error);
    return false;
  }
  return true;
}

// A client certificate whose private key is in a store of the system.
struct TClientCertificate {
  std::unique_ptr<TStoredKey> Key; // outlives the certificate that names it
  TCertificate Certificate;
};

// The certificate aDer with its key (a PRIVATEKEYBLOB) stored under a new
// name: CNG first, since a CryptoAPI key cannot make the RSA-PSS
// signatures of TLS 1.3; CryptoAPI where CNG cannot import it (Wine).
TClientCertificate StoreClientCertificate(const std::string &aDer, std::string aBlob,
                                          const std::string &aCertFile) {
  // Stored as a key-exchange key, which Schannel takes for every use.
  if (aBlob.size() >= sizeof(BLOBHEADER))
    reinterpret_cast<BLOBHEADER *>(aBlob.data())->aiKeyAlg = CALG_RSA_KEYX;
  TClientCertificate result;
  result.Certificate.Reset(CertCreateCertificateContext(X509_ASN_ENCODING, Bytes(aDer),
                                                        static_cast<DWORD>(aDer.size())));
  if (!result.Certificate)
    FailFiles("the certificate in the CertFile " + aCertFile +
              " cannot be read: " + SystemErrorText(GetLastError()));

  std::wstring name = NewKeyName();
  std::wstring providerName;
  DWORD providerType = 0;
  if (StoreCngKey(aBlob, name)) {
    result.Key = std::make_unique<TStoredKey>(TStoredKey::TKind::Cng, name);
    providerName = MS_KEY_STORAGE_PROVIDER;
  } else {
    // A CNG key may have been left half made under this name.
    TStoredKey::Delete(TStoredKey::TKind::Cng, name);
    name = NewKeyName();
    if (!StoreCapiKey(aBlob, name))
      FailFiles("the private key for the CertFile " + aCertFile +
                " cannot be stored for the system: " + SystemErrorText(GetLastError()));
    result.Key = std::make_unique<TStoredKey>(TStoredKey::TKind::CryptoApi, name);
    providerName = kCapiProvider;
    providerType = kCapiProviderType;
  }
  SecureZeroMemory(aBlob.data(), aBlob.size());
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = name.data();
  info.pwszProvName = providerName.data();
  info.dwProvType = providerType;
  info.dwKeySpec = AT_KEYEXCHANGE;
  if (!CertSetCertificateContextProperty(result.Certificate.Get(), CERT_KEY_PROV_INFO_PROP_ID, 0,
                                         &info))
    FailFiles("the private key for the CertFile " + aCertFile +
              " cannot be joined to its certificate: " + SystemErrorText(GetLastError()));
  return result;
}

// The RSA modulus and exponent of a PUBLICKEYBLOB or PRIVATEKEYBLOB, for
// comparing a key with a certificate.
std::string_view RsaPublicPart(const BYTE *aBlob, DWORD aSize) {
  constexpr DWORD header = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
  if (aSize < header)
    return {};
  RSAPUBKEY rsa;
  std::memcpy(&rsa, aBlob + sizeof(BLOBHEADER), sizeof rsa);
  const DWORD modulus = rsa.bitlen / 8;
  if (aSize < header + modulus)
    return {};
  // From the exponent (in the RSAPUBKEY) to the end of the modulus.
  return {reinterpret_cast<const char *>(aBlob) + sizeof(BLOBHEADER) + offsetof(RSAPUBKEY, pubexp),
          header - sizeof(BLOBHEADER) - offsetof(RSAPUBKEY, pubexp) + modulus};
}

bool KeyFitsCertificate(const std::string &aBlob, const std::string &aDer) {
  TCertificate certificate(CertCreateCertificateContext(X509_ASN_ENCODING, Bytes(aDer),
                                                        static_cast<DWORD>(aDer.size())));
  if (!certificate)
    return false;
  const CRYPT_BIT_BLOB &key = certificate.Get()->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  DWORD size = 0;
  const TLocalMemory decoded = Decode(RSA_CSP_PUBLICKEYBLOB, key.pbData, key.cbData, size);
  if (!decoded)
    return false;
  const std::string_view mine = RsaPublicPart(Bytes(aBlob), static_cast<DWORD>(aBlob.size()));
  return !mine.empty() && mine == RsaPublicPart(static_cast<const BYTE *>(decoded.Get()), size);
}

// A PRIVATEKEYBLOB from the DER of a PKCS#1 RSA key.
std::string RsaBlob(const BYTE *aDer, DWORD aSize) {
  DWORD size = 0;
  const TLocalMemory blob = Decode(PKCS_RSA_PRIVATE_KEY, aDer, aSize, size);
  if (!blob)
    return {};
  return std::string(static_cast<const char *>(blob.Get()), size);
}

// The parts of a PKCS#8 PrivateKeyInfo (RFC 5208): the DER of its
// algorithm's object identifier and the key inside. Read here rather than
// with CryptDecodeObjectEx(PKCS_PRIVATE_KEY_INFO), which Wine lacks.
struct TPkcs8Key {
  std::string_view Algorithm; // the OBJECT IDENTIFIER's content octets
  std::string_view Key;       // for RSA, the PKCS#1 RSAPrivateKey
};

// One DER element at the front of aData: its tag and content, aData
// moved past it. False when the element is not whole.
bool TakeElement(std::string_view &aData, unsigned char &aTag, std::string_view &aContent) {
  if (aData.size() < 2)
    return false;
  aTag = static_cast<unsigned char>(aData[0]);
  size_t length = static_cast<unsigned char>(aData[1]);
  size_t header = 2;
  if (length & 0x80) {
    const size_t octets = length & 0x7F;
    if (octets == 0 || octets > 3 || aData.size() < 2 + octets)
      return false;
    length = 0;
    for (size_t i = 0; i < octets; ++i)
      length = length << 8 | static_cast<unsigned char>(aData[2 + i]);
    header += octets;
  }
  if (aData.size() - header < length)
    return false;
  aContent = aData.substr(header, length);
  aData.remove_prefix(header + length);
  return true;
}

std::optional<TPkcs8Key> ReadPkcs8(std::string_view aDer) {
  unsigned char tag = 0;
  std::string_view info, version, algorithm, oid, key;
  if (!TakeElement(aDer, tag, info) || tag != 0x30)
    return std::nullopt;
  if (!TakeElement(info, tag, version) || tag != 0x02)
    return std::nullopt;
  if (!TakeElement(info, tag, algorithm) || tag != 0x30)
    return std::nullopt;
  if (!TakeElement(algorithm, tag, oid) || tag != 0x06)
    return std::nullopt;
  if (!TakeElement(info, tag, key) || tag != 0x04)
    return std::nullopt;
  return TPkcs8Key{oid, key};
}

// 1.2.840.113549.1.1.1 and 1.2.840.10045.2.1, as DER content octets.
constexpr std::string_view kRsaEncryption = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01";
constexpr std::string_view kEcPublicKey = "\x2A\x86\x48\xCE\x3D\x02\x01";

std::string ConversionHint(const std::string &aCertFile, const std::string &aKeyFile) {
  return "openssl pkcs12 -export -in " + Argument(aCertFile) + " -inkey " + Argument(aKeyFile) +
         " -out " + Argument(WithExtension(aCertFile, ".p12"));
}

// The client certificate of a PEM CertFile with its key from KeyFile, or
// from the CertFile itself when KeyFile is empty.
TClientCertificate LoadPemClientCertificate(const TTlsOptions &anOptions,
                                            const std::string &aCertText) {
  const std::string &certFile = anOptions.CertFile;
  std::string der;
  for (const TPemBlock &block : PemBlocks(aCertText))
    if (block.Label == "CERTIFICATE" || block.Label == "X509 CERTIFICATE") {
      der = PemToDer(block);
      if (der.empty())
        FailFiles("the CertFile " + certFile + " holds a certificate that cannot be read");
      break;
    }
  if (der.empty())
    FailFiles("the CertFile " + certFile + " holds no certificate");

  const std::string &keyFile = anOptions.KeyFile.empty() ? certFile : anOptions.KeyFile;
  const std::string keyText =
      anOptions.KeyFile.empty() ? aCertText : ReadSettingsFile("KeyFile", keyFile);
  std::string blob;
  bool found = false;
  for (const TPemBlock &block : PemBlocks(keyText)) {
    const bool pkcs8 = block.Label == "PRIVATE KEY";
    const bool pkcs1 = block.Label == "RSA PRIVATE KEY";
    if (block.Label == "ENCRYPTED PRIVATE KEY" ||
        ((pkcs1 || block.Label == "EC PRIVATE KEY") && block.Encrypted))
      FailFiles("the key in " + keyFile +
                " is encrypted, which Windows cannot read; convert it with: " +
                ConversionHint(certFile, keyFile));
    if (block.Label == "EC PRIVATE KEY")
      FailFiles("the key in " + keyFile +
                " is an EC key, which this program cannot use on Windows; the client certificate "
                "needs an RSA key there");
    if (!pkcs8 && !pkcs1)
      continue;
    found = true;
    const std::string keyDer = PemToDer(block);
    if (pkcs1)
      blob = RsaBlob(Bytes(keyDer), static_cast<DWORD>(keyDer.size()));
    else if (const auto key = ReadPkcs8(keyDer)) {
      // PKCS#8 wraps the PKCS#1 key with the name of its algorithm.
      if (key->Algorithm == kEcPublicKey)
        FailFiles("the key in " + keyFile +
                  " is an EC key, which this program cannot use on Windows; the client "
                  "certificate needs an RSA key there");
      if (key->Algorithm != kRsaEncryption)
        FailFiles("the key in " + keyFile +
                  " is not an RSA key, which this program needs on Windows");
      blob = RsaBlob(reinterpret_cast<const BYTE *>(key->Key.data()),
                     static_cast<DWORD>(key->Key.size()));
    }
    if (blob.empty())
      FailFiles("the key in " + keyFile + " cannot be read");
    break;
  }
  if (!found)
    FailFiles(anOptions.KeyFile.empty()
                  ? "the CertFile " + certFile + " holds no private key, and no KeyFile is set"
                  : "the KeyFile " + keyFile + " holds no private key");
  if (!KeyFitsCertificate(blob, der))
    FailFiles("the key in " + keyFile + " does not belong to the certificate in " + certFile);
  return StoreClientCertificate(der, std::move(blob), certFile);
}

bool DefaultContainerExists() {
  TProvider provider;
  return CryptAcquireContextW(provider.Receive(), nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                              CRYPT_SILENT) != FALSE;
}

// Removes, when it goes, the user's default key container if it was not
// there when it came.
class TNewDefaultContainerRemoval {
public:
  TNewDefaultContainerRemoval() : FExisted(DefaultContainerExists()) {}
  TNewDefaultContainerRemoval(const TNewDefaultContainerRemoval &) = delete;
  TNewDefaultContainerRemoval &operator=(const TNewDefaultContainerRemoval &) = delete;
  ~TNewDefaultContainerRemoval() {
    if (FExisted || !DefaultContainerExists())
      return;
    HCRYPTPROV ignored = 0; // CRYPT_DELETEKEYSET returns no handle
    CryptAcquireContextW(&ignored, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                         CRYPT_DELETEKEYSET | CRYPT_SILENT);
  }

private:
  bool FExisted;
};

// The client certificate and key of a PKCS#12 file.
//
// PFXImportCertStore is asked not to store the key (Windows then keeps it
// in memory only) and to let it be exported, so that it can be stored
// under the engine's own name like a key from a PEM file. Wine's
// PFXImportCertStore stores it all the same, in the user's default key
// container; when that container is new, it is removed again here, once
// the imported store and the handles to it are gone.
TClientCertificate LoadPkcs12ClientCertificate(const TTlsOptions &anOptions,
                                               std::string &aContent) {
  const std::string &certFile = anOptions.CertFile;
  CRYPT_DATA_BLOB pfx{static_cast<DWORD>(aContent.size()),
                      reinterpret_cast<BYTE *>(aContent.data())};
  const TNewDefaultContainerRemoval removal;
  const DWORD flags = CRYPT_EXPORTABLE | CRYPT_USER_KEYSET | PKCS12_NO_PERSIST_KEY;
  const std::wstring password = Wide(anOptions.CertPassword);
  TCertStore store(PFXImportCertStore(&pfx, password.c_str(), flags));
  DWORD error = store ? ERROR_SUCCESS : GetLastError();
  // An empty password is written as an empty string by some programs and
  // left out by others.
  if (!store && password.empty()) {
    store.Reset(PFXImportCertStore(&pfx, nullptr, flags));
    if (!store)
      error = GetLastError();
  }
  if (!store) {
    // Windows says ERROR_INVALID_PASSWORD; Wine gives whatever code its
    // last step left, which is worth showing.
    std::string detail =
        "the CertFile " + certFile + " cannot be opened with the CertPassword given";
    if (error != ERROR_INVALID_PASSWORD && error != ERROR_SUCCESS)
      detail += " (" + SystemErrorText(error) + ")";
    FailFiles(std::move(detail));
  }

  // The certificate that comes with the key: the one carrying a key
  // property (a search by private key finds nothing under Wine).
  TCertificate certificate;
  for (PCCERT_CONTEXT each = nullptr; (each = CertEnumCertificatesInStore(store.Get(), each));) {
    DWORD size = 0;
    if (CertGetCertificateContextProperty(each, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) ||
        CertGetCertificateContextProperty(each, CERT_KEY_CONTEXT_PROP_ID, nullptr, &size)) {
      certificate = Duplicate(each);
      CertFreeCertificateContext(each);
      break;
    }
  }
  if (!certificate)
    FailFiles("the CertFile " + certFile + " holds no certificate with its private key");

  const auto cannotUse = [&](DWORD anError) {
    FailFiles(
        "the key in the CertFile " + certFile +
        " cannot be used (only RSA keys are supported on Windows): " + SystemErrorText(anError));
  };
  // A key kept in memory only is named by a key context, which Wine's
  // CryptAcquireCertificatePrivateKey does not read; the context belongs
  // to the certificate.
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
  DWORD keySpec = 0;
  BOOL mustFree = FALSE;
  CERT_KEY_CONTEXT keyContext{};
  DWORD contextSize = sizeof keyContext;
  if (CertGetCertificateContextProperty(certificate.Get(), CERT_KEY_CONTEXT_PROP_ID, &keyContext,
                                        &contextSize)) {
    handle = keyContext.hCryptProv;
    keySpec = keyContext.dwKeySpec;
  } else if (!CryptAcquireCertificatePrivateKey(certificate.Get(), CRYPT_ACQUIRE_SILENT_FLAG,
                                                nullptr, &handle, &keySpec, &mustFree))
    cannotUse(GetLastError());
  const std::string der(reinterpret_cast<const char *>(certificate.Get()->pbCertEncoded),
                        certificate.Get()->cbCertEncoded);
  std::string blob;
  DWORD size = 0;
  if (keySpec == CERT_NCRYPT_KEY_SPEC) {
    // A system that imported the key into CNG all the same.
    const TNcryptKey owned(mustFree ? handle : 0);
    SECURITY_STATUS status = NCryptExportKey(handle, 0, LEGACY_RSAPRIVATE_BLOB, nullptr, nullptr, 0,
                                             &size, NCRYPT_SILENT_FLAG);
    if (status == ERROR_SUCCESS) {
      blob.resize(size);
      status =
          NCryptExportKey(handle, 0, LEGACY_RSAPRIVATE_BLOB, nullptr,
                          reinterpret_cast<BYTE *>(blob.data()), size, &size, NCRYPT_SILENT_FLAG);
    }
    if (status != ERROR_SUCCESS)
      cannotUse(static_cast<DWORD>(status));
  } else {
    const TProvider provider(mustFree ? handle : 0);
    TCryptKey key;
    if (!CryptGetUserKey(handle, keySpec, key.Receive()) ||
        !CryptExportKey(key.Get(), 0, PRIVATEKEYBLOB, 0, nullptr, &size))
      cannotUse(GetLastError());
    blob.resize(size);
    if (!CryptExportKey(key.Get(), 0, PRIVATEKEYBLOB, 0, reinterpret_cast<BYTE *>(blob.data()),
                        &size))
      cannotUse(GetLastError());
  }
  blob.resize(size);
  return StoreClientCertificate(der, std::move(blob), certFile);
}

std::optional<TClientCertificate> LoadClientCertificate(const TTlsOptions &anOptions) {
  if (anOptions.CertFile.empty())
    return std::nullopt;
  std::string content = ReadSettingsFile("CertFile", anOptions.CertFile);
  if (content.find("-----BEGIN") != std::string::npos)
    return LoadPemClientCertificate(anOptions, content);
  CRYPT_DATA_BLOB pfx{static_cast<DWORD>(content.size()), reinterpret_cast<BYTE *>(content.data())};
  if (!PFXIsPFXBlob(&pfx))
    FailFiles("the CertFile " + anOptions.CertFile + " holds no certificate");
  return LoadPkcs12ClientCertificate(anOptions, content);
}

// ---- the handshake as it passes in the clear -----------------------------------

// What Schannel does not say about a failed handshake: whether the broker
// asked for a client certificate, and the alert it ended with. Both are
// readable in TLS 1.2 until the broker's ChangeCipherSpec; in TLS 1.3 only
// the ServerHello is, and the facts stay unknown.
class THandshakeWatch {
public:
  void Records(std::string_view aRecords) {
    while (aRecords.size() >= kTlsRecordHeader && !FEncrypted) {
      const auto type = static_cast<unsigned char>(aRecords[0]);
      const size_t length =
          static_cast<unsigned char>(aRecords[3]) << 8 | static_cast<unsigned char>(aRecords[4]);
      const std::string_view body = aRecords.substr(kTlsRecordHeader, length);
      if (type == 20)
        FEncrypted = true;
      else if (type == 21 && body.size() == 2)
        FAlert = static_cast<unsigned char>(body[1]);
      else if (type == 22)
        Messages(body);
      aRecords.remove_prefix(std::min(aRecords.size(), kTlsRecordHeader + length));
    }
  }
  bool CertificateRequested() const { return FCertificateRequested; }
  std::optional<unsigned> Alert() const { return FAlert; }

private:
  // Handshake messages may span records: each message's 4-byte header is
  // read, its body skipped.
  void Messages(std::string_view aBytes) {
    while (!aBytes.empty()) {
      if (FSkip) {
        const size_t skipped = std::min<size_t>(FSkip, aBytes.size());
        FSkip -= skipped;
        aBytes.remove_prefix(skipped);
        continue;
      }
      FHeader[FHeaderFill++] = static_cast<unsigned char>(aBytes[0]);
      aBytes.remove_prefix(1);
      if (FHeaderFill == 4) {
        if (FHeader[0] == 13) // CertificateRequest
          FCertificateRequested = true;
        FSkip = static_cast<size_t>(FHeader[1]) << 16 | FHeader[2] << 8 | FHeader[3];
        FHeaderFill = 0;
      }
    }
  }

  bool FEncrypted = false;
  bool FCertificateRequested = false;
  std::optional<unsigned> FAlert;
  unsigned char FHeader[4] = {};
  size_t FHeaderFill = 0;
  size_t FSkip = 0;
};

std::string AlertName(unsigned anAlert) {
  switch (anAlert) {
  case 40:
    return "handshake failure";
  case 42:
    return "bad certificate";
  case 43:
    return "unsupported certificate";
  case 44:
    return "certificate revoked";
  case 45:
    return "certificate expired";
  case 46:
    return "certificate unknown";
  case 48:
    return "unknown CA";
  case 49:
    return "access denied";
  case 51:
    return "decrypt error";
  case 70:
    return "protocol version";
  case 71:
    return "insufficient security";
  case 80:
    return "internal error";
  case 112:
    return "unrecognized name";
  case 116:
    return "certificate required";
  default:
    return "alert " + std::to_string(anAlert);
  }
}

// ---- the engine -----------------------------------------------------------------

constexpr ULONG kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                  ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                  ISC_REQ_STREAM | ISC_REQ_USE_SUPPLIED_CREDS;
// SECURITY_FLAG_IGNORE_CERT_CN_INVALID (wininet.h): the SSL policy leaves
// the host's name unchecked.
constexpr DWORD kIgnoreNameCheck = 0x00001000;

std::string UntrustedReason(DWORD anError) {
  std::string reason;
  switch (anError) {
  case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    reason = "the chain ends at a root that is not trusted";
    break;
  case static_cast<DWORD>(CERT_E_CHAINING):
    reason = "no chain leads from the certificate to a trusted root";
    break;
  case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE):
    reason = "a signature in the chain is not valid";
    break;
  case static_cast<DWORD>(CERT_E_UNTRUSTEDCA):
    reason = "a certification authority in the chain is not trusted";
    break;
  case static_cast<DWORD>(CERT_E_WRONG_USAGE):
    reason = "the certificate is not meant for a server";
    break;
  case static_cast<DWORD>(CERT_E_REVOKED):
    reason = "the certificate has been revoked";
    break;
  case static_cast<DWORD>(TRUST_E_BASIC_CONSTRAINTS):
    reason = "a certificate in the chain signs others without being a certification authority";
    break;
  default:
    return SystemErrorText(anError);
  }
  return reason + " (" + Hex32(anError) + ")";
}

class TSchannelEngine final : public TlsEngine {
public:
  TSchannelEngine(const TTlsOptions &anOptions, const std::string &aHost)
      : FHost(aHost), FServerName(Wide(aHost)),
        FAddress(HostIsAddress(aHost) ? TSocketAddress::Parse(aHost) : std::nullopt) {
    if (!anOptions.CAFile.empty())
      FTrust = LoadTrust(anOptions.CAFile);
    FClient = LoadClientCertificate(anOptions);
    AcquireCredentials();
  }

  TTlsStatus Start(std::string &anOut) override {
    return Guarded([&] {
      SecBuffer output{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc outputs{SECBUFFER_VERSION, 1, &output};
      ULONG attributes = 0;
      const SECURITY_STATUS status =
          InitializeSecurityContextW(FCredentials.Get(), nullptr, TargetName(), kContextRequest, 0,
                                     0, nullptr, 0, FContext.Get(), &outputs, &attributes, nullptr);
      const TContextBuffer token(output.pvBuffer);
      if (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)
        FContext.SetValid();
      if (status != SEC_I_CONTINUE_NEEDED)
        return HandshakeFailed(status);
      Append(anOut, output);
      return TTlsStatus::Ok;
    });
  }

  TTlsStatus Receive(std::string_view aRecords, std::string &anOut, std::string &aPlain) override {
    return Guarded([&] {
      if (FPhase == TPhase::Failed)
        return TTlsStatus::Failed;
      if (FPhase == TPhase::Closed)
        return TTlsStatus::Closed;
      if (FPhase == TPhase::Handshake)
        FWatch.Records(aRecords);
      FInput.append(aRecords);
      const TTlsStatus status =
          FPhase == TPhase::Handshake ? Handshake(anOut, aPlain) : Decrypt(anOut, aPlain);
      if (status == TTlsStatus::Ok && FInput.size() > kMaxTlsEngineBacklog)
        return Fail(TTlsFailure::Protocol, "the broker sent more than " +
                                               std::to_string(kMaxTlsEngineBacklog / 1024) +
                                               " KiB that do not make a whole TLS message");
      return status;
    });
  }

  bool Established() const override { return FPhase == TPhase::Established; }

  TTlsStatus Send(std::string_view aPlain, std::string &anOut) override {
    return Guarded([&] {
      if (FPhase != TPhase::Established)
        return FPhase == TPhase::Closed ? TTlsStatus::Closed
                                        : Fail(TTlsFailure::Protocol, "no TLS session to send on");
      while (!aPlain.empty()) {
        const size_t length = std::min<size_t>(aPlain.size(), FSizes.cbMaximumMessage);
        std::string record(FSizes.cbHeader + length + FSizes.cbTrailer, '\0');
        auto *data = reinterpret_cast<BYTE *>(record.data());
        std::memcpy(data + FSizes.cbHeader, aPlain.data(), length);
        SecBuffer buffers[4] = {
            {FSizes.cbHeader, SECBUFFER_STREAM_HEADER, data},
            {static_cast<ULONG>(length), SECBUFFER_DATA, data + FSizes.cbHeader},
            {FSizes.cbTrailer, SECBUFFER_STREAM_TRAILER, data + FSizes.cbHeader + length},
            {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
        const SECURITY_STATUS status = EncryptMessage(FContext.Get(), 0, &message, 0);
        if (status != SEC_E_OK)
          return Fail(TTlsFailure::Protocol, SystemErrorText(status));
        anOut.append(record.data(),
                     buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
        aPlain.remove_prefix(length);
      }
      return TTlsStatus::Ok;
    });
  }

  void Close(std::string &anOut) override {
    Guarded([&] {
      if (FPhase != TPhase::Established)
        return TTlsStatus::Ok;
      FPhase = TPhase::Closed;
      DWORD shutdown = SCHANNEL_SHUTDOWN;
      SecBuffer control{sizeof shutdown, SECBUFFER_TOKEN, &shutdown};
      SecBufferDesc controls{SECBUFFER_VERSION, 1, &control};
      if (ApplyControlToken(FContext.Get(), &controls) != SEC_E_OK)
        return TTlsStatus::Ok;
      SecBuffer output{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc outputs{SECBUFFER_VERSION, 1, &output};
      ULONG attributes = 0;
      const SECURITY_STATUS status = InitializeSecurityContextW(
          FCredentials.Get(), FContext.Get(), TargetName(), kContextRequest, 0, 0, nullptr, 0,
          nullptr, &outputs, &attributes, nullptr);
      const TContextBuffer token(output.pvBuffer);
      if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)
        Append(anOut, output);
      return TTlsStatus::Ok;
    });
  }

  const TTlsError &Error() const override { return FError; }
  std::string Protocol() const override { return FProtocol; }

  std::vector<TTlsCertificate> PeerChain() const override {
    try {
      return FPeerChain;
    } catch (...) {
      return {};
    }
  }

private:
  enum class TPhase { Handshake, Established, Closed, Failed };

  // Every exception ends here, as a failed session.
  template <typename TAction> TTlsStatus Guarded(TAction &&anAction) {
    try {
      return anAction();
    } catch (const TTlsProblem &aProblem) {
      return Fail(aProblem.Kind, aProblem.Detail);
    } catch (const std::bad_alloc &) {
      return Fail(TTlsFailure::Protocol, "out of memory");
    } catch (const std::exception &anException) {
      return Fail(TTlsFailure::Protocol, anException.what());
    } catch (...) {
      return Fail(TTlsFailure::Protocol, "unexpected failure");
    }
  }

  TTlsStatus Fail(TTlsFailure aKind, std::string aDetail) noexcept {
    FPhase = TPhase::Failed;
    FError.Kind = aKind;
    try {
      FError.Detail = std::move(aDetail);
    } catch (...) {
    }
    return TTlsStatus::Failed;
  }

  wchar_t *TargetName() { return FAddress ? nullptr : FServerName.data(); }

  static void Append(std::string &anOut, const SecBuffer &aBuffer) {
    if (aBuffer.pvBuffer && aBuffer.cbBuffer)
      anOut.append(static_cast<const char *>(aBuffer.pvBuffer), aBuffer.cbBuffer);
  }

  void AcquireCredentials() {
    PCCERT_CONTEXT certificates[1] = {FClient ? FClient->Certificate.Get() : nullptr};
    const DWORD count = FClient ? 1 : 0;
    // Never Schannel's own judgement of the broker (see the top of this
    // file), and never a client certificate it picks by itself.
    const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;

    // SCH_CREDENTIALS reaches TLS 1.3 where the system has it; systems
    // before Windows 10 1809 refuse it, and get SCHANNEL_CRED with TLS 1.2.
    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols =
        SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
    SCH_CREDENTIALS current{};
    current.dwVersion = SCH_CREDENTIALS_VERSION;
    current.cCreds = count;
    current.paCred = certificates;
    current.dwFlags = flags;
    current.cTlsParameters = 1;
    current.pTlsParameters = &parameters;
    TimeStamp expiry{};
    SECURITY_STATUS status = AcquireCredentialsHandleW(
        nullptr, const_cast<wchar_t *>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &current,
        nullptr, nullptr, FCredentials.Get(), &expiry);
    if (status != SEC_E_OK) {
      SCHANNEL_CRED older{};
      older.dwVersion = SCHANNEL_CRED_VERSION;
      older.cCreds = count;
      older.paCred = certificates;
      older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
      older.dwFlags = flags;
      status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t *>(UNISP_NAME_W),
                                         SECPKG_CRED_OUTBOUND, nullptr, &older, nullptr, nullptr,
                                         FCredentials.Get(), &expiry);
    }
    if (status != SEC_E_OK)
      throw TTlsProblem{TTlsFailure::Handshake,
                        (FClient ? "the system refuses the TLS settings with the client "
                                   "certificate: "
                                 : "the system refuses the TLS settings: ") +
                            SystemErrorText(status)};
    FCredentials.SetValid();
  }

  // Handshake records in FInput, as far as they go.
  //
  // aResume: ISC is called even with no input, as Schannel asks after a
  // post-handshake message that DecryptMessage took whole.
  TTlsStatus Handshake(std::string &anOut, std::string &aPlain, bool aResume = false) {
    bool retried = false;
    while (!FInput.empty() || std::exchange(aResume, false)) {
      SecBuffer inputs[2] = {{static_cast<ULONG>(FInput.size()), SECBUFFER_TOKEN, FInput.data()},
                             {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc input{SECBUFFER_VERSION, 2, inputs};
      SecBuffer output{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc outputs{SECBUFFER_VERSION, 1, &output};
      ULONG attributes = 0;
      const SECURITY_STATUS status = InitializeSecurityContextW(
          FCredentials.Get(), FContext.Get(), TargetName(), kContextRequest, 0, 0, &input, 0,
          nullptr, &outputs, &attributes, nullptr);
      const TContextBuffer token(output.pvBuffer);
      Append(anOut, output);
      if (status == SEC_E_INCOMPLETE_MESSAGE)
        return TTlsStatus::Ok; // a message that spans records: kept for the next
      if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
        // The broker asks for a client certificate and there is none:
        // the same input again goes on without one.
        FCertificateAsked = true;
        if (std::exchange(retried, true))
          return HandshakeFailed(status);
        continue;
      }
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED)
        return HandshakeFailed(status);
      const size_t before = FInput.size();
      if (inputs[1].BufferType == SECBUFFER_EXTRA && inputs[1].cbBuffer <= FInput.size())
        FInput.erase(0, FInput.size() - inputs[1].cbBuffer);
      else
        FInput.clear();
      if (status == SEC_E_OK)
        return Complete(anOut, aPlain);
      if (FInput.size() == before)
        return TTlsStatus::Ok;
      retried = false;
    }
    return TTlsStatus::Ok;
  }

  TTlsStatus HandshakeFailed(SECURITY_STATUS aStatus) {
    std::string detail = SystemErrorText(aStatus);
    if (const auto alert = FWatch.Alert())
      detail += "; the broker's alert: " + AlertName(*alert);
    const bool asked = FCertificateAsked || FWatch.CertificateRequested();
    TTlsFailure kind = TTlsFailure::Handshake;
    if (asked)
      kind = FClient ? TTlsFailure::ClientCertRefused : TTlsFailure::NoClientCert;
    return Fail(kind, std::move(detail));
  }

  // The handshake has ended: the broker's certificate is judged, and what
  // came after the handshake is decrypted.
  TTlsStatus Complete(std::string &anOut, std::string &aPlain) {
    if (const TTlsStatus status = CheckCertificate(); status != TTlsStatus::Ok)
      return status;
    SECURITY_STATUS status =
        QueryContextAttributesW(FContext.Get(), SECPKG_ATTR_STREAM_SIZES, &FSizes);
    if (status != SEC_E_OK)
      return Fail(TTlsFailure::Handshake, SystemErrorText(status));
    SecPkgContext_ConnectionInfo connection{};
    if (QueryContextAttributesW(FContext.Get(), SECPKG_ATTR_CONNECTION_INFO, &connection) ==
        SEC_E_OK) {
      if (connection.dwProtocol & SP_PROT_TLS1_3_CLIENT)
        FProtocol = "TLS 1.3";
      else if (connection.dwProtocol & SP_PROT_TLS1_2_CLIENT)
        FProtocol = "TLS 1.2";
      else if (connection.dwProtocol & SP_PROT_TLS1_1_CLIENT)
        FProtocol = "TLS 1.1";
      else if (connection.dwProtocol & SP_PROT_TLS1_0_CLIENT)
        FProtocol = "TLS 1.0";
      else
        FProtocol = "TLS (" + Hex32(connection.dwProtocol) + ")";
    }
    // TLS 1.1 and older are not offered, but a system that ignores the
    // disabled protocols of SCH_CREDENTIALS (Wine) could still agree on one.
    if (FProtocol == "TLS 1.0" || FProtocol == "TLS 1.1")
      return Fail(TTlsFailure::Handshake,
                  "the broker offers only " + FProtocol + ", and at least TLS 1.2 is needed");
    FPhase = TPhase::Established;
    return FInput.empty() ? TTlsStatus::Ok : Decrypt(anOut, aPlain);
  }

  TTlsStatus CheckCertificate() {
    PCCERT_CONTEXT remote = nullptr;
    const SECURITY_STATUS status =
        QueryContextAttributesW(FContext.Get(), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote);
    const TCertificate leaf(remote);
    if (status != SEC_E_OK || !leaf)
      return Fail(TTlsFailure::Untrusted, "the broker sent no certificate");
    FPeerChain.clear();
    for (const TCertificate &each : PeerCertificates(leaf.Get()))
      FPeerChain.push_back(Describe(each.Get()));
    FError.Certificate = FPeerChain.front();

    char serverAuthentication[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuthentication};
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
    parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    TChain chain;
    if (!CertGetCertificateChain(FTrust ? FTrust->Engine.Get() : nullptr, leaf.Get(), nullptr,
                                 leaf.Get()->hCertStore, &parameters, 0, nullptr, chain.Receive()))
      return Fail(TTlsFailure::Untrusted,
                  "the chain cannot be built: " + SystemErrorText(GetLastError()));

    HTTPSPolicyCallbackData https{};
    https.cbStruct = sizeof https;
    https.dwAuthType = AUTHTYPE_SERVER;
    https.pwszServerName = FServerName.data();
    // An address is matched against the certificate's IP addresses below:
    // the SSL policy matches names, and Wine's never matches an address.
    if (FAddress)
      https.fdwChecks = kIgnoreNameCheck;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &https;
    CERT_CHAIN_POLICY_STATUS verdict{};
    verdict.cbSize = sizeof verdict;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.Get(), &policy, &verdict))
      return Fail(TTlsFailure::Untrusted,
                  "the chain cannot be checked: " + SystemErrorText(GetLastError()));
    switch (verdict.dwError) {
    case ERROR_SUCCESS: {
      const TTlsStatus status = CheckChainStatus(chain.Get());
      if (status == TTlsStatus::Ok && FAddress && !NamesAddress(leaf.Get(), *FAddress))
        return Fail(TTlsFailure::WrongName, "the certificate does not name " + FHost);
      return status;
    }
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return TimeFailure(OffendingCertificate(chain.Get(), verdict));
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return Fail(TTlsFailure::WrongName, "the certificate does not name " + FHost);
    default:
      return Fail(TTlsFailure::Untrusted, UntrustedReason(verdict.dwError));
    }
  }

  TTlsStatus TimeFailure(PCCERT_CONTEXT aCertificate) {
    const CERT_INFO *info = aCertificate->pCertInfo;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const bool early = CompareFileTime(&now, &info->NotBefore) < 0;
    return Fail(early ? TTlsFailure::NotYetValid : TTlsFailure::Expired,
                "the certificate of " + NameText(info->Subject) + " is valid from " +
                    TimeText(info->NotBefore) + " to " + TimeText(info->NotAfter));
  }

  // A second opinion after the SSL policy passed the chain: Wine's policy
  // passes a chain that stops short of any root (a broker certificate from
  // a CA that is not among the anchors and was not sent), which the
  // chain's own status shows.
  TTlsStatus CheckChainStatus(PCCERT_CHAIN_CONTEXT aChain) {
    const DWORD status = aChain->TrustStatus.dwErrorStatus;
    if (status & CERT_TRUST_IS_NOT_TIME_VALID)
      for (DWORD i = 0; i < aChain->cChain; ++i)
        for (DWORD j = 0; j < aChain->rgpChain[i]->cElement; ++j) {
          const CERT_CHAIN_ELEMENT *element = aChain->rgpChain[i]->rgpElement[j];
          if (element->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID)
            return TimeFailure(element->pCertContext);
        }
    static constexpr struct {
      DWORD Status;
      HRESULT Error;
    } kRefusals[] = {
        {CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC, CERT_E_CHAINING},
        {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT},
        {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE},
        {CERT_TRUST_IS_REVOKED, CERT_E_REVOKED},
        {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, TRUST_E_BASIC_CONSTRAINTS},
    };
    for (const auto &refusal : kRefusals)
      if (status & refusal.Status)
        return Fail(TTlsFailure::Untrusted, UntrustedReason(static_cast<DWORD>(refusal.Error)));
    return TTlsStatus::Ok;
  }

  // The certificate of the chain that the policy's verdict names.
  static PCCERT_CONTEXT OffendingCertificate(PCCERT_CHAIN_CONTEXT aChain,
                                             const CERT_CHAIN_POLICY_STATUS &aVerdict) {
    const LONG chainIndex = aVerdict.lChainIndex;
    const LONG elementIndex = aVerdict.lElementIndex;
    if (chainIndex >= 0 && static_cast<DWORD>(chainIndex) < aChain->cChain) {
      const CERT_SIMPLE_CHAIN *simple = aChain->rgpChain[chainIndex];
      if (elementIndex >= 0 && static_cast<DWORD>(elementIndex) < simple->cElement)
        return simple->rgpElement[elementIndex]->pCertContext;
    }
    return aChain->rgpChain[0]->rgpElement[0]->pCertContext;
  }

  // Records after the handshake, one DecryptMessage each.
  TTlsStatus Decrypt(std::string &anOut, std::string &aPlain) {
    size_t position = 0;
    while (position < FInput.size()) {
      char *const start = FInput.data() + position;
      const size_t available = FInput.size() - position;
      SecBuffer buffers[4] = {{static_cast<ULONG>(available), SECBUFFER_DATA, start},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = DecryptMessage(FContext.Get(), &message, 0, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE)
        break;
      if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) {
        FInput.clear();
        return Fail(TTlsFailure::Protocol, SystemErrorText(status));
      }
      size_t extra = 0;
      for (const SecBuffer &buffer : buffers) {
        if (buffer.BufferType == SECBUFFER_DATA && buffer.pvBuffer && buffer.cbBuffer)
          aPlain.append(static_cast<const char *>(buffer.pvBuffer), buffer.cbBuffer);
        else if (buffer.BufferType == SECBUFFER_EXTRA)
          extra = std::min<size_t>(buffer.cbBuffer, available);
      }
      if (status == SEC_I_CONTEXT_EXPIRED) {
        // close_notify: what came before it is delivered, nothing after.
        FPhase = TPhase::Closed;
        FInput.clear();
        return TTlsStatus::Closed;
      }
      position += available - extra;
      if (status == SEC_I_RENEGOTIATE) {
        // A handshake message after the handshake (TLS 1.3 tickets and key
        // updates, a TLS 1.2 renegotiation) goes back to the handshake
        // with the bytes that follow it.
        FInput.erase(0, position);
        FPhase = TPhase::Handshake;
        return Handshake(anOut, aPlain, true);
      }
      if (extra == available)
        break; // nothing consumed; the rest waits for more
    }
    FInput.erase(0, position);
    return TTlsStatus::Ok;
  }

  std::string FHost;
  std::wstring FServerName;
  std::optional<TSocketAddress> FAddress; // the host, when it is an address
  // Destroyed in this order from the bottom: the session, the credentials
  // that name the client certificate, then the certificate and its stored
  // key.
  std::unique_ptr<TTrust> FTrust;
  std::optional<TClientCertificate> FClient;
  TCredentials FCredentials;
  TSecurityContext FContext;

  TPhase FPhase = TPhase::Handshake;
  std::string FInput; // records not used yet
  THandshakeWatch FWatch;
  bool FCertificateAsked = false;
  SecPkgContext_StreamSizes FSizes{};
  std::string FProtocol;
  std::vector<TTlsCertificate> FPeerChain;
  TTlsError FError;
};

// ---- leftover keys --------------------------------------------------------------

// True when the key named aName belongs to a process that has ended: its
// process id no longer runs, or runs a process started at another time.
bool KeyOfEndedProcess(std::wstring_view aName) {
  constexpr std::wstring_view prefix = kTlsKeyNamePrefix;
  if (aName.substr(0, prefix.size()) != prefix)
    return false;
  aName.remove_prefix(prefix.size());
  const size_t dash = aName.find(L'-');
  const size_t secondDash = aName.find(L'-', dash == std::wstring_view::npos ? dash : dash + 1);
  if (dash == std::wstring_view::npos || secondDash == std::wstring_view::npos)
    return false;
  const std::wstring pidText(aName.substr(0, dash));
  const std::wstring startText(aName.substr(dash + 1, secondDash - dash - 1));
  wchar_t *end = nullptr;
  const unsigned long pid = std::wcstoul(pidText.c_str(), &end, 10);
  if (pidText.empty() || *end)
    return false;
  const unsigned long long start = std::wcstoull(startText.c_str(), &end, 16);
  if (startText.empty() || *end)
    return false;
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process)
    // A process that cannot be opened for lack of rights is alive.
    return GetLastError() != ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  const std::optional<ULONGLONG> started = ProcessStart(process);
  CloseHandle(process);
  return !running || (started && *started != start);
}

void RemoveLeftoverCapiKeys() {
  TProvider provider;
  if (!CryptAcquireContextW(provider.Receive(), nullptr, kCapiProvider, kCapiProviderType,
                            CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
    return;
  std::vector<std::wstring> leftovers;
  DWORD size = 0;
  if (!CryptGetProvParam(provider.Get(), PP_ENUMCONTAINERS, nullptr, &size, CRYPT_FIRST))
    return;
  std::string name(size + 1, '\0');
  for (DWORD flag = CRYPT_FIRST;; flag = CRYPT_NEXT) {
    size = static_cast<DWORD>(name.size());
    if (!CryptGetProvParam(provider.Get(), PP_ENUMCONTAINERS, reinterpret_cast<BYTE *>(name.data()),
                           &size, flag))
      break;
    const std::wstring wide = Wide(name.c_str());
    if (KeyOfEndedProcess(wide))
      leftovers.push_back(wide);
  }
  provider.Reset();
  for (const std::wstring &each : leftovers)
    TStoredKey::Delete(TStoredKey::TKind::CryptoApi, each);
}

void RemoveLeftoverCngKeys() {
  TNcryptProvider provider;
  if (NCryptOpenStorageProvider(provider.Receive(), MS_KEY_STORAGE_PROVIDER, 0) != ERROR_SUCCESS)
    return;
  std::vector<std::wstring> leftovers;
  void *state = nullptr;
  for (;;) {
    NCryptKeyName *key = nullptr;
    if (NCryptEnumKeys(provider.Get(), nullptr, &key, &state, NCRYPT_SILENT_FLAG) != ERROR_SUCCESS)
      break;
    if (key->pszName && KeyOfEndedProcess(key->pszName))
      leftovers.push_back(key->pszName);
    NCryptFreeBuffer(key);
  }
  if (state)
    NCryptFreeBuffer(state);
  for (const std::wstring &each : leftovers)
    TStoredKey::Delete(TStoredKey::TKind::Cng, each);
}

} // namespace

std::unique_ptr<TlsEngine> CreateTlsEngine(const TTlsOptions &anOptions, const std::string &aHost,
                                           TTlsError &anError) {
  try {
    return std::make_unique<TSchannelEngine>(anOptions, aHost);
  } catch (const TTlsProblem &aProblem) {
    anError = TTlsError{aProblem.Kind, aProblem.Detail, {}};
  } catch (const std::bad_alloc &) {
    anError = TTlsError{TTlsFailure::Handshake, "out of memory", {}};
  } catch (...) {
    anError = TTlsError{TTlsFailure::Handshake, "unexpected failure", {}};
  }
  return nullptr;
}

void RemoveLeftoverTlsKeys() {
  try {
    RemoveLeftoverCapiKeys();
    RemoveLeftoverCngKeys();
  } catch (...) {
    // What cannot be removed now is tried again at the next start.
  }
}

} // namespace marquo
