// The stand-in server's codec against the golden messages.
#include "kuvserver/wire.h"

#include <gtest/gtest.h>

#include "tests/support/hexfixture.h"

using namespace kuvserver;
using kuvztest::ReadHexFixture;

namespace {

// Drops the fixed-length header so that only the body is compared or parsed; a message shorter
// than kHeaderLength would make substr throw std::out_of_range.
std::string Body(const std::string& message) { return message.substr(kHeaderLength); }

// The header's length field equals the whole message size, so it counts the header as well as the
// body; an empty string from the check and parse calls means no error.
TEST(ServerWire, ParsesTheGoldenRequest) {
  const std::string msg = ReadHexFixture("csts/request_256.hex");
  const Header h = DecodeHeader(reinterpret_cast<const uint8_t*>(msg.data()));
  EXPECT_EQ(h.length, msg.size());
  EXPECT_EQ(h.protocol, 3);
  EXPECT_EQ(h.type, 256);
  EXPECT_EQ(h.id, 1u);
  EXPECT_EQ(CheckRequestHeader(h), "");
  RequestBody body;
  ASSERT_EQ(ParseRequestBody(Body(msg), &body), "");
  ASSERT_EQ(body.pairs.size(), 2u);
  EXPECT_EQ(body.pairs[0].key, "PREFIX");
  EXPECT_EQ(body.pairs[0].value, "QB$");
  // FindValue gives a pointer to the value, dereferenced here because the golden body is known to
  // carry MARKUPVERSION.
  EXPECT_EQ(*FindValue(body, "MARKUPVERSION"), "1");
  ASSERT_EQ(body.wanted.size(), 11u);
  EXPECT_EQ(body.wanted.front(), "SERVERID");
  EXPECT_EQ(body.wanted.back(), "SITENAME");
}

// The cases show the rules: keys and wanted names are upper-cased ("sr" gives SR, ">nhits" gives
// NHITS), a doubled quote inside quotes stands for one, quotes may hold ';', '.', '>' and spaces,
// A= and B='' both give an empty value, '$' is a plain key character, and the last wanted name
// needs no closing ';'.
TEST(ServerWire, RequestBodies) {
  struct Case {
    const char* body;
    std::vector<Pair> pairs;
    std::vector<std::string> wanted;
  } cases[] = {
      {"", {}, {}},
      {"DH=5;SR=x;>NH;NR", {{"DH", "5"}, {"SR", "x"}}, {"NH", "NR"}},
      {"sr='it''s';", {{"SR", "it's"}}, {}},
      {"SR='a.b; c>d';>nhits;", {{"SR", "a.b; c>d"}}, {"NHITS"}},
      {"A=;B='';", {{"A", ""}, {"B", ""}}, {}},
      {"QB$DBSETID=5;>QB$DBSETID", {{"QB$DBSETID", "5"}}, {"QB$DBSETID"}},
      {">SALT", {}, {"SALT"}},
  };
  for (const Case& c : cases) {
    RequestBody body;
    ASSERT_EQ(ParseRequestBody(c.body, &body), "") << c.body;
    ASSERT_EQ(body.pairs.size(), c.pairs.size()) << c.body;
    for (size_t i = 0; i < c.pairs.size(); ++i) {
      EXPECT_EQ(body.pairs[i].key, c.pairs[i].key) << c.body;
      EXPECT_EQ(body.pairs[i].value, c.pairs[i].value) << c.body;
    }
    EXPECT_EQ(body.wanted, c.wanted) << c.body;
  }
  // Refused in turn: a key with no '=', a pair with no closing ';', an unclosed quote, text after
  // the closing quote and an empty key.
  for (const char* bad : {"DH", "DH=5", "SR='open;", "SR='x'y;", "=5;"}) {
    RequestBody body;
    EXPECT_NE(ParseRequestBody(bad, &body), "") << bad;
  }
  RequestBody body;
  // The explicit length of 4 keeps the NUL byte inside the view; built from a plain const char* it
  // would end the text at "A=".
  EXPECT_NE(ParseRequestBody(std::string_view("A=\0;", 4), &body), "");
}

// With type 256, 13 is refused and 14 accepted, while 1025 and 65535 are refused as too long.
TEST(ServerWire, HeadersFromClients) {
  Header h;
  h.type = 256;
  for (uint16_t len : {13, 1025, 65535}) {
    h.length = len;
    EXPECT_NE(CheckRequestHeader(h), "") << len;
  }
  h.length = 14;
  EXPECT_EQ(CheckRequestHeader(h), "");
  // 0x8100 carries the response bit (0x8000, as the type check below shows), which a request may
  // not carry.
  h.type = 0x8100;
  EXPECT_NE(CheckRequestHeader(h), "");
}

// Numbers sit on both sides of 239/240, -128/-129 and 65535/65536, so the golden record fixes
// which form the encoder picks for each; M is wanted but absent, so the golden bytes also fix how
// a missing item is written.
TEST(ServerWire, ItemsMatchTheGoldenRecord) {
  const std::string golden = ReadHexFixture("csts/items.hex");
  const std::vector<std::string> wanted = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M"};
  Record r;
  r["A"] = Value::Number(0);
  r["B"] = Value::Number(239);
  r["C"] = Value::Number(240);
  r["D"] = Value::Number(-1);
  r["E"] = Value::Number(-128);
  r["F"] = Value::Number(256);
  r["G"] = Value::Number(65535);
  r["H"] = Value::Number(65536);
  r["I"] = Value::Number(-129);
  r["J"] = Value::Text("it's");
  r["K"] = Value::Raw(std::string("\0\1\2", 3));
  r["L"] = Value::Empty();
  // "M" is absent.
  const std::vector<std::string> messages = BuildResponse(10100, 0x01020304, {EncodeRecordItems(r, wanted)});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], golden);
}

TEST(ServerWire, ServerInformationMatchesTheGoldenResponse) {
  const std::vector<std::string> wanted = {"SERVERID", "SERVERNAME", "SERVERTYPE", "SERVERDESC",
                                           "PREFIX", "VERSION", "LOGINREQ", "ORGID",
                                           "ORGNAME", "SITEID", "SITENAME"};
  Record r{{"SERVERID", Value::Text("KUVA")}, {"SERVERNAME", Value::Text("Test server")},
           {"SERVERTYPE", Value::Number(1)},  {"SERVERDESC", Value::Text("stand-in")},
           {"PREFIX", Value::Text("QB$")},    {"VERSION", Value::Number(10)},
           {"LOGINREQ", Value::Number(2)},    {"ORGID", Value::Text("ORG")},
           {"ORGNAME", Value::Text("Org")},   {"SITEID", Value::Text("S1")},
           {"SITENAME", Value::Text("Site")}};
  const auto messages = BuildResponse(256, 1, {EncodeRecordItems(r, wanted)});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], ReadHexFixture("csts/response_256.hex"));
}

TEST(ServerWire, SplitRecordMatchesTheGoldenMessages) {
  const std::vector<std::string> wanted = {"DBID", "DETAILS", "INDENT"};
  const Record long_one{{"DBID", Value::Text("BB")},
                        {"DETAILS", Value::Text(std::string(1000, 'x'))},
                        {"INDENT", Value::Number(2)}};
  std::vector<std::string> records;
  records.push_back(EncodeRecordItems(
      {{"DBID", Value::Text("A")}, {"DETAILS", Value::Text("short")}, {"INDENT", Value::Number(1)}}, wanted));
  records.push_back(EncodeRecordItems(long_one, wanted));
  records.push_back(EncodeRecordItems(
      {{"DBID", Value::Text("C")}, {"DETAILS", Value::Text("z")}, {"INDENT", Value::Number(3)}}, wanted));
  ResponseOptions split;
  split.allow_split = true;
  const auto messages = BuildResponse(262, 9, records, split);
  std::string joined;
  for (const std::string& m : messages) {
    // Every message, split or not, must stay within kMaxMessage bytes.
    EXPECT_LE(m.size(), kMaxMessage);
    joined += m;
  }
  EXPECT_EQ(messages.size(), 3u);
  EXPECT_EQ(joined, ReadHexFixture("csts/dblist_split.hex"));
  // Without leave to split, such a record cannot be sent; cut to fit, it can.
  EXPECT_TRUE(BuildResponse(262, 9, records).empty());
  const std::string fitted = EncodeRecordItemsToFit(long_one, wanted);
  // The fitted record is cut to exactly kMaxRecordItems bytes, which one message can carry.
  EXPECT_EQ(fitted.size(), kMaxRecordItems);
  EXPECT_EQ(BuildResponse(262, 9, {fitted}).size(), 1u);
  // One item longer than a message cannot be split.
  EXPECT_TRUE(BuildResponse(262, 9, {EncodeRecordItems({{"DATA", Value::Raw(std::string(1100, 'r'))}}, {"DATA"})},
                            split)
                  .empty());
  // A record of many small items splits between items, over as many messages as it needs.
  Record many;
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) {
    keys.push_back("K" + std::to_string(i));
    many[keys.back()] = Value::Number(100000 + i);  // five bytes each
  }
  const auto spread = BuildResponse(276, 2, {EncodeRecordItems(many, keys)}, split);
  ASSERT_EQ(spread.size(), 2u);
  // 16 + 2 + 201 * 5 = 1023 bytes; a 202nd item would make 1028, which no longer fits, so the cut
  // falls between items 201 and 202.
  EXPECT_EQ(spread[0].size(), 16u + 2 + 201 * 5);
  // Flags 0x0003 mark this first part as having more to follow.
  EXPECT_EQ(DecodeHeader(reinterpret_cast<const uint8_t*>(spread[0].data())).flags, 0x0003);
  // 16 + 99 * 5 + 2 = 513 bytes carry the other 99 of the 300 items.
  EXPECT_EQ(spread[1].size(), 16u + 99 * 5 + 2);
  // The record count at the start of the continuation's body is 0, since no new record begins
  // there.
  EXPECT_EQ(GetBE16(reinterpret_cast<const uint8_t*>(spread[1].data()) + kHeaderLength), 0);
}

TEST(ServerWire, ListsSpreadOverMessages) {
  std::vector<std::string> records;
  for (int i = 0; i < 200; ++i)
    records.push_back(EncodeRecordItems({{"DBID", Value::Text("DB" + std::to_string(i))}}, {"DBID"}));
  const auto messages = BuildResponse(262, 4, records);
  ASSERT_GT(messages.size(), 1u);
  size_t counted = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(messages[i].data());
    const Header h = DecodeHeader(p);
    EXPECT_LE(messages[i].size(), kMaxMessage);
    EXPECT_EQ(h.length, messages[i].size());
    EXPECT_EQ(h.type, 0x8000 | 262);
    // Every message but the last carries kFlagMoreRecords, and the body counts at kHeaderLength
    // add up to the 200 records sent.
    EXPECT_EQ(h.flags, i + 1 < messages.size() ? kFlagMoreRecords : 0);
    counted += GetBE16(p + kHeaderLength);
  }
  EXPECT_EQ(counted, records.size());
  // No records: one message with a count of 0.
  const auto none = BuildResponse(280, 5, {});
  ASSERT_EQ(none.size(), 1u);
  // Sixteen bytes: the length field at offset 2 reads 0x0010, the type is 0x8118 (0x8000 | 280),
  // the id is 5 and the last two bytes hold a record count of 0.
  EXPECT_EQ(none[0], std::string("\xab\xcd\x00\x10\x00\x03\x81\x18\x00\x00\x00\x05\x00\x00\x00\x00", 16));
}

TEST(ServerWire, TextBodies) {
  struct {
    const char* in;
    const char* out;
  } quoting[] = {{"abc", "abc"}, {"it's", "'it''s'"}, {"a.b", "'a.b'"}, {"", ""},
                 {"a b", "'a b'"}, {"x>y", "'x>y'"}, {"tab\there", "'tab\there'"}, {"QB$", "QB$"}};
  for (const auto& q : quoting) EXPECT_EQ(QuoteValue(q.in), q.out) << q.in;

  EXPECT_EQ(BuildErrorMessage(kTypeError, 7, 12, "File not found", "cfile:kuvclnt.cfg"),
            ReadHexFixture("csts/error_12.hex"));
  // Over-long texts are cut so that the message fits.
  const std::string long_text = BuildErrorMessage(kTypeWarning, 3, 18, std::string(2000, 'u'), std::string(900, 'd'));
  EXPECT_LE(long_text.size(), kMaxMessage);
  EXPECT_EQ(GetBE16(reinterpret_cast<const uint8_t*>(long_text.data()) + 2), long_text.size());
  RequestBody parsed;
  ASSERT_EQ(ParseRequestBody(Body(long_text), &parsed), "");
  EXPECT_EQ(*FindValue(parsed, "EC"), "18");
  // UM must be a prefix of the original 2000 'u's, however much of it was kept.
  EXPECT_EQ(*FindValue(parsed, "UM"), std::string(2000, 'u').substr(0, FindValue(parsed, "UM")->size()));

  const std::string progress = BuildProgressMessage(11, 50, 1200);
  EXPECT_EQ(Body(progress), "PC=50;NR=1200;");
  EXPECT_EQ(DecodeHeader(reinterpret_cast<const uint8_t*>(progress.data())).type, kTypeProgress);
  const std::string mg = BuildUserMessage("Server going down.");
  EXPECT_EQ(Body(mg), "MG='Server going down.';");
  // A user message carries id 0, not the id of any request.
  EXPECT_EQ(DecodeHeader(reinterpret_cast<const uint8_t*>(mg.data())).id, 0u);
}

}  // namespace
