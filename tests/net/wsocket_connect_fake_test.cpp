// How Connect reaches its peer, on the scripted backend and the fake loop:
// address literals opened at once, names looked up from the loop, every
// address tried in turn, the connect timeout on the fake clock, and
// lookups abandoned by a close or by the socket's end.
#include <algorithm>
#include <memory>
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
using marquo::TSocketAddress;
using marquo::TSocketState;
using marquo::TWSocket;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Dereferences Parse's result unchecked, so every aText here must be a valid address literal.
TSocketAddress Address(const char *aText) { return *TSocketAddress::Parse(aText); }

// Each test gets a fresh loop, script and socket; the backend shares script, so tests steer
// outcomes through its fields and read what it recorded.
class ConnectTest : public ::testing::Test {
protected:
  ConnectTest() {
    Watch(*socket);
    // Three answers, IPv6 first; the tests expect them tried in exactly this order.
    script->Hosts["broker.example"] = {Address("2001:db8::1"), Address("192.0.2.1"),
                                       Address("192.0.2.2")};
  }

  // Records every event of aSocket, with the fake clock's time when it is
  // not zero.
  void Watch(TWSocket &aSocket) {
    aSocket.OnConnectNotice = [this](TWSocket &, const std::string &aText) { Log(aText); };
    aSocket.OnSessionConnected = [this](TWSocket &aSender, std::uint16_t anErr) {
      Log("connected:" + std::to_string(anErr));
      // Records the state inside the outcome handler, before any close that follows it.
      stateWhenConnected = aSender.State();
    };
    aSocket.OnSessionClosed = [this](TWSocket &, std::uint16_t anErr) {
      Log("closed:" + std::to_string(anErr));
    };
  }
  // The time prefix is left out at zero, so lines from RunPending before any Advance read plainly,
  // while after Advance(2500ms) a line reads "2500 connected:10060".
  void Log(const std::string &aLine) {
    const auto now = loop.Now().count();
    log.push_back(now == 0 ? aLine : std::to_string(now) + " " + aLine);
  }

  void Connect(const std::u16string &anAddr) {
    socket->SetAddr(anAddr);
    socket->SetPort(u"1883");
    socket->Connect();
  }

  // loop is declared first, so socket is destroyed before the loop it uses.
  FakeEventLoop loop;
  std::shared_ptr<FakeSocketScript> script = std::make_shared<FakeSocketScript>();
  std::unique_ptr<TWSocket> socket =
      std::make_unique<TWSocket>(loop, marquo::MakeFakeSocketBackend(loop, script));
  Lines log;
  TSocketState stateWhenConnected = TSocketState::wsInvalidState;
};

TEST_F(ConnectTest, AddressLiteralsAreOpenedAtOnceWithoutALookup) {
  struct Row {
    std::u16string addr;
    const char *opened;
  };
  // Brackets are stripped, hex digits lower-cased and zero groups compressed, while a scope suffix
  // such as %3 is kept.
  const Row rows[] = {
      {u"192.168.1.20", "192.168.1.20"},
      {u"::1", "::1"},
      {u"[::1]", "::1"},
      {u"[2001:DB8::0:1]", "2001:db8::1"},
      {u"fe80::1%3", "fe80::1%3"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.opened);
    log.clear();
    Connect(row.addr);
    // The open happens synchronously, but no event may fire until the loop runs.
    EXPECT_EQ(script->Opened.back(), row.opened) << "opened inside Connect";
    EXPECT_EQ(socket->State(), TSocketState::wsConnecting);
    EXPECT_TRUE(log.empty()) << "an event was raised from inside Connect";
    loop.RunPending();
    EXPECT_EQ(log, (Lines{std::string("Trying address ") + row.opened, "connected:0"}));
    EXPECT_EQ(script->LastPort, 1883);
    // Closing lets the next row connect again; its closed event is dropped by the next
    // log.clear().
    socket->Close();
  }
  // None of the literals needed a lookup.
  EXPECT_TRUE(script->LookedUp.empty());
}

TEST_F(ConnectTest, ANameIsLookedUpFromTheLoopAndItsAddressesTriedInOrder) {
  // Every open is refused with 10061.
  script->ConnectResult = 10061;
  Connect(u"broker.example");
  EXPECT_EQ(socket->State(), TSocketState::wsDnsLookup);
  EXPECT_EQ(script->LookedUp, Lines{"broker.example"});
  // The lookup starts inside Connect, but nothing opens until the loop delivers its answer.
  EXPECT_EQ(script->Opens, 0);
  // While a lookup is pending, both a second Connect and a new address are rejected.
  EXPECT_THROW(socket->Connect(), ESocketException) << "a lookup holds the socket";
  EXPECT_THROW(socket->SetAddr(u"other.example"), ESocketException);
  loop.RunPending();
  EXPECT_EQ(script->Opened, (Lines{"2001:db8::1", "192.0.2.1", "192.0.2.2"}));
  // The last refusal gets no "trying the next one" notice; its code goes to the outcome, then the
  // close reports 0.
  EXPECT_EQ(log, (Lines{"Trying address 2001:db8::1",
                        "Address 2001:db8::1: Connection refused (#10061); trying the next one",
                        "Trying address 192.0.2.1",
                        "Address 192.0.2.1: Connection refused (#10061); trying the next one",
                        "Trying address 192.0.2.2", "connected:10061", "closed:0"}));
  EXPECT_EQ(stateWhenConnected, TSocketState::wsConnected);
  EXPECT_EQ(socket->ConnectFailureText(), "Connection refused (#10061 in Connect)");
  EXPECT_EQ(socket->State(), TSocketState::wsClosed);
  EXPECT_TRUE(socket->Addr().empty()) << "a close forgets the peer";
}

// Whatever keeps the first address from connecting, the next one is tried;
// the connection that stands has no failure to tell.
TEST_F(ConnectTest, AFirstAddressThatFailsMakesTheNextOneTried) {
  struct Row {
    const char *name;
    std::uint16_t connectResult; // 0: the open itself fails
    std::uint16_t openError;
    const char *notice;
  };
  const Row rows[] = {
      {"refused", 10061, 0,
       "Address 2001:db8::1: Connection refused (#10061); trying the next one"},
      {"network unreachable", 10051, 0,
       "Address 2001:db8::1: Network is unreachable (#10051); trying the next one"},
      {"family not supported", 0, 10047,
       "Address 2001:db8::1: Address family not supported by protocol family (#10047); trying the "
       "next one"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    script->Opened.clear();
    // Clears the previous row's per-address result so only this row's failure applies.
    script->ConnectResults.clear();
    if (row.connectResult != 0)
      script->ConnectResults["2001:db8::1"] = row.connectResult;
    script->OpenError = row.openError;
    Connect(u"broker.example");
    loop.RunPending();
    EXPECT_EQ(log, (Lines{"Trying address 2001:db8::1", row.notice, "Trying address 192.0.2.1",
                          "connected:0"}));
    // The connection stands on the second address; the third is never opened.
    EXPECT_EQ(script->Opened.back(), "192.0.2.1");
    EXPECT_EQ(socket->State(), TSocketState::wsConnected);
    // A later success leaves no failure text from the earlier address.
    EXPECT_EQ(socket->ConnectFailureText(), "");
    socket->Close();
  }
}

TEST_F(ConnectTest, AFailedLookupIsTheConnectionsOutcome) {
  struct Row {
    const char *host;
    std::uint16_t lookupError; // 0: the name is unknown
    std::uint16_t code;
    const char *description;
  };
  // An unknown name gives 11001; a lookup error is passed through unchanged as the outcome's code.
  const Row rows[] = {
      {"nowhere.example", 0, 11001, "Host not found"},
      {"broker.example", 11002, 11002, "Non-authoritative host not found"},
      {"broker.example", marquo::kTooManyLookups, marquo::kTooManyLookups,
       "Too many host lookups are still waiting for an answer"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.description);
    log.clear();
    script->LookupError = row.lookupError;
    // Widens the ASCII host char by char into a u16string.
    Connect(std::u16string(row.host, row.host + std::char_traits<char>::length(row.host)));
    loop.RunPending();
    // No notice, since no address was tried; only the outcome and the close.
    EXPECT_EQ(log, (Lines{"connected:" + std::to_string(row.code), "closed:0"}));
    EXPECT_EQ(socket->ConnectFailureText(),
              std::string("connect: Winsock Resolve Host: Cannot convert host address '") +
                  row.host + "' - " + row.description);
    EXPECT_EQ(socket->State(), TSocketState::wsClosed);
  }
  EXPECT_EQ(script->Opens, 0);
}

TEST_F(ConnectTest, AnAddressWithoutAnswerGivesWayToTheNextAfterTheTimeout) {
  socket->SetConnectTimeout(10s);
  // With AutoConnect off each open stays pending until CompleteConnect or the timeout.
  script->AutoConnect = false;
  Connect(u"broker.example");
  loop.RunPending();
  // At 9999 ms the first address still waits; one more millisecond reaches the 10 s timeout and
  // opens the second.
  loop.Advance(9999ms);
  EXPECT_EQ(script->Opened, Lines{"2001:db8::1"});
  loop.Advance(1ms);
  EXPECT_EQ(script->Opened, (Lines{"2001:db8::1", "192.0.2.1"}));
  // Completes the second address's pending connect; RunPending delivers its events.
  script->CompleteConnect(0);
  loop.RunPending();
  EXPECT_EQ(log, (Lines{"Trying address 2001:db8::1",
                        "10000 No answer from address 2001:db8::1 within 10 seconds",
                        "10000 Trying address 192.0.2.1", "10000 connected:0"}));
  // The timer ends with the connect: an established connection stays.
  loop.Advance(60s);
  EXPECT_EQ(log.size(), 4u);
  EXPECT_EQ(socket->State(), TSocketState::wsConnected);
  // No deadline remains: the connect timer was cancelled when the connect succeeded.
  EXPECT_FALSE(loop.NextDeadline().has_value());
}

TEST_F(ConnectTest, TheLastAddressWithoutAnswerFailsWithTimedOut) {
  socket->SetConnectTimeout(2500ms);
  script->AutoConnect = false;
  // A literal opens inside Connect, so the timer starts at 0 and fires at exactly 2500 ms.
  Connect(u"10.0.0.1");
  loop.Advance(2500ms);
  // The notice shows whole seconds, so 2500 ms reads "2 seconds".
  EXPECT_EQ(log, (Lines{"Trying address 10.0.0.1",
                        "2500 No answer from address 10.0.0.1 within 2 seconds",
                        "2500 connected:10060", "2500 closed:0"}));
  EXPECT_EQ(socket->ConnectFailureText(), "Connection timed out (#10060 in Connect)");
  EXPECT_FALSE(script->IsOpen());
  EXPECT_EQ(socket->State(), TSocketState::wsClosed);
}

// No SetConnectTimeout, so no timer is armed and ten minutes pass without a new event.
TEST_F(ConnectTest, WithoutATimeoutAnUnansweredConnectWaitsForTheSystem) {
  script->AutoConnect = false;
  Connect(u"broker.example");
  loop.Advance(10min);
  EXPECT_EQ(log, Lines{"Trying address 2001:db8::1"});
  EXPECT_EQ(socket->State(), TSocketState::wsConnecting);
}

// A pending lookup is abandoned by whatever ends the connection; its late
// answer reaches nobody, and the close is told once.
TEST_F(ConnectTest, APendingLookupIsAbandonedByAClose) {
  struct Row {
    const char *name;
    bool delayed;
  };
  for (const Row &row : {Row{"Close", false}, Row{"CloseDelayed", true}}) {
    SCOPED_TRACE(row.name);
    log.clear();
    // Keeps the lookup unanswered until ReleaseLookup.
    script->HoldLookups = true;
    Connect(u"broker.example");
    loop.RunPending();
    EXPECT_TRUE(script->LookupHeld());
    if (row.delayed) {
      socket->CloseDelayed();
      // CloseDelayed raises its event from the loop, not from inside the call.
      EXPECT_TRUE(log.empty());
      loop.RunPending();
    } else {
      socket->Close();
    }
    EXPECT_EQ(log, Lines{"closed:0"});
    EXPECT_EQ(socket->State(), TSocketState::wsClosed);
    EXPECT_TRUE(socket->Addr().empty()) << "a close forgets the peer";
    // The late answer must neither open anything nor raise a second close, and a further Close on
    // a closed socket stays silent.
    script->ReleaseLookup();
    loop.RunPending();
    socket->Close();
    EXPECT_EQ(log, Lines{"closed:0"});
    EXPECT_EQ(script->Opens, 0);
  }
}

TEST_F(ConnectTest, TheAnswerOfAnAbandonedLookupDoesNotReachTheNextConnection) {
  script->HoldLookups = true;
  Connect(u"broker.example");
  socket->Close();
  script->HoldLookups = false;
  script->Hosts["other.example"] = {Address("198.51.100.7")};
  Connect(u"other.example");
  // This releases the broker.example lookup held before the Close above; only other.example's
  // address may be opened.
  script->ReleaseLookup(); // broker.example's answer, late
  loop.RunPending();
  EXPECT_EQ(script->Opened, Lines{"198.51.100.7"});
  EXPECT_EQ(log, (Lines{"closed:0", "Trying address 198.51.100.7", "connected:0"}));
}

TEST_F(ConnectTest, DestroyingTheSocketDuringALookupRaisesNothingLater) {
  script->HoldLookups = true;
  Connect(u"broker.example");
  // The handlers capture the fixture, so any event after this would still land in log; the test
  // expects none.
  socket.reset();
  script->ReleaseLookup();
  loop.RunPending();
  loop.Advance(1min);
  EXPECT_TRUE(log.empty());
}

TEST_F(ConnectTest, DestroyingTheSocketBetweenAddressesRaisesNothingLater) {
  socket->SetConnectTimeout(1s);
  script->AutoConnect = false;
  Connect(u"broker.example");
  loop.RunPending();
  // Destroyed with the first open pending and its 1 s timer armed; advancing past it must raise
  // nothing.
  socket.reset();
  loop.Advance(1min);
  EXPECT_EQ(log, Lines{"Trying address 2001:db8::1"});
}

// A handler may end the connection at any step of its course; nothing of
// that connection follows.
TEST_F(ConnectTest, ACloseFromANoticeEndsTheAttempts) {
  const char *const steps[] = {"Trying address 2001:db8::1",
                               "Address 2001:db8::1: Connection refused (#10061); trying the next "
                               "one",
                               "Trying address 192.0.2.1"};
  for (const char *step : steps) {
    SCOPED_TRACE(step);
    log.clear();
    script->Opened.clear();
    // Every address is refused, so without a close the attempts would end in connected:10061.
    script->ConnectResult = 10061;
    // Replaced for each step; it closes from inside the notice that matches step.
    socket->OnConnectNotice = [&](TWSocket &aSender, const std::string &aText) {
      Log(aText);
      if (aText == step)
        aSender.Close();
    };
    Connect(u"broker.example");
    loop.RunPending();
    EXPECT_EQ(log.back(), "closed:0");
    EXPECT_EQ(std::count(log.begin(), log.end(), "closed:0"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string("connected:10061")), 0);
    // Whichever notice closed, no more than two addresses were opened.
    EXPECT_LE(script->Opened.size(), 2u);
    EXPECT_FALSE(script->IsOpen());
    EXPECT_EQ(socket->State(), TSocketState::wsClosed);
  }
}

TEST_F(ConnectTest, ExceptionsFromHandlersAreReportedAndTheCourseGoesOn) {
  Lines reported;
  // The loop reports handler exceptions here instead of letting them escape.
  loop.OnUnhandledException = [&](const std::string &aWhat) { reported.push_back(aWhat); };
  // Only the first address is refused, so the second connects.
  script->ConnectResults["2001:db8::1"] = 10061;
  socket->OnConnectNotice = [](TWSocket &, const std::string &aText) {
    throw std::runtime_error("notice: " + aText);
  };
  Connect(u"broker.example");
  loop.RunPending();
  // The throwing handler logs nothing, and its three exceptions (two Trying notices and the
  // refusal) are reported while the attempts continue.
  EXPECT_EQ(log, Lines{"connected:0"}) << "a failing notice handler stopped the attempts";
  EXPECT_EQ(reported.size(), 3u);

  // One that escapes the outcome of a failed lookup still lets the close
  // be told.
  reported.clear();
  log.clear();
  // Ends the connection from the first part; its closed line is then dropped.
  socket->Close();
  log.clear();
  // The outcome handler now throws without logging.
  socket->OnSessionConnected = [](TWSocket &, std::uint16_t) {
    throw std::runtime_error("outcome");
  };
  Connect(u"nowhere.example");
  loop.RunPending();
  EXPECT_EQ(reported, Lines{"outcome"});
  EXPECT_EQ(log, Lines{"closed:0"});
  EXPECT_EQ(socket->State(), TSocketState::wsClosed);
}

TEST_F(ConnectTest, AnOpenThatFailsAtOnceForALiteralThrowsAndRaisesNothing) {
  // A literal opens inside Connect, so this open error surfaces as an exception from Connect
  // itself.
  script->OpenError = 10024;
  try {
    Connect(u"::1");
    ADD_FAILURE() << "Connect did not throw";
  } catch (const ESocketException &e) {
    EXPECT_STREQ(e.what(), "Too many open files (#10024 in Connect)");
  }
  loop.RunPending();
  EXPECT_TRUE(log.empty()) << "not even the notice of the address";
  EXPECT_EQ(socket->State(), TSocketState::wsClosed);
}

} // namespace
