/*
 * Implements the scripted backend: FakeSocketBackend carries out each SocketBackend call against a
 * shared FakeSocketScript, recording the caller's actions there and reading from it how the system
 * should answer. The script reaches the backend through FBackend, so the script's peer actions do
 * nothing while no backend is attached. Every notice and lookup answer is posted through FTarget
 * and checked against a serial when it runs. Each Open bumps FSerial and each Lookup or
 * CancelLookup bumps FLookupSerial, so later Opens and cancels make older posts stale.
 */
#include "net/fake_socket.hpp"

#include <algorithm>
#include <utility>

#include "net/wsocket.hpp"

namespace marquo {

class FakeSocketBackend final : public SocketBackend {
public:
  FakeSocketBackend(EventLoop &aLoop, std::shared_ptr<FakeSocketScript> aScript)
      : FScript(std::move(aScript)), FTarget(aLoop.CreateTarget(nullptr)) {
    // The newest backend built on a script takes it over.
    FScript->FBackend = this;
  }
  ~FakeSocketBackend() override {
    // The link is cleared only if no newer backend has claimed the script, so destroying an older
    // backend leaves the current one reachable.
    if (FScript->FBackend == this)
      FScript->FBackend = nullptr;
  }

  void SetNotify(Notify aNotify) override { FNotify = std::move(aNotify); }

  void Lookup(const std::string &aHost, LookupDone aDone) override {
    CancelLookup();
    FLookupDone = std::move(aDone);
    FScript->LookedUp.push_back(aHost);
    // A held lookup keeps its host and serial for ReleaseLookup, so a CancelLookup or a new Lookup
    // in between makes the released answer stale.
    if (FScript->HoldLookups) {
      FHeld = true;
      FHeldHost = aHost;
      FHeldSerial = FLookupSerial;
      return;
    }
    PostAnswer(aHost, FLookupSerial);
  }

  void CancelLookup() override {
    ++FLookupSerial;
    FLookupDone = nullptr;
  }

  void Open(const TSocketAddress &anAddr, std::uint16_t aPort) override {
    if (FOpen)
      throw ESocketException::FromError(10056, "Connect");
    // OpenError is reset before it is thrown, so it fails only this Open.
    if (FScript->OpenError != 0) {
      const std::uint16_t error = FScript->OpenError;
      FScript->OpenError = 0;
      throw ESocketException::FromError(error, "Connect");
    }
    FOpen = true;
    // The new serial makes posts of the previous socket fail their check, and the flags below
    // start the socket fresh.
    ++FSerial;
    FConnecting = true;
    FInbox.clear();
    FReadEnabled = true;
    FReadPosted = false;
    FWantWrite = false;
    FScript->Shutdowns = false;
    ++FScript->Opens;
    const std::string text = anAddr.ToString();
    FScript->Opened.push_back(text);
    FScript->LastAddr = anAddr;
    FScript->LastPort = aPort;
    if (FScript->AutoConnect) {
      // ConnectResults is keyed by the address's text; an address with no entry gets
      // ConnectResult.
      const auto scripted = FScript->ConnectResults.find(text);
      CompleteConnect(scripted != FScript->ConnectResults.end() ? scripted->second
                                                                : FScript->ConnectResult);
    }
  }

  bool IsOpen() const override { return FOpen; }

  std::size_t Send(const char *aData, std::size_t aLen) override {
    if (!FOpen || FConnecting)
      throw ESocketException::FromError(10057, "Send");
    if (const std::uint16_t error = std::exchange(FScript->SendError, 0))
      throw ESocketException::FromError(error, "Send");
    // Takes only what fits: with SendRoom 3 and aLen 10, 3 bytes go to Sent and SendRoom becomes
    // 0. The next Send then takes 0 and sets FWantWrite, so GrantRoom raises Write.
    const std::size_t taken = std::min(aLen, FScript->SendRoom);
    FScript->SendRoom -= taken;
    FScript->Sent.append(aData, taken);
    if (taken == 0)
      FWantWrite = true;
    return taken;
  }

  std::size_t Pending() override { return FInbox.size(); }

  std::string Receive(std::size_t aMax) override {
    const std::size_t n = std::min(aMax, FInbox.size());
    std::string data = FInbox.substr(0, n);
    FInbox.erase(0, n);
    // Receiving re-arms Read, and another Read is posted if bytes remain.
    FReadEnabled = true;
    PostReadIfWaiting();
    return data;
  }

  std::uint16_t LocalPort() override { return FOpen ? FScript->LocalPort : 0; }
  void Shutdown() override { FScript->Shutdowns = true; }
  // FSerial is not bumped here; posts already queued are dropped by their !FOpen check.
  void Close() override {
    FOpen = false;
    FInbox.clear();
  }

  void CompleteConnect(std::uint16_t anErrCode) {
    // Only the first completion of a connecting socket counts.
    if (!FOpen || !FConnecting)
      return;
    FConnecting = false;
    PostNotice(SocketNotice::Connect, anErrCode);
  }

  void Deliver(const std::string &aBytes) {
    if (!FOpen)
      return;
    // Bytes that arrive while connecting wait in FInbox until the successful Connect notice raises
    // Read.
    FInbox += aBytes;
    PostReadIfWaiting();
  }

  void PeerClose(std::uint16_t anErrCode) {
    if (FOpen)
      PostNotice(SocketNotice::Close, anErrCode);
  }

  void GrantRoom(std::size_t aBytes) {
    FScript->SendRoom += aBytes;
    if (FOpen && FWantWrite) {
      FWantWrite = false;
      PostNotice(SocketNotice::Write, 0);
    }
  }

  bool LookupHeld() const { return FHeld; }

  void ReleaseLookup() {
    if (!FHeld)
      return;
    FHeld = false;
    PostAnswer(FHeldHost, FHeldSerial);
  }

private:
  // The answer is read from the script when it is delivered, so a test may
  // fill Hosts while a lookup is held.
  void PostAnswer(const std::string &aHost, std::uint64_t aSerial) {
    FTarget->Post([this, aHost, aSerial] {
      if (aSerial != FLookupSerial || !FLookupDone)
        return;
      // aDone is moved out before it runs, so it may start a new Lookup from inside.
      const LookupDone done = std::move(FLookupDone);
      FLookupDone = nullptr;
      std::uint16_t error = FScript->LookupError;
      std::vector<TSocketAddress> addresses;
      if (error == 0) {
        const auto it = FScript->Hosts.find(aHost);
        if (it != FScript->Hosts.end())
          addresses = it->second;
        if (addresses.empty())
          error = 11001;
      }
      done(error, addresses);
    });
  }

  void PostReadIfWaiting() {
    // FReadPosted keeps at most one Read post in flight; FReadEnabled false means a Read was
    // raised and no Receive has come since.
    if (FInbox.empty() || !FReadEnabled || FReadPosted || FConnecting)
      return;
    FReadPosted = true;
    const std::uint64_t serial = FSerial;
    FTarget->Post([this, serial] {
      if (serial != FSerial || !FOpen)
        return;
      FReadPosted = false;
      if (FInbox.empty())
        return;
      // As with Windows Sockets, the next Read waits for a Receive.
      FReadEnabled = false;
      if (FNotify)
        FNotify(SocketNotice::Read, 0);
    });
  }

  void PostNotice(SocketNotice aNotice, std::uint16_t anErrCode) {
    const std::uint64_t serial = FSerial;
    FTarget->Post([this, serial, aNotice, anErrCode] {
      if (serial != FSerial || !FOpen)
        return;
      if (FNotify)
        FNotify(aNotice, anErrCode);
      // The serial is checked again because the notify handler may have closed and reopened the
      // socket.
      if (aNotice == SocketNotice::Connect && anErrCode == 0 && serial == FSerial)
        PostReadIfWaiting();
    });
  }

  std::shared_ptr<FakeSocketScript> FScript;
  std::unique_ptr<EventTarget> FTarget;
  Notify FNotify;
  bool FOpen = false;
  bool FConnecting = false;
  std::uint64_t FSerial = 0;
  std::string FInbox;
  bool FReadEnabled = true;
  bool FReadPosted = false;
  bool FWantWrite = false;
  LookupDone FLookupDone;
  std::uint64_t FLookupSerial = 0; // counts lookups and cancellations
  bool FHeld = false;
  std::string FHeldHost;
  std::uint64_t FHeldSerial = 0;
};

// These queries and actions go to the current backend; with none attached, they answer false or do
// nothing.
bool FakeSocketScript::IsOpen() const { return FBackend && FBackend->IsOpen(); }

bool FakeSocketScript::LookupHeld() const { return FBackend && FBackend->LookupHeld(); }

void FakeSocketScript::ReleaseLookup() {
  if (FBackend)
    FBackend->ReleaseLookup();
}

void FakeSocketScript::CompleteConnect(std::uint16_t anErrCode) {
  if (FBackend)
    FBackend->CompleteConnect(anErrCode);
}

void FakeSocketScript::Deliver(const std::string &aBytes) {
  if (FBackend)
    FBackend->Deliver(aBytes);
}

void FakeSocketScript::PeerClose(std::uint16_t anErrCode) {
  if (FBackend)
    FBackend->PeerClose(anErrCode);
}

void FakeSocketScript::GrantRoom(std::size_t aBytes) {
  if (FBackend)
    FBackend->GrantRoom(aBytes);
}

std::unique_ptr<SocketBackend> MakeFakeSocketBackend(EventLoop &aLoop,
                                                     std::shared_ptr<FakeSocketScript> aScript) {
  return std::make_unique<FakeSocketBackend>(aLoop, std::move(aScript));
}

} // namespace marquo
