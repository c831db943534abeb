// TWSocket's own rules (send buffering, the order of events, exceptions
// from handlers, stale notifications) on the scripted backend and the fake
// loop, where every step is deterministic.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loop/fake_event_loop.hpp"
#include "net/fake_socket.hpp"
#include "net/wsocket.hpp"

namespace {

using marquo::ESocketException;
using marquo::FakeEventLoop;
using marquo::FakeSocketScript;
using marquo::TSocketState;
using marquo::TWSocket;

// Fresh for each test: the fake loop runs nothing until RunPending, so a test can queue script
// actions and handler settings first and then see all the events they cause, in the order they
// appear in log.
class FakeWSocketTest : public ::testing::Test {
protected:
  FakeWSocketTest() {
    // The connect outcome is logged with its code, so a failed connect shows as "connected:"
    // followed by that code.
    socket.OnSessionConnected = [this](TWSocket &, std::uint16_t anErr) {
      log.push_back("connected:" + std::to_string(anErr));
    };
    // With readInHandler false the handler leaves announced data unread, which tests use to see
    // how unread bytes are offered again at a close.
    socket.OnDataAvailable = [this](TWSocket &aSender, std::uint16_t) {
      if (readInHandler)
        received += aSender.ReceiveStrA();
      log.push_back("data");
    };
    // The entry is logged before the throw, so a throwing close handler still leaves exactly one
    // "closed:" line per event it got.
    socket.OnSessionClosed = [this](TWSocket &, std::uint16_t anErr) {
      log.push_back("closed:" + std::to_string(anErr));
      if (throwWhenClosed)
        throw std::runtime_error("handler failed");
    };
  }

  // Only asks for the connection; nothing is raised until the loop runs.
  void Connect(const std::u16string &anAddr = u"10.0.0.1", const std::u16string &aPort = u"1883") {
    socket.SetAddr(anAddr);
    socket.SetPort(aPort);
    socket.Connect();
  }
  void ConnectAndRun() {
    Connect();
    loop.RunPending();
    ASSERT_EQ(socket.State(), TSocketState::wsConnected);
  }

  // Declared before socket, as is script, so both are built before the socket that uses them and
  // outlive it.
  FakeEventLoop loop;
  // Shared with the backend, so the test keeps steering room, errors and peer actions after the
  // socket owns the backend.
  std::shared_ptr<FakeSocketScript> script = std::make_shared<FakeSocketScript>();
  TWSocket socket{loop, marquo::MakeFakeSocketBackend(loop, script)};
  std::vector<std::string> log;
  std::string received;
  bool readInHandler = true;
  bool throwWhenClosed = false;
};

TEST_F(FakeWSocketTest, RefusedBytesWaitInTheBufferAndLeaveInOrder) {
  ConnectAndRun();
  // Room 3 of a 6-byte Send: "abc" goes out and "def" waits, yet Send reports all 6 as taken.
  script->SendRoom = 3;
  EXPECT_EQ(socket.Send("abcdef", 6), 6);
  EXPECT_EQ(script->Sent, "abc");
  EXPECT_EQ(socket.BufferedBytes(), 3u);
  // The system has no room now, so "gh" joins the buffer behind "def" and nothing new goes out.
  EXPECT_EQ(socket.Send("gh", 2), 2) << "Send must queue behind the waiting bytes";
  EXPECT_EQ(script->Sent, "abc");
  // Room alone sends nothing; the notice reaches the socket through the loop, which then sends 2
  // bytes, "de".
  script->GrantRoom(2);
  loop.RunPending();
  EXPECT_EQ(script->Sent, "abcde");
  script->GrantRoom(100);
  loop.RunPending();
  EXPECT_EQ(script->Sent, "abcdefgh");
  EXPECT_EQ(socket.BufferedBytes(), 0u);
}

TEST_F(FakeWSocketTest, CloseDropsTheUnsentBytes) {
  ConnectAndRun();
  // With no room every byte of "abc" stays in the buffer until the Close.
  script->SendRoom = 0;
  socket.Send("abc", 3);
  socket.Close();
  EXPECT_EQ(socket.BufferedBytes(), 0u);
  EXPECT_TRUE(script->Shutdowns) << "Close ends the sending direction first";
  // The same socket and script serve a second connection; granting room there must not bring back
  // the dropped "abc".
  ConnectAndRun();
  script->GrantRoom(10);
  loop.RunPending();
  EXPECT_EQ(script->Sent, "") << "bytes of an old connection went out on a new one";
}

TEST_F(FakeWSocketTest, DataWaitingAtAPeerCloseComesFirst) {
  ConnectAndRun();
  // Both are queued before the loop runs, so the data and the close are pending together.
  script->Deliver("tail");
  script->PeerClose(0);
  loop.RunPending();
  EXPECT_EQ(received, "tail");
  EXPECT_EQ(log, (std::vector<std::string>{"connected:0", "data", "closed:0"}));
}

TEST_F(FakeWSocketTest, FailedSendOfWaitingBytesOffersTheDataBeforeTheClose) {
  ConnectAndRun();
  script->SendRoom = 0;
  socket.Send("abc", 3);
  // Set before the room arrives, so the flush that room starts is what fails, and its code becomes
  // the close code.
  script->SendError = 10054;
  script->GrantRoom(10);
  script->Deliver("tail");
  loop.RunPending();
  EXPECT_EQ(received, "tail");
  EXPECT_EQ(log, (std::vector<std::string>{"connected:0", "data", "closed:10054"}));
}

TEST_F(FakeWSocketTest, DataNotYetAnnouncedIsOfferedAtTheClose) {
  ConnectAndRun();
  readInHandler = false;
  script->Deliver("a"); // announced, not read: no further Read until a read
  loop.RunPending();
  // "a" is still unread, so "b" brings no second announcement; the second "data" in the log is the
  // offer at the close, which reads "ab" at once.
  script->Deliver("b");
  loop.RunPending();
  readInHandler = true;
  script->PeerClose(0);
  loop.RunPending();
  EXPECT_EQ(received, "ab");
  EXPECT_EQ(log, (std::vector<std::string>{"connected:0", "data", "data", "closed:0"}));
}

// The handler never reads, so the data stays pending; the close must still come last and leave the
// socket closed.
TEST_F(FakeWSocketTest, HandlerThatNeverReadsCannotHoldOffTheClose) {
  readInHandler = false;
  ConnectAndRun();
  script->Deliver("ignored");
  script->PeerClose(10054);
  loop.RunPending();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "closed:10054");
  EXPECT_EQ(socket.State(), TSocketState::wsClosed);
}

TEST_F(FakeWSocketTest, ExceptionInTheDeferredCloseLeavesOneEvent) {
  throwWhenClosed = true;
  ConnectAndRun();
  // The second request finds one already pending; a single close event results even though its
  // handler throws.
  socket.CloseDelayed();
  socket.CloseDelayed();
  loop.RunPending();
  EXPECT_EQ(log, (std::vector<std::string>{"connected:0", "closed:0"}));
  EXPECT_FALSE(script->IsOpen());
}

// An exception that escapes a handler changes what happens to the
// connection, but is never dropped without a trace: the loop's reporter
// hears of it, from the data event as from the close.
TEST_F(FakeWSocketTest, ExceptionsFromHandlersReachTheLoopsReporter) {
  std::vector<std::string> reported;
  loop.OnUnhandledException = [&](const std::string &aWhat) { reported.push_back(aWhat); };
  ConnectAndRun();
  socket.OnDataAvailable = [](TWSocket &aSender, std::uint16_t) {
    aSender.ReceiveStrA();
    throw std::runtime_error("data handler failed");
  };
  // The handler reads before throwing, so the data is consumed and the exception alone reaches the
  // reporter.
  script->Deliver("x");
  loop.RunPending();
  EXPECT_EQ(reported, std::vector<std::string>{"data handler failed"});
  EXPECT_EQ(socket.State(), TSocketState::wsConnected) << "the connection stays open";

  throwWhenClosed = true;
  socket.CloseDelayed();
  loop.RunPending();
  EXPECT_EQ(reported, (std::vector<std::string>{"data handler failed", "handler failed"}));
}

TEST_F(FakeWSocketTest, NoticesOfAnEarlierConnectionDoNotReachALaterOne) {
  ConnectAndRun();
  // The peer's close sits in the loop's queue; the Close and the new Connect come before it is
  // delivered.
  script->PeerClose(10054); // posted, not yet delivered
  socket.Close();
  Connect();
  loop.RunPending();
  // The middle entry comes from Close itself, with code 0; the posted reset is never delivered to
  // the new connection.
  EXPECT_EQ(log, (std::vector<std::string>{"connected:0", "closed:0", "connected:0"}));
  EXPECT_EQ(socket.State(), TSocketState::wsConnected);
}

TEST_F(FakeWSocketTest, SystemErrorAtOpenThrowsAndRaisesNothing) {
  // Makes opening the socket fail, so Connect throws before anything is posted.
  script->OpenError = 10055;
  try {
    Connect();
    ADD_FAILURE() << "Connect did not throw";
  } catch (const ESocketException &e) {
    EXPECT_EQ(e.ErrorCode(), 10055);
    EXPECT_NE(std::string(e.what()).find(" (#10055 in Connect)"), std::string::npos) << e.what();
  }
  loop.RunPending();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(socket.State(), TSocketState::wsClosed);
}

} // namespace
