// TTlsLayer's record framing in front of a scripted engine: however the
// socket cuts the stream, the engine gets whole records and only those;
// what cannot be TLS is refused from its first bytes; a hostile length
// never makes the layer hold more than one record.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "net/tls_layer.hpp"

namespace {

using marquo::kMaxTlsRecordBody;
using marquo::kTlsRecordHeader;
using marquo::TlsEngine;
using marquo::TTlsCertificate;
using marquo::TTlsError;
using marquo::TTlsFailure;
using marquo::TTlsLayer;
using marquo::TTlsStatus;

// An engine that keeps every call's bytes and answers as it is told, so the
// test sees exactly what the layer handed on.
class ScriptedEngine final : public TlsEngine {
public:
  TTlsStatus Start(std::string &anOut) override {
    anOut += "hello";
    return TTlsStatus::Ok;
  }
  TTlsStatus Receive(std::string_view aRecords, std::string &, std::string &aPlain) override {
    Calls.emplace_back(aRecords);
    if (Calls.size() == FailAtCall) {
      FError.Kind = TTlsFailure::Protocol;
      FError.Detail = "decryption failed or bad record mac";
      return TTlsStatus::Failed;
    }
    aPlain += "p";
    return Calls.size() == CloseAtCall ? TTlsStatus::Closed : TTlsStatus::Ok;
  }
  bool Established() const override { return IsEstablished; }
  TTlsStatus Send(std::string_view aPlain, std::string &anOut) override {
    ++Sends;
    anOut += aPlain;
    return TTlsStatus::Ok;
  }
  void Close(std::string &anOut) override { anOut += "bye"; }
  const TTlsError &Error() const override { return FError; }
  std::string Protocol() const override { return "TLS 1.3"; }
  std::vector<TTlsCertificate> PeerChain() const override { return {}; }

  std::vector<std::string> Calls;
  bool IsEstablished = false;
  std::size_t FailAtCall = 0;  // 1-based; 0: never
  std::size_t CloseAtCall = 0; // 1-based; 0: never
  int Sends = 0;

private:
  TTlsError FError;
};

// A layer with its engine, which the layer owns and the test watches.
struct Rig {
  Rig() {
    auto owned = std::make_unique<ScriptedEngine>();
    engine = owned.get();
    layer = std::make_unique<TTlsLayer>(std::move(owned), "broker.local");
  }
  TTlsStatus Feed(std::string_view aBytes) { return layer->Incoming(aBytes, out, plain); }

  ScriptedEngine *engine;
  std::unique_ptr<TTlsLayer> layer;
  std::string out;
  std::string plain;
};

std::string Record(unsigned char aType, std::size_t aBodyLength, char aFill = 'x') {
  std::string record{static_cast<char>(aType), 3, 3, static_cast<char>(aBodyLength >> 8),
                     static_cast<char>(aBodyLength & 0xFF)};
  record.append(aBodyLength, aFill);
  return record;
}

std::string Raw(std::initializer_list<unsigned char> aBytes) {
  return std::string(aBytes.begin(), aBytes.end());
}

// The records in the engine's calls, each call cut at its records' own
// lengths; a call that is not made of whole records yields a marker that
// no expected list holds.
std::vector<std::string> RecordsOf(const std::vector<std::string> &aCalls) {
  std::vector<std::string> records;
  for (std::string_view call : aCalls) {
    while (!call.empty()) {
      if (call.size() < kTlsRecordHeader)
        return {"<partial header>"};
      const std::size_t whole =
          kTlsRecordHeader + (static_cast<std::size_t>(static_cast<unsigned char>(call[3])) << 8) +
          static_cast<unsigned char>(call[4]);
      if (call.size() < whole)
        return {"<partial body>"};
      records.emplace_back(call.substr(0, whole));
      call.remove_prefix(whole);
    }
  }
  return records;
}

TEST(TlsLayerFraming, RecordsCutAnywhereReachTheEngineWhole) {
  // A handshake record, an empty one, one longer than a socket read often
  // is, and an alert, so cuts fall in headers, in bodies and between them.
  const std::vector<std::string> records = {Record(22, 40, 'h'), Record(23, 0),
                                            Record(23, 300, 'a'), Record(21, 2, 'z')};
  std::string stream;
  for (const std::string &record : records)
    stream += record;

  // Every pair of cuts: three calls, any of them empty, which also covers
  // the whole stream in one call and calls ending inside a header or body.
  for (std::size_t first = 0; first <= stream.size(); ++first) {
    for (std::size_t second = first; second <= stream.size(); ++second) {
      Rig rig;
      const std::string_view all = stream;
      const bool ok = rig.Feed(all.substr(0, first)) == TTlsStatus::Ok &&
                      rig.Feed(all.substr(first, second - first)) == TTlsStatus::Ok &&
                      rig.Feed(all.substr(second)) == TTlsStatus::Ok;
      if (!ok || RecordsOf(rig.engine->Calls) != records || rig.layer->Held() != 0) {
        ADD_FAILURE() << "cut at " << first << " and " << second << ": "
                      << (ok ? rig.layer->FailureText() : "refused");
        return;
      }
    }
  }

  // One byte at a time: every position is a cut at once.
  Rig rig;
  for (const char byte : stream)
    ASSERT_EQ(rig.Feed(std::string_view(&byte, 1)), TTlsStatus::Ok);
  EXPECT_EQ(RecordsOf(rig.engine->Calls), records);
}

// What cannot be TLS is refused at the byte that shows it, whether the
// bytes come at once or one by one, and never after waiting for a body.
TEST(TlsLayerFraming, InputThatCannotBeTlsIsRefusedAtTheByteThatShowsIt) {
  const std::string plainMqtt =
      "TLS handshake failed: the broker speaks plain MQTT on this port; use port 1883 or mqtt://";
  const std::string notTls = "TLS handshake failed: the broker sent data that is not TLS";
  struct Case {
    const char *name;
    bool established;
    std::string before; // accepted first
    std::string bytes;
    std::size_t deciding; // index in bytes of the byte that decides
    std::string text;
  };
  const Case cases[] = {
      {"an MQTT CONNACK as the first answer", false, "", Raw({0x20, 0x02, 0x00, 0x00}), 0,
       plainMqtt},
      {"an HTTP reply as the first answer", false, "", "HTTP/1.1 400 Bad Request", 0, notTls},
      {"a zero byte", false, "", Raw({0x00, 0x03, 0x03, 0x00, 0x02}), 0, notTls},
      {"a 0xFF byte", false, "", Raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 0, notTls},
      {"the byte below the TLS content types", false, "", Raw({19, 0x03, 0x03, 0x00, 0x01}), 0,
       notTls},
      {"the byte above the TLS content types", false, "", Raw({24, 0x03, 0x03, 0x00, 0x01}), 0,
       notTls},
      {"an MQTT-looking byte after a record", false, Record(22, 4), Raw({0x20, 0x02, 0x00, 0x00}),
       0, notTls},
      {"an MQTT-looking byte once established", true, "", Raw({0x20, 0x02, 0x00, 0x00}), 0,
       "TLS connection broken: the broker sent data that is not TLS"},
      {"major version 2", false, "", Raw({22, 0x02, 0x00, 0x00, 0x01, 0x00}), 1, notTls},
      {"major version 0 once established", true, "", Raw({23, 0x00, 0x03, 0x00, 0x01, 0x00}), 1,
       "TLS connection broken: the broker sent data that is not TLS"},
      {"a record one byte longer than TLS allows", false, "", Raw({22, 3, 3, 0x48, 0x01}), 4,
       "TLS handshake failed: the broker announced a record of 18433 bytes, more than TLS "
       "allows"},
      {"a record of 65535 bytes once established", true, "", Raw({23, 3, 3, 0xFF, 0xFF}), 4,
       "TLS connection broken: the broker announced a record of 65535 bytes, more than TLS "
       "allows"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool byteByByte : {false, true}) {
      SCOPED_TRACE(byteByByte ? "one byte at a time" : "at once");
      Rig rig;
      rig.engine->IsEstablished = c.established;
      ASSERT_EQ(rig.Feed(c.before), TTlsStatus::Ok);
      const std::size_t callsBefore = rig.engine->Calls.size();
      if (byteByByte) {
        for (std::size_t i = 0; i < c.deciding; ++i)
          ASSERT_EQ(rig.Feed(c.bytes.substr(i, 1)), TTlsStatus::Ok) << "byte " << i;
        EXPECT_EQ(rig.Feed(c.bytes.substr(c.deciding, 1)), TTlsStatus::Failed);
      } else {
        EXPECT_EQ(rig.Feed(c.bytes), TTlsStatus::Failed);
      }
      EXPECT_EQ(rig.layer->FailureText(), c.text);
      EXPECT_EQ(rig.engine->Calls.size(), callsBefore) << "the engine was given what is not TLS";
      EXPECT_EQ(rig.layer->Held(), 0u);
    }
  }
}

// A peer that sends a megabyte of records, each announcing the largest body
// TLS allows, or more, must not make the layer hold more than one record:
// a length is believed only up to that limit, and beyond it the stream is
// refused at its first header.
TEST(TlsLayerFraming, HostileStreamNeverHoldsMoreThanOneRecord) {
  constexpr std::size_t kBound = kTlsRecordHeader + kMaxTlsRecordBody;
  constexpr std::size_t kHostile = 1024 * 1024;
  struct Case {
    const char *name;
    std::size_t announced;
    std::size_t piece;
  };
  const Case cases[] = {
      {"largest allowed, small pieces", kMaxTlsRecordBody, 1000},
      {"largest allowed, pieces larger than a record", kMaxTlsRecordBody, 40000},
      {"one byte over, small pieces", kMaxTlsRecordBody + 1, 1000},
      {"65535, one piece per header", 0xFFFF, kTlsRecordHeader},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream;
    while (stream.size() < kHostile)
      stream += Record(23, c.announced, '\xAA');
    stream.resize(kHostile);

    Rig rig;
    rig.engine->IsEstablished = true;
    std::size_t fed = 0;
    std::size_t maxHeld = 0;
    std::size_t failedAfter = 0;
    for (std::string_view rest = stream; !rest.empty();) {
      const std::string_view piece = rest.substr(0, c.piece);
      rest.remove_prefix(piece.size());
      fed += piece.size();
      const TTlsStatus status = rig.Feed(piece);
      maxHeld = std::max(maxHeld, rig.layer->Held());
      if (status == TTlsStatus::Failed && failedAfter == 0)
        failedAfter = fed;
    }
    EXPECT_LE(maxHeld, kBound);
    if (c.announced <= kMaxTlsRecordBody) {
      EXPECT_EQ(failedAfter, 0u) << rig.layer->FailureText();
      EXPECT_EQ(rig.engine->Calls.size(), kHostile / kBound);
    } else {
      // Refused with the first piece that completes a header; what follows
      // is neither kept nor handed on.
      EXPECT_EQ(failedAfter, c.piece);
      EXPECT_EQ(maxHeld, 0u);
      EXPECT_TRUE(rig.engine->Calls.empty());
    }
  }
}

// After the engine fails, or the peer's close_notify, the rest of the call
// and every later call reach no further: a record behind a close_notify
// is not the peer's to send, and a failed session must not be fed.
TEST(TlsLayerSession, NothingIsHandedOnAfterAFailureOrACloseNotify) {
  struct Case {
    const char *name;
    std::size_t failAt;
    std::size_t closeAt;
    TTlsStatus status;
    std::string text;
  };
  const Case cases[] = {
      {"the engine fails", 1, 0, TTlsStatus::Failed,
       "TLS connection broken: decryption failed or bad record mac"},
      {"the peer sends close_notify", 0, 1, TTlsStatus::Closed, ""},
  };
  const std::string three = Record(23, 10) + Record(23, 10) + Record(23, 10);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.engine->IsEstablished = true;
    rig.engine->FailAtCall = c.failAt;
    rig.engine->CloseAtCall = c.closeAt;
    EXPECT_EQ(rig.Feed(three), c.status);
    EXPECT_EQ(rig.engine->Calls.size(), 1u);
    EXPECT_EQ(rig.Feed(Record(23, 10)), c.status);
    EXPECT_EQ(rig.engine->Calls.size(), 1u);
    EXPECT_EQ(rig.layer->FailureText(), c.text);
  }
}

TEST(TlsLayerSession, FailedSessionSendsNothingMore) {
  Rig rig;
  rig.engine->IsEstablished = true;
  rig.engine->FailAtCall = 1;
  ASSERT_EQ(rig.Feed(Record(23, 1)), TTlsStatus::Failed);
  std::string out;
  EXPECT_EQ(rig.layer->Outgoing("PINGREQ", out), TTlsStatus::Failed);
  rig.layer->Close(out);
  EXPECT_EQ(out, "") << "a dead session must not encrypt or say close_notify";
  EXPECT_EQ(rig.engine->Sends, 0);
  EXPECT_FALSE(rig.layer->Established());
}

} // namespace
