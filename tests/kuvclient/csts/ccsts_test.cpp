// The client's CSTS codec and message log against the golden messages.
#include "kuvclient/csts/ccsts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/util/config.h"
#include "kuvclient/csts/cstslog.h"
#include "tests/support/hexfixture.h"

using kuvztest::ReadHexFixture;

namespace {

// Views a string's bytes as the unsigned pointer the decoder takes; the pointer is valid only
// while the string lives unchanged.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The trap code a body follows, 0 when it runs to its end.
template <class Body>
int TrapOf(Body&& body) {
  // Cleared first so an error left by an earlier step is not taken for the body's, and again
  // afterwards so later checks start clean.
  ClearError();
  int code = 0;
  // ErrorTrapFollowed is true only when the body was left by a trap; only then is the recorded
  // code read.
  if (ErrorTrapFollowed(body)) code = LastErrorCode();
  ClearError();
  return code;
}

// A response message built by hand: header, count and record bytes.
std::string Response(uint16_t type, uint32_t id, uint16_t flags, uint16_t nrecs, const std::string& records) {
  // Layout: two marker bytes, a two-byte length of the whole message, the bytes 00 03 that the log
  // shows as prot=3, the type, a four-byte id, flags and the record count, 16 bytes before the
  // records. For two records of 3 and 6 item bytes, each record adds 4 length bytes, so len is 16
  // + 7 + 10 = 33, the figure the log test expects.
  std::string m = "\xab\xcd";
  const size_t len = 16 + records.size();
  m += static_cast<char>(len >> 8);
  m += static_cast<char>(len);
  m += std::string("\x00\x03", 2);
  // The top bit marks a response: type 266 is logged as 0x810a.
  m += static_cast<char>((type | 0x8000) >> 8);
  m += static_cast<char>(type);
  // The id goes high byte first, with s taking 24, 16, 8 and 0.
  for (int s = 24; s >= 0; s -= 8) m += static_cast<char>(id >> s);
  m += static_cast<char>(flags >> 8);
  m += static_cast<char>(flags);
  m += static_cast<char>(nrecs >> 8);
  m += static_cast<char>(nrecs);
  return m + records;
}
// A record is its item bytes framed by the same two-byte length before and after, so Record("") is
// four zero bytes and Record("\x05") is five bytes.
std::string Record(const std::string& items) {
  std::string len;
  len += static_cast<char>(items.size() >> 8);
  len += static_cast<char>(items.size());
  return len + items + len;
}

TEST(CstsRequests, ServerInformationMatchesTheGoldenRequest) {
  uint8_t buf[CSTS_MAXMSG];
  // InitRequest takes the buffer, the protocol number 3 (it appears as 00 03 in the header below),
  // the type, the request id and a last flag that chooses between failing and cutting on overflow.
  InitRequest(buf, 3, CSTS_REQ_SERVERINFO, 1, 0);
  AppendReqKeyword(kwPREFIX);
  AppendReqString("QB$");
  AppendReqKeyword(kwMARKUPVERSION);
  AppendReqNumber(1);
  // After StartInfoList the keys are names only, forming the wanted list that follows a '>', as
  // the second request below shows.
  StartInfoList();
  for (CstsKeyword k : {kwSERVERID, kwSERVERNAME, kwSERVERTYPE, kwSERVERDESC, kwPREFIX, kwVERSION, kwLOGINREQ,
                        kwORGID, kwORGNAME, kwSITEID, kwSITENAME})
    AppendReqKeyword(k);
  // EndRequest returns the whole message length, header included, or 0 when the request failed.
  const int len = EndRequest();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), ReadHexFixture("csts/request_256.hex"));
}

// Skips the 14-byte request header, leaving the key=value text.
std::string BodyOf(const uint8_t* buf, int len) { return std::string(reinterpret_cast<const char*>(buf) + 14, len - 14); }

TEST(CstsRequests, ValuesAndKeys) {
  uint8_t buf[CSTS_MAXMSG];
  InitRequest(buf, 3, CSTS_REQ_SEARCH, 0x01020304, 0);
  AppendReqKeyword(kwDBHANDLE);
  AppendReqNumber(-5);
  AppendReqKeyword(kwSEARCHREQ);
  // As the expected body shows, abc stays bare while it's, a.b and the string holding byte 01 are
  // quoted, and a quote inside is doubled.
  AppendReqString("it's");
  AppendReqKeyword(kwTERM);
  AppendReqString("abc");
  AppendReqKeyword(kwPATTERN);
  AppendReqString("a.b");
  AppendReqKeyword(kwTAG);
  AppendReqString("line\x01" "break");
  AppendReqKeyword(kwQB_DBSETID);
  // Hex values and hex data are written in upper case, data as two digits per byte.
  AppendReqHexVal(0xBEEF);
  AppendReqKeyword(kwHITS);
  AppendReqHexData("\x00\xff\x10", 3);
  int len = EndRequest();
  EXPECT_EQ(BodyOf(buf, len),
            "DBHANDLE=-5;SEARCHREQ='it''s';TERM=abc;PATTERN='a.b';TAG='line\x01" "break';QB$DBSETID=BEEF;"
            "HITS=00FF10;");
  // The body is 12+18+9+14+17+16+12 = 98 bytes, so the header's length is 14 + 98 = 112, the 00 70
  // in the expected header.
  EXPECT_EQ(len, 14 + 98);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 14),
            std::string("\xab\xcd\x00\x70\x00\x03\x01\x10\x01\x02\x03\x04\x00\x00", 14));

  // With a wanted list the body ends on the last wanted key.
  InitRequest(buf, 3, CSTS_REQ_SEARCH, 7, 0);
  AppendReqKeyword(kwDBHANDLE);
  AppendReqNumber(5);
  AppendReqKeyword(kwSEARCHREQ);
  AppendReqString("x");
  StartInfoList();
  AppendReqKeyword(kwNHITS);
  AppendReqKeyword(kwNRECS);
  len = EndRequest();
  // The wanted list ends on its last key without a closing ';'.
  EXPECT_EQ(BodyOf(buf, len), "DBHANDLE=5;SEARCHREQ=x;>NHITS;NRECS");
  // No keys at all.
  InitRequest(buf, 3, CSTS_REQ_LOGOUT, 8, 0);
  // A request with no keys is only its 14-byte header.
  EXPECT_EQ(EndRequest(), 14);
  // Each keyword has a long name and a short code.
  EXPECT_EQ(CstsKeywordName(kwDIRECTION), std::string("DIRECTION"));
  EXPECT_EQ(CstsKeywordCode(kwDIRECTION), std::string("DC"));
}

TEST(CstsRequests, OverflowFailsTheRequestOrCutsIt) {
  uint8_t buf[CSTS_MAXMSG];
  // At 600 bytes each, the first string fits in the message and the second does not.
  const std::string big(600, 'v');
  ClearError();
  InitRequest(buf, 3, CSTS_REQ_SEARCH, 1, 0);
  AppendReqKeyword(kwDBHANDLE);
  AppendReqNumber(1);
  AppendReqKeyword(kwSEARCHREQ);
  // The append calls report whether the item fit; once one has failed, later appends fail as well.
  EXPECT_TRUE(AppendReqString(big.c_str()));
  AppendReqKeyword(kwPHRASELIMIT);
  EXPECT_FALSE(AppendReqString(big.c_str()));
  EXPECT_FALSE(AppendReqKeyword(kwMORE));
  // With a last InitRequest argument of 0, an overflow fails the whole request and records
  // ecCstsOverflow instead of ending the process.
  EXPECT_EQ(EndRequest(), 0);  // the request fails; the process goes on
  EXPECT_EQ(LastErrorCode(), ecCstsOverflow);
  ClearError();

  // With 1 instead, the request is cut after the last key that fit, and no error is recorded.
  InitRequest(buf, 3, CSTS_REQ_SEARCH, 1, 1);
  AppendReqKeyword(kwDBHANDLE);
  AppendReqNumber(1);
  AppendReqKeyword(kwSEARCHREQ);
  AppendReqString(big.c_str());
  AppendReqKeyword(kwPHRASELIMIT);
  AppendReqString(big.c_str());
  const int len = EndRequest();
  EXPECT_EQ(LastErrorCode(), 0);
  // The PHRASELIMIT key that did not fit leaves no trace, not even its name.
  EXPECT_EQ(BodyOf(buf, len), "DBHANDLE=1;SEARCHREQ=" + big + ";");
  // Byte 13, the low byte of the flags, carries CSTS_FLAG_CUT.
  EXPECT_EQ(buf[13], CSTS_FLAG_CUT);
  // Everything past the cut body is zero up to the buffer's end.
  for (int i = len; i < CSTS_MAXMSG; ++i) ASSERT_EQ(buf[i], 0) << i;
}

TEST(CstsResponses, ServerInformationFromTheGoldenResponse) {
  const std::string msg = ReadHexFixture("csts/response_256.hex");
  // Given only the 14 header bytes, SetResponse returns how many bytes are still to come (the
  // message length less 14); 0 means the message is complete.
  EXPECT_EQ(SetResponse(U(msg), 14), static_cast<int>(msg.size()) - 14);
  ASSERT_EQ(SetResponse(U(msg), static_cast<int>(msg.size())), 0);
  const CstsMsgHeader* h = GetMsgHeader();
  EXPECT_EQ(h->msgtype, 0x8100);
  EXPECT_EQ(h->reqID, 1u);
  EXPECT_EQ(h->nrecs, 1);
  char id[32], name[80], desc[40], prefix[6], org[16], orgname[80], site[16], sitename[80];
  int32_t type = 0, version = 0, login = 0;
  // Each descriptor names a destination and its form, with RespText(n) giving the room of a char
  // buffer; the list ends on RESP_END, and the status and length that unpacking fills start at
  // zero.
  RESP_ITEM items[] = {{id, RespText(32), 0, 0},     {name, RespText(80), 0, 0},     {&type, RESP_LONG, 0, 0},
                       {desc, RespText(40), 0, 0},   {prefix, RespText(6), 0, 0},    {&version, RESP_LONG, 0, 0},
                       {&login, RESP_LONG, 0, 0},    {org, RespText(16), 0, 0},      {orgname, RespText(80), 0, 0},
                       {site, RespText(16), 0, 0},   {sitename, RespText(80), 0, 0}, {nullptr, RESP_END, 0, 0}};
  ASSERT_EQ(FindRespRec(0), RECORD_FOUND);
  UnpackRespRec(items);
  EXPECT_STREQ(id, "KUVA");
  EXPECT_STREQ(name, "Test server");
  EXPECT_EQ(type, 1);
  EXPECT_STREQ(desc, "stand-in");
  EXPECT_STREQ(prefix, "QB$");
  EXPECT_EQ(version, 10);
  EXPECT_EQ(login, 2);
  EXPECT_STREQ(sitename, "Site");
  // length holds the item's own length: 11 for "Test server".
  EXPECT_EQ(items[1].length, 11);
  // The response holds one record, so index 1 lies past the end.
  EXPECT_EQ(FindRespRec(1), RECORD_NONE);
}

TEST(CstsResponses, EachItemFormIntoEachDestination) {
  const std::string msg = ReadHexFixture("csts/items.hex");
  ASSERT_EQ(SetResponse(U(msg), static_cast<int>(msg.size())), 0);
  // Every descriptor is numeric, so each item of the fixture is read as a 32-bit number whatever
  // form it was sent in.
  int32_t n0, n239, n240, neg1, neg128, n256, n65535, n65536, neg129, numtext;
  // Guard bytes preset to 9 show whether anything was written into them.
  uint8_t raw_into_long_guard[4] = {9, 9, 9, 9};
  uint8_t flag_empty = 7, flag_absent = 7;
  RESP_ITEM items[] = {{&n0, RESP_LONG, 0, 0},     {&n239, RESP_LONG, 0, 0},    {&n240, RESP_LONG, 0, 0},
                       {&neg1, RESP_LONG, 0, 0},   {&neg128, RESP_LONG, 0, 0},  {&n256, RESP_LONG, 0, 0},
                       {&n65535, RESP_LONG, 0, 0}, {&n65536, RESP_LONG, 0, 0},  {&neg129, RESP_LONG, 0, 0},
                       {&numtext, RESP_LONG, 0, 0}, {raw_into_long_guard, RESP_LONG, 0, 0},
                       {&flag_empty, RESP_BOOL, 0, 0}, {&flag_absent, RESP_BOOL, 0, 0}, {nullptr, RESP_END, 0, 0}};
  ASSERT_EQ(FindRespRec(0), RECORD_FOUND);
  UnpackRespRec(items);
  EXPECT_EQ(n0, 0);
  EXPECT_EQ(n239, 239);
  EXPECT_EQ(n240, 240);
  EXPECT_EQ(neg1, -1);
  EXPECT_EQ(neg128, -128);
  EXPECT_EQ(n256, 256);
  EXPECT_EQ(n65535, 65535);
  EXPECT_EQ(n65536, 65536);
  EXPECT_EQ(neg129, -129);
  // Text read into a number is parsed; "it's" starts with no digit and gives 0.
  EXPECT_EQ(numtext, 0);  // "it's" read as a number
  // Raw bytes read into a number only set RESP_RAWNUM and leave the destination alone.
  EXPECT_EQ(items[10].status, RESP_RAWNUM);
  EXPECT_EQ(raw_into_long_guard[0], 9);  // raw bytes leave a number alone
  // An item with no value is RESP_EMPTY and its destination keeps its 7; a descriptor past the
  // record's items is RESP_ABSENT with length 0.
  EXPECT_EQ(items[11].status, RESP_EMPTY);
  EXPECT_EQ(items[12].status, RESP_ABSENT);
  EXPECT_EQ(flag_empty, 7);
  EXPECT_EQ(items[12].length, 0);

  // The same items as texts, bytes, a block, a handle and configuration items.
  char t0[4], t240[8], tneg[16], cut[3], rawtext[8], small[2];
  uint8_t clamp8;
  uint16_t clamp16;
  char blockbuf[3];
  // The block gives a buffer, the buffer's size, and the offset into the item at which copying
  // starts.
  RespBlock block{blockbuf, sizeof blockbuf, 1};
  // The handle starts null; unpacking allocates into it, and DestroyRespRec frees it.
  RespHandle handle{mmHNULL, nullptr, 0};
  Config cfg;
  // The configuration is created and activated so that RESP_CONFIG items can store into it;
  // RespConfigObject names it as their target before unpacking.
  ConfigPtrCreate(&cfg);
  ConfigActivate(&cfg);
  // Each descriptor takes the item at its own position: 239 goes into an 8-byte text, 240 into a
  // byte, -1 into text, -128 and then 65535 into the same word (so only the last shows), 256 into
  // a 2-byte text, and 65536 and -129 into configuration keys.
  RESP_ITEM as_text[] = {{t0, RespText(4), 0, 0},        {t240, RespText(8), 0, 0},   {&clamp8, RESP_BYTE, 0, 0},
                         {tneg, RespText(16), 0, 0},     {&clamp16, RESP_WORD, 0, 0}, {small, RespText(2), 0, 0},
                         {&clamp16, RESP_WORD, 0, 0},    {(void*)"N65536", RESP_CONFIG, 0, 0},
                         {(void*)"N129", RESP_CONFIG1, 0, 0}, {cut, RespText(3), 0, 0},
                         {rawtext, RespText(8), 0, 0},   {&handle, RESP_HANDLE, 0, 0}, {&block, RESP_BLOCK, 0, 0},
                         {nullptr, RESP_END, 0, 0}};
  ASSERT_EQ(FindRespRec(0), RECORD_FOUND);
  RespConfigObject(&cfg);
  UnpackRespRec(as_text);
  EXPECT_STREQ(t0, "0");
  EXPECT_STREQ(t240, "239");
  EXPECT_EQ(clamp8, 240);
  // Numbers turned into text are printed unsigned, so -1 gives 4294967295.
  EXPECT_STREQ(tneg, "4294967295");  // numbers go to text as unsigned
  // Two bytes hold one digit and the zero, so 256 becomes "2" and is marked cut.
  EXPECT_EQ(as_text[5].status, RESP_CUT);
  EXPECT_STREQ(small, "2");
  EXPECT_EQ(clamp16, 65535);
  EXPECT_EQ(as_text[6].status, RESP_STORED);
  EXPECT_STREQ(ConfigGetItem(&cfg, "N65536"), "65536");
  // RESP_CONFIG1 stores only a value beginning with 1; -129 printed unsigned is 4294967167, so
  // nothing is stored.
  EXPECT_EQ(ConfigGetItem(&cfg, "N129"), nullptr);  // "4294967167" does not begin with 1
  EXPECT_STREQ(cut, "it");
  // The cut text keeps its full item length, 4 for "it's", while the buffer holds "it".
  EXPECT_EQ(as_text[9].status, RESP_CUT);
  EXPECT_EQ(as_text[9].length, 4);
  // Raw bytes copied into text are followed by a zero, and length counts only the 3 bytes.
  EXPECT_EQ(std::string(rawtext, 4), std::string("\0\1\2\0", 4));  // raw bytes, then always a zero
  EXPECT_EQ(as_text[10].length, 3);
  EXPECT_EQ(as_text[11].status, RESP_EMPTY);
  EXPECT_EQ(handle.handle, mmHNULL);
  EXPECT_EQ(as_text[12].status, RESP_ABSENT);
  // Releases what unpacking allocated for the descriptors, as the end of this test shows for a
  // handle.
  DestroyRespRec(as_text);
  ConfigDeActivate(&cfg);
  ConfigDestroy(&cfg);

  // A clamped byte, a cut text, a block window and a handle, from a record made for them.
  const std::string rec = Record(std::string("\xf1\x01\x2c", 3) + std::string("\xf3" "fifteen chars!!\0", 17) +
                                 std::string("\xf4\x00\x05" "abcde", 8) + std::string("\xf3" "handle me\0", 11));
  // The record holds a byte item whose value is above 255, a 15-character text with its zero, a
  // 5-byte block "abcde" after its two length bytes, and a 9-character text for the handle.
  const std::string m2 = Response(276, 4, 0, 1, rec);
  ASSERT_EQ(SetResponse(U(m2), static_cast<int>(m2.size())), 0);
  uint8_t b300;
  char nine[10];
  RESP_ITEM more[] = {{&b300, RESP_BYTE, 0, 0}, {nine, RespText(10), 0, 0}, {&block, RESP_BLOCK, 0, 0},
                      {&handle, RESP_HANDLE, 0, 0}, {nullptr, RESP_END, 0, 0}};
  // Reset before each unpack, since unpacking writes the copied size back into the block.
  block = RespBlock{blockbuf, sizeof blockbuf, 1};
  ASSERT_EQ(FindRespRec(0), RECORD_FOUND);
  UnpackRespRec(more);
  // A number too large for a byte is clamped to 255 and marked cut.
  EXPECT_EQ(b300, 255);
  EXPECT_EQ(more[0].status, RESP_CUT);
  // Ten bytes take nine characters and the zero, while length reports all 15.
  EXPECT_STREQ(nine, "fifteen c");
  EXPECT_EQ(more[1].status, RESP_CUT);
  EXPECT_EQ(more[1].length, 15);
  EXPECT_EQ(block.size, 3u);
  // The window starts at offset 1 of "abcde" and takes 3 bytes, "bcd"; it is marked cut because
  // the item goes on past it.
  EXPECT_EQ(std::string(blockbuf, 3), "bcd");
  EXPECT_EQ(more[2].status, RESP_CUT);
  ASSERT_NE(handle.handle, mmHNULL);
  EXPECT_EQ(handle.length, 9u);
  // The handle's memory holds the text with its zero; its length, 9, leaves the zero out.
  EXPECT_STREQ(static_cast<char*>(handle.address), "handle me");
  const mmHandle first = handle.handle;
  // Unpacked again, the handle is reused.
  block = RespBlock{blockbuf, sizeof blockbuf, 5};
  ASSERT_EQ(FindRespRec(0), RECORD_FOUND);
  UnpackRespRec(more);
  EXPECT_EQ(handle.handle, first);
  // Offset 5 equals the item's length, so nothing is copied and size becomes 0.
  EXPECT_EQ(block.size, 0u);  // offset at the item's end: nothing
  DestroyRespRec(more);
  // DestroyRespRec frees the handle and sets it back to null.
  EXPECT_EQ(handle.handle, mmHNULL);
}

TEST(CstsResponses, ResponseOverThreeMessagesWithASplitRecord) {
  const std::string all = ReadHexFixture("csts/dblist_split.hex");
  // Splits the fixture into messages of 31 bytes, 1024 bytes and the rest; the second record
  // starts in the second message and ends in the third.
  const std::string m1 = all.substr(0, 31), m2 = all.substr(31, 1024), m3 = all.substr(1055);
  char id[8], details[1100];
  int32_t indent = 0;
  RESP_ITEM items[] = {{id, RespText(8), 0, 0}, {details, RespText(1100), 0, 0}, {&indent, RESP_LONG, 0, 0},
                       {nullptr, RESP_END, 0, 0}};
  // The state carries the request id and the record numbering from one message to its
  // continuation.
  CstsRespState state;

  ASSERT_EQ(SetResponse(U(m1), 31), 0);
  ASSERT_EQ(FindRespRec(0), RECORD_FOUND);
  UnpackRespRec(items);
  EXPECT_STREQ(id, "A");
  EXPECT_EQ(indent, 1);
  // RECORD_NEXT: record 1 is not in this message but lies ahead.
  EXPECT_EQ(FindRespRec(1), RECORD_NEXT);
  GetRespState(&state);
  EXPECT_EQ(state.reqID, 9u);
  EXPECT_EQ(state.recordsBefore, 1u);
  // bytesToCome 0: the first message ends on a record boundary.
  EXPECT_EQ(state.bytesToCome, 0u);

  ASSERT_EQ(SetResponse(U(m2), 1024), 0);
  // Called before any lookup in a continuation, it hands over the numbering, so index 0 is known
  // as an earlier record.
  ContinuedResponse(&state);
  EXPECT_EQ(FindRespRec(0), RECORD_EARLIER);
  ASSERT_EQ(FindRespRec(1), RECORD_NEXT);  // begins here, ends in the next message
  RESP_ITEM* rest = nullptr;
  // With a rest pointer, the unpack stops at the message's end and returns the first descriptor
  // still to fill, here indent.
  UnpackRespRec(items, &rest);
  EXPECT_STREQ(id, "BB");
  EXPECT_EQ(std::string(details), std::string(1000, 'x'));
  ASSERT_EQ(rest, &items[2]);
  GetRespState(&state);
  EXPECT_EQ(state.recordsBefore, 1u);
  // Three bytes of record 1 are still to come in the next message.
  EXPECT_EQ(state.bytesToCome, 3u);
  // A reader that cannot resume traps.
  ASSERT_EQ(FindRespRec(1), RECORD_NEXT);
  // Without a rest pointer, an unpack of a split record cannot wait for the next message, so it
  // traps with ecCstsRecordLong.
  EXPECT_EQ(TrapOf([] {
              RESP_ITEM one[] = {{nullptr, RESP_END, 0, 0}};
              UnpackRespRec(one);
            }),
            ecCstsRecordLong);

  ASSERT_EQ(SetResponse(U(m3), 30), 0);
  ContinuedResponse(&state);
  // Unpacking resumes from rest with the record's remaining bytes.
  UnpackRespRec(rest);
  EXPECT_EQ(indent, 2);
  // Record 1 now counts as earlier, and record 2 is found whole.
  EXPECT_EQ(FindRespRec(1), RECORD_EARLIER);
  ASSERT_EQ(FindRespRec(2), RECORD_FOUND);
  UnpackRespRec(items);
  EXPECT_STREQ(id, "C");
  EXPECT_EQ(indent, 3);
  EXPECT_EQ(FindRespRec(3), RECORD_NONE);
}

TEST(CstsResponses, FaultsTrapWithTheirCodes) {
  // One record with a single byte item, used where only the header is at fault.
  const std::string one = Record("\x05");
  struct Case {
    const char* what;
    std::string message;
    int code;
  } cases[] = {
      {"length below 14", std::string("\xab\xcd\x00\x0d\x00\x03\x00\x01\x00\x00\x00\x00\x00\x00", 14), ecCstsShort},
      {"response below 16", std::string("\xab\xcd\x00\x0f\x00\x03\x81\x00\x00\x00\x00\x01\x00\x00\x00", 15),
       ecCstsShort},
      {"length above 1024", std::string("\xab\xcd\x04\x01\x00\x03\x81\x00\x00\x00\x00\x01\x00\x00", 14),
       ecCstsShort},
      {"error flag", Response(256, 1, CSTS_FLAG_ERROR, 1, one), ecCstsError},
      {"trailing length differs", Response(256, 1, 0, 1, std::string("\x00\x01\x05\x00\x02", 5)), ecCstsTrailer},
      {"trailing length missing", Response(256, 1, 0, 1, std::string("\x00\x01\x05", 3)), ecCstsSplit},
      {"undefined tag", Response(256, 1, 0, 1, Record("\xfa")), ecCstsTag},
      {"text without zero", Response(256, 1, 0, 1, std::string("\x00\x03\xf3" "ab\x03\x03", 7)), ecCstsError},
      {"number past the end", Response(256, 1, 0, 1, std::string("\x00\x03\xf2\x01", 4)), ecCstsSplit},
      {"records missing", Response(256, 1, 0, 3, ""), ecCstsMissing},
      {"more items than descriptors", Response(256, 1, 0, 1, Record("\x05\x06")), ecCstsRecordLong},
      {"fewer items than descriptors", Response(256, 1, 0, 1, Record("")), ecCstsRecordShort},
      {"item past its record", Response(256, 1, 0, 1, std::string("\x00\x01\xf1\x00\x01\x00\x01", 7)),
       ecCstsTrailer},
  };
  // Each case runs in its own trap; 0x1234 and 0x1235 are the test's own codes, so a message
  // rejected at the wrong step shows as one of them instead of the expected code.
  for (const Case& c : cases) {
    const int code = TrapOf([&] {
      if (SetResponse(U(c.message), static_cast<int>(c.message.size())) != 0) FollowErrorTrap(0x1234);
      if (FindRespRec(0) != RECORD_FOUND) FollowErrorTrap(0x1235);
      int32_t a = 0;
      RESP_ITEM items[] = {{&a, RESP_LONG, 0, 0}, {nullptr, RESP_END, 0, 0}};
      UnpackRespRec(items);
    });
    EXPECT_EQ(code, c.code) << c.what;
  }
  // A wrong leading marker does not trap: it ends the process with exit code 0x18 and writes FB18,
  // so EXPECT_EXIT runs it in a child.
  EXPECT_EXIT(
      {
        const std::string bad("\xde\xad\x00\x10\x00\x03\x81\x00\x00\x00\x00\x01\x00\x00\x00\x00", 16);
        SetResponse(U(bad), 16);
      },
      ::testing::ExitedWithCode(0x18), "FB18");
}

// A number sent as text into a numeric item is read with all its digits; one beyond what
// 32 bits hold is no value of the item: the answer cannot be read, and the error names it.
TEST(CstsResponses, TextNumbersAreReadWholeAndBeyond32BitsTrap) {
  const struct {
    const char* text;
    int32_t value;  // when read
    bool traps;
  } cases[] = {
      {"4294967295", -1, false},       {"-2147483648", INT32_MIN, false}, {"  +42abc", 42, false},
      {"000000000000042", 42, false},  {"4294967296", 0, true},           {"-2147483649", 0, true},
      {"9223372036854775808", 0, true}, {"18446744073709551617", 0, true},
  };
  // The cases show how text is read: leading spaces and a plus sign are skipped, reading stops at
  // the first non-digit, and leading zeros are fine. Values up to 4294967295 are taken, that one
  // stored as -1, while anything below INT32_MIN or above that maximum traps with ecCstsRange.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each number goes as a text item, tag f3 with a closing zero, inside a one-record response.
    const std::string m = Response(272, 1, 0, 1, Record("\xf3" + std::string(c.text) + std::string(1, '\0')));
    ASSERT_EQ(SetResponse(U(m), static_cast<int>(m.size())), 0);
    ASSERT_EQ(FindRespRec(0), RECORD_FOUND);
    int32_t v = 7;
    RESP_ITEM items[] = {{&v, RESP_LONG, 0, 0}, {nullptr, RESP_END, 0, 0}};
    ClearError();
    const bool trapped = ErrorTrapFollowed([&] { UnpackRespRec(items); });
    EXPECT_EQ(trapped, c.traps);
    if (c.traps) {
      EXPECT_EQ(LastErrorCode(), ecCstsRange);
      // CstsUnreadable counts the range code among those that make the answer unreadable, and the
      // error message quotes the offending text.
      EXPECT_TRUE(CstsUnreadable(LastErrorCode()));
      EXPECT_NE(std::string(LastErrorMsg()).find(c.text), std::string::npos) << LastErrorMsg();
    } else {
      EXPECT_EQ(v, c.value);
    }
    ClearError();
  }
}

TEST(CstsTextBodies, FindsKeysByCodeOrName) {
  const std::string err = ReadHexFixture("csts/error_12.hex");
  ASSERT_EQ(SetResponse(U(err), static_cast<int>(err.size())), 0);
  const char* end;
  // FindReqKeyword returns the value's start and sets end just past it; the value has no
  // terminating zero, so it is taken as the range v..end.
  const char* v = FindReqKeyword(kwERRORCODE, &end);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v, end), "12");
  char buf[80];
  v = FindReqKeyword(kwUSERMSG, &end);
  // StripDupQuotes copies the value into buf without its outer quotes and with doubled quotes made
  // single.
  EXPECT_STREQ(StripDupQuotes(v, end, buf, sizeof buf), "File not found");
  v = FindReqKeyword(kwDEVMSG, &end);
  EXPECT_STREQ(StripDupQuotes(v, end, buf, sizeof buf), "cfile:kuvclnt.cfg");
  // A missing key gives nullptr and also sets end to nullptr.
  EXPECT_EQ(FindReqKeyword(kwMESSAGE, &end), nullptr);
  EXPECT_EQ(end, nullptr);

  auto text = [](const std::string& body) {
    // Static, so the message stays alive after the lambda returns while the lookups below read it.
    static std::string m;
    // Only the low length byte is set and the high one is 0, so these bodies must stay under 242
    // bytes; the type 0x0006 has no response bit.
    m = std::string("\xab\xcd", 2) + static_cast<char>(0) + static_cast<char>(14 + body.size()) +
        std::string("\x00\x03\x00\x06\x00\x00\x00\x00\x00\x00", 10) + body;
    SetResponse(U(m), static_cast<int>(m.size()));
  };
  // Names match regardless of case and spaces around the value are dropped, so "5" is found.
  text("  qb$dbsetid = 5 ;MESSAGE='it''s here';");
  v = FindReqKeyword(kwQB_DBSETID, &end);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v, end), "5");
  v = FindReqKeyword(kwMESSAGE, &end);
  EXPECT_STREQ(StripDupQuotes(v, end, buf, sizeof buf), "it's here");
  // A 5-byte buffer holds four characters and the zero: "it's" of "it's here".
  EXPECT_STREQ(StripDupQuotes(v, end, buf, 5), "it's");
  EXPECT_STREQ(StripDupQuotes(nullptr, nullptr, buf, sizeof buf), "");
  // The short code QB$DS finds the same key as the long name.
  text("QB$DS=7;");
  v = FindReqKeyword(kwQB_DBSETID, &end);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v, end), "7");
}

TEST(CstsState, SavedAndRestored) {
  const std::string msg = ReadHexFixture("csts/response_256.hex");
  ASSERT_EQ(SetResponse(U(msg), static_cast<int>(msg.size())), 0);
  // CstsStateSize gives the buffer size the decoder's state needs.
  std::vector<char> saved(CstsStateSize());
  CstsSaveState(saved.data());
  const std::string err = ReadHexFixture("csts/error_12.hex");
  SetResponse(U(err), static_cast<int>(err.size()));
  // Restoring brings back the first response, header and records alike, after another message
  // replaced it.
  CstsRestoreState(saved.data());
  EXPECT_EQ(GetMsgHeader()->msgtype, 0x8100);
  EXPECT_EQ(FindRespRec(0), RECORD_FOUND);
}

// ---- message log ----------------------------------------------------------------

std::string Logged(const std::string& message) {
  // open_memstream collects the log in memory; text and size are valid after fclose, and text must
  // then be freed.
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  CSTSLogMsg(f, message.data(), static_cast<int>(message.size()));
  std::fclose(f);
  std::string out(text, size);
  std::free(text);
  // Each entry begins with a time line, dropped so the rest compares exactly.
  return out.substr(out.find('\n') + 1);  // after the time line
}

// Request header: marker, length 14 plus body, 00 03, the type without the response bit, id 42 (00
// 00 00 2a) and zero flags.
std::string Request(uint16_t type, const std::string& body) {
  std::string m = std::string("\xab\xcd", 2) + static_cast<char>((14 + body.size()) >> 8) +
                  static_cast<char>(14 + body.size()) + std::string("\x00\x03", 2) + static_cast<char>(type >> 8) +
                  static_cast<char>(type) + std::string("\x00\x00\x00\x2a\x00\x00", 6);
  return m + body;
}

TEST(CstsLog, OneReadableEntryPerMessage) {
  // A request body is logged one key per line, with the wanted list on a line of its own; the
  // 16-byte body gives len=30.
  EXPECT_EQ(Logged(Request(272, "DH=5;SR=x;>NH;NR")),
            "## len=30, prot=3, type=0x0110 (272), id=42, flags=0x0000\nDH=5;\nSR=x;\n>NH;NR\n\n");
  // Each record is logged as its length, its items in hex, its length again and a blank line;
  // printable runs of a text show in quotes and other bytes in hex, so the quote in ab'c shows as
  // 27.
  EXPECT_EQ(Logged(Response(266, 3, 1, 2, Record(std::string("\xf1\x01\x00", 3)) + Record(std::string("\xf3" "ab'c\0", 6)))),
            "## len=33, prot=3, type=0x810a (266), id=3, flags=0x0001, nrecs=2\n3\nf1 01 00\n3\n"
            "6\nf3 'ab' 27 'c' 00\n6\n\n\n");
  // A block item also gets a column of characters after '#', with dots for unprintable bytes and
  // the hex padded to line up.
  EXPECT_EQ(Logged(Response(261, 4, 0, 1, Record(std::string("\xf4\x00\x03" "a\x01z", 6)))),
            "## len=26, prot=3, type=0x8105 (261), id=4, flags=0x0000, nrecs=1\n6\n"
            "f4 00 03 61 01 7a" + std::string(38, ' ') + "# ..a.z\n6\n\n\n");
  // A long wanted list breaks after about 70 characters.
  std::string wanted = ">";
  for (int i = 0; i < 20; ++i) wanted += "KEYWORD" + std::to_string(i) + ";";
  const std::string log = Logged(Request(262, "FIRST=1;" + wanted));
  EXPECT_NE(log.find("FIRST=1;\n>KEYWORD0;"), std::string::npos);
  // More than four newlines show that the wanted list was broken across lines.
  EXPECT_GT(std::count(log.begin(), log.end(), '\n'), 4);
}

TEST(CstsLog, SecretsAreMasked) {
  // PASSWORD and SALT values are logged as '*', and the ';' inside the quoted password does not
  // end the value; the SALT name in the wanted list is kept.
  const std::string login = Logged(Request(257, "USERNAME=alice;PASSWORD='s3cr;t';SALT=ab;>SALT"));
  EXPECT_EQ(login.find("s3cr"), std::string::npos);
  EXPECT_NE(login.find("USERNAME=alice;\nPASSWORD=*;\nSALT=*;\n>SALT"), std::string::npos);
  // In a type 257 response the text item is logged as "f3 *", so the salt text does not appear.
  const std::string salt = Logged(Response(257, 5, 0, 1, Record(std::string("\xf3" "Xy\0", 4))));
  EXPECT_EQ(salt.find("Xy"), std::string::npos);
  EXPECT_NE(salt.find("f3 *"), std::string::npos);
  // A header claiming less than itself shows what is held (found by the fuzz target).
  const std::string shortHeader("\xab\x3f\x00\x00\x00\x01\x00\x01\x00\x7a\xf3\x41\x00\xf3" "ort", 17);
  // A header with length 0, below its own 14 bytes, still has the fields it holds printed.
  EXPECT_NE(Logged(shortHeader).find("## len=0, prot=1, type=0x0001 (1)"), std::string::npos);
  // A record whose item runs past it is noted, not fatal.
  const std::string bad = Logged(Response(256, 6, 0, 1, std::string("\x00\x02\xf2\x01\x00\x02", 6)));
  // An item that runs past its record is marked in the log, and logging goes on.
  EXPECT_NE(bad.find("f2 (runs past the record)"), std::string::npos);
}

}  // namespace
