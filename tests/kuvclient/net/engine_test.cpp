// The request engine against kuvserver: routing of messages by request flags, time-outs on
// an injected clock and on the real one, waits on several servers, the three pending
// requests, protocol errors and malformed messages, late answers to requests given up.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>

#include "tests/kuvclient/net/harness.h"
#include "tests/kuvclient/net/scripted.h"

namespace nettest {
namespace {

// What a request's callback saw.
struct Calls {
  std::vector<uint16_t> types;  // message types; 0 for "no message"
  bool ended = false;
  int items = 2;  // items per record, unpacked as numbers
  int records = 0;
  bool text = false;  // one text item a record instead, kept in `texts`
  std::vector<std::string> texts;
};

bool Record(void* user, const CstsMsgHeader* h) {
  Calls* c = static_cast<Calls*>(user);
  c->types.push_back(h ? h->msgtype : 0);
  if (!h) {
    c->ended = true;
    return true;
  }
  if (h->msgtype & CSTS_RESP_BIT) {
    for (int n = c->records;; ++n) {
      const int r = FindRespRec(n);
      if (r == RECORD_NEXT) return false;
      if (r != RECORD_FOUND) break;
      if (c->text) {
        char t[40];
        RESP_ITEM d[] = {{t, RespText(sizeof t), 0, 0}, {nullptr, RESP_END, 0, 0}};
        UnpackRespRec(d);
        c->texts.push_back(t);
        c->records = n + 1;
        continue;
      }
      std::vector<int32_t> values(static_cast<size_t>(c->items));
      std::vector<RESP_ITEM> d;
      for (int32_t& v : values) d.push_back({&v, RESP_LONG, 0, 0});
      d.push_back({nullptr, RESP_END, 0, 0});
      UnpackRespRec(d.data());
      c->records = n + 1;
    }
    c->ended = true;
  }
  return true;
}

// Sends `type` with a raw body on `connection`; answers the request id.
uint32_t Send(ServerAccess* sa, int connection, uint16_t type, const char* body, uint16_t flags, Calls* calls) {
  uint8_t buf[CSTS_MAXMSG];
  const uint32_t id = CstsNewRequestId(3);
  InitRequest(buf, CSTS_PROTOCOL, type, id, 0);
  AppendReq(body);
  CstsSendRequest(sa, connection, buf, EndRequest(), flags, calls, calls ? Record : nullptr);
  return id;
}

void Wait(Calls& c) {
  for (int i = 0; i < 100 && !c.ended && CstsPendingCount() > 0; ++i) DispatchResponse(0);
}

class Engine : public NetTest {};

TEST_F(Engine, MessagesGoWhereTheFlagsSay) {
  const uint16_t kDate = 0x8000 | CSTS_REQ_SERVERDATE;
  struct Case {
    const char* what;
    const char* fault;
    uint16_t flags;
    std::vector<uint16_t> seen;
    int reported;  // DxpError calls: 1 error or warning, 0 none
    int errorCode;
  } cases[] = {
      {"warning, reported; the request goes on", "warning=5", 0, {kDate}, 1, 0},
      {"warning to the callback", "warning=5", CSTS_RQ_WARNINGS, {CSTS_MSG_WARNING, kDate}, 0, 0},
      {"error, reported; the request ends", "error=42", 0, {0}, 1, 0xFB28},
      {"error to the callback", "error=42", CSTS_RQ_ERRORS, {CSTS_MSG_ERROR}, 0, 0},
      {"error 7 is silent", "error=7", 0, {0}, 0, 0},
      {"progress to a search", "progress=50/1200", 0x3000, {CSTS_MSG_PROGRESS, kDate}, 0, 0},
      {"no progress to a record request", "progress=50/1200", 0x1078, {kDate}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KuvServer server(dir, "s", std::string("fault = type=10099 ") + c.fault + "\n");
    Open({server.address()});
    const int conn = sa->Connect(0);
    ASSERT_GT(conn, 0);
    handler->errors.clear();
    ClearError();
    Calls calls;
    const uint32_t id = Send(sa, conn, CSTS_REQ_SERVERDATE, ">DATE;TIME", c.flags, &calls);
    Wait(calls);
    EXPECT_EQ(calls.types, c.seen);
    ASSERT_EQ(static_cast<int>(handler->errors.size()), c.reported);
    if (c.reported) {
      EXPECT_EQ(handler->errors[0].id, id);
    }
    EXPECT_EQ(LastErrorCode(), c.errorCode);
    EXPECT_EQ(CstsPendingCount(), 0);
    ClearError();
    sa->Release(conn);
    CloseAccess();
  }
}

TEST_F(Engine, ServerMessagesReachTheHandler) {
  KuvServer server(dir, "s", "server_name = Alpha\nfault = type=10099 message='Going down at noon.'\n");
  Open({server.address()});
  const int conn = sa->Connect(0);
  ServerInfo info;
  ASSERT_TRUE(ReadServerInfo(sa, conn, &info));
  int32_t date = 0, time = 0;
  ASSERT_TRUE(ServerDate(sa, conn, 0, 0, &date, &time));
  ASSERT_EQ(handler->messages.size(), 1u);
  EXPECT_EQ(handler->messages[0], "Alpha: Going down at noon.");
  sa->Release(conn);
}

std::atomic<uint64_t> gFakeMs{0};
uint64_t FakeClock() { return gFakeMs.load(); }

TEST_F(Engine, TimeOutsOnAnInjectedClock) {
  KuvServer server(dir, "s", "fault = type=10099 silent\n");
  Open({server.address()});
  const int conn = sa->Connect(0);
  gFakeMs = 5000000;
  NativeSetClockSource(FakeClock);
  auto poll_at = [&](uint64_t seconds_later) {
    gFakeMs += seconds_later * 1000;
    DispatchResponse(CSTS_POLL);
  };

  // 30 seconds without flags; the user waits once, then gives up.
  Calls plain;
  Send(sa, conn, CSTS_REQ_SERVERDATE, ">DATE;TIME", 0, &plain);
  poll_at(29);
  EXPECT_TRUE(handler->notResponding.empty());
  handler->waitAnswers = {false};
  poll_at(2);
  ASSERT_EQ(handler->notResponding.size(), 1u);
  EXPECT_TRUE(handler->notResponding[0].second);  // may wait
  EXPECT_FALSE(plain.ended);
  poll_at(29);
  EXPECT_EQ(handler->notResponding.size(), 1u);  // the deadline was renewed
  poll_at(2);
  EXPECT_EQ(handler->notResponding.size(), 2u);
  EXPECT_TRUE(plain.ended);
  EXPECT_EQ(plain.types, std::vector<uint16_t>{0});
  EXPECT_EQ(LastErrorCode(), 0xFB23);
  ClearError();

  // 0x103C: 60 seconds; 0x1000: none (on a slot of its own: giving up a slot ends all
  // requests on it).
  Calls sixty, never;
  const int other = sa->Connect(0);
  Send(sa, conn, CSTS_REQ_SERVERDATE, ">DATE;TIME", 0x103C, &sixty);
  Send(sa, other, CSTS_REQ_SERVERDATE, ">DATE;TIME", 0x1000, &never);
  poll_at(59);
  EXPECT_EQ(handler->notResponding.size(), 2u);
  poll_at(2);
  EXPECT_EQ(handler->notResponding.size(), 3u);
  EXPECT_TRUE(sixty.ended);
  poll_at(3600);
  EXPECT_EQ(handler->notResponding.size(), 3u);
  EXPECT_FALSE(never.ended);
  CstsCancelRequests(0);
  EXPECT_TRUE(never.ended);
  NativeSetClockSource(nullptr);
  ClearError();
  // The server itself was not given up: it still answers.
  EXPECT_TRUE(sa->IsConnected(conn));
  ServerInfo info;
  EXPECT_TRUE(ReadServerInfo(sa, conn, &info));
  EXPECT_EQ(server.Count("type=3 "), 1);  // the cancel went out on the wire
  sa->Release(other);
  sa->Release(conn);
}

// CPU seconds (user and system) this process has used so far.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A wait on several servers is one poll over their sockets: an answer is taken as it comes,
// whatever the sleep step (here a second), and a long wait uses no CPU, also while an error
// is set (which ends a polling sleep at once) and with no sleep step at all.
TEST_F(Engine, AWaitOnSeveralServersIsOnePollOverTheirSockets) {
  using Clock = std::chrono::steady_clock;
  KuvServer slow(dir, "slow", "fault = type=10099 delay=1500\n"), quick(dir, "quick", "");
  Open({slow.address(), quick.address()});
  const int cs = sa->Connect(0), cq = sa->Connect(1);
  ASSERT_GT(cs, 0);
  ASSERT_GT(cq, 0);
  NativeSetSleep(1000);
  const auto start = Clock::now();
  for (int i = 0; i < 10; ++i) {
    Calls calls;
    calls.items = 1;
    Send(sa, i % 2 ? cs : cq, CSTS_REQ_SERVERINFO, ">SERVERID", 0, &calls);
    Wait(calls);
    ASSERT_EQ(calls.records, 1) << i;
  }
  EXPECT_LT(Clock::now() - start, 5s) << "ten answers that waited for the sleep step";
  NativeSetSleep(0);
  for (int error : {0, 0xFB23}) {
    SCOPED_TRACE(error);
    ClearError();
    if (error != 0) SetError(error);
    const double cpu = CpuSeconds();
    const auto sent = Clock::now();
    Calls calls;
    Send(sa, cs, CSTS_REQ_SERVERDATE, ">DATE;TIME", 0, &calls);
    Wait(calls);
    EXPECT_EQ(calls.records, 1);
    EXPECT_GE(Clock::now() - sent, 1400ms);  // the answer was waited for
    EXPECT_LT(CpuSeconds() - cpu, 0.3) << "CPU seconds of a wait of 1.5 seconds";
    EXPECT_EQ(LastErrorCode(), error);
  }
  ClearError();
  sa->Release(cs);
  sa->Release(cq);
}

// A request is given up at its time-out, within a second, whatever the time-out: the wait
// for its answer ends at its deadline, not at the end of a longer read. Alone, and beside a
// second server whose socket the wait watches too.
TEST_F(Engine, ASilentServerIsGivenUpAtTheTimeOut) {
  using Clock = std::chrono::steady_clock;
  KuvServer silent(dir, "silent", "fault = type=10099 silent\n"), other(dir, "other", "");
  for (const bool two : {false, true}) {
    for (const int seconds : {1, 2, 3, 7}) {
      SCOPED_TRACE(std::string(two ? "two servers" : "one server") + ", time-out " + std::to_string(seconds));
      Open(two ? std::vector<std::string>{silent.address(), other.address()} : std::vector<std::string>{silent.address()});
      const int conn = sa->Connect(0);
      const int second = two ? sa->Connect(1) : 0;
      ASSERT_GT(conn, 0);
      handler->notResponding.clear();
      Calls calls;
      const auto sent = Clock::now();
      Send(sa, conn, CSTS_REQ_SERVERDATE, ">DATE;TIME", static_cast<uint16_t>(CSTS_RQ_TIMEOUT | seconds), &calls);
      Wait(calls);
      const auto took = Clock::now() - sent;
      EXPECT_TRUE(calls.ended);
      EXPECT_EQ(handler->notResponding.size(), 1u);  // given up
      EXPECT_GE(took, std::chrono::seconds(seconds));
      EXPECT_LT(took, std::chrono::seconds(seconds + 1));
      ClearError();
      sa->Release(conn);
      if (second != 0) sa->Release(second);
      CloseAccess();
    }
  }
}

// A server whose answer stops part way: the first 16 bytes of a 40-byte message, then
// nothing, the connection left open.
std::atomic<bool> gPartSent{false};
std::atomic<int64_t> gPartSentAt{0};
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
std::vector<std::string> StopPartWay(const ScriptRequest& r) {
  const std::string whole = Response(r.type, r.id, 0, {item::Text(std::string(18, 'x'))});
  gPartSentAt = NowMs();
  gPartSent = true;
  return {whole.substr(0, 16)};
}
// The idle hook of a client that goes away once the answer has begun: the handler gives
// the request up (error 1).
int GoneOnceStarted() {
  if (gPartSent && NowMs() - gPartSentAt > 300 && LastErrorCode() != 1) SetError(1);
  return 0;
}

// The whole of an answer comes within its request's time-out: one that stops part way is
// given up at the time-out as an answer that never came, and a request given up meanwhile
// (a client that has gone) ends the wait as cancelled. Either way the stream stands inside
// a message, so the server is given up.
TEST_F(Engine, AnAnswerThatStopsPartWayIsBoundedByItsRequest) {
  const struct {
    const char* name;
    uint16_t flags;
    NativeIdleHandler idle;
    int ending;
  } cases[] = {
      {"time-out of 2 s", static_cast<uint16_t>(CSTS_RQ_TIMEOUT | 2), nullptr, CSTS_ENDED_TIMEOUT},
      {"client gone", static_cast<uint16_t>(CSTS_RQ_TIMEOUT | 120), GoneOnceStarted, CSTS_ENDED_CANCELLED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(StopPartWay);
    gPartSent = false;
    Open({server.address()});
    const int conn = sa->Connect(0);
    ASSERT_GT(conn, 0);
    NativeSetIdleHandler(c.idle);
    Calls calls;
    const uint32_t id = Send(sa, conn, CSTS_REQ_SERVERDATE, ">DATE", c.flags, &calls);
    Wait(calls);
    NativeSetIdleHandler(nullptr);
    EXPECT_EQ(calls.types, std::vector<uint16_t>{0});
    const CstsEnding ending = CstsLastEnding();
    EXPECT_EQ(ending.reqID, id);
    EXPECT_EQ(ending.kind, c.ending);
    if (c.ending == CSTS_ENDED_TIMEOUT) {
      EXPECT_EQ(ending.seconds, 2);
      EXPECT_EQ(LastErrorCode(), 0xFB23);
      EXPECT_STREQ(LastErrorMsg(), "No answer from the server within 2 s");
    }
    ClearError();
    EXPECT_FALSE(sa->IsConnected(conn));
    sa->Release(conn);
    CloseAccess();
  }
}

// The whole answer comes within its request's time-out: a server that sends message after
// message for it (progress, warnings, parts of a response that "more follows") without end
// is given up at the time-out, as one that never answered.
TEST_F(Engine, AnAnswerThatNeverEndsIsGivenUpAtTheTimeOut) {
  const struct {
    const char* name;
    std::function<std::string(const ScriptRequest&)> message;
  } cases[] = {
      {"progress", [](const ScriptRequest& r) { return TextMessage(275, r.id, std::string("50/10\0", 6)); }},
      {"warnings", [](const ScriptRequest& r) { return TextMessage(2, r.id, std::string("\x00\x0c", 2)); }},
      {"more follows", [](const ScriptRequest& r) { return Response(r.type, r.id, 0x0001, {}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const ScriptRequest& r) { return std::vector<std::string>{c.message(r), kRepeat}; });
    Open({server.address()});
    const int conn = sa->Connect(0);
    ASSERT_GT(conn, 0);
    handler->notResponding.clear();
    Calls calls;
    const uint32_t id = Send(sa, conn, CSTS_REQ_SERVERDATE, ">DATE", static_cast<uint16_t>(CSTS_RQ_TIMEOUT | 2), &calls);
    Wait(calls);
    EXPECT_TRUE(calls.ended);
    EXPECT_EQ(handler->notResponding.size(), 1u);  // given up at the time-out, not lost later
    const CstsEnding ending = CstsLastEnding();
    EXPECT_EQ(ending.reqID, id);
    EXPECT_EQ(ending.kind, CSTS_ENDED_TIMEOUT);
    ClearError();
    sa->Release(conn);
    CloseAccess();
  }
}

// A request given up before it could be sent (its client has gone: error 1) ends as
// cancelled, never as a connection lost.
TEST_F(Engine, ARequestGivenUpBeforeItIsSentEndsCancelled) {
  KuvServer server(dir, "s", "");
  Open({server.address()});
  const int conn = sa->Connect(0);
  ASSERT_GT(conn, 0);
  Calls calls;
  SetError(1);
  const uint32_t id = Send(sa, conn, CSTS_REQ_SERVERDATE, ">DATE", 0, &calls);
  EXPECT_TRUE(calls.ended);
  const CstsEnding ending = CstsLastEnding();
  EXPECT_EQ(ending.reqID, id);
  EXPECT_EQ(ending.kind, CSTS_ENDED_CANCELLED);
  EXPECT_EQ(CstsEndingText(ending, "the date request", "the date answer"), "the date request was cancelled");
  ClearError();
  sa->Release(conn);
}

TEST_F(Engine, AFourthRequestWaitsForASlot) {
  KuvServer server(dir, "s", "fault = type=10099 delay=300\n");
  Open({server.address()});
  const int conn = sa->Connect(0);
  Calls slow[3], fourth;
  for (Calls& c : slow) Send(sa, conn, CSTS_REQ_SERVERDATE, ">DATE;TIME", 0, &c);
  EXPECT_EQ(CstsPendingCount(), 3);
  fourth.items = 1;
  Send(sa, conn, CSTS_REQ_SERVERINFO, ">SERVERID", 0, &fourth);
  EXPECT_TRUE(slow[0].ended || slow[1].ended || slow[2].ended);
  EXPECT_LE(CstsPendingCount(), 3);
  for (Calls& c : slow) Wait(c);
  Wait(fourth);
  EXPECT_TRUE(fourth.ended);
  EXPECT_EQ(fourth.records, 1);
  sa->Release(conn);
}

TEST_F(Engine, MalformedMessagesAreProtocolErrors) {
  struct Case {
    const char* kind;
    int code;
    bool dropped;  // the stream cannot be read on: the server is given up
  } cases[] = {{"tag", 0xFB06, false},    {"trailer", 0xFB09, false}, {"count", 0xFB0B, false},
               {"overrun", 0xFB03, false}, {"flag", 0xFB03, false},   {"type", 0xFB0C, false},
               {"short", 0xFB00, true},   {"length", 0xFB00, true},   {"magic", 0xFB18, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    KuvServer server(dir, "s", std::string("fault = type=10099 malformed=") + c.kind + "\nfault = type=256 delay=300\n");
    Open({server.address()});
    const int conn = sa->Connect(0);
    handler->protocol.clear();
    Calls other, spoiled;
    other.items = 1;
    Send(sa, conn, CSTS_REQ_SERVERINFO, ">SERVERID", 0, &other);
    Send(sa, conn, CSTS_REQ_SERVERDATE, ">DATE;TIME", 0, &spoiled);
    Wait(spoiled);
    Wait(other);
    // Every pending request ends without a message and the handler hears of the code.
    EXPECT_EQ(spoiled.types.back(), 0);
    EXPECT_EQ(other.types, std::vector<uint16_t>{0});
    ASSERT_EQ(handler->protocol.size(), 1u);
    EXPECT_EQ(handler->protocol[0], c.code);
    ClearError();
    EXPECT_EQ(sa->IsConnected(conn), !c.dropped);
    if (!c.dropped) {
      ServerInfo info;
      EXPECT_TRUE(ReadServerInfo(sa, conn, &info));
    }
    ClearError();
    sa->Release(conn);
    CloseAccess();
  }
}

// A message of one server that cannot be read is that server's failure alone: its request
// ends and the server is marked with the reason, while the request pending on another
// server gets its answer.
TEST_F(Engine, AnUnreadableAnswerEndsOnlyTheRequestsOfItsServer) {
  const struct {
    const char* kind;
    const char* why;
  } cases[] = {{"tag", "Undefined CSTS item tag"},
               {"type", "CSTS response does not answer its request"},
               {"magic", "Bad CSTS magic number"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    KuvServer good(dir, "good", "fault = type=256 delay=300\n"),
        bad(dir, "bad", std::string("fault = type=10099 malformed=") + c.kind + "\n");
    Open({good.address(), bad.address()});
    const int cg = sa->Connect(0), cb = sa->Connect(1);
    Calls other, spoiled;
    other.items = 1;
    Send(sa, cg, CSTS_REQ_SERVERINFO, ">SERVERID", 0, &other);
    Send(sa, cb, CSTS_REQ_SERVERDATE, ">DATE;TIME", 0, &spoiled);
    Wait(spoiled);
    EXPECT_EQ(spoiled.types.back(), 0);
    Wait(other);
    EXPECT_EQ(other.types, std::vector<uint16_t>{CSTS_REQ_SERVERINFO | CSTS_RESP_BIT});
    EXPECT_EQ(other.records, 1);
    const std::vector<NetServerState> states = NetServerAccessServerStates(sa);
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0].unreadable, "");
    EXPECT_EQ(states[1].unreadable, c.why);
    ClearError();
    sa->Release(cg);
    sa->Release(cb);
    CloseAccess();
  }
}

TEST_F(Engine, AServerThatClosesIsGivenUp) {
  for (const char* how : {"before", "mid"}) {
    SCOPED_TRACE(how);
    KuvServer server(dir, std::string("s") + how, std::string("fault = type=10099 close=") + how + "\n");
    Open({server.address()});
    const int conn = sa->Connect(0);
    Calls calls;
    Send(sa, conn, CSTS_REQ_SERVERDATE, ">DATE;TIME", 0, &calls);
    Wait(calls);
    EXPECT_EQ(calls.types, std::vector<uint16_t>{0});
    EXPECT_EQ(LastErrorCode(), 0xFB23);
    ClearError();
    EXPECT_FALSE(sa->IsConnected(conn));
    sa->Release(conn);
    EXPECT_EQ(sa->Connect(0), 0);  // failed until the next database-list refresh
    CloseAccess();
  }
}

TEST_F(Engine, ResponsesMatchByServerAndId) {
  // Two servers answering the same request id: each answer reaches its own request.
  KuvServer a(dir, "a", "server_id = A\nfault = type=256 delay=200\n"), b(dir, "b", "server_id = B\n");
  Open({a.address(), b.address()});
  const int ca = sa->Connect(0), cb = sa->Connect(1);
  Calls fromA, fromB;
  fromA.text = fromB.text = true;
  uint8_t buf[CSTS_MAXMSG];
  CstsSetRequestIds(77, 77);
  for (auto [conn, calls] : {std::pair{ca, &fromA}, std::pair{cb, &fromB}}) {
    InitRequest(buf, CSTS_PROTOCOL, CSTS_REQ_SERVERINFO, 77, 0);
    AppendReq(">SERVERID");
    CstsSendRequest(sa, conn, buf, EndRequest(), 0, calls, Record);
  }
  Wait(fromB);
  Wait(fromA);
  EXPECT_EQ(fromA.texts, std::vector<std::string>{"A"});
  EXPECT_EQ(fromB.texts, std::vector<std::string>{"B"});
  EXPECT_NE(a.Log().find("id=77 type=256"), std::string::npos);
  EXPECT_NE(b.Log().find("id=77 type=256"), std::string::npos);
  sa->Release(ca);
  sa->Release(cb);
}

// A request given up (cancelled, or past its time-out) may still be answered: the late
// error, warning or response is dropped by its request id, never reported, never the error
// of the request waited for now, which gets its own answer.
TEST_F(Engine, AnAnswerToARequestGivenUpIsDroppedByItsId) {
  uint32_t givenUp = 0;
  Script script = [&](const ScriptRequest& r) -> std::vector<std::string> {
    if (r.type == CSTS_REQ_SERVERDATE) return {};  // answered only behind the next request
    if (r.type != CSTS_REQ_SERVERINFO) return {};
    return {TextMessage(CSTS_MSG_ERROR, givenUp, "EC=12;UM='File not found';"),
            TextMessage(CSTS_MSG_WARNING, givenUp, "EC=5;UM='Late';"),
            Response(CSTS_REQ_SERVERDATE, givenUp, 0, {item::Num(20261215) + item::Num(1200)}),
            Response(CSTS_REQ_SERVERINFO, r.id, 0, {item::Text("S1")})};
  };
  ScriptedServer server(std::ref(script));
  for (const bool timedOut : {false, true}) {
    SCOPED_TRACE(timedOut ? "timed out" : "cancelled");
    Open({server.address()});
    const int conn = sa->Connect(0);
    ASSERT_GT(conn, 0);
    Calls late;
    givenUp = Send(sa, conn, CSTS_REQ_SERVERDATE, ">DATE;TIME", timedOut ? CSTS_RQ_TIMEOUT | 1 : 0, &late);
    if (timedOut) Wait(late);
    else CstsCancelRequests(givenUp);
    ASSERT_TRUE(late.ended);
    ClearError();
    handler->errors.clear();
    Calls now;
    now.text = true;
    Send(sa, conn, CSTS_REQ_SERVERINFO, ">SERVERID", 0, &now);
    Wait(now);
    EXPECT_EQ(now.texts, std::vector<std::string>{"S1"});
    EXPECT_EQ(late.types, std::vector<uint16_t>{0});
    EXPECT_TRUE(handler->errors.empty()) << handler->errors.size() << " reported, the first " << handler->errors[0].user;
    EXPECT_EQ(LastErrorCode(), 0) << LastErrorMsg();
    EXPECT_TRUE(sa->IsConnected(conn));
    ClearError();
    sa->Release(conn);
    CloseAccess();
  }
}

// The idle hook's calls; from the second on (the first comes before the answer is read) it
// gives up what is waited for (error 1), as a connection handler does when its client leaves.
int gIdleCalls = 0;
int CancelFromTheSecondIdle() {
  if (++gIdleCalls >= 2 && LastErrorCode() != 1) {
    ClearError();
    SetError(1);
  }
  return 0;
}

// A server that stops inside its answer (the header sent, the rest never): a cancel that
// comes meanwhile ends the request as cancelled, the server not blamed; a time-out gives
// the server up as unreadable, at the time-out and not a minute later.
TEST_F(Engine, AServerStoppingInsideAnAnswerIsGivenUpAtACancelOrItsTimeout) {
  Script script = [&](const ScriptRequest& r) -> std::vector<std::string> {
    return {Response(CSTS_REQ_SERVERINFO, r.id, 0, {item::Text("Stand-in server")}).substr(0, CSTS_REQHDRLEN + 2)};
  };
  ScriptedServer server(std::ref(script));
  struct Case {
    const char* name;
    bool cancel;  // else the request has a time-out of 3 s
    int kind;     // how the request ended
    bool down;    // the server is said to be down
  } cases[] = {
      {"cancelled", true, CSTS_ENDED_CANCELLED, false},
      {"timed out", false, CSTS_ENDED_TIMEOUT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open({server.address()});
    const int conn = sa->Connect(0);
    ASSERT_GT(conn, 0);
    gIdleCalls = 0;
    if (c.cancel) NativeSetIdleHandler(CancelFromTheSecondIdle);
    Calls calls;
    Send(sa, conn, CSTS_REQ_SERVERINFO, ">SERVERID", c.cancel ? 0 : CSTS_RQ_TIMEOUT | 3, &calls);
    Wait(calls);
    NativeSetIdleHandler(nullptr);
    EXPECT_TRUE(calls.ended);
    EXPECT_EQ(CstsLastEnding().kind, c.kind);
    EXPECT_EQ(LastErrorCode(), c.cancel ? 1 : ecCstsLost) << LastErrorMsg();
    const std::vector<NetServerState> states = NetServerAccessServerStates(sa);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(!states[0].down.empty(), c.down) << states[0].down;
    ClearError();
    sa->Release(conn);
    CloseAccess();
  }
}

TEST_F(Engine, WhatCameWithTheResponseIsDispatchedInTheSameCall) {
  // The answer and a server message behind it in one write: the dispatch that ends the
  // request also hands the message over, from what it read ahead.
  Script script = [](const ScriptRequest& r) -> std::vector<std::string> {
    if (r.type != CSTS_REQ_SERVERDATE) return {};
    return {Response(CSTS_REQ_SERVERDATE, r.id, 0, {item::Num(20261215) + item::Num(1200)}) +
            TextMessage(CSTS_MSG_USER, 0, "MG='Going down at noon.';")};
  };
  ScriptedServer server(std::ref(script));
  Open({server.address()});
  const int conn = sa->Connect(0);
  ASSERT_GT(conn, 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Calls calls;
    Send(sa, conn, CSTS_REQ_SERVERDATE, ">DATE;TIME", 0, &calls);
    handler->messages.clear();
    DispatchResponse(0);
    ASSERT_TRUE(calls.ended);
    EXPECT_EQ(calls.records, 1);
    ASSERT_EQ(handler->messages.size(), 1u);
    EXPECT_NE(handler->messages[0].find("Going down at noon."), std::string::npos) << handler->messages[0];
    EXPECT_EQ(CstsPendingCount(), 0);
  }
  sa->Release(conn);
}

TEST_F(Engine, RequestIds) {
  CstsSetRequestIds(0xFFFFFFFD, 5);
  EXPECT_EQ(CstsNewRequestId(3), 0xFFFFFFFEu);
  EXPECT_EQ(CstsNewRequestId(3), 1u);  // 0xFFFFFFFF is skipped
  EXPECT_EQ(CstsNewRequestId(2), 8u);  // only the set id moves
  EXPECT_EQ(CstsCurrentRequestId(), 1u);
  EXPECT_EQ(CstsNewRequestId(1), 2u);
  // A poll with nothing on the wire returns at once; so does a wait with nothing pending.
  KuvServer server(dir, "s", "");
  Open({server.address()});
  const int conn = sa->Connect(0);
  const auto t0 = std::chrono::steady_clock::now();
  DispatchResponse(CSTS_POLL);
  DispatchResponse(0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  sa->Release(conn);
}

}  // namespace
}  // namespace nettest

