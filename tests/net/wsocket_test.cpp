// TWSocket against real loopback peers made by the test, on the platform's
// own loop. Each test records the events in the order they arrive and runs
// the loop until the event it waits for (or a bounded wait runs out).
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/wsocket.hpp"
#include "tests/net/loopback_peer.hpp"

namespace {

using marquo::ESocketException;
using marquo::TSocketState;
using marquo::TWSocket;
using std::chrono::milliseconds;

// Upper bound for each RunUntil wait, so a test that fails ends instead of hanging.
constexpr milliseconds kPatience(10000);

// ASCII digits widen one to one, e.g. 1883 becomes u"1883", the form SetPort and GetXPort use.
std::u16string Decimal(unsigned aValue) {
  const std::string digits = std::to_string(aValue);
  return std::u16string(digits.begin(), digits.end());
}

// The socket runs on the platform's real loop against loopback listeners the test makes. The loop
// is declared before the socket, so it is built first and destroyed last.
class WSocketTest : public ::testing::Test {
protected:
  WSocketTest() {
    // State and local port are captured inside the event, since the refused-connect test needs to
    // know what the socket reported at that moment, which is later overwritten by the close.
    socket.OnSessionConnected = [this](TWSocket &aSender, std::uint16_t anErr) {
      log.push_back("connected:" + std::to_string(anErr));
      xportWhenConnected = aSender.GetXPort();
      stateWhenConnected = aSender.State();
      // The hooks run after logging, so a hook that throws still leaves its entry for the test to
      // count.
      if (whenConnected)
        whenConnected();
    };
    socket.OnDataAvailable = [this](TWSocket &aSender, std::uint16_t anErr) {
      // Everything available is read at each event, so received collects the stream across any
      // number of events.
      const std::string data = aSender.ReceiveStrA();
      received += data;
      log.push_back("data:" + std::to_string(anErr));
      if (whenData)
        whenData();
    };
    socket.OnSessionClosed = [this](TWSocket &, std::uint16_t anErr) {
      log.push_back("closed:" + std::to_string(anErr));
      if (whenClosed)
        whenClosed();
    };
  }

  // Sets all three of address, port and protocol, since Connect throws when any of them is empty.
  void ConnectTo(std::uint16_t aPort) {
    socket.SetAddr(u"127.0.0.1");
    socket.SetPort(Decimal(aPort));
    socket.SetProto(u"tcp");
    socket.Connect();
  }

  // Connects to a fresh listener and returns the accepted peer.
  std::unique_ptr<marquo::test::LoopbackPeer> ConnectToPeer(int aReceiveBuffer = 0) {
    // Kept in the fixture so the listener outlives this call; the size given is the listener's
    // receive buffer, which the slow-reader test makes small.
    listener = marquo::test::Listen(aReceiveBuffer);
    ConnectTo(listener->Port());
    // EXPECT rather than ASSERT so the accept is still tried; callers check for a null peer.
    EXPECT_TRUE(RunUntil([&] { return Count("connected:") > 0; }));
    auto peer = listener->Accept();
    EXPECT_NE(peer, nullptr);
    return peer;
  }

  // False when kPatience runs out before aDone becomes true.
  bool RunUntil(const std::function<bool()> &aDone) { return loop->RunUntil(aDone, kPatience); }
  // Lets the loop dispatch whatever is already due, for checks that
  // nothing (more) happens.
  void Settle() {
    // The condition is never true, so this always runs the full 200 ms.
    loop->RunUntil([] { return false; }, milliseconds(200));
  }

  // Counts entries that begin with aPrefix; rfind at position 0 only matches at the start, so
  // "connected:10061" counts for "connected:".
  int Count(const std::string &aPrefix) const {
    int n = 0;
    for (const auto &entry : log)
      n += entry.rfind(aPrefix, 0) == 0 ? 1 : 0;
    return n;
  }

  std::unique_ptr<marquo::EventLoop> loop = marquo::CreateEventLoop();
  std::unique_ptr<marquo::test::LoopbackListener> listener;
  TWSocket socket{*loop};
  std::vector<std::string> log;
  std::string received;
  std::u16string xportWhenConnected;
  // Stays invalid until a connect event arrives, showing whether one ever did.
  TSocketState stateWhenConnected = TSocketState::wsInvalidState;
  // Empty by default; tests set one to act, or throw, inside that event.
  std::function<void()> whenConnected, whenData, whenClosed;
};

TEST_F(WSocketTest, ConnectsExchangesBytesAndCloses) {
  EXPECT_EQ(socket.State(), TSocketState::wsClosed);
  auto peer = ConnectToPeer();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(log, std::vector<std::string>{"connected:0"});
  EXPECT_EQ(stateWhenConnected, TSocketState::wsConnected);
  EXPECT_EQ(xportWhenConnected, Decimal(peer->RemotePort()));
  EXPECT_EQ(socket.GetXPort(), Decimal(peer->RemotePort()));

  // Binary-safe: an embedded zero and a byte above 127.
  const std::string packet("hello\0broker\xff", 13);
  EXPECT_EQ(socket.Send(packet.data(), static_cast<int>(packet.size())), 13);
  std::string atPeer;
  // Loopback may split the bytes; an empty read means the stream ended, which ends the loop early.
  while (atPeer.size() < packet.size()) {
    const std::string part = peer->Read(64);
    if (part.empty())
      break;
    atPeer += part;
  }
  EXPECT_EQ(atPeer, packet);

  ASSERT_TRUE(peer->Write("from the peer"));
  EXPECT_TRUE(RunUntil([&] { return received == "from the peer"; }));

  // Close raises its close event before returning; afterwards address and port are forgotten, the
  // protocol kept, and GetXPort gives "error".
  socket.Close();
  EXPECT_EQ(log.back(), "closed:0") << "Close raises its event itself";
  EXPECT_EQ(socket.State(), TSocketState::wsClosed);
  EXPECT_EQ(socket.GetXPort(), u"error");
  EXPECT_TRUE(socket.Addr().empty()) << "a close forgets the peer";
  EXPECT_TRUE(socket.Port().empty());
  EXPECT_EQ(socket.Proto(), u"tcp");
  EXPECT_EQ(peer->Read(16), "") << "the peer sees the end of the stream";
}

TEST_F(WSocketTest, RefusedConnectReportsCodeThenCloses) {
  // Nothing listens on this port, so the attempt fails later, from the loop, not inside Connect.
  ConnectTo(marquo::test::UnusedLoopbackPort());
  EXPECT_TRUE(log.empty()) << "an event was raised from inside Connect";
  EXPECT_EQ(socket.State(), TSocketState::wsConnecting);
  ASSERT_TRUE(RunUntil([&] { return Count("closed:") > 0; }));
  // The failure arrives as a connect event carrying the code, then a close with 0; Settle checks
  // no third event follows.
  EXPECT_EQ(log, (std::vector<std::string>{"connected:10061", "closed:0"}));
  // The state seen inside the failed connect event is wsConnected, as the test requires.
  EXPECT_EQ(stateWhenConnected, TSocketState::wsConnected);
  EXPECT_EQ(socket.State(), TSocketState::wsClosed);
  Settle();
  EXPECT_EQ(log.size(), 2u);
}

TEST_F(WSocketTest, SynchronousConnectFailuresThrowAndRaiseNoEvent) {
  struct Row {
    const char *name;
    std::u16string addr;
    std::u16string port;
    std::u16string proto;
    std::string message;
  };
  // Each row leaves out one setting; Connect throws with that row's message and no event is queued
  // afterwards.
  const Row rows[] = {
      {"empty address", u"", u"1883", u"tcp", "Connect: No IP Address Specified"},
      {"no port", u"127.0.0.1", u"", u"tcp", "Connect: No Port Specified"},
      {"no protocol", u"127.0.0.1", u"1883", u"", "Connect: No Protocol Specified"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    socket.SetAddr(row.addr);
    socket.SetPort(row.port);
    socket.SetProto(row.proto);
    try {
      socket.Connect();
      ADD_FAILURE() << "Connect did not throw";
    } catch (const ESocketException &e) {
      EXPECT_EQ(e.what(), row.message);
    }
    // A failed check leaves the socket closed, so the next row starts from the same state.
    EXPECT_EQ(socket.State(), TSocketState::wsClosed);
  }
  Settle();
  EXPECT_TRUE(log.empty());
}

TEST_F(WSocketTest, ConnectWhileASocketIsInUseIsRefused) {
  // The socket is connecting when the second Connect is made; the first attempt still ends with
  // exactly one connect event.
  ConnectTo(marquo::test::UnusedLoopbackPort());
  try {
    socket.Connect();
    ADD_FAILURE() << "Connect did not throw";
  } catch (const ESocketException &e) {
    EXPECT_STREQ(e.what(), "Connect: Socket already in use");
  }
  ASSERT_TRUE(RunUntil([&] { return Count("closed:") > 0; }));
  EXPECT_EQ(Count("connected:"), 1);
}

TEST_F(WSocketTest, PeerSettingsChangeOnlyWhenClosed) {
  ConnectTo(marquo::test::UnusedLoopbackPort());
  struct Row {
    const char *name;
    std::function<void()> change;
    const char *message;
  };
  // While connecting, a new address, port or protocol throws with the message of that row.
  const Row rows[] = {
      {"address", [&] { socket.SetAddr(u"127.0.0.2"); }, "Cannot change Addr if not closed"},
      {"port", [&] { socket.SetPort(u"1"); }, "Cannot change Port if not closed"},
      {"protocol", [&] { socket.SetProto(u"udp"); }, "Cannot change Proto if not closed"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.change();
      ADD_FAILURE() << "no exception";
    } catch (const ESocketException &e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
  // The values already held are accepted in any state.
  EXPECT_NO_THROW(socket.SetAddr(u"127.0.0.1"));
  EXPECT_NO_THROW(socket.SetProto(u"tcp"));
  // Once the refused attempt closes, the socket is in wsClosed and new values are accepted.
  ASSERT_TRUE(RunUntil([&] { return Count("closed:") > 0; }));
  EXPECT_NO_THROW(socket.SetAddr(u"127.0.0.2"));
}

TEST_F(WSocketTest, SendWhenNotConnectedThrows10057) {
  const char byte = 'x';
  // First pass: never connected. Second pass: connecting to a port nobody listens on. Both must
  // throw the same code and name Send in the text.
  for (const bool connecting : {false, true}) {
    SCOPED_TRACE(connecting ? "while connecting" : "before connecting");
    if (connecting)
      ConnectTo(marquo::test::UnusedLoopbackPort());
    try {
      socket.Send(&byte, 1);
      ADD_FAILURE() << "Send did not throw";
    } catch (const ESocketException &e) {
      EXPECT_EQ(e.ErrorCode(), 10057);
      const std::string what = e.what();
      EXPECT_NE(what.find(" (#10057 in Send)"), std::string::npos) << what;
    }
  }
}

// Later Close or CloseDelayed calls on a socket already closed raise nothing, so one event per
// connection.
TEST_F(WSocketTest, CloseRaisesOneEventPerConnection) {
  auto peer = ConnectToPeer();
  socket.Close();
  socket.Close();
  socket.CloseDelayed();
  Settle();
  EXPECT_EQ(log, (std::vector<std::string>{"connected:0", "closed:0"}));
  EXPECT_EQ(socket.State(), TSocketState::wsClosed);
}

TEST_F(WSocketTest, CloseDelayedClosesFromTheLoop) {
  auto peer = ConnectToPeer();
  // The close waits for the loop; until then the socket stays connected and no event is logged.
  socket.CloseDelayed();
  EXPECT_EQ(Count("closed:"), 0) << "CloseDelayed closed inside the call";
  EXPECT_EQ(socket.State(), TSocketState::wsConnected);
  ASSERT_TRUE(RunUntil([&] { return Count("closed:") > 0; }));
  EXPECT_EQ(socket.State(), TSocketState::wsClosed);
}

TEST_F(WSocketTest, CloseDelayedOnAClosedConnectionRaisesNothing) {
  // Nothing is open, so the deferred close finds nothing to close and raises no event.
  socket.CloseDelayed();
  Settle();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(socket.State(), TSocketState::wsClosed);
  EXPECT_EQ(socket.GetXPort(), u"error");
}

TEST_F(WSocketTest, PeerCloseOffersUnreadDataBeforeTheClose) {
  struct Row {
    const char *name;
    bool reset;
    std::string expectedClose;
  };
  // Orderly close ends with code 0; a reset is expected to end with 10054 everywhere except under
  // Wine.
  const Row rows[] = {
      {"orderly close", false, "closed:0"},
      {"reset", true, "closed:10054"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    received.clear();
    auto peer = ConnectToPeer();
    ASSERT_NE(peer, nullptr);
    // Written and closed before the loop runs again, so the data and the
    // close are both waiting when it does.
    ASSERT_TRUE(peer->Write("last words"));
    if (!row.reset) {
      peer->Close();
    } else {
      // A reset can overtake data the peer has not taken yet; give the
      // bytes time to arrive before the reset is sent.
      ASSERT_TRUE(RunUntil([&] { return received.size() == 10; }));
      peer->Reset();
    }
    ASSERT_TRUE(RunUntil([&] { return Count("closed:") > 0; }));
    EXPECT_EQ(received, "last words");
    // Wine reports a reset's FD_CLOSE without its error code; Windows and
    // POSIX give 10054, so the code is checked everywhere but there.
    if (row.reset && marquo::test::RunningUnderWine())
      EXPECT_EQ(log.back().rfind("closed:", 0), 0u) << log.back();
    else
      EXPECT_EQ(log.back(), row.expectedClose);
    // However the peer ended, the socket raises exactly one close event.
    EXPECT_EQ(Count("closed:"), 1);
    EXPECT_EQ(socket.State(), TSocketState::wsClosed);
  }
}

TEST_F(WSocketTest, SameInstanceConnectsAgainAfterAClose) {
  auto first = ConnectToPeer();
  // Close returns the socket to wsClosed, which lets ConnectToPeer set a new port and replace the
  // first listener.
  socket.Close();
  // Cleared so the front entry is the second connection's event.
  log.clear();
  auto second = ConnectToPeer();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->Write("again"));
  EXPECT_TRUE(RunUntil([&] { return received == "again"; }));
  EXPECT_EQ(log.front(), "connected:0");
}

TEST_F(WSocketTest, ExceptionFromConnectedHandlerAbortsTheConnection) {
  // The throw escapes the connect event; the socket then closes with code 0 and the peer reads end
  // of stream.
  whenConnected = [] { throw std::runtime_error("handler failed"); };
  auto peer = ConnectToPeer();
  ASSERT_TRUE(RunUntil([&] { return Count("closed:") > 0; }));
  EXPECT_EQ(log, (std::vector<std::string>{"connected:0", "closed:0"}));
  EXPECT_EQ(socket.State(), TSocketState::wsClosed);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->Read(16), "");
}

TEST_F(WSocketTest, ExceptionFromDataHandlerIsDiscardedAndTheConnectionStays) {
  auto peer = ConnectToPeer();
  // The fixture reads before calling the hook, so "one" is received though the hook throws; the
  // connection stays up for "two".
  whenData = [] { throw std::runtime_error("handler failed"); };
  ASSERT_TRUE(peer->Write("one"));
  ASSERT_TRUE(RunUntil([&] { return received == "one"; }));
  EXPECT_EQ(socket.State(), TSocketState::wsConnected);
  whenData = nullptr;
  ASSERT_TRUE(peer->Write("two"));
  EXPECT_TRUE(RunUntil([&] { return received == "onetwo"; }));
  EXPECT_EQ(Count("closed:"), 0);
}

TEST_F(WSocketTest, ExceptionFromClosedHandlerLeavesOneEvent) {
  // After the throwing close handler, Settle checks no second close event appears.
  whenClosed = [] { throw std::runtime_error("handler failed"); };
  auto peer = ConnectToPeer();
  ASSERT_NE(peer, nullptr);
  peer->Close();
  ASSERT_TRUE(RunUntil([&] { return Count("closed:") > 0; }));
  Settle();
  EXPECT_EQ(Count("closed:"), 1);
  EXPECT_EQ(socket.State(), TSocketState::wsClosed);
}

TEST_F(WSocketTest, DestroyingAnOpenConnectionRaisesNoEvent) {
  // Connect and a deferred close are both pending when the socket is destroyed; neither may raise
  // an event once the loop runs.
  auto target = std::make_unique<TWSocket>(*loop);
  int events = 0;
  target->OnSessionClosed = [&](TWSocket &, std::uint16_t) { ++events; };
  target->OnSessionConnected = [&](TWSocket &, std::uint16_t) { ++events; };
  auto local = marquo::test::Listen();
  target->SetAddr(u"127.0.0.1");
  target->SetPort(Decimal(local->Port()));
  target->Connect();
  target->CloseDelayed();
  target.reset();
  Settle();
  EXPECT_EQ(events, 0);
}

// Several megabytes sent at once to a peer that reads slowly, through a
// small receive buffer: most of it waits in the connection's own buffer and
// must still arrive complete and in order.
TEST_F(WSocketTest, MegabytesThroughASlowReaderArriveCompleteAndInOrder) {
  // A 16 KiB receive buffer at the peer makes the system refuse most of the send.
  auto peer = ConnectToPeer(16 * 1024);
  ASSERT_NE(peer, nullptr);
  std::string data(6 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF); // no short period
  // Send takes all 6 MiB at once, counting the bytes it buffers.
  EXPECT_EQ(socket.Send(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  EXPECT_GT(socket.BufferedBytes(), 0u) << "the system took everything; nothing was buffered";

  // The reader runs beside the loop; the loop's part is done when the
  // connection's buffer is empty, and the reader ends with the last byte.
  std::string atPeer;
  // Only this thread touches atPeer until the join; it stops on the last byte or an empty read.
  std::thread reader([&] {
    while (atPeer.size() < data.size()) {
      const std::string part = peer->Read(4096);
      if (part.empty())
        break;
      atPeer += part;
    }
  });
  // The loop sends what waits in the buffer as room appears; 60 s bounds the whole transfer.
  const bool drained =
      loop->RunUntil([&] { return socket.BufferedBytes() == 0; }, milliseconds(60000));
  // Joined before atPeer is checked, so all reads are done.
  reader.join();
  EXPECT_TRUE(drained);
  ASSERT_EQ(atPeer.size(), data.size());
  // EXPECT_TRUE on == keeps gtest from printing 6 MiB of data on a failure.
  EXPECT_TRUE(atPeer == data) << "bytes arrived out of order or changed";
}

} // namespace
