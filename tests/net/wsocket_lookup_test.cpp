// Host name lookups and address families on the platform's real loop, with
// the system backend: a lookup that hangs does not stop the loop, an
// abandoned lookup is harmless, hung lookups do not pile up threads, and
// IPv6 and IPv4 loopback peers are reached by address and by "localhost".
// The hanging lookup is the backend's seam, so no test waits for a real
// name server; the only names given to the system are addresses and
// "localhost".
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/socket_backend.hpp"
#include "net/wsocket.hpp"
#include "tests/net/loopback_peer.hpp"

namespace {

using marquo::TSocketAddress;
using marquo::TSocketState;
using marquo::TWSocket;
using marquo::test::LoopbackFamily;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

constexpr std::chrono::milliseconds kPatience(10000);

std::u16string Decimal(unsigned aValue) {
  const std::string digits = std::to_string(aValue);
  return std::u16string(digits.begin(), digits.end());
}

TSocketAddress Address(const char *aText) { return *TSocketAddress::Parse(aText); }

bool IsLoopback(const TSocketAddress &anAddress) {
  if (anAddress.Family() == marquo::TAddressFamily::IPv4)
    return anAddress.Octets()[0] == 127;
  return anAddress == Address("::1");
}

// A blocking lookup that hangs until the test releases it, as one does
// whose name server never answers, and then gives what the test says; 30 s
// at most, so a test that fails cannot hang. Its state is shared with the
// worker threads, which may outlive the socket and the test's frame.
class HangingLookup {
public:
  ~HangingLookup() { Release(11002, {}); }

  marquo::BlockingLookup Function() const {
    return [state = FState](const std::string &,
                            std::vector<TSocketAddress> &anAddresses) -> std::uint16_t {
      std::unique_lock<std::mutex> lock(state->Mutex);
      ++state->Started;
      state->Changed.notify_all();
      if (!state->Changed.wait_for(lock, 30s, [&] { return state->Released; }))
        return 11002;
      anAddresses = state->Addresses;
      return state->Error;
    };
  }

  void Release(std::uint16_t anError, std::vector<TSocketAddress> anAddresses) {
    const std::lock_guard<std::mutex> lock(FState->Mutex);
    FState->Released = true;
    FState->Error = anError;
    FState->Addresses = std::move(anAddresses);
    FState->Changed.notify_all();
  }

  // How many lookups have reached the system, that is, hang now or did.
  int Started() const {
    const std::lock_guard<std::mutex> lock(FState->Mutex);
    return FState->Started;
  }

private:
  struct State {
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Released = false;
    std::uint16_t Error = 0;
    std::vector<TSocketAddress> Addresses;
    int Started = 0;
  };
  std::shared_ptr<State> FState = std::make_shared<State>();
};

class LookupTest : public ::testing::Test {
protected:
  void TearDown() override {
    // Every worker thread is let go and ends before the next test, so the
    // process-wide count starts from zero there.
    hanging.Release(11002, {});
    EXPECT_TRUE(WaitFor([] { return marquo::RunningHostLookups() == 0; }))
        << "a lookup thread did not end";
  }

  std::unique_ptr<TWSocket> MakeSocket(marquo::BlockingLookup aLookup = nullptr) {
    auto socket =
        std::make_unique<TWSocket>(*loop, marquo::CreateSystemSocketBackend(*loop, aLookup));
    socket->OnConnectNotice = [this](TWSocket &, const std::string &aText) {
      log.push_back(aText);
    };
    socket->OnSessionConnected = [this](TWSocket &, std::uint16_t anErr) {
      log.push_back("connected:" + std::to_string(anErr));
    };
    socket->OnDataAvailable = [this](TWSocket &aSender, std::uint16_t) {
      received += aSender.ReceiveStrA();
    };
    socket->OnSessionClosed = [this](TWSocket &, std::uint16_t anErr) {
      log.push_back("closed:" + std::to_string(anErr));
    };
    return socket;
  }

  static void Connect(TWSocket &aSocket, const std::u16string &aHost, std::uint16_t aPort) {
    aSocket.SetAddr(aHost);
    aSocket.SetPort(Decimal(aPort));
    aSocket.Connect();
  }

  bool RunUntil(const std::function<bool()> &aDone) { return loop->RunUntil(aDone, kPatience); }
  // For what other threads do, which does not wake the loop: waits without
  // running it.
  static bool WaitFor(const std::function<bool()> &aDone) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!aDone() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    return aDone();
  }
  void RunFor(std::chrono::milliseconds anInterval) {
    loop->RunUntil([] { return false; }, anInterval);
  }
  bool Logged(const std::string &aLine) const {
    return std::find(log.begin(), log.end(), aLine) != log.end();
  }

  std::unique_ptr<marquo::EventLoop> loop = marquo::CreateEventLoop();
  HangingLookup hanging;
  Lines log;
  std::string received;
};

// The reason for looking names up off the loop's thread: the window, its
// timers and the tray icon go on while the name server does not answer.
TEST_F(LookupTest, ALookupThatHangsLeavesTheLoopRunning) {
  auto listener = marquo::test::Listen();
  auto socket = MakeSocket(hanging.Function());

  int firings = 0;
  bool posted = false;
  std::unique_ptr<marquo::EventTarget> ticker;
  ticker = loop->CreateTarget([&](unsigned) {
    ++firings;
    ticker->Arm(1, 100ms);
  });
  ticker->Arm(1, 100ms);
  ticker->Post([&] { posted = true; });

  // The window is measured from before Connect, so a Connect that waited
  // for the lookup would leave the timer no time to fire.
  const auto start = std::chrono::steady_clock::now();
  Connect(*socket, u"broker.example", listener->Port());
  EXPECT_EQ(socket->State(), TSocketState::wsDnsLookup);
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  RunFor(1500ms - spent);
  RecordProperty("TimerFiringsIn1500ms", firings);
  std::cout << "timer firings in 1.5 s while the lookup hung: " << firings << std::endl;
  EXPECT_GE(firings, 8);
  EXPECT_TRUE(posted);
  EXPECT_EQ(hanging.Started(), 1) << "the lookup did not reach the blocking function";
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(socket->State(), TSocketState::wsDnsLookup);

  hanging.Release(0, {Address("127.0.0.1")});
  ASSERT_TRUE(RunUntil([&] { return Logged("connected:0"); }));
  EXPECT_EQ(log, (Lines{"Trying address 127.0.0.1", "connected:0"}));
  EXPECT_NE(listener->Accept(), nullptr);
}

TEST_F(LookupTest, ClosingOrDestroyingTheSocketWhileTheLookupHangsIsSafe) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "closed");
    HangingLookup lookup;
    log.clear();
    auto listener = marquo::test::Listen();
    auto socket = MakeSocket(lookup.Function());
    Connect(*socket, u"broker.example", listener->Port());
    ASSERT_TRUE(WaitFor([&] { return lookup.Started() == 1; }));
    if (destroy) {
      socket.reset();
      EXPECT_TRUE(log.empty());
    } else {
      socket->Close();
      EXPECT_EQ(log, Lines{"closed:0"});
      EXPECT_EQ(socket->State(), TSocketState::wsClosed);
    }
    // The late answer names a peer that listens; nothing may come of it.
    lookup.Release(0, {Address("127.0.0.1")});
    EXPECT_TRUE(WaitFor([] { return marquo::RunningHostLookups() == 0; }));
    RunFor(200ms);
    EXPECT_EQ(log, destroy ? Lines{} : Lines{"closed:0"});
  }
}

// A caller that keeps trying while the name server is dead abandons one
// hung lookup after another; their threads stay, up to a bound, and past
// it a lookup fails at once.
TEST_F(LookupTest, HungLookupsDoNotPileUpThreads) {
  auto socket = MakeSocket(hanging.Function());
  for (std::size_t attempt = 0; attempt < marquo::kMaxHostLookups + 3; ++attempt) {
    SCOPED_TRACE(attempt);
    log.clear();
    Connect(*socket, u"broker.example", 1883);
    EXPECT_TRUE(log.empty()) << "an event was raised from inside Connect";
    EXPECT_LE(marquo::RunningHostLookups(), marquo::kMaxHostLookups);
    if (attempt < marquo::kMaxHostLookups) {
      ASSERT_TRUE(WaitFor([&] { return hanging.Started() == static_cast<int>(attempt) + 1; }));
      EXPECT_TRUE(log.empty());
      socket->Close();
      continue;
    }
    ASSERT_TRUE(RunUntil([&] { return Logged("closed:0"); }));
    EXPECT_EQ(log, (Lines{"connected:" + std::to_string(marquo::kTooManyLookups), "closed:0"}));
    EXPECT_EQ(socket->ConnectFailureText(),
              "connect: Winsock Resolve Host: Cannot convert host address 'broker.example' - Too "
              "many host lookups are still waiting for an answer");
  }
  EXPECT_EQ(hanging.Started(), static_cast<int>(marquo::kMaxHostLookups));

  // Once the name server answers, the threads end and lookups work again.
  hanging.Release(0, {Address("127.0.0.1")});
  EXPECT_TRUE(WaitFor([] { return marquo::RunningHostLookups() == 0; }));
  auto listener = marquo::test::Listen();
  log.clear();
  Connect(*socket, u"broker.example", listener->Port());
  ASSERT_TRUE(RunUntil([&] { return !log.empty() && log.back().rfind("connected:", 0) == 0; }));
  EXPECT_EQ(log.back(), "connected:0");
}

TEST_F(LookupTest, AFailedLookupIsTheConnectionsOutcome) {
  struct Row {
    const char *name;
    marquo::BlockingLookup lookup;
    std::uint16_t code;
    const char *description;
    Lines reported;
  };
  const Row rows[] = {
      {"host not found",
       [](const std::string &, std::vector<TSocketAddress> &) -> std::uint16_t { return 11001; },
       11001,
       "Host not found",
       {}},
      {"no address",
       [](const std::string &, std::vector<TSocketAddress> &) -> std::uint16_t { return 0; },
       11001,
       "Host not found",
       {}},
      {"the lookup throws",
       [](const std::string &, std::vector<TSocketAddress> &) -> std::uint16_t {
         throw std::runtime_error("resolver broke");
       },
       11003,
       "Non-recoverable error",
       {"resolver broke"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    Lines reported;
    loop->OnUnhandledException = [&](const std::string &aWhat) { reported.push_back(aWhat); };
    auto socket = MakeSocket(row.lookup);
    Connect(*socket, u"nosuchhost.example", 1883);
    EXPECT_TRUE(log.empty()) << "an event was raised from inside Connect";
    ASSERT_TRUE(RunUntil([&] { return Logged("closed:0"); }));
    EXPECT_EQ(log, (Lines{"connected:" + std::to_string(row.code), "closed:0"}));
    EXPECT_EQ(socket->ConnectFailureText(),
              std::string("connect: Winsock Resolve Host: Cannot convert host address "
                          "'nosuchhost.example' - ") +
                  row.description);
    EXPECT_EQ(reported, row.reported);
  }
}

// The system's lookup through getaddrinfo: addresses come back as
// themselves, and "localhost" means loopback addresses only.
TEST_F(LookupTest, TheSystemLookupGivesAddressesAndLocalhost) {
  for (const char *literal : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(literal);
    std::vector<TSocketAddress> found;
    EXPECT_EQ(marquo::SystemHostLookup(literal, found), 0);
    EXPECT_EQ(found, std::vector<TSocketAddress>{Address(literal)});
  }
  std::vector<TSocketAddress> found;
  ASSERT_EQ(marquo::SystemHostLookup("localhost", found), 0);
  ASSERT_FALSE(found.empty());
  std::string text;
  for (const TSocketAddress &address : found) {
    EXPECT_TRUE(IsLoopback(address)) << address.ToString();
    text += (text.empty() ? "" : " ") + address.ToString();
  }
  RecordProperty("Localhost", text);
  std::cout << "localhost: " << text << std::endl;
}

bool IPv6LoopbackWorks() { return marquo::test::ListenOn(LoopbackFamily::IPv6) != nullptr; }

// Each family's loopback address, as it may be typed, connects and
// carries bytes both ways; the local port is known for either family.
TEST_F(LookupTest, LoopbackPeersAreReachedOverIPv4AndIPv6) {
  struct Row {
    std::u16string addr;
    LoopbackFamily family;
    const char *shown;
  };
  const Row rows[] = {
      {u"127.0.0.1", LoopbackFamily::IPv4, "127.0.0.1"},
      {u"::1", LoopbackFamily::IPv6, "::1"},
      {u"[::1]", LoopbackFamily::IPv6, "::1"},
  };
  const bool ipv6 = IPv6LoopbackWorks();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.shown);
    if (row.family == LoopbackFamily::IPv6 && !ipv6)
      continue;
    log.clear();
    received.clear();
    auto listener = marquo::test::ListenOn(row.family);
    ASSERT_NE(listener, nullptr);
    auto socket = MakeSocket();
    Connect(*socket, row.addr, listener->Port());
    ASSERT_TRUE(RunUntil([&] { return Logged("connected:0"); })) << ::testing::PrintToString(log);
    EXPECT_EQ(log, (Lines{std::string("Trying address ") + row.shown, "connected:0"}));
    auto peer = listener->Accept();
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(socket->GetXPort(), Decimal(peer->RemotePort()));
    EXPECT_EQ(socket->Send("ping", 4), 4);
    EXPECT_EQ(peer->Read(16), "ping");
    ASSERT_TRUE(peer->Write("pong"));
    EXPECT_TRUE(RunUntil([&] { return received == "pong"; }));
    socket->Close();
    EXPECT_EQ(log.back(), "closed:0");
  }
  if (!ipv6)
    GTEST_SKIP() << "IPv4 passed; IPv6 skipped: nothing can listen on ::1 here"
                 << (marquo::test::RunningUnderWine() ? " (Wine)" : "");
}

// "localhost" connects wherever the listener is: when the system gives
// both families, the address of the other family refuses and the next one
// is tried on real sockets.
TEST_F(LookupTest, LocalhostConnectsWhereverTheListenerIs) {
  std::vector<TSocketAddress> addresses;
  ASSERT_EQ(marquo::SystemHostLookup("localhost", addresses), 0);
  for (const TSocketAddress &address : addresses)
    ASSERT_TRUE(IsLoopback(address)) << address.ToString();
  int tried = 0;
  for (const auto family : {LoopbackFamily::IPv4, LoopbackFamily::IPv6}) {
    const auto wanted = family == LoopbackFamily::IPv6 ? marquo::TAddressFamily::IPv6
                                                       : marquo::TAddressFamily::IPv4;
    const auto first = std::find_if(addresses.begin(), addresses.end(),
                                    [&](const TSocketAddress &a) { return a.Family() == wanted; });
    if (first == addresses.end())
      continue;
    auto listener = marquo::test::ListenOn(family);
    if (!listener)
      continue;
    SCOPED_TRACE(first->ToString());
    ++tried;
    log.clear();
    // The addresses before the listener's refuse, each said so.
    Lines expected;
    for (auto each = addresses.begin(); each != first; ++each) {
      expected.push_back("Trying address " + each->ToString());
      expected.push_back("Address " + each->ToString() +
                         ": Connection refused (#10061); trying the next one");
    }
    expected.push_back("Trying address " + first->ToString());
    expected.push_back("connected:0");
    auto socket = MakeSocket();
    Connect(*socket, u"localhost", listener->Port());
    ASSERT_TRUE(RunUntil([&] { return !log.empty() && log.back().rfind("connected:", 0) == 0; }));
    EXPECT_EQ(log, expected);
    EXPECT_NE(listener->Accept(), nullptr);
  }
  EXPECT_GT(tried, 0) << "no listener on any address of localhost";
}

} // namespace
