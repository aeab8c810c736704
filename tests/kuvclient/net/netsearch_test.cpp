// The net search engine and record extractor against a scripted CSTS peer: query pieces,
// progress, held results, record parts in pieces from the answer cache, not-existing
// records, hits, and server data that does not hold together.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>

#include "lib/base/errtrap.h"
#include "lib/util/callback.h"
#include "kuvclient/net/nre.h"
#include "kuvclient/net/nse.h"
#include "lib/db/group/groupdb.h"
#include "tests/lib/db/group/fakes.h"
#include "tests/kuvclient/net/harness.h"
#include "tests/kuvclient/net/scripted.h"

namespace nettest {
namespace {

// ---- the server's side: a result of records, each a list of parts ----

struct Part {
  // One part of a server record: `abbrev` is matched against FLDABBREV and answered as it, `text`
  // goes out in pieces of at most `piece` bytes, and `hits` is summed into RHITS, sent as FHITS,
  // and makes the part appear in a 287 answer when above zero.
  std::string abbrev, text;
  int32_t hits = 0;
};
// `abs` is what ABSREC requests and answers use; the record's index in the result plus one is its
// RELREC, so results are numbered from 1 on the wire and from 0 here.
struct Rec {
  int32_t abs;
  std::vector<Part> parts;
};

// Answers 272 with the counts below (after an optional progress message) and 276, 277 and
// 287 from the records; pieces of at most `piece` bytes of text, at most `partsPerAnswer`
// parts an answer.
struct RecordScript {
  // The records in result order; its size is the record count of the 272 answer, and the index
  // decides the 0x0010 "more records" flag.
  std::vector<Rec> result;
  // Sent as the first item of the 272 answer and checked against SearchCounts::Hits.
  int32_t hits = 0;
  std::string progress;  // a 275 body sent before the search answer
  // With the default, a 2000-byte part goes out in pieces starting at 0, 800 and 1600.
  uint32_t piece = 800;
  // The most parts one 276 answer carries; a request's MAXFLDS can only lower it.
  int partsPerAnswer = 6;
  int32_t skew = 0;  // added to the STARTOFFSET answered (to send a piece that does not fit)
  // The search switches are checked in the order refuseSearch, hangUpOnSearch, searchAnswer,
  // silentSearch, so the first one set wins.
  bool refuseSearch = false;
  bool hangUpOnSearch = false;
  bool silentSearch = false;  // answer a search with its progress message only
  std::function<std::string(uint32_t id)> searchAnswer;  // replaces the search answer
  std::function<void(std::string*)> spoil;  // changes the bytes of 276 answers
  std::function<std::vector<std::string>(const ScriptRequest&)> records;  // replaces the 276 answers

  // Dispatches on the request type, reading the script's fields at call time, so a test may change
  // them between client calls; any type not handled here gets a type 1 error message with EC=20.
  std::vector<std::string> operator()(const ScriptRequest& r) {
    if (r.type == 272) {
      // A query piece marked MORE=1 gets no answer at all, so only the last piece of a long query
      // is waited for.
      if (r.Get("MORE") == "1") return {};
      // The EC value 23 travels to the client's error handler, where tests read it back.
      if (refuseSearch) return {TextMessage(1, r.id, "EC=23;UM='bad query';")};
      if (hangUpOnSearch) return {kHangUp};
      if (searchAnswer) return {searchAnswer(r.id)};
      if (silentSearch) return {TextMessage(275, r.id, progress)};
      std::vector<std::string> out;
      if (!progress.empty()) out.push_back(TextMessage(275, r.id, progress));
      // The search answer is one record of three numbers: hits, the record count, then 0.
      out.push_back(Response(272, r.id, 0,
                             {item::Num(hits) + item::Num(static_cast<int32_t>(result.size())) + item::Num(0)}));
      return out;
    }
    // POSITION "L" asks by link text: "X" followed by the title held in a record's first part.
    if (r.type == 276 && r.Get("POSITION") == "L") {
      // A link names the record whose title it gives after "X".
      for (const Rec& rec : result)
        if (!rec.parts.empty() && "X" + rec.parts[0].text == r.Get("QB$HOTLINK")) {
          // The link request is rewritten as a request by absolute number from part 0 at offset 0,
          // so it is answered by the same Records path; a link naming no title gets a 276 answer
          // with no records.
          ScriptRequest byNumber = r;
          byNumber.pairs = {{"POSITION", "A"}, {"ABSREC", std::to_string(rec.abs)}, {"RELFLD", "0"}, {"STARTOFFSET", "0"}};
          return Records(byNumber);
        }
      return {Response(276, r.id, 0, {})};
    }
    // The `records` hook takes over every 276 answer except link lookups.
    if (r.type == 276) return records ? records(r) : Records(r);
    if (r.type == 277) return Hits(r);
    if (r.type == 287) return PartsWithHits(r);
    return {TextMessage(1, r.id, "EC=20;UM=unknown;")};
  }

  // Finds the asked record: POSITION "R" matches RELREC against the 1-based index, any other
  // position matches ABSREC against `abs`. On a match the 0-based index goes to `*ordinal`; with
  // no match it returns null and leaves `*ordinal` as it was.
  const Rec* Locate(const ScriptRequest& r, int32_t* ordinal) const {
    for (size_t i = 0; i < result.size(); i++) {
      const bool match = r.Get("POSITION") == "R" ? static_cast<int32_t>(i) + 1 == std::stoi(r.Get("RELREC"))
                                                   : result[i].abs == std::stoi(r.Get("ABSREC"));
      if (match) {
        *ordinal = static_cast<int32_t>(i);
        return &result[i];
      }
    }
    return nullptr;
  }

  // Builds one 276 answer for the asked record: a window of its parts starting at the asked part,
  // each as one encoded record of the wanted items, cut short by MAXFLDS, by a 1024-byte budget,
  // or by a part whose text continues.
  std::vector<std::string> Records(const ScriptRequest& r) {
    int32_t ordinal = -1;
    const Rec* rec = Locate(r, &ordinal);
    // An unknown record gets an answer holding no records, which the client treats as a record
    // that does not exist.
    if (rec == nullptr) return {Response(276, r.id, 0, {})};
    size_t first = 0;
    // FLDABBREV picks the first part by abbreviation, taking the first match; an abbreviation the
    // record lacks gets a type 1 error with EC=12 rather than an empty answer.
    if (r.Has("FLDABBREV")) {
      first = rec->parts.size();
      for (size_t p = 0; p < rec->parts.size(); p++)
        if (rec->parts[p].abbrev == r.Get("FLDABBREV")) {
          first = p;
          break;
        }
      if (first == rec->parts.size()) return {TextMessage(1, r.id, "EC=12;UM='no such field';DM=FLDABBREV;")};
    } else if (std::stoi(r.Get("RELFLD")) > 0) {
      first = static_cast<size_t>(std::stoi(r.Get("RELFLD")) - 1);
      if (first >= rec->parts.size()) return {Response(276, r.id, 0, {})};  // no such part: no records
    }
    // A record with no parts still answers one record, with empty DATA and FLDABBREV and zeros
    // elsewhere, so the client learns the record exists though it has nothing to show.
    if (rec->parts.empty()) {  // none of the listed fields: the record with no part
      std::string items;
      for (const std::string& w : r.wanted)
        items += w == "ABSREC" ? item::Num(rec->abs) : w == "RELREC" ? item::Num(ordinal + 1)
               : w == "DATA" ? item::Raw("") : w == "FLDABBREV" ? item::Text("") : item::Num(0);
      return {Response(276, r.id, static_cast<size_t>(ordinal) + 1 < result.size() ? 0x0010 : 0, {items})};
    }
    // STARTOFFSET applies to the first part of the window only; later parts always start at byte
    // 0.
    uint32_t offset = static_cast<uint32_t>(std::stoi(r.Get("STARTOFFSET")));
    std::vector<std::string> records;
    // A byte budget counted from 16, each record adding its items plus 4; a record that would take
    // it past 1024 is left for the next request.
    uint32_t bytes = 16;
    // The window: MAXFLDS parts at most, and DIRECTION "P" walks back from the part asked.
    const int most = r.Has("MAXFLDS") ? std::min(partsPerAnswer, std::stoi(r.Get("MAXFLDS"))) : partsPerAnswer;
    const bool back = r.Get("DIRECTION") == "P";
    // DIRECTION "P" walks to lower part indexes, so the window runs from the asked part back
    // towards part 0.
    for (size_t p = first; p < rec->parts.size() && static_cast<int>(records.size()) < most; back ? p-- : p++) {
      const Part& part = rec->parts[p];
      // The offset is clamped to the text length, so an offset past the end sends empty data with
      // MORE 0. With a 2000-byte text and offset 800, `from` is 800, `data` holds 800 bytes and
      // `more` is true because 1600 < 2000.
      const uint32_t from = p == first ? std::min<uint32_t>(offset, part.text.size()) : 0;
      const std::string data = part.text.substr(from, piece);
      const bool more = from + data.size() < part.text.size();
      std::string items;
      for (const std::string& w : r.wanted) {
        // Only the first record of an answer carries the absolute number; the rest send 0.
        if (w == "ABSREC") items += item::Num(records.empty() ? rec->abs : 0);
        else if (w == "RELREC") items += item::Num(ordinal + 1);
        else if (w == "RHITS") {
          int32_t total = 0;
          for (const Part& q : rec->parts) total += q.hits;
          items += item::Num(total);
        } else if (w == "NFLDS") items += item::Num(static_cast<int32_t>(rec->parts.size()));
        else if (w == "RELEVANCE") items += item::Num(0);
        else if (w == "FLDABBREV") items += item::Text(part.abbrev);
        else if (w == "RELFLD") items += item::Num(static_cast<int32_t>(p) + 1);
        else if (w == "FHITS") items += item::Num(part.hits);
        else if (w == "STARTOFFSET") items += item::Num(static_cast<int32_t>(from) + skew);
        else if (w == "MORE") items += item::Num(more ? 1 : 0);
        else if (w == "DATA") items += item::Raw(data);
        else items += item::Absent();
      }
      // Stops before exceeding the budget, so even the first part may be left out when its items
      // are too big.
      if (bytes + items.size() + 4 > 1024) break;
      bytes += static_cast<uint32_t>(items.size() + 4);
      records.push_back(items);
      // A part whose text continues ends the answer, so the next request resumes that part from
      // its offset.
      if (more) break;  // the rest of this part comes with the next request
      // Going backwards stops after part 0, as there is no lower part.
      if (back && p == 0) break;
    }
    // 0x0010: more records exist on the server beyond this answer.
    const uint16_t flags = static_cast<size_t>(ordinal) + 1 < result.size() ? 0x0010 : 0;
    std::string message = Response(276, r.id, flags, records);
    // `spoil` sees the fully encoded message, so its byte positions index the response as sent.
    if (spoil) spoil(&message);
    return {message};
  }

  // Hits for any record: the same five bytes in two items, which the client is expected to join
  // after its hit header.
  std::vector<std::string> Hits(const ScriptRequest& r) {
    return {Response(277, r.id, 0, {item::Raw("\x01\x02\x03"), item::Raw("\x04\x05")})};
  }

  // Lists the 1-based numbers of the record's parts that have hits; parts with hits 2, 0, 1, 0
  // give "1" and "3". An ordinal past the result gives an answer with no records.
  std::vector<std::string> PartsWithHits(const ScriptRequest& r) {
    const size_t ordinal = static_cast<size_t>(std::stoi(r.Get("RELREC")) - 1);
    std::vector<std::string> records;
    for (size_t p = 0; ordinal < result.size() && p < result[ordinal].parts.size(); p++)
      if (result[ordinal].parts[p].hits > 0) records.push_back(item::Num(static_cast<int32_t>(p) + 1));
    return {Response(287, r.id, 0, records)};
  }
};

// ---- the client's side ----

class NetSearch : public NetTest {
 protected:
  // Builds the client over a scripted server that calls back into `script`, makes the extractor
  // first and then the search engine linked to it, locks both and activates them. Tests may change
  // the script after this, and later answers follow the change.
  void Start(RecordScript* script, int32_t version = 9) {
    // Only the pointer is captured, so the script must stay alive until TearDown resets the
    // server.
    server_ = std::make_unique<ScriptedServer>([script](const ScriptRequest& r) { return (*script)(r); });
    Open({server_->address()});
    connection_ = sa->Connect(0);
    ASSERT_GT(connection_, 0);
    NetPartLink link;
    link.serverAccess = sa->self;
    link.connection = connection_;
    // Tests check that search and record requests carry this handle as DBHANDLE "7".
    link.dbHandle = 7;
    link.makerServer = true;
    link.version = version;
    link.id = "BOOKS";
    reHandle_ = NetRECreate(link);
    seHandle_ = NetSECreate(link, reHandle_);
    re = static_cast<RE*>(mmLock(reHandle_));
    se = static_cast<SE*>(mmLock(seHandle_));
    re->Activate();
    se->Activate();
  }
  // Ends the search engine before the extractor it was created with, releases the server access,
  // runs the base teardown, and only then destroys the scripted server.
  void TearDown() override {
    if (se != nullptr) {
      nettest::EndObject(se, seHandle_);
    }
    if (re != nullptr) {
      nettest::EndObject(re, reHandle_);
    }
    if (sa != nullptr) sa->Release(-1);
    NetTest::TearDown();
    server_.reset();
  }
  // The requests of one type the server has received so far, in arrival order.
  std::vector<ScriptRequest> Sent(uint16_t type) { return server_->Requests(type); }
  // Clears `se` so TearDown does not end the engine a second time.
  void DestroySearch() {
    nettest::EndObject(se, seHandle_);
    se = nullptr;
  }
  // Reads up to `size` bytes of the current part from offset 0; a zero or negative count gives an
  // empty string.
  std::string Text(uint32_t size = 4096) {
    std::string out(size, '\0');
    const int32_t n = re->Reader->ReadText(0, out.data(), size);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  RE* re = nullptr;
  SE* se = nullptr;

 private:
  std::unique_ptr<ScriptedServer> server_;
  int connection_ = 0;
  mmHandle reHandle_ = mmHNULL, seHandle_ = mmHNULL;
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Each piece's written length, counting each apostrophe twice, stays within cNET_QUERY_PIECE, and
// the cases show the cut at 896 written bytes: 2000 plain bytes go as 896, 896 and 208.
TEST(NetQueryPieces, CutByWrittenLength) {
  struct Case {
    std::string query;
    std::vector<size_t> lengths;  // of the pieces as cut
  };
  const std::string dxp = "AND(\"" + Repeat('a', 1990) + "\",\"b\")";  // commas and quotes: written quoted
  const std::vector<Case> cases = {
      {Repeat('x', 2000), {896, 896, 208}},
      {Repeat('\'', 900), {448, 448, 4}},  // each apostrophe is written twice
      {Repeat('x', 895) + "''", {895, 2}},  // a doubled apostrophe never straddles the limit
      {dxp.substr(0, 896), {896}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> pieces = NetSEQueryPieces(c.query.c_str());
    std::vector<size_t> lengths;
    std::string joined;
    for (const std::string& p : pieces) {
      lengths.push_back(p.size());
      joined += p;
      EXPECT_LE(p.size() + static_cast<size_t>(std::count(p.begin(), p.end(), '\'')), cNET_QUERY_PIECE);
    }
    EXPECT_EQ(lengths, c.lengths) << c.query.substr(0, 20);
    // Pieces are cut from the query, not escaped, so joining them gives the query back.
    EXPECT_EQ(joined, c.query);
  }
}

// The 2000-byte query goes out as pieces of 896, 896 and 208 bytes; the first two carry MORE=1 and
// get no answer, and the last alone waits for the counts.
TEST_F(NetSearch, LongQueryGoesOutInPiecesAndOnlyTheLastWaits) {
  RecordScript script;
  script.result = {{11, {{"TI", "one"}}}, {12, {{"TI", "two"}}}};
  script.hits = 5;
  Start(&script);
  // 4 bytes before the run of 1983, and 7 after it.
  const std::string query = "IN(\"" + Repeat('w', 1983) + "\",\"TI\")";
  ASSERT_EQ(query.size(), 1994u);
  se->SetQuery((query + "xxxxxx").c_str());
  SearchCounts counts{};
  ASSERT_TRUE(se->Search(&counts, 1, 0)) << LastErrorMsg();
  EXPECT_EQ(counts.Records, 2u);
  EXPECT_EQ(counts.Hits, 5u);
  const std::vector<ScriptRequest> sent = Sent(272);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Get("SEARCHREQ").size(), 896u);
  EXPECT_EQ(sent[1].Get("SEARCHREQ").size(), 896u);
  EXPECT_EQ(sent[2].Get("SEARCHREQ").size(), 208u);
  EXPECT_EQ(sent[0].Get("MORE"), "1");
  EXPECT_EQ(sent[1].Get("MORE"), "1");
  EXPECT_FALSE(sent[2].Has("MORE"));
  EXPECT_EQ(sent[0].Get("SEARCHREQ") + sent[1].Get("SEARCHREQ") + sent[2].Get("SEARCHREQ"), query + "xxxxxx");
  EXPECT_EQ(sent[2].Get("DBHANDLE"), "7");
  EXPECT_EQ(sent[2].Get("PHRASELIMIT"), "-1");
  // The unanswered MORE pieces leave no request pending once Search returns.
  EXPECT_EQ(CstsPendingCount(), 0);
}

// With each apostrophe counting twice, piece one holds the quote and 447 apostrophes (895
// written), piece two 448 apostrophes (896), and piece three the remaining 105 and the closing
// quote.
TEST_F(NetSearch, QueryOfApostrophesStaysWithinTheBuffer) {
  RecordScript script;
  Start(&script);
  const std::string query = "\"" + Repeat('\'', 1000) + "\"";
  se->SetQuery(query.c_str());
  SearchCounts counts{};
  ASSERT_TRUE(se->Search(&counts, 1, 0)) << LastErrorMsg();
  std::string joined;
  for (const ScriptRequest& r : Sent(272)) joined += r.Get("SEARCHREQ");
  EXPECT_EQ(joined, query);
  EXPECT_EQ(Sent(272).size(), 3u);
}

// Keeps the first two values of each progress report; returning 0 lets the search go on.
int32_t KeepReport(const int32_t* values, void* data) {
  static_cast<std::vector<std::pair<int32_t, int32_t>>*>(data)->emplace_back(values[0], values[1]);
  return 0;
}

TEST_F(NetSearch, ProgressReachesTheCallbackWhileTheSearchWaits) {
  RecordScript script;
  script.result = {{1, {{"TI", "a"}}}};
  script.progress = "PC=50;NR='1200';";
  Start(&script);
  std::vector<std::pair<int32_t, int32_t>> reports;
  mmHandle cbHandle = CallBackSECreate(KeepReport, &reports);
  CallBack* cb = static_cast<CallBack*>(mmLock(cbHandle));
  se->SetCallBack(cb);
  se->SetQuery("\"cat\"");
  se->Register();
  SearchCounts counts{};
  EXPECT_TRUE(se->Search(&counts, 1, 0));
  se->Unregister();
  using P = std::pair<int32_t, int32_t>;
  // A report of 0 and 0 at the start, then the 275 progress message's values (the quoted count is
  // still read as 1200), then 100 with the record count when the answer arrives.
  EXPECT_EQ(reports, (std::vector<P>{{0, 0}, {50, 1200}, {100, 1}}));
  cb->Destroy();
  mmUnlock(cbHandle);
  mmFree(cbHandle);
}

// Leaves the search by error trap when the progress message's 50 arrives, before any search
// answer.
int32_t LeaveAtHalfway(const int32_t* values, void*) {
  if (values[0] == 50) FollowErrorTrap(0xFBEE);  // the client gives up from its progress function
  return 0;
}

TEST_F(NetSearch, DestroyCancelsASearchStillWaiting) {
  RecordScript script;
  script.progress = "PC=50;NR=7;";
  script.silentSearch = true;  // only the progress message comes
  Start(&script);
  mmHandle cbHandle = CallBackSECreate(LeaveAtHalfway, nullptr);
  CallBack* cb = static_cast<CallBack*>(mmLock(cbHandle));
  se->SetCallBack(cb);
  se->SetQuery("\"slow\"");
  se->Register();
  SearchCounts counts{};
  // The search unwinds through the trap with its 272 request still pending.
  EXPECT_TRUE(ErrorTrapFollowed([&] { se->Search(&counts, 1, 0); }));
  EXPECT_EQ(LastErrorCode(), 0xFBEE);
  ClearError();
  ASSERT_EQ(Sent(272).size(), 1u);
  const uint32_t id = Sent(272)[0].id;
  EXPECT_TRUE(CstsRequestPending(id));
  se->Unregister();
  // Ending the search engine drops the pending request and sends a type 3 request carrying the
  // same id.
  DestroySearch();
  EXPECT_FALSE(CstsRequestPending(id));
  // The type 3 request may reach the server after this call returns, so poll for up to 100 short
  // sleeps.
  for (int i = 0; i < 100 && Sent(3).empty(); i++) NativeSleep(1);
  ASSERT_EQ(Sent(3).size(), 1u);
  EXPECT_EQ(Sent(3)[0].id, id);
  cb->Destroy();
  mmUnlock(cbHandle);
  mmFree(cbHandle);
}

TEST_F(NetSearch, HeldResultUntilTheQueryOrPhraseLimitChanges) {
  RecordScript script;
  script.result = {{1, {{"TI", "a"}}}};
  Start(&script);
  SearchCounts counts{};
  se->SetQuery("");
  // An empty query succeeds without sending anything.
  EXPECT_TRUE(se->Search(&counts, 1, 0));  // an empty query sends nothing
  EXPECT_EQ(Sent(272).size(), 0u);
  // With the run flag 0, Search does nothing and returns false.
  EXPECT_FALSE(se->Search(&counts, 0, 0));  // no run flag: nothing is done
  se->SetQuery("\"cat\"");
  EXPECT_TRUE(se->Search(&counts, 1, 0));
  // Setting the same query again keeps the held result, so no second 272 goes out.
  se->SetQuery("\"cat\"");
  EXPECT_TRUE(se->Search(&counts, 1, 0));
  EXPECT_EQ(Sent(272).size(), 1u);
  EXPECT_EQ(counts.Records, 1u);
  // A new phrase limit drops the held result and asks again, now with PHRASELIMIT 3 instead of -1.
  se->SetPhraseLimit(3);
  EXPECT_TRUE(se->Search(&counts, 1, 0));
  ASSERT_EQ(Sent(272).size(), 2u);
  EXPECT_EQ(Sent(272)[1].Get("PHRASELIMIT"), "3");
  char buffer[4];
  // GetQuery writes at most the buffer's size including the terminator: 4 bytes give three
  // characters.
  se->GetQuery(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "\"ca");
}

TEST_F(NetSearch, OlderServersGetTheNormalisedQuery) {
  RecordScript script;
  Start(&script, 8);
  se->SetQuery("AND(\"a\",PHRASE(\"heart attack\"))");
  SearchCounts counts{};
  EXPECT_TRUE(se->Search(&counts, 1, 0));
  ASSERT_EQ(Sent(272).size(), 1u);
  // Server version 8 gets the query in upper case with PHRASE written as WNEAR(1, ...).
  EXPECT_EQ(Sent(272)[0].Get("SEARCHREQ"), "AND(\"A\",WNEAR(1,\"HEART\",\"ATTACK\"))");
}

TEST_F(NetSearch, ServerErrorFailsTheSearchAndTheNextOneAsksAgain) {
  RecordScript script;
  script.refuseSearch = true;
  script.result = {{1, {{"TI", "a"}}}};
  Start(&script);
  se->SetQuery("\"x\"");
  SearchCounts counts{};
  EXPECT_FALSE(se->Search(&counts, 1, 0));
  // The client's own error code is set, while the server's EC value 23 reaches the handler.
  EXPECT_EQ(LastErrorCode(), 0xFB28);
  ASSERT_EQ(handler->errors.size(), 1u);
  EXPECT_EQ(handler->errors[0].code, 23);
  script.refuseSearch = false;
  // The error left from the refused search does not fail this one; a new 272 is sent.
  EXPECT_TRUE(se->Search(&counts, 1, 0));  // the error left over does not fail it
  EXPECT_EQ(counts.Records, 1u);
  EXPECT_EQ(Sent(272).size(), 2u);
}

TEST_F(NetSearch, LostConnectionFailsTheSearch) {
  RecordScript script;
  script.hangUpOnSearch = true;
  Start(&script);
  se->SetQuery("\"x\"");
  SearchCounts counts{};
  EXPECT_FALSE(se->Search(&counts, 1, 0));
  // A hang-up fails the search with its own code, leaves the counts at 0 and leaves no request
  // pending.
  EXPECT_EQ(LastErrorCode(), 0xFB23);
  EXPECT_EQ(counts.Records, 0u);
  EXPECT_EQ(CstsPendingCount(), 0);
}

TEST_F(NetSearch, SearchAnswersThatDoNotHoldTogetherFailTheSearch) {
  struct Case {
    const char* what;
    std::function<std::string(uint32_t)> answer;
  };
  const std::vector<Case> cases = {
      {"no record", [](uint32_t id) { return Response(272, id, 0, {}); }},
      {"too few items", [](uint32_t id) { return Response(272, id, 0, {item::Num(3)}); }},
      {"undefined tag", [](uint32_t id) { return Response(272, id, 0, {std::string("\xfa\x01\x02")}); }},
      {"another type", [](uint32_t id) { return Response(276, id, 0, {item::Num(1) + item::Num(1) + item::Num(0)}); }},
      // Without a record count it would be a search that found nothing.
      {"record count absent", [](uint32_t id) { return Response(272, id, 0, {item::Num(3) + item::Absent() + item::Num(0)}); }},
      {"record count empty", [](uint32_t id) { return Response(272, id, 0, {item::Num(3) + "\xfe" + item::Num(0)}); }},
      {"record count empty text", [](uint32_t id) { return Response(272, id, 0, {item::Num(3) + item::Text("") + item::Num(0)}); }},
      {"record count no number", [](uint32_t id) { return Response(272, id, 0, {item::Num(3) + item::Text("many") + item::Num(0)}); }},
  };
  RecordScript script;
  script.result = {{1, {{"TI", "a"}}}};
  Start(&script);
  int n = 0;
  for (const Case& c : cases) {
    script.searchAnswer = c.answer;
    // Each case gets a new query, since the same query would be answered from the held result
    // without asking.
    se->SetQuery(("\"x" + std::to_string(n++) + "\"").c_str());
    ClearError();
    SearchCounts counts{};
    EXPECT_FALSE(se->Search(&counts, 1, 0)) << c.what;
    EXPECT_NE(LastErrorCode(), 0) << c.what;
    EXPECT_EQ(CstsPendingCount(), 0) << c.what;
  }
  script.searchAnswer = nullptr;
  ClearError();
  SearchCounts counts{};
  // After every broken answer the next request on the same connection is still answered.
  EXPECT_TRUE(se->Search(&counts, 1, 0));  // the connection still serves
  EXPECT_EQ(counts.Records, 1u);
}

// ---- the record extractor ----

TEST_F(NetSearch, PartTextReadInThreePieces) {
  RecordScript script;
  std::string text;
  // 2000 bytes cycling through a to z.
  for (int i = 0; i < 2000; i++) text.push_back(static_cast<char>('a' + i % 26));
  script.result = {{41, {{"TI", "Title"}, {"AB", text}, {"PY", "1999"}}}};
  Start(&script);
  se->SetQuery("\"t\"");
  // Positions the extractor on result ordinal 0, record 41.
  ASSERT_TRUE(se->LoadResult(nullptr, 0));
  re->SetFieldList("TI,AB,PY");
  // GotoRecord takes a 0-based part index, so 1 lands on AB, and RecordCount counts the record's
  // parts.
  FieldInfo* f = re->GotoRecord(1);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->Name, "AB");
  EXPECT_EQ(re->RecordCount(), 3);
  EXPECT_EQ(Text(), text);
  const std::vector<ScriptRequest> sent = Sent(276);
  // The first request asks by result ordinal (RELREC 1 for ordinal 0) with MAXDBRECS 8; the
  // 800-byte piece of AB ends that answer, so the rest comes at offsets 800 and 1600.
  ASSERT_EQ(sent.size(), 3u);  // part 1 from 0 (with parts 0 and 1), then from 800 and 1600
  EXPECT_EQ(sent[0].Get("POSITION"), "R");
  EXPECT_EQ(sent[0].Get("RELREC"), "1");
  EXPECT_EQ(sent[0].Get("MAXDBRECS"), "8");
  EXPECT_EQ(sent[1].Get("STARTOFFSET"), "800");
  EXPECT_EQ(sent[2].Get("STARTOFFSET"), "1600");
  // Read again from the cached answers: no new request.
  EXPECT_EQ(Text(), text);  // again, from the cache
  EXPECT_EQ(Sent(276).size(), 3u);
}

TEST_F(NetSearch, PartsComeFromTheCacheAndTheFieldListKeysIt) {
  RecordScript script;
  script.result = {{5, {{"TI", "t"}, {"AU", "a"}, {"SU", "s"}, {"PY", "p"}, {"PU", "u"}, {"LA", "l"}}}};
  Start(&script);
  se->SetQuery("\"t\"");
  ASSERT_TRUE(se->LoadResult(nullptr, 0));
  // The list is sent upper-cased and sorted as "AU,TI"; that form also keys the cache.
  re->SetFieldList("ti,au");
  ASSERT_NE(re->GotoRecord(0), nullptr);
  EXPECT_EQ(Sent(276).size(), 1u);
  // All six parts came in the first answer, which holds six parts at most.
  FieldInfo* f = re->GotoRecord(3);  // parts 0-5 came in one answer
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->Name, "PY");
  EXPECT_EQ(Text(), "p");
  int32_t part = -1;
  // GotoKey moves by abbreviation and reports the 0-based part index.
  ASSERT_NE(re->GotoKey("SU", &part), nullptr);
  EXPECT_EQ(part, 2);
  EXPECT_EQ(Sent(276).size(), 1u);
  EXPECT_EQ(Sent(276)[0].Get("FLDLIST"), "AU,TI");
  // Spaces and case do not change the key, so the cached answer serves.
  re->SetFieldList(" AU , ti");  // the same list
  ASSERT_NE(re->GotoRecord(4), nullptr);
  EXPECT_EQ(Sent(276).size(), 1u);
  re->SetFieldList("TI");  // another list asks again
  ASSERT_NE(re->GotoRecord(4), nullptr);
  EXPECT_EQ(Sent(276).size(), 2u);
  // The part count is already known, so a part past the last fails without asking.
  EXPECT_EQ(re->GotoRecord(6), nullptr);  // beyond the record's parts: no request
  EXPECT_EQ(Sent(276).size(), 2u);
  // A failed move returns the current part, still PU at index 4 from the last move.
  EXPECT_STREQ(re->GotoKey(nullptr, &part)->Name, "PU");  // a failed move keeps the place
  EXPECT_EQ(part, 4);
  // Reading on (offset -1) after a move starts at the beginning of the part moved to.
  char c[8] = {};
  EXPECT_EQ(re->Reader->ReadText(0, c, 1), 1);
  // The previous read took the part's only byte, so reading on gives 0.
  EXPECT_EQ(re->Reader->ReadText(-1, c, 4), 0);  // the part's one byte was read
  ASSERT_NE(re->GotoKey("LA", &part), nullptr);
  EXPECT_EQ(re->Reader->ReadText(-1, c, 4), 1);
  EXPECT_EQ(c[0], 'l');
}

// Global because the trace function takes no data pointer of its own.
std::vector<std::string> gTraced;
// Checks that the traced bytes equal the text given with them, keeps the text, and returns true.
bool TraceRecord(ServerAccess*, int, int length, const void* data, const char* text) {
  EXPECT_EQ(std::string(static_cast<const char*>(data), static_cast<size_t>(length)), text);
  gTraced.emplace_back(text);
  return true;
}

// One trace line per record answer, the absolute number followed by its parts' abbreviations; a
// part served from the cache adds no line.
TEST_F(NetSearch, RecordTraceNamesEachRecordOfAnAnswerWithItsParts) {
  RecordScript script;
  script.result = {{5, {{"TI", "t"}, {"AU", "a"}}}, {6, {{"TI", "u"}}}};
  Start(&script);
  se->SetQuery("\"t\"");
  ASSERT_TRUE(se->LoadResult(nullptr, 0));
  gTraced.clear();
  SALogTo(sa, TraceRecord);
  ASSERT_NE(re->GotoRecord(0), nullptr);
  ASSERT_NE(re->GotoRecord(1), nullptr);  // from the cache: no trace
  ASSERT_TRUE(se->LoadResult(nullptr, 1));
  ASSERT_NE(re->GotoRecord(0), nullptr);
  SALogTo(sa, nullptr);
  EXPECT_EQ(Sent(276).size(), 2u);
  EXPECT_EQ(gTraced, (std::vector<std::string>{"5,TI,AU", "6,TI"}));
}

// Reading a record's parts out of order: each request asks only for parts the cache does
// not hold, backwards when the part after the one wanted is held, and up to the next held
// part otherwise, so eight parts take three answers of three parts.
TEST_F(NetSearch, PartsWindowAsksOnlyForPartsNotHeld) {
  RecordScript script;
  script.partsPerAnswer = 3;
  Rec rec{5, {}};
  for (int i = 0; i < 8; i++) rec.parts.push_back({"F" + std::to_string(i), "text " + std::to_string(i)});
  script.result = {rec};
  Start(&script);
  se->SetQuery("\"t\"");
  ASSERT_TRUE(se->LoadResult(nullptr, 0));
  re->SetFieldList("*F");
  // Part 5 onward: parts 5, 6 and 7 fill the three-part answer.
  ASSERT_NE(re->GotoRecord(5), nullptr);  // parts 5-7
  // Part 5 is held, so the request starts at RELFLD 5 with DIRECTION "P" and walks back over parts
  // 4, 3 and 2.
  ASSERT_NE(re->GotoRecord(4), nullptr);  // part 5 is held: backwards, parts 4-2
  // Part 2 is held, so the request goes forward from RELFLD 1 with MAXFLDS 2, asking for parts 0
  // and 1 only.
  ASSERT_NE(re->GotoRecord(0), nullptr);  // part 2 is held: two parts, 0 and 1
  std::vector<ScriptRequest> sent = Sent(276);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[0].Has("DIRECTION"));
  EXPECT_FALSE(sent[0].Has("MAXFLDS"));
  EXPECT_EQ(sent[1].Get("RELFLD"), "5");
  EXPECT_EQ(sent[1].Get("DIRECTION"), "P");
  EXPECT_FALSE(sent[1].Has("MAXFLDS"));
  EXPECT_EQ(sent[2].Get("RELFLD"), "1");
  EXPECT_EQ(sent[2].Get("MAXFLDS"), "2");
  EXPECT_FALSE(sent[2].Has("DIRECTION"));
  for (int i = 0; i < 8; i++) {
    FieldInfo* f = re->GotoRecord(i);
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ(std::string(f->Name), "F" + std::to_string(i));
    EXPECT_EQ(Text(), "text " + std::to_string(i));
  }
  // Every part of the loop came from the cache.
  EXPECT_EQ(Sent(276).size(), 3u);
}

TEST_F(NetSearch, NotExistingRecordIsNotAskedAgain) {
  RecordScript script;
  script.result = {{5, {{"TI", "t"}}}};
  Start(&script);
  se->SetQuery("\"t\"");
  // Ordinal 3 is past the one-record result, so the server answers with no records.
  ASSERT_TRUE(se->LoadResult(nullptr, 3));
  EXPECT_EQ(re->GotoRecord(0), nullptr);
  EXPECT_EQ(re->RecordCount(), 0);
  // The empty answer is remembered: the second move fails without a new request.
  EXPECT_EQ(re->GotoRecord(0), nullptr);
  EXPECT_EQ(Sent(276).size(), 1u);
  // Asked by absolute number: 99 is not in the result, while 5 is ordinal 0 and its hit byte is
  // overwritten with 0.
  EXPECT_EQ(se->RecordOrdinal("BOOKS", 99, nullptr), cNOT_FOUND);  // absolute record 99: none
  uint8_t hit = 9;
  EXPECT_EQ(se->RecordOrdinal("BOOKS", 5, &hit), 0);
  EXPECT_EQ(hit, 0);
}

TEST_F(NetSearch, RecordsWithoutListedPartsAndPartsBeyondTheLast) {
  RecordScript script;
  script.result = {{5, {}}, {6, {{"TI", "t"}, {"AU", "a"}}}};
  Start(&script);
  se->SetQuery("\"t\"");
  ASSERT_TRUE(se->LoadResult(nullptr, 0));
  // A record with no parts reports 0 parts and no part to move to, while its hit information still
  // names record 5.
  EXPECT_EQ(re->RecordCount(), 0);
  EXPECT_EQ(re->GotoRecord(0), nullptr);
  HitInfo info;
  EXPECT_TRUE(re->GetHitInfo(&info, nullptr));  // the record is there
  EXPECT_EQ(info.Record, 5);
  EXPECT_EQ(Sent(276).size(), 1u);
  // A part beyond the last of a record not yet seen: nothing, and the record stays readable.
  ASSERT_TRUE(se->LoadResult(nullptr, 1));
  // RELFLD 6 on a two-part record gets an empty answer; the failed move must not keep the record
  // from being read.
  EXPECT_EQ(re->GotoRecord(5), nullptr);
  ASSERT_NE(re->GotoRecord(1), nullptr) << LastErrorMsg();
  EXPECT_EQ(Text(), "a");
  EXPECT_EQ(re->RecordCount(), 2);
}

TEST_F(NetSearch, HotLinkLeadsToItsRecordOrLeavesThePlace) {
  RecordScript script;
  script.result = {{5, {{"TI", "first"}}}, {9, {{"TI", "cats"}, {"AU", "felix"}}}};
  Start(&script);
  se->SetQuery("\"t\"");
  ASSERT_TRUE(se->LoadResult(nullptr, 0));
  ASSERT_NE(re->GotoRecord(0), nullptr);
  // An escape byte followed by a title no record has.
  const std::string unknown = "\x1bXdogs";
  // An unknown link returns 2 and keeps the current place.
  EXPECT_EQ(re->FollowHotlink(unknown.data(), static_cast<int32_t>(unknown.size())), 2);
  EXPECT_EQ(Text(), "first");  // the place stays
  // Only the text between the first escape and the next is sent as QB$HOTLINK.
  const std::string link = "\x1bXcats\x1bP..";
  EXPECT_EQ(re->FollowHotlink(link.data(), static_cast<int32_t>(link.size())), 1);
  ASSERT_FALSE(Sent(276).empty());
  EXPECT_EQ(Sent(276).back().Get("POSITION"), "L");
  EXPECT_EQ(Sent(276).back().Get("QB$HOTLINK"), "Xcats");
  EXPECT_EQ(Text(), "cats");
  ASSERT_NE(re->GotoRecord(1), nullptr);
  EXPECT_EQ(Text(), "felix");
  HitInfo info;
  ASSERT_TRUE(re->GetHitInfo(&info, nullptr));
  EXPECT_EQ(info.Record, 9);
  // A null link also returns 2.
  EXPECT_EQ(re->FollowHotlink(nullptr, 4), 2);
}

TEST_F(NetSearch, RequestKeysFollowMarkupAndServerVersion) {
  struct Case {
    int32_t version;
    uint32_t markup;
    std::string ml, qml;
    std::vector<std::string> extraWanted;
  };
  // Each case pairs a server version and markup bits with the MARKUPLEVEL, QB$MARKUPLEVEL and
  // extra wanted items the request must carry.
  const std::vector<Case> cases = {
      {9, 0x1 | 0x8, "W", "T", {"HOLDINGS", "LEVEL", "FLDTYPE", "HLUSAGE"}},
      {4, 0x2 | 0x4 | 0x10 | 0x20, "SHC", "X", {}},
      {6, 0x100 | 0x80 | 0x40 | 0x200, "", "FBGD", {"HOLDINGS"}},
  };
  RecordScript script;
  script.result = {{5, {{"TI", "t"}}}};
  Start(&script);
  int n = 0;
  for (const Case& c : cases) {
    // A fresh extractor of this server version over the same connection.
    NetPartLink link;
    link.serverAccess = sa->self;
    link.connection = 1;
    link.dbHandle = 7;
    link.makerServer = true;
    link.version = c.version;
    mmHandle h = NetRECreate(link);
    RE* x = static_cast<RE*>(mmLock(h));
    x->Activate();
    x->SetMarkup(c.markup);
    // This extractor has no search engine, so its query and result ordinal are set directly.
    NetRESetQuery(x, "\"t\"", -1);
    NetREPositionOrdinal(x, 0);
    EXPECT_NE(x->GotoRecord(0), nullptr);
    // Each case's extractor sends exactly one 276 request, so the n-th request belongs to the n-th
    // case.
    const ScriptRequest r = Sent(276).at(static_cast<size_t>(n++));
    EXPECT_EQ(r.Get("MARKUPLEVEL"), c.ml) << c.version;
    EXPECT_EQ(r.Get("QB$MARKUPLEVEL"), c.qml) << c.version;
    // Items past the first eleven wanted ones are the extras that depend on version and markup.
    std::vector<std::string> extra(r.wanted.begin() + 11, r.wanted.end());
    EXPECT_EQ(extra, c.extraWanted) << c.version;
    x->DeActivate();
    x->Destroy();
    mmUnlock(h);
    mmFree(h);
  }
}

// 51 records each read once need 51 answers; the cache keeps 50, so the first one read, ordinal 0,
// is replaced while the last one read, ordinal 50, is still held.
TEST_F(NetSearch, LeastRecentlyUsedAnswerMakesRoom) {
  RecordScript script;
  for (int i = 0; i < 51; i++) script.result.push_back({100 + i, {{"TI", "t" + std::to_string(i)}}});
  Start(&script);
  se->SetQuery("\"t\"");
  const uint32_t before = NetRECacheEntries();
  for (int i = 0; i < 51; i++) {
    ASSERT_TRUE(se->LoadResult(nullptr, i));
    ASSERT_NE(re->GotoRecord(0), nullptr);
    EXPECT_EQ(Text(), "t" + std::to_string(i));
  }
  EXPECT_EQ(NetRECacheEntries(), 50u);
  // The cache begins at or below its 50 entries.
  EXPECT_LE(before, 50u);
  ASSERT_TRUE(se->LoadResult(nullptr, 50));  // the newest is held
  ASSERT_NE(re->GotoRecord(0), nullptr);
  EXPECT_EQ(Sent(276).size(), 51u);
  ASSERT_TRUE(se->LoadResult(nullptr, 0));  // the oldest was replaced
  ASSERT_NE(re->GotoRecord(0), nullptr);
  EXPECT_EQ(Sent(276).size(), 52u);
}

TEST_F(NetSearch, AnswersGivenBackUnderMemoryPressureAreAskedAgain) {
  RecordScript script;
  script.result = {{5, {{"TI", "title"}, {"AU", "author"}}}, {6, {{"TI", "other"}}}};
  Start(&script);
  se->SetQuery("\"t\"");
  ASSERT_TRUE(se->LoadResult(nullptr, 0));
  ASSERT_NE(re->GotoRecord(1), nullptr);
  EXPECT_EQ(Text(), "author");
  ASSERT_GE(NetRECacheEntries(), 1u);
  // Asks for more than the budget has free, so every cached answer is given back.
  mmReclaimMem(mmNBytes(0x100) + 1, 0);  // more than the budget has free: every cached answer goes back
  EXPECT_EQ(NetRECacheEntries(), 0u);
  const size_t before = Sent(276).size();
  // The place survives the reclaim; its text is fetched again.
  EXPECT_EQ(Text(), "author");  // the place is kept; the text is asked again
  ASSERT_NE(re->GotoRecord(0), nullptr);
  EXPECT_EQ(Text(), "title");
  EXPECT_GT(Sent(276).size(), before);
}

TEST_F(NetSearch, HitsOfARecordAndItsPartsWithHits) {
  RecordScript script;
  // Parts TI and SU have 2 and 1 hits, a total of 3.
  script.result = {{5, {{"TI", "t", 2}, {"AU", "a"}, {"SU", "s", 1}, {"PY", "p"}}}};
  Start(&script);
  se->SetQuery("\"t\"");
  ASSERT_TRUE(se->LoadResult(nullptr, 0));
  ASSERT_NE(re->GotoRecord(0), nullptr);
  HitInfo info;
  ASSERT_TRUE(re->GetHitInfo(&info, "*A"));
  EXPECT_STREQ(HitInfoDatabaseId(&info), "BOOKS");
  EXPECT_EQ(info.Record, 5);
  EXPECT_EQ(HitInfoCount(&info), 3u);
  mmHandle hits = HitInfoHits(&info);
  ASSERT_NE(hits, mmHNULL);
  ASSERT_EQ(NetHitDataLength(hits), 5u);
  // The five bytes of the 277 answer follow the hit header.
  EXPECT_EQ(std::memcmp(static_cast<const char*>(mmGetPtr(hits)) + cNET_HITS_HEADER, "\x01\x02\x03\x04\x05", 5), 0);
  mmFree(hits);
  int32_t part = 0, figure = 0;
  // Searching forward from part 0 finds SU at index 2, and a second forward search from there
  // finds none.
  ASSERT_NE(re->FindHit(+1, cHIT_MARKER, 8, &part, nullptr), nullptr);
  EXPECT_EQ(part, 2);
  EXPECT_EQ(re->FindHit(+1, cHIT_MARKER, 8, &part, nullptr), nullptr);
  ASSERT_NE(re->FindHit(-1, cHIT_MARKER, 8, &part, nullptr), nullptr);
  EXPECT_EQ(part, 0);
  ASSERT_NE(re->FindHit(0, cHIT_MARKER, 8, &part, &figure), nullptr);
  EXPECT_EQ(figure, 2);
  // The list of parts with hits is asked once, by RELREC 1, and serves every later FindHit.
  EXPECT_EQ(Sent(287).size(), 1u);
  EXPECT_EQ(Sent(287)[0].Get("RELREC"), "1");
  int32_t first = -1;
  ASSERT_NE(RecordExtractorNextHit(re, &(first = 0)), nullptr);
  EXPECT_EQ(first, 2);
}

TEST_F(NetSearch, PieceThatDoesNotHoldTheOffsetFailsTheRead) {
  RecordScript script;
  script.result = {{5, {{"AB", Repeat('z', 1500)}}}};
  Start(&script);
  se->SetQuery("\"t\"");
  ASSERT_TRUE(se->LoadResult(nullptr, 0));
  ASSERT_NE(re->GotoRecord(0), nullptr);
  // The second piece, asked from 800, claims to start at 900.
  script.skew = 100;  // the next piece claims to start 100 bytes later than asked
  ClearError();
  const std::string text = Text();
  // The read keeps the first 800 bytes and fails on the piece that does not fit.
  EXPECT_EQ(text.size(), 800u);  // what held together
  EXPECT_EQ(LastErrorCode(), 0xFB3A);
  ClearError();
}

TEST_F(NetSearch, BrokenRecordAnswersFailTheFindAndLeaveTheConnectionWorking) {
  struct Case {
    const char* what;
    std::function<void(std::string*)> spoil;
    int32_t skew;
  };
  // Each case breaks one record answer, either in its bytes or by a negative STARTOFFSET.
  const std::vector<Case> cases = {
      {"trailing length", [](std::string* m) { (*m)[m->size() - 1] ^= 0x01; }, 0},
      {"records promised", [](std::string* m) { (*m)[15] = static_cast<char>((*m)[15] + 1); }, 0},
      {"undefined tag", [](std::string* m) { (*m)[18] = static_cast<char>(250); }, 0},
      {"continues no record", [](std::string* m) { (*m)[18] = 0; }, 0},
      {"item past the record", [](std::string* m) { (*m)[16] = static_cast<char>((*m)[16] + 1); }, 0},
      {"negative offset", nullptr, -5},
  };
  RecordScript script;
  script.result = {{5, {{"TI", "title"}, {"AU", "author"}}}};
  Start(&script);
  se->SetQuery("\"t\"");
  int32_t fieldListCase = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(se->LoadResult(nullptr, 0));
    // A new field list each time keeps the broken answer from being served from the cache.
    re->SetFieldList(("TI,AU,X" + std::to_string(fieldListCase++)).c_str());  // not cached
    script.spoil = c.spoil;
    script.skew = c.skew;
    ClearError();
    EXPECT_EQ(re->GotoRecord(0), nullptr) << c.what;
    EXPECT_NE(LastErrorCode(), 0) << c.what;
    script.spoil = nullptr;
    script.skew = 0;
    ClearError();
    // A fresh request after the broken one is read and cached as usual.
    ASSERT_NE(re->GotoRecord(1), nullptr) << c.what;  // the next answer is read as usual
    EXPECT_EQ(Text(), "author") << c.what;
  }
  // Only the good answers were cached, one per case.
  EXPECT_EQ(NetRECacheEntries(), cases.size());
}

// A clock a thousand times as fast as the real one: 120 s pass in 0.12 s.
uint64_t FastClock() {
  // Fixed on the first call, so the clock starts at 1000000 and gains 1000 per real millisecond:
  // 120 real ms add 120000.
  static const auto start = std::chrono::steady_clock::now();
  return 1000000 + 1000 * static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - start)
                                                    .count());
}

// A record answer is bounded by what its request asked: no more records than asked for,
// and all of it within the request's 120 s, however many messages say "more follows". A
// server that goes past either is given up (its stream cannot be read on) and the find
// fails with the reason.
class RecordAnswerBounds : public NetSearch {
 protected:
  // One part of record `abs` as the request wants it.
  static std::string Part(const ScriptRequest& r, int32_t abs) {
    // ABSREC gets `abs`, FLDABBREV "TI", DATA "t", and RELFLD, NFLDS and RELREC 1; every other
    // wanted item is 0.
    std::string items;
    for (const std::string& w : r.wanted)
      items += w == "ABSREC" ? item::Num(abs) : w == "FLDABBREV" ? item::Text("TI") : w == "DATA" ? item::Raw("t")
             : w == "RELFLD" || w == "NFLDS" || w == "RELREC" ? item::Num(1) : item::Num(0);
    return items;
  }
  // The first record of the result read while the server answers 276 with `answer`: the
  // find fails with `code` (and `message`, when given), and the server is down for `down`.
  void ExpectGivenUp(std::function<std::vector<std::string>(const ScriptRequest&)> answer, bool fastClock, int code,
                     const char* message, const char* down) {
    script_.result = {{5, {{"TI", "t"}}}};
    script_.hits = 1;
    Start(&script_);
    se->SetQuery("\"t\"");
    script_.records = std::move(answer);
    ClearError();
    if (fastClock) NativeSetClockSource(FastClock);
    se->LoadResult(nullptr, 0);
    EXPECT_EQ(re->GotoRecord(0), nullptr);
    // The real clock comes back before any assertion, so a failing check cannot leave the fast
    // clock in place.
    NativeSetClockSource(nullptr);
    ASSERT_FALSE(Sent(276).empty());
    EXPECT_EQ(LastErrorCode(), code);
    if (message != nullptr) {
      EXPECT_STREQ(LastErrorMsg(), message);
    }
    ASSERT_EQ(NetServerAccessServerStates(sa).size(), 1u);
    EXPECT_EQ(NetServerAccessServerStates(sa)[0].down, down);
    ClearError();
  }

 private:
  // Outlives the scripted server, which TearDown resets first.
  RecordScript script_;
};

TEST_F(RecordAnswerBounds, MoreRecordsThanAskedForGiveTheServerUp) {
  // A find by result ordinal asks for eight records; twelve come, one a message.
  ExpectGivenUp(
      [](const ScriptRequest& r) {
        std::vector<std::string> out;
        // Twelve messages of one record each, the first eleven flagged 0x0001, against a request
        // that asked for eight.
        for (int32_t i = 0; i < 12; ++i) out.push_back(Response(276, r.id, i < 11 ? 0x0001 : 0, {Part(r, 100 + i)}));
        return out;
      },
      false, ecCstsTooMany, nullptr, "what it sent could not be read: CSTS response holds more records than asked for");
}

TEST_F(RecordAnswerBounds, AnAnswerThatNeverEndsIsGivenUpAtItsTimeOut) {
  // The same part again and again, each message saying more follows.
  ExpectGivenUp(
      [](const ScriptRequest& r) { return std::vector<std::string>{Response(276, r.id, 0x0001, {Part(r, 5)}), kRepeat}; },
      true, ecCstsLost, "No answer from the server within 120 s", "no answer within 120 s");
}

// The caller's hit list in a block and in a paged handle whose segments split its header
// and its hits: the same pieces either way.
TEST_F(NetSearch, RecordSetHitsAreMarkedOnceInPiecesThatFit) {
  RecordScript script;
  script.result = {{5, {{"TI", "title"}}}, {6, {{"TI", "other"}}}};
  Start(&script);
  // 1000 bytes whose values run 0 to 255 and wrap.
  std::string hits(1000, '\0');
  for (size_t i = 0; i < hits.size(); i++) hits[i] = static_cast<char>(i);
  std::string hex;
  // The HITS values sent are the bytes as two upper-case hex digits each.
  for (unsigned char c : hits) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", c);
    hex += two;
  }
  size_t marksBefore = 0, recordsBefore = 0;
  for (int32_t record : {5, 6}) {
    const bool paged = record == 6;
    SCOPED_TRACE(paged ? "paged" : "block");
    mmHandle owned = paged ? mmAlloc(cNET_HITS_HEADER + 1000, mmPAGED, 2, 16) : mmAlloc(cNET_HITS_HEADER + 1000, mmBLOCK | mmZERO, 2, 0);
    uint8_t header[cNET_HITS_HEADER] = {};
    std::memcpy(header + 4, "TI", 2);
    const uint32_t length = 1000;
    // The hit length is copied in native byte order at offset 16 of the header.
    std::memcpy(header + 16, &length, 4);
    mmPut(header, owned, 0, cNET_HITS_HEADER);
    mmPut(hits.data(), owned, cNET_HITS_HEADER, static_cast<uint32_t>(hits.size()));
    RecordLocator locator{};
    std::snprintf(locator.DatabaseId, sizeof locator.DatabaseId, "BOOKS");
    locator.Record = record;
    locator.Owned = owned;
    ASSERT_TRUE(re->SetRecordSet(&locator));
    // The caller's handle is freed before any move, so SetRecordSet must have taken what it needs
    // from it.
    mmFree(owned);
    ASSERT_NE(re->GotoRecord(0), nullptr);
    EXPECT_EQ(Text(), paged ? "other" : "title");
    // A second move in the same record marks nothing again.
    ASSERT_NE(re->GotoRecord(0), nullptr);
    const std::vector<ScriptRequest> marks = Sent(278);
    // 1000 hit bytes are 2000 hex characters, sent as 896, 896 and 208, that is 448, 448 and 104
    // bytes.
    ASSERT_EQ(marks.size(), marksBefore + 3);  // 448 + 448 + 104 bytes
    std::string sent;
    for (size_t i = marksBefore; i < marks.size(); i++) {
      EXPECT_EQ(marks[i].Get("ABSREC"), std::to_string(record));
      EXPECT_EQ(marks[i].Get("FLDABBREV"), "TI");
      // Every piece but the last carries MORE.
      EXPECT_EQ(marks[i].Has("MORE"), i + 1 < marks.size());
      sent += marks[i].Get("HITS");
    }
    EXPECT_EQ(sent, hex);
    const std::vector<ScriptRequest> records = Sent(276);
    ASSERT_EQ(records.size(), recordsBefore + 1);
    EXPECT_EQ(records.back().Get("POSITION"), "A");
    EXPECT_EQ(records.back().Get("ABSREC"), std::to_string(record));
    // The record is fetched by absolute number, one part at a time.
    EXPECT_EQ(records.back().Get("MAXFLDS"), "1");
    marksBefore = marks.size();
    recordsBefore = records.size();
  }
}

// A group of three net databases on one server (database handles 7, 8, 9) holding 5, 0 and
// 7 records: counts are summed member by member and records reach the member that has them.
TEST_F(NetSearch, GroupOfNetDatabasesRoutesRecordsToTheirMember) {
  std::map<std::string, RecordScript> members;
  const char* ids[] = {"A", "B", "C"};
  const int32_t sizes[] = {5, 0, 7};
  for (int m = 0; m < 3; m++) {
    // Scripts are keyed by the DBHANDLE string, "7" to "9"; member m's records are numbered 1000 *
    // (m + 1) + i and its hits are twice its size.
    RecordScript& s = members[std::to_string(7 + m)];
    for (int32_t i = 0; i < sizes[m]; i++)
      s.result.push_back({1000 * (m + 1) + i, {{"TI", std::string(ids[m]) + std::to_string(i)}}});
    s.hits = sizes[m] * 2;
  }
  // Routes each request to the member script named by its DBHANDLE.
  ScriptedServer server([&](const ScriptRequest& r) { return members[r.Get("DBHANDLE")](r); });
  Open({server.address()});
  const int connection = sa->Connect(0);
  ASSERT_GT(connection, 0);

  struct Member {
    mmHandle re, se, vdb;
  };
  std::vector<Member> parts;
  mmHandle gh = GroupDatabaseCreate("ALL");
  VDB* g = static_cast<VDB*>(mmLock(gh));
  g->Activate();
  for (int m = 0; m < 3; m++) {
    NetPartLink link;
    link.serverAccess = sa->self;
    link.connection = connection;
    link.dbHandle = 7 + m;
    link.makerServer = true;
    link.version = 9;
    link.id = ids[m];
    Member p;
    p.re = NetRECreate(link);
    p.se = NetSECreate(link, p.re);
    kuvztest::FakeVDB* v;
    p.vdb = kuvztest::Make(&v, std::vector<std::pair<std::string, std::string>>{{"L01", ids[m]}});
    v->records = static_cast<RE*>(mmGetPtr(p.re));
    v->search = static_cast<SE*>(mmGetPtr(p.se));
    ASSERT_TRUE(g->AddMember(p.vdb));
    parts.push_back(p);
  }
  SE* gse = g->Search;
  RE* gre = g->Records;
  gse->Activate();
  gre->Activate();
  gse->SetQuery("\"q\"");
  SearchCounts counts{};
  ASSERT_TRUE(gse->Search(&counts, 1, 0)) << LastErrorMsg();
  // 5 + 0 + 7 records and 10 + 0 + 14 hits, from one 272 per member.
  EXPECT_EQ(counts.Records, 12u);
  EXPECT_EQ(counts.Hits, 24u);
  EXPECT_EQ(server.Requests(272).size(), 3u);
  const struct {
    int32_t ordinal;
    const char* text;
  } loads[] = {{0, "A0"}, {5, "C0"}, {6, "C1"}, {11, "C6"}, {4, "A4"}};
  for (const auto& l : loads) {
    ASSERT_TRUE(gse->LoadResult(nullptr, l.ordinal)) << l.ordinal;
    gre->SetFieldList("TI");
    ASSERT_NE(gre->GotoRecord(0), nullptr) << l.ordinal;
    std::string text(16, '\0');
    text.resize(static_cast<size_t>(std::max(0, gre->Reader->ReadText(0, text.data(), 16))));
    EXPECT_EQ(text, l.text) << l.ordinal;
  }
  // Ordinal 12 is past the 12 records.
  EXPECT_FALSE(gse->LoadResult(nullptr, 12));
  EXPECT_EQ(server.Requests(272).size(), 3u);  // the counts were held
  // The empty member never gets a record request.
  for (const ScriptRequest& r : server.Requests(276)) EXPECT_NE(r.Get("DBHANDLE"), "8");

  while (gre->ActivateCount > 0) gre->DeActivate();
  while (gse->ActivateCount > 0) gse->DeActivate();
  // The group is ended before the member engines it refers to are destroyed.
  g->DeActivate();
  g->Destroy();
  mmUnlock(gh);
  mmFree(gh);
  for (Member& p : parts) {
    // Each member's search engine is destroyed before its extractor, as TearDown does for the
    // fixture's own pair.
    SE* se = static_cast<SE*>(mmLock(p.se));
    se->Destroy();
    mmUnlock(p.se);
    mmFree(p.se);
    RE* re = static_cast<RE*>(mmLock(p.re));
    re->Destroy();
    mmUnlock(p.re);
    mmFree(p.re);
  }
  // Releases the connection once every engine using it is gone.
  sa->Release(-1);
}

}  // namespace
}  // namespace nettest
