// The stand-in server's requests, logins, files and faults, without sockets: messages go
// into Service::Serve and the planned steps come out.
#include "kuvserver/service.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "lib/util/password.h"
#include "kuvserver/handlers.h"
#include "tests/kuvserver/request.h"
#include "tests/support/hexfixture.h"
#include "tests/support/localuser.h"
#include "tests/support/process.h"

using namespace kuvserver;

namespace {

// Formats a checksum as eight lower-case hex digits with leading zeros, 0x1f giving "0000001f";
// Login sends mode 1 and 3 passwords in this form.
std::string Hex8(uint32_t v) {
  char b[9];
  std::snprintf(b, sizeof b, "%08lx", static_cast<unsigned long>(v));
  return b;
}

// A decoded answer message.
struct Answer {
  Header h;
  std::string body;  // text body, or the record bytes after the count
  uint16_t records = 0;
  std::string Text(const char* key) const {
    RequestBody parsed;
    if (!ParseRequestBody(body, &parsed).empty()) return "<unreadable>";
    const std::string* v = FindValue(parsed, key);
    return v ? *v : "<none>";
  }
};

// A type with kResponseBit set marks an answer, whose big-endian record count follows the plain
// header; error, warning and other messages keep their text body right after the header.
Answer Decode(const std::string& m) {
  Answer a;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(m.data());
  a.h = DecodeHeader(p);
  if (a.h.type & kResponseBit) {
    a.records = GetBE16(p + kHeaderLength);
    a.body = m.substr(kResponseHeaderLength);
  } else {
    a.body = m.substr(kHeaderLength);
  }
  return a;
}

// The lines of a configuration text before its first section, and the rest.
std::string TopLevel(const std::string& text) { return text.substr(0, text.find('[')); }
// Without a '[' there are no sections, while TopLevel then returns the whole text, since substr to
// npos takes everything.
std::string Sections(const std::string& text) {
  const size_t at = text.find('[');
  return at == std::string::npos ? std::string() : text.substr(at);
}

class ServiceTest : public ::testing::Test {
 protected:
  // Two users, alice active and olga expired; mode 3 gets an eight-character salt, the others
  // "ab". The extra's top-level lines go before [user alice], since after a section header they
  // would count as items of that section.
  void SetUpService(int mode, const std::string& extra = "") {
    ServerConfig cfg;
    // Top-level items come before the first section; the extra may open sections of its own.
    std::string text = "login_mode = " + std::to_string(mode) + "\nsalt = " + (mode == 3 ? "s4ltS4lt" : "ab") +
                       "\n" + TopLevel(extra) + "[user alice]\npassword = secret\n[user olga]\npassword = old\n" +
                       "expired = 1\n" + Sections(extra);
    ASSERT_EQ(ParseServerConfig(text, dir_.path(), &cfg), "");
    // Set after parsing, so each test logs into its own temporary folder, where
    // RequestLogMasksSecrets reads it back.
    cfg.request_log = dir_ / "requests.log";
    service_ = std::make_unique<Service>(cfg);
    ASSERT_EQ(service_->Start({}), "");
    // A fresh session numbered 1 and not logged in, so a test that sets up twice starts over as a
    // new connection.
    session_ = Session{};
    session_.number = 1;
  }

  std::vector<Step> Steps(const std::string& message) {
    uint32_t cancel = 0;
    return service_->Serve(session_, reinterpret_cast<const uint8_t*>(message.data()), message.size(), &cancel);
  }
  // The one answer message of a request.
  Answer One(const std::string& message) {
    std::vector<Step> steps = Steps(message);
    // With no step a default Answer comes back, so the caller's checks fail instead of reading
    // past the vector.
    EXPECT_EQ(steps.size(), 1u);
    if (steps.empty()) return Answer{};
    return Decode(steps[0].bytes);
  }
  // Logs in in the service's mode as a client computes the password.
  Answer Login(int mode, const std::string& user, const std::string& password) {
    std::string salt;
    // Modes 2 and 3 first ask for a salt; the text starts after the record's two length bytes and
    // its tag byte and ends at the first zero.
    if (mode == 2 || mode == 3) {
      Answer s = One(RequestMessage(257, 90, "USERNAME=" + user + ";>SALT"));
      EXPECT_EQ(s.records, 1);
      salt = s.body.substr(3, s.body.find('\0', 3) - 3);  // length, 243, text
    }
    std::string sent;
    // Mode 0 leaves sent empty; mode 1 sends the password's checksum, mode 2 its DES crypt with
    // the salt.
    if (mode == 1) sent = Hex8(pw_encrypt(password.c_str()));
    if (mode == 2) sent = DesCrypt(password, salt);
    if (mode == 3) {
      // Mode 3 nests: h2 is the checksum of the hex checksum, and the checksum of h2 followed by
      // the salt is sent.
      const std::string h2 = Hex8(pw_encrypt(Hex8(pw_encrypt(password.c_str())).c_str()));
      sent = Hex8(pw_encrypt((h2 + salt).c_str()));
    }
    return One(RequestMessage(257, 91, "USERNAME=" + user + ";PASSWORD=" + sent + ";"));
  }

  kuvztest::TempDir dir_;
  std::unique_ptr<Service> service_;
  Session session_;
};

TEST_F(ServiceTest, ServerInformationAnswersTheGoldenResponse) {
  SetUpService(2,
               "server_id = KUVA\nserver_name = \"Test server\"\nserver_desc = stand-in\n"
               "org_id = ORG\norg_name = Org\nsite_id = S1\nsite_name = Site\n");
  // The answer must equal its hex fixture byte for byte; serving the request also records the
  // client's prefix in the session.
  std::vector<Step> steps = Steps(kuvztest::ReadHexFixture("csts/request_256.hex"));
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].bytes, kuvztest::ReadHexFixture("csts/response_256.hex"));
  EXPECT_EQ(session_.client_prefix, "QB$");
}

TEST_F(ServiceTest, LoginInEachMode) {
  for (int mode : {1, 2, 3}) {
    SCOPED_TRACE(mode);
    SetUpService(mode);
    Answer a = Login(mode, "alice", "secret");
    EXPECT_EQ(a.h.type, 0x8000 | 257);
    EXPECT_TRUE(session_.logged_in);
    // A wrong password gives 12 and leaves the session logged out; an unknown user gives 11.
    EXPECT_EQ(Login(mode, "alice", "wrong").Text("EC"), "12");
    EXPECT_FALSE(session_.logged_in);
    EXPECT_EQ(Login(mode, "nobody", "secret").Text("EC"), "11");
    // Case of the password does not matter to the checksum modes.
    if (mode != 2) {
      EXPECT_EQ(Login(mode, "alice", "SECRET").h.type, 0x8000 | 257);
    }
  }
  // Mode 2 against the traditional DES crypt: perl -e 'print crypt("secret","ab")'.
  EXPECT_EQ(DesCrypt("secret", "ab"), "abNANd1rDfiNc");
  EXPECT_EQ(DesCrypt("secret", "a"), "");
}

// Salts serve one login: without a salt request even the right value is refused with 12, the first
// login after the salt passes, and the same value sent again is refused.
TEST_F(ServiceTest, SaltsServeOneLogin) {
  SetUpService(3);
  const std::string h2 = Hex8(pw_encrypt(Hex8(pw_encrypt("secret")).c_str()));
  const std::string sent = Hex8(pw_encrypt((h2 + "s4ltS4lt").c_str()));
  // No salt asked for: refused, without looking at the password.
  EXPECT_EQ(One(RequestMessage(257, 1, "USERNAME=alice;PASSWORD=" + sent + ";")).Text("EC"), "12");
  One(RequestMessage(257, 2, "USERNAME=alice;>SALT"));
  EXPECT_EQ(One(RequestMessage(257, 3, "USERNAME=alice;PASSWORD=" + sent + ";")).h.type, 0x8000 | 257);
  EXPECT_EQ(One(RequestMessage(257, 4, "USERNAME=alice;PASSWORD=" + sent + ";")).Text("EC"), "12");
}

TEST_F(ServiceTest, ExpiredPasswordIsChangedThenUsed) {
  for (int mode : {1, 3}) {
    SCOPED_TRACE(mode);
    SetUpService(mode);
    // The right but expired password gives 3 and sets must_change; until the change, other
    // requests such as 262 are answered with 3 too.
    EXPECT_EQ(Login(mode, "olga", "old").Text("EC"), "3");
    EXPECT_TRUE(session_.must_change);
    // Only the change is open now.
    EXPECT_EQ(One(RequestMessage(262, 5, "FIRST=1;MAXRECS=10;>DBID")).Text("EC"), "3");
    // The new password goes as the checksum of its hex checksum, the h2 of a mode 3 login;
    // afterwards the new one logs in and the old one gets 12.
    const std::string change = Hex8(pw_encrypt(Hex8(pw_encrypt("new")).c_str()));
    EXPECT_EQ(One(RequestMessage(10005, 6, "PASSWORD=" + change + ";")).h.type, 0x8000 | 10005);
    EXPECT_EQ(Login(mode, "olga", "new").h.type, 0x8000 | 257);
    EXPECT_EQ(Login(mode, "olga", "old").Text("EC"), "12");
  }
  SetUpService(2);
  Login(2, "alice", "secret");
  EXPECT_EQ(One(RequestMessage(10005, 7, "PASSWORD=0badcafe;")).Text("EC"), "26");
}

TEST_F(ServiceTest, RequestsNeedALoginAndAKnownType) {
  SetUpService(1);
  EXPECT_EQ(One(RequestMessage(262, 1, "FIRST=1;>DBID")).Text("EC"), "13");
  EXPECT_EQ(One(RequestMessage(10099, 2, ">DATE;TIME")).records, 1);  // open to all
  // An unknown type comes back as a kTypeError message echoing the request id with code 20; an
  // unterminated quote gives 21 and a body flagged as cut gives 22.
  Answer unknown = One(RequestMessage(4242, 3, ""));
  EXPECT_EQ(unknown.h.type, kTypeError);
  EXPECT_EQ(unknown.h.id, 3u);
  EXPECT_EQ(unknown.Text("EC"), "20");
  EXPECT_EQ(One(RequestMessage(256, 4, "PREFIX='open;")).Text("EC"), "21");
  EXPECT_EQ(One(RequestMessage(256, 5, "", kFlagBodyCut)).Text("EC"), "22");
  Login(1, "alice", "secret");
  EXPECT_EQ(One(RequestMessage(262, 6, "FIRST=1;>DBID")).h.type, 0x8000 | 262);
  // Request 280 logs the session out, so the list is refused with 13 again.
  One(RequestMessage(280, 7, ""));
  EXPECT_FALSE(session_.logged_in);
  EXPECT_EQ(One(RequestMessage(262, 8, "FIRST=1;>DBID")).Text("EC"), "13");
}

TEST_F(ServiceTest, ServerDate) {
  SetUpService(0, "date = 20260228\ntime = 235959\n");
  Answer a = One(RequestMessage(10099, 1, "DAYINC=1;PERINC=1;>DATE;TIME"));
  // 28 February + 1 month + 1 day: 20260329, 235959.
  EXPECT_EQ(a.body, std::string("\x00\x0a\xf2\x01\x35\x25\xe9\xf2\x00\x03\x99\xb7\x00\x0a", 14));
  EXPECT_EQ(One(RequestMessage(10099, 2, "DAYINC=x;>DATE")).Text("EC"), "23");
}

TEST_F(ServiceTest, DatabaseLists) {
  std::string dbs;
  // $HEAD is a heading entry, DB0 to DB39 are forty databases and LONG a forty-first, whose 1500
  // characters of details push the list past one message.
  dbs += "[database $HEAD]\nname = Heading\nsetid = $GROUP\nindent = 0\n";
  for (int i = 0; i < 40; ++i)
    dbs += "[database DB" + std::to_string(i) + "]\nname = \"Database " + std::to_string(i) +
           "\"\ndates = 1990-1995\ntype = 3\n";
  dbs += "[database LONG]\ndetails = \"" + std::string(1500, 'd') + "\"\n";
  SetUpService(0, dbs);
  const std::string wanted = ">DBID;DBNAME;IPNAME;PUBLISHER;DETAILS;DATESCOVERED;QB$DBSETID;INDENT;QB$DATABASETYPE";

  // Adds up the records of all messages of one list request; each must fit kMaxMessage and every
  // one but the last carries kFlagMoreRecords.
  auto count = [&](const std::string& body) {
    std::vector<Step> steps = Steps(RequestMessage(262, 1, body));
    size_t n = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
      Answer a = Decode(steps[i].bytes);
      EXPECT_LE(steps[i].bytes.size(), kMaxMessage);
      EXPECT_EQ(a.h.flags, i + 1 < steps.size() ? kFlagMoreRecords : 0);
      n += a.records;
    }
    return std::make_pair(n, steps.size());
  };
  auto plain = count("FIRST=1;MAXRECS=32767;" + wanted);
  EXPECT_EQ(plain.first, 41u);  // the heading appears only in a structured list
  EXPECT_GT(plain.second, 1u);
  EXPECT_EQ(count("FIRST=1;MAXRECS=32767;STRUCTUREDLIST=1;" + wanted).first, 42u);
  // Without the heading there are 41 entries, so starting at 40 leaves only 40 and 41: two records
  // though five were allowed.
  EXPECT_EQ(count("FIRST=40;MAXRECS=5;" + wanted).first, 2u);
  EXPECT_EQ(count("FIRST=1;MAXRECS=3;" + wanted).first, 3u);

  // One database: its record, items in the wanted order.
  SetUpService(0, "[database MEDL]\nname = Medline\ndates = 1990-1995\nindent = 2\ntype = 7\n");
  Answer one = One(RequestMessage(262, 2, "FIRST=1;MAXRECS=1;>DBID;DATESCOVERED;INDENT;QB$DATABASETYPE;DBNAME;PUBLISHER"));
  // Text items end with a zero byte, INDENT and QB$DATABASETYPE are single bytes, and PUBLISHER,
  // which MEDL does not configure, is the single byte 0xfe.
  EXPECT_EQ(one.body, std::string("\x00\x1d\xf3MEDL\x00\xf3" "1990-1995\x00\x02\x07\xf3Medline\x00\xfe\x00\x1d", 33));
}

TEST_F(ServiceTest, RemoteFiles) {
  std::string served;
  // 2000 bytes, so reading takes three pieces of at most 960.
  for (int i = 0; i < 200; ++i) served += "0123456789";
  kuvztest::WriteFile(dir_ / "served.cfg", served);
  SetUpService(0, "[file cfile:kuvclnt.cfg]\npath = served.cfg\n[file coretag:note]\ntext = \"hello\"\n");
  Answer open = One(RequestMessage(259, 1, "TAG='cfile:kuvclnt.cfg';>FILEHANDLE;FILESIZE"));
  ASSERT_EQ(open.records, 1);
  EXPECT_EQ(open.body, std::string("\x00\x04\x01\xf1\x07\xd0\x00\x04", 8));  // handle 1, size 2000
  // Pieces of at most 960 bytes; "more on the server" while bytes remain.
  Answer first = One(RequestMessage(261, 2, "FILEHANDLE=1;SEEKTO=0;NBYTES=960;>DATA"));
  EXPECT_EQ(first.h.flags, kFlagMoreOnServer);
  // After the two record-length bytes come the data tag 0xf4 and a big-endian byte count, here
  // 960.
  EXPECT_EQ(first.body.substr(2, 3), std::string("\xf4\x03\xc0", 3));
  EXPECT_EQ(first.body.substr(5, 4), "0123");
  // From 1920 only 80 of the 2000 bytes remain, so NBYTES=5000 yields 80 and the more-on-server
  // flag is clear; a seek past the end yields zero bytes, not an error.
  Answer big = One(RequestMessage(261, 3, "FILEHANDLE=1;SEEKTO=1920;NBYTES=5000;>DATA"));
  EXPECT_EQ(big.h.flags, 0);
  EXPECT_EQ(big.body.substr(2, 3), std::string("\xf4\x00\x50", 3));  // the last 80 bytes
  Answer past = One(RequestMessage(261, 4, "FILEHANDLE=1;SEEKTO=9999;NBYTES=10;>DATA"));
  EXPECT_EQ(past.body.substr(2, 3), std::string("\xf4\x00\x00", 3));
  EXPECT_EQ(One(RequestMessage(260, 5, "FILEHANDLE=1;")).h.type, 0x8000 | 260);
  EXPECT_EQ(One(RequestMessage(261, 6, "FILEHANDLE=1;NBYTES=1;>DATA")).Text("EC"), "24");

  Answer missing = One(RequestMessage(259, 7, "TAG='cfile:none.cfg';>FILEHANDLE;FILESIZE"));
  // A tag with no configured file gives 12 and names the tag under DM; an unknown DBHANDLE gives
  // 24.
  EXPECT_EQ(missing.Text("EC"), "12");
  EXPECT_EQ(missing.Text("DM"), "cfile:none.cfg");
  EXPECT_EQ(One(RequestMessage(259, 8, "DBHANDLE=5;TAG=x;>FILEHANDLE")).Text("EC"), "24");

  Answer info = One(RequestMessage(258, 9, "TAG='coretag:note';>FILESIZE;FILEDATE;FILETIME"));
  EXPECT_EQ(info.body.substr(2, 1), "\x05");

  // Written, then read back.
  Answer w = One(RequestMessage(259, 10, "TAG='coretag:out';MODE=W;>FILEHANDLE;FILESIZE"));
  EXPECT_EQ(w.records, 1);
  One(RequestMessage(288, 11, "FILEHANDLE=2;DATA=414243;"));
  EXPECT_EQ(One(RequestMessage(288, 12, "FILEHANDLE=2;DATA=4G;")).Text("EC"), "23");
  One(RequestMessage(260, 13, "FILEHANDLE=2;"));
  One(RequestMessage(259, 14, "TAG='coretag:out';>FILEHANDLE"));
  EXPECT_EQ(One(RequestMessage(261, 15, "FILEHANDLE=3;SEEKTO=0;NBYTES=10;>DATA")).body.substr(2, 6),
            std::string("\xf4\x00\x03" "ABC", 6));
}

// What a connection writes is its own: it reads it back, while every other connection still
// gets the configured file (or no file where none is configured).
TEST_F(ServiceTest, WrittenFilesStayWithTheirConnection) {
  SetUpService(1, "[file cfile:kuvclnt.cfg]\ntext = \"server_addr1 = /2/127.0.0.1/7001\\n\"\n");
  auto login = [&] { ASSERT_EQ(Login(1, "alice", "secret").records, 0); };
  auto read = [&](const std::string& tag, uint32_t id) {
    // next_file is the handle the open below will get, so the read and close can name it.
    const std::string handle = std::to_string(session_.next_file);
    Answer open = One(RequestMessage(259, id, "TAG='" + tag + "';>FILEHANDLE;FILESIZE"));
    if (open.records != 1) return "error " + open.Text("EC");
    const std::string body = One(RequestMessage(261, id + 1, "FILEHANDLE=" + handle + ";SEEKTO=0;NBYTES=960;>DATA")).body;
    // Bytes 3 and 4 hold the big-endian data length, so only the file's bytes are taken.
    const std::string data = body.substr(5, (uint8_t(body[3]) << 8) | uint8_t(body[4]));  // after its tag and length
    One(RequestMessage(260, id + 2, "FILEHANDLE=" + handle + ";"));
    return data;
  };
  const std::string configured = "server_addr1 = /2/127.0.0.1/7001\n";
  const struct {
    std::string tag, others_read;
  } cases[] = {{"cfile:kuvclnt.cfg", configured}, {"cfile:mine", "error 12"}};
  login();
  // The writer's session is restored for each case, so what it wrote stays visible to it, while
  // the reader is a fresh session numbered 2 that logs in itself.
  Session writer = session_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    session_ = writer;
    const std::string handle = std::to_string(session_.next_file);
    ASSERT_EQ(One(RequestMessage(259, 10, "TAG='" + c.tag + "';MODE=W;>FILEHANDLE")).records, 1);
    One(RequestMessage(288, 11, "FILEHANDLE=" + handle + ";DATA=6576696C;"));  // "evil"
    One(RequestMessage(260, 12, "FILEHANDLE=" + handle + ";"));
    EXPECT_EQ(read(c.tag, 20), "evil");
    writer = session_;
    session_ = Session{};
    session_.number = 2;
    login();
    // A configured tag still gives others the configured text; a tag with nothing configured gives
    // them 12.
    EXPECT_EQ(read(c.tag, 30), c.others_read);
  }
}

TEST_F(ServiceTest, FaultsChangeTheAnswer) {
  SetUpService(0,
               "fault = type=10099 delay=250 warning=5 text='Slow today'\n"
               "fault = nth=2 error=18\n"
               "fault = type=262 malformed=count\n"
               "fault = type=280 close=mid\n"
               "fault = type=258 close=before\n"
               "fault = type=260 message='Going down soon' progress=50/1200\n"
               "fault = type=261 silent\n");
  // The delay falls on a warning carrying UM, sent before the real answer, which goes without
  // delay.
  std::vector<Step> date = Steps(RequestMessage(10099, 1, ">DATE;TIME"));
  ASSERT_EQ(date.size(), 2u);
  EXPECT_EQ(date[0].delay_ms, 250);
  EXPECT_EQ(Decode(date[0].bytes).h.type, kTypeWarning);
  EXPECT_EQ(Decode(date[0].bytes).Text("UM"), "Slow today");
  EXPECT_EQ(date[1].delay_ms, 0);
  EXPECT_EQ(Decode(date[1].bytes).h.type, 0x8000 | 10099);

  // nth=2 hits the second request served, the 256 after the date request, and fires once, so the
  // next 256 is answered normally.
  Answer busy = One(RequestMessage(256, 2, ""));  // the second request
  EXPECT_EQ(busy.h.type, kTypeError);
  EXPECT_EQ(busy.Text("EC"), "18");
  EXPECT_EQ(One(RequestMessage(256, 3, "")).h.type, 0x8000 | 256);  // fired once

  EXPECT_EQ(One(RequestMessage(262, 4, ">DBID")).records, 5);

  // close=mid sends the first half of the answer BuildResponse gives for the request, then closes;
  // close=before closes without sending anything.
  const std::string whole = BuildResponse(280, 5, {})[0];
  std::vector<Step> mid = Steps(RequestMessage(280, 5, ""));
  ASSERT_EQ(mid.size(), 2u);
  EXPECT_EQ(mid[0].bytes, whole.substr(0, whole.size() / 2));
  EXPECT_EQ(mid[1].kind, Step::kClose);

  std::vector<Step> before = Steps(RequestMessage(258, 6, "TAG=x;>FILESIZE"));
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].kind, Step::kClose);

  // The user message with MG and then a progress message with PC and NR and the request's id come
  // before the real answer, here 24 because handle 9 was never opened.
  std::vector<Step> chat = Steps(RequestMessage(260, 7, "FILEHANDLE=9;"));
  ASSERT_EQ(chat.size(), 3u);
  EXPECT_EQ(Decode(chat[0].bytes).h.type, kTypeUserMessage);
  EXPECT_EQ(Decode(chat[0].bytes).Text("MG"), "Going down soon");
  EXPECT_EQ(Decode(chat[1].bytes).body, "PC=50;NR=1200;");
  EXPECT_EQ(Decode(chat[1].bytes).h.id, 7u);
  EXPECT_EQ(Decode(chat[2].bytes).Text("EC"), "24");  // the answer proper: no such handle

  EXPECT_TRUE(Steps(RequestMessage(261, 8, "FILEHANDLE=1;>DATA")).empty());

  FaultRule bad;
  // ParseFaultRule returns an empty string on success, so each of these rules must be refused with
  // a message.
  for (const char* rule : {"delay=5", "type=1", "type=x delay=1", "type=1 close=later", "type=1 malformed=odd",
                           "type=1 progress=5", "type=1 text='open"})
    EXPECT_NE(ParseFaultRule(rule, &bad), "") << rule;
}

TEST_F(ServiceTest, Malformations) {
  // One answer holding one record with the number item A; each kind below spoils a copy and must
  // report true, while an unknown kind reports false.
  const std::string good = BuildResponse(256, 1, {EncodeRecordItems({{"A", Value::Number(1)}}, {"A"})})[0];
  auto spoiled = [&](const char* kind) {
    std::string m = good;
    EXPECT_TRUE(ApplyMalformation(kind, &m));
    return m;
  };
  EXPECT_EQ(spoiled("magic").substr(0, 2), "\xde\xad");
  EXPECT_EQ(GetBE16(reinterpret_cast<const uint8_t*>(spoiled("length").data()) + 2), 2000);
  EXPECT_EQ(spoiled("short").size(), 15u);
  EXPECT_EQ(spoiled("flag")[13] & 0x04, 0x04);
  EXPECT_EQ(spoiled("type").substr(6, 2), "\x81\x01");
  EXPECT_EQ(spoiled("tag").substr(16), std::string("\x00\x01\xfa\x00\x01", 5));
  EXPECT_EQ(spoiled("trailer").substr(16), std::string("\x00\x01\x01\x00\x02", 5));
  EXPECT_EQ(spoiled("count").substr(14, 2), std::string("\x00\x06", 2));
  const std::string overrun = spoiled("overrun");
  EXPECT_EQ(overrun.find('\0', 18), std::string::npos);  // no zero after the text tag
  std::string m = good;
  EXPECT_FALSE(ApplyMalformation("odd", &m));
}

TEST_F(ServiceTest, RequestLogMasksSecrets) {
  SetUpService(2);
  Login(2, "alice", "secret");
  Steps(RequestMessage(3, 91, ""));
  One(RequestMessage(4242, 92, "A=1;"));
  const std::string log = kuvztest::ReadFile(dir_ / "requests.log");
  // Each request is one line with connection, id, type, hex flags, its pairs and wanted items; the
  // password value is written as *, and neither the crypt text nor its computed form may appear.
  EXPECT_NE(log.find("conn=1 id=90 type=257 flags=0x0000 pairs=USERNAME=alice; wanted=SALT\n"), std::string::npos);
  EXPECT_NE(log.find("conn=1 id=91 type=257 flags=0x0000 pairs=USERNAME=alice;PASSWORD=*; wanted=\n"),
            std::string::npos);
  EXPECT_NE(log.find("id=91 type=3 flags=0x0000 pairs= wanted= cancel\n"), std::string::npos);
  EXPECT_NE(log.find("id=92 type=4242 flags=0x0000 pairs=A=1; wanted= unknown request\n"), std::string::npos);
  EXPECT_EQ(log.find("abNANd1rDfiNc"), std::string::npos);
  EXPECT_EQ(log.find(DesCrypt("secret", "ab")), std::string::npos);
}

}  // namespace

// The request log holds user names and searches: what another user planted at its name in a
// folder open to all is refused at once, naming what stands there and whose it is.
TEST(ServiceRequestLog, WhatAnotherUserPlantedAtTheNameIsRefused) {
  // A second local user owns the planted files; without one the test is skipped with the reason.
  kuvztest::LocalUser other("kuvzrlg");
  if (!other.made()) GTEST_SKIP() << "no second user: " << other.why();
  kuvztest::TempDir dir;
  const std::string shared = dir / "shared", log = shared + "/requests.log", victim = dir / "victim";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  // 01777 makes the folder writable by all with the sticky bit set.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string them = other.Named();
  const struct {
    const char* what;
    std::function<bool()> plant;
    std::string says;
  } cases[] = {
      {"a FIFO", [&] { return mkfifo(log.c_str(), 0666) == 0 && other.Own(log); }, "it is not a regular file but a FIFO"},
      {"a file open to all",
       [&] { kuvztest::WriteFile(log, ""); return other.Own(log) && chmod(log.c_str(), 0666) == 0; },
       "it belongs to " + them},
      {"a link", [&] { return symlink(victim.c_str(), log.c_str()) == 0 && lchown(log.c_str(), other.uid(), other.gid()) == 0; },
       "it is a symbolic link"},
  };
  // Before each case the victim is rewritten and any earlier plant removed; Start must name the
  // log path and the reason and ask for removal, and the victim must be unchanged, so nothing was
  // written through the plant.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kuvztest::WriteFile(victim, "victim\n");
    std::filesystem::remove(log);
    ASSERT_TRUE(c.plant());
    ServerConfig cfg;
    ASSERT_EQ(ParseServerConfig("", dir.path(), &cfg), "");
    cfg.request_log = log;
    Service service(cfg);
    const std::string said = service.Start({});
    EXPECT_NE(said.find("request_log " + log + ": " + c.says), std::string::npos) << said;
    EXPECT_NE(said.find("remove it"), std::string::npos) << said;
    EXPECT_EQ(kuvztest::ReadFile(victim), "victim\n");
  }
  // Higher up the path: their link to a folder of ours is not followed.
  const std::string ours = dir / "vict2";
  ASSERT_EQ(mkdir(ours.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((ours + "/b").c_str(), 0700), 0);
  // Their link shared/a points to a folder of ours and the log path runs through it; Start must
  // name the link's maker and ours/b must stay empty, so no log was created there.
  ASSERT_EQ(symlink(ours.c_str(), (shared + "/a").c_str()), 0);
  ASSERT_EQ(lchown((shared + "/a").c_str(), other.uid(), other.gid()), 0);
  ServerConfig cfg;
  ASSERT_EQ(ParseServerConfig("", dir.path(), &cfg), "");
  cfg.request_log = shared + "/a/b/req.log";
  Service service(cfg);
  const std::string said = service.Start({});
  EXPECT_NE(said.find("request_log " + cfg.request_log + ": "), std::string::npos) << said;
  EXPECT_NE(said.find("symbolic link made by " + them), std::string::npos) << said;
  EXPECT_TRUE(std::filesystem::is_empty(ours + "/b"));
}
