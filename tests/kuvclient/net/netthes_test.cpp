// The net thesaurus parts against a scripted CSTS peer that plays a small thesaurus: the
// permuted index walked both ways across answers and its single terms, the term detail read
// by kind and index with one request per term and texts across records and messages, the
// tree walked both ways, the subheadings selected by kind, abbreviation and name, the silent
// "no such term/key" answers, and the parts the database information switches off.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/util/miscutil.h"
#include "kuvclient/net/nthes.h"
#include "tests/kuvclient/net/harness.h"
#include "tests/kuvclient/net/scripted.h"

namespace nettest {
namespace {

using Fields = std::map<std::string, std::string>;  // wanted key -> encoded item

// Items follow the order of the request's wanted list rather than the map's order, and any wanted
// key the map lacks is written as item::Absent(). A request that wants only RELTERM therefore gets
// a record of one item, whatever else `f` holds.
std::string Record(const ScriptRequest& r, const Fields& f) {
  std::string items;
  for (const std::string& w : r.wanted) {
    auto it = f.find(w);
    items += it != f.end() ? it->second : item::Absent();
  }
  return items;
}

// Answers `records` in messages of at most `per` records (flag "more follows" on all but the last).
std::vector<std::string> Messages(const ScriptRequest& r, const std::vector<std::string>& records, size_t per,
                                  uint16_t flags) {
  // Even with no records the loop runs once, because `out` starts empty, so an empty answer is
  // still one message without records. Five records at two per message give i = 0, 2, 4 and
  // messages of 2, 2 and 1 records; only the first two carry 0x0001.
  std::vector<std::string> out;
  for (size_t i = 0; i < records.size() || out.empty(); i += per) {
    // Both ends are clamped to records.size(), so the slice is empty when `records` is and never
    // reaches past the end.
    std::vector<std::string> part(records.begin() + static_cast<long>(std::min(i, records.size())),
                                  records.begin() + static_cast<long>(std::min(i + per, records.size())));
    const bool last = i + per >= records.size();
    out.push_back(Response(r.type, r.id, static_cast<uint16_t>(flags | (last ? 0 : 0x0001)), part));
  }
  return out;
}

// One record of a 282 answer: `type` becomes ITEMTYPE, `start` STARTOFFSET, `more` the MORE flag
// and `reltree` RELTREE. `counts` supplies further keys such as NTEXT or NBROADER, and the fields
// above overwrite any of the same name.
struct DetailItem {
  std::string type, term, title, data;
  int32_t reltree = 0;
  bool more = false;
  int32_t start = 0;
  Fields counts;
};

// `key` is sent both as KEY and as COLLATE, so the tree collates by its keys.
struct TreeItem {
  std::string key, term;
  int32_t level;
};

// `type` holds kind letters matched against the requested SHTYPE; `tag` becomes FILETAG.
struct SubItem {
  std::string type, abbrev, name, search, tag;
};

// A small thesaurus as a server holds it.
struct ThesScript {
  // Words in the order the index walks them, each with its terms; Flat() numbers every term as one
  // position.
  std::vector<std::pair<std::string, std::vector<std::string>>> words;  // word, its terms
  // Records per 281 answer; a walk crosses answers whenever a word's terms straddle this boundary.
  size_t per = 4;
  bool wordless = false;  // no answer names the word of its first record
  // Looked up without case, so the key is the server's spelling and comes back as the X item's
  // TERM.
  std::map<std::string, std::vector<DetailItem>> detail;  // canonical term -> items in order
  // Records per 282 message; a longer detail is split by Messages() with "more follows" flags.
  size_t detailPer = 20;
  // When set, it replaces every 282 answer, whatever the term.
  std::string detailError;  // a text message answering every 282
  std::vector<TreeItem> tree;
  size_t treePer = 3;
  // Keys answered by a "no such key" text message instead of entries.
  std::vector<std::string> unknownKeys;
  // DM of that message; a test changes it to show when the error is reported instead of being
  // silent.
  std::string treeErrorDev = "KEY";
  std::vector<SubItem> subheadings;
  // Applied to every message of every answer after it is built, so one switch can break all four
  // request types at once.
  std::function<void(uint16_t type, std::string*)> spoil;  // changes the bytes of answers

  // The callable the ScriptedServer runs for each request; it reads the script live, so changes a
  // test makes later affect the following answers.
  std::vector<std::string> operator()(const ScriptRequest& r) {
    std::vector<std::string> out = Answer(r);
    if (spoil)
      for (std::string& m : out) spoil(r.type, &m);
    return out;
  }
  // Requests are told apart by type only: 281 index, 282 detail, 283 tree, 284 subheadings; any
  // other type gets an EC=20 error text.
  std::vector<std::string> Answer(const ScriptRequest& r) {
    if (r.type == 281) return Permuted(r);
    if (r.type == 282) return Detail(r);
    if (r.type == 283) return Tree(r);
    if (r.type == 284) return Subheadings(r);
    return {TextMessage(1, r.id, "EC=20;UM=unknown;")};
  }

  // In Sample, APPLE's two terms are positions 0 and 1, BANANA's three are 2 to 4, and FIG's one
  // is 10, out of 11.
  std::vector<std::pair<size_t, size_t>> Flat() const {
    std::vector<std::pair<size_t, size_t>> flat;
    for (size_t w = 0; w < words.size(); w++)
      for (size_t t = 0; t < words[w].second.size(); t++) flat.push_back({w, t});
    return flat;
  }

  std::vector<std::string> Permuted(const ScriptRequest& r) {
    const auto flat = Flat();
    const std::string word = r.Get("WORD");
    // A request with MAXTERMS is the place of one term under one word, answered 1-based. "cherry
    // tree" under CHERRY returns 1, and FindTerm is expected to report 0; a term not under the
    // word gets an empty answer.
    if (r.Has("MAXTERMS")) {  // the place of a term under a word
      for (const auto& [w, terms] : words)
        for (size_t t = 0; t < terms.size(); t++)
          if (w == word && terms[t] == r.Get("TERM")) return {Response(281, r.id, 0, {item::Num(static_cast<int32_t>(t) + 1)})};
      return {Response(281, r.id, 0, {})};
    }
    const std::string pos = r.Get("POSITION");
    // RELTERM counts from 1 and defaults to the first term of the word.
    const int32_t relterm = r.Has("RELTERM") ? std::stoi(r.Get("RELTERM")) : 1;
    bool backward = r.Get("DIRECTION") == "P";
    size_t at = 0;
    if (pos == "F") at = 0;
    // L starts at the end, so only a backward read gets records from it: the last `per` positions.
    if (pos == "L") at = flat.size();
    auto wordOf = [&](size_t i) { return words[flat[i].first].first; };
    // N skips every position of the given word and earlier words, so the answer starts at the
    // first term of the next word.
    if (pos == "N") {
      while (at < flat.size() && wordOf(at) <= word) at++;
    }
    // P stops at the first position of the given word; read backward, this gives the positions
    // just before it.
    if (pos == "P") {
      while (at < flat.size() && wordOf(at) < word) at++;
    }
    // G finds the position of term RELTERM of the word, or of the first later word. For BANANA
    // with RELTERM 2 the loop stops at 3 ("banana bread"). A backward read moves to 4, so the
    // slice [0, 4) ends with that term.
    if (pos == "G") {
      while (at < flat.size() && (wordOf(at) < word || (wordOf(at) == word && flat[at].second + 1 < static_cast<size_t>(relterm))))
        at++;
      if (backward) at = std::min(at + 1, flat.size());
    }
    // The window is `per` positions before `at` going backward, or after it going forward, clamped
    // to the flat list.
    size_t from = backward ? (at > per ? at - per : 0) : at;
    size_t to = backward ? at : std::min(at + per, flat.size());
    // 0x0010 marks that more lies in the direction read: before `from` backward, after `to`
    // forward.
    const bool more = backward ? from > 0 : to < flat.size();
    std::vector<std::string> records;
    for (size_t i = from; i < to; i++) {
      const auto& [w, t] = flat[i];
      // WORD is sent only on an answer's first record and on each word's first term. Readers must
      // carry the word forward across records; `wordless` removes even those.
      const bool named = !wordless && (i == from || t == 0);
      records.push_back(Record(r, {{"WORD", named ? item::Text(words[w].first) : item::Absent()},
                                   {"NTERMS", item::Num(static_cast<int32_t>(words[w].second.size()))},
                                   {"RELTERM", item::Num(static_cast<int32_t>(t) + 1)},
                                   {"TERM", item::Text(words[w].second[t])},
                                   {"SEARCHTERM", item::Text("s:" + words[w].second[t])}}));
    }
    return {Response(281, r.id, more ? 0x0010 : 0, records)};
  }

  std::vector<std::string> Detail(const ScriptRequest& r) {
    // Checked first, so a set error hides known and unknown terms alike.
    if (!detailError.empty()) return {TextMessage(1, r.id, detailError)};
    for (const auto& [term, items] : detail) {
      if (ut_stricmp(term.c_str(), r.Get("TERM").c_str()) != 0) continue;
      std::vector<std::string> records;
      for (const DetailItem& d : items) {
        Fields f = d.counts;
        f["ITEMTYPE"] = item::Text(d.type);
        // The X item names the term with the map's key, which is how "cats" comes back as "Cats".
        f["TERM"] = item::Text(d.type == "X" ? term : d.term);
        f["TITLE"] = item::Text(d.title);
        f["RELTREE"] = item::Num(d.reltree);
        f["STARTOFFSET"] = item::Num(d.start);
        f["MORE"] = item::Num(d.more ? 1 : 0);
        // Without data, DATA is absent instead of an empty raw item.
        if (!d.data.empty()) f["DATA"] = item::Raw(d.data);
        records.push_back(Record(r, f));
      }
      return Messages(r, records, detailPer, 0);
    }
    // EC=12 with DM=TERM is the "no such term" answer the client must swallow silently.
    return {TextMessage(1, r.id, "EC=12;UM='no such term';DM=TERM;")};
  }

  std::vector<std::string> Tree(const ScriptRequest& r) {
    const std::string key = r.Get("KEY");
    // Matched before POSITION is looked at, so an unknown key fails for every kind of move.
    if (std::find(unknownKeys.begin(), unknownKeys.end(), key) != unknownKeys.end())
      return {TextMessage(1, r.id, "EC=12;UM='no such key';DM=" + treeErrorDev + ";")};
    const std::string pos = r.Get("POSITION");
    const bool backward = r.Get("DIRECTION") == "P";
    // Every position but L and G starts at the front, F included.
    size_t at = pos == "L" ? tree.size() : 0;
    // G finds the first key not less than KEY in byte order. Backward, an exact match is stepped
    // past, so the slice ends with that key: from C with three per answer, it gives B, B.1, C.
    if (pos == "G") {
      while (at < tree.size() && tree[at].key < key) at++;
      if (backward && at < tree.size() && tree[at].key == key) at++;
    }
    const size_t from = backward ? (at > treePer ? at - treePer : 0) : at;
    const size_t to = backward ? at : std::min(at + treePer, tree.size());
    std::vector<std::string> records;
    for (size_t i = from; i < to; i++)
      records.push_back(Record(r, {{"KEY", item::Text(tree[i].key)},
                                   {"TERM", item::Text(tree[i].term)},
                                   {"LEVEL", item::Num(tree[i].level)},
                                   {"COLLATE", item::Text(tree[i].key)}}));
    const bool more = backward ? from > 0 : to < tree.size();
    return {Response(283, r.id, more ? 0x0010 : 0, records)};
  }

  // A subheading is included when its kind letters contain SHTYPE; an S request also takes every
  // P-kind one. An "AP" entry thus comes back for both the P and the S request.
  std::vector<std::string> Subheadings(const ScriptRequest& r) {
    std::vector<std::string> records;
    for (const SubItem& s : subheadings)
      if (s.type.find(r.Get("SHTYPE")) != std::string::npos || (r.Get("SHTYPE") == "S" && s.type.find('P') != std::string::npos))
        records.push_back(Record(r, {{"SHTYPE", item::Text(s.type)},
                                     {"SHABBREV", item::Text(s.abbrev)},
                                     {"SHNAME", item::Text(s.name)},
                                     {"SHSRCHNAME", item::Text(s.search)},
                                     {"FILETAG", item::Text(s.tag)}}));
    // Two records per message, so even small lists arrive across several messages.
    return Messages(r, records, 2, 0);
  }
};

// Six words and eleven terms; at four per answer a forward walk needs three answers.
ThesScript Sample() {
  ThesScript s;
  s.words = {{"APPLE", {"apple pie", "apple tree"}},
             {"BANANA", {"banana boat", "banana bread", "banana split"}},
             {"CHERRY", {"cherry tree"}},
             {"DATE", {"date palm", "date stone"}},
             {"ELDER", {"elder berry", "elder flower"}},
             {"FIG", {"fig leaf"}}};
  return s;
}

class NetThes : public NetTest {
 protected:
  // The script is captured by pointer and must outlive the server; tests change its fields
  // mid-test and later answers follow.
  void Start(ThesScript* script, NetThesaurusSwitches on) {
    server_ = std::make_unique<ScriptedServer>([script](const ScriptRequest& r) { return (*script)(r); });
    Open({server_->address()});
    connection_ = sa->Connect(0);
    // Connect returns a positive connection number on success; the part link below is built on it.
    ASSERT_GT(connection_, 0);
    NetPartLink link;
    link.serverAccess = sa->self;
    link.connection = connection_;
    link.dbHandle = 7;
    link.makerServer = true;
    link.version = 9;
    link.id = "THES";
    // Both the link id and the label are THES, and GetTerm is expected to give THES as each term's
    // Lead.
    on.label = "THES";
    handle_ = NetThesaurusCreate(link, on);
    ASSERT_NE(handle_, mmHNULL);
    // The handle stays locked for the whole test and is unlocked only in TearDown, after Destroy.
    thes = static_cast<Thesaurus*>(mmLock(handle_));
    thes->Activate();
    thes->Index->Activate();
    thes->Detail->Activate();
    thes->Hierarchy->Activate();
    thes->Subheads->Activate();
  }
  // Every part's activations are drained before the thesaurus's own, so a test that activates
  // something again does not leave counts behind.
  void TearDown() override {
    if (thes != nullptr) {
      for (int i = 0; i < 2 && thes->ActivateCount > 0; i++) {
        if (i == 0) {
          while (thes->Index->ActivateCount > 0) thes->Index->DeActivate();
          while (thes->Detail->ActivateCount > 0) thes->Detail->DeActivate();
          while (thes->Hierarchy->ActivateCount > 0) thes->Hierarchy->DeActivate();
          while (thes->Subheads->ActivateCount > 0) thes->Subheads->DeActivate();
        }
        while (thes->ActivateCount > 0) thes->DeActivate();
      }
      // Destroy runs while the handle is still locked; only then is it unlocked and freed.
      thes->Destroy();
      mmUnlock(handle_);
      mmFree(handle_);
    }
    if (sa != nullptr) sa->Release(-1);
    NetTest::TearDown();
    // The server goes last, after the connection is released and the base teardown ran.
    server_.reset();
  }
  size_t Sent(uint16_t type) { return server_->Requests(type).size(); }
  std::vector<ScriptRequest> Requests(uint16_t type) { return server_->Requests(type); }
  std::string Word() {
    const char* w = thes->Index->CurrentTerm(&count);
    return w != nullptr ? w : "<none>";
  }
  // Reads from offset 0 up to `size` bytes; a negative result counts as empty text.
  std::string Stream(uint32_t size = 4096) {
    std::string out(size, '\0');
    const int32_t n = static_cast<Ranger*>(thes->Detail->TextStream)->ReadText(0, out.data(), size);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  Thesaurus* thes = nullptr;
  uint32_t count = 0;

 private:
  std::unique_ptr<ScriptedServer> server_;
  int connection_ = 0;
  mmHandle handle_ = mmHNULL;
};

// The default switches leave everything off, as the switched-off test relies on.
NetThesaurusSwitches AllOn() {
  NetThesaurusSwitches on;
  on.permuted = true;
  on.tree = true;
  on.subheadings = 2;
  return on;
}

// ---- permuted index ----

TEST_F(NetThes, PermutedMovesBothWaysAcrossAnswers) {
  ThesScript script = Sample();
  Start(&script, AllOn());
  Permuted* p = thes->Index;
  // Each move is followed by the word expected and its term count. BZ is not a word, so Skipto
  // lands on the next one, CHERRY; an empty word gives the first, ZZZ none.
  struct Step {
    const char* move;
    const char* word;  // "<none>": off an end
    uint32_t count;
  } const steps[] = {
      {"first", "APPLE", 2},     {"previous", "<none>", 0}, {"next", "APPLE", 2},   {"next", "BANANA", 3},
      {"next", "CHERRY", 1},     {"next", "DATE", 2},       {"previous", "CHERRY", 1}, {"previous", "BANANA", 3},
      {"last", "FIG", 1},        {"next", "<none>", 0},     {"previous", "FIG", 1},  {"previous", "ELDER", 2},
      {"skip:BZ", "CHERRY", 1},  {"skip:", "APPLE", 2},     {"skip:DATE", "DATE", 2}, {"skip:ZZZ", "<none>", 0},
  };
  for (const Step& s : steps) {
    const std::string m = s.move;
    if (m == "first") p->First();
    if (m == "last") p->Last();
    if (m == "next") p->Next();
    if (m == "previous") p->Previous();
    if (m.rfind("skip:", 0) == 0) p->Skipto(m.substr(5).c_str());
    // A sentinel: it proves that CurrentTerm writes the count on every move, 0 included.
    count = 99;
    EXPECT_EQ(Word(), s.word) << m;
    EXPECT_EQ(count, s.count) << m;
  }
  // The same walk again is answered from the cache.
  const size_t asked = Sent(281);
  p->First();
  for (const char* w : {"APPLE", "BANANA", "CHERRY", "DATE"}) {
    EXPECT_EQ(Word(), w);
    p->Next();
  }
  EXPECT_EQ(Sent(281), asked);
  EXPECT_TRUE(handler->errors.empty());
}

TEST_F(NetThes, PermutedTermsOfTheCurrentWord) {
  ThesScript script = Sample();
  Start(&script, AllOn());
  Permuted* p = thes->Index;
  p->Skipto("BANANA");
  ASSERT_EQ(Word(), "BANANA");
  const size_t asked = Sent(281);
  PermutedTerm r{};
  // The indices are read out of order to show that the terms come from what the word's answer
  // held, not from a walk.
  for (uint32_t n : {2u, 0u, 1u}) {
    ASSERT_TRUE(p->GetTerm(n, &r)) << n;
    EXPECT_STREQ(r.Lead, "THES");
    EXPECT_EQ(std::string(r.Text), script.words[1].second[n]);
    EXPECT_EQ(std::string(r.SearchTerm), "s:" + script.words[1].second[n]);
  }
  EXPECT_EQ(Sent(281), asked);  // all three came with the word
  // 3 equals NTERMS for BANANA, the first index past its terms.
  EXPECT_FALSE(p->GetTerm(3, &r));  // beyond the count the server gave
  // The term order is only for fetching terms: the next word follows, not the next term.
  p->Next();
  EXPECT_EQ(Word(), "CHERRY");
  EXPECT_EQ(p->FindTerm("cherry tree"), 0);
  EXPECT_EQ(p->FindTerm("banana boat"), -1);
  // FindTerm sends its own request for one word that asks only for RELTERM.
  const ScriptRequest find = Requests(281).back();
  EXPECT_EQ(find.Get("WORD"), "CHERRY");
  EXPECT_EQ(find.Get("MAXWORDS"), "1");
  EXPECT_EQ(find.wanted, std::vector<std::string>{"RELTERM"});
}

TEST_F(NetThes, PermutedAnswersWithoutTheWordAndLongWords) {
  ThesScript script = Sample();
  // With two positions per answer BANANA's three terms span two answers, and no record names its
  // word.
  script.wordless = true;
  script.per = 2;
  Start(&script, AllOn());
  Permuted* p = thes->Index;
  // An answer whose first record names no word stands for the word it was asked from.
  p->Skipto("BANANA");
  EXPECT_EQ(Word(), "BANANA");
  EXPECT_EQ(count, 3u);
  PermutedTerm r{};
  ASSERT_TRUE(p->GetTerm(2, &r));
  EXPECT_STREQ(r.Text, "banana split");
  // Without a COLLATE item the word itself stands as the collating text.
  EXPECT_STREQ(r.Collate, "BANANA");  // no COLLATE: the word
  // A word longer than the key keeps 96 characters and the request stays whole.
  const std::string longWord(130, 'Q');
  p->Skipto(longWord.c_str());
  EXPECT_EQ(Word(), "<none>");
  EXPECT_EQ(Requests(281).back().Get("WORD"), longWord.substr(0, 96));
}

// ---- term detail ----

ThesScript DetailSample() {
  ThesScript s = Sample();
  // The X record carries the counts and PREEXPLODE. The three T pieces of one text start at 0, 15
  // and 28, since "Small domestic " is 15 bytes and "felines kept " 13, and only the last piece
  // has MORE 0.
  s.detail["Cats"] = {
      {"X", "", "", "", 0, false, 0, {{"NTEXT", item::Num(1)}, {"NBROADER", item::Num(2)}, {"NNAROWER", item::Num(1)},
                                      {"NRELATED", item::Num(2)}, {"NSUBHEADS", item::Num(1)}, {"PREEXPLODE", item::Num(1)}}},
      {"T", "", "Scope", "Small domestic ", 0, true, 0, {}},
      {"T", "", "", "felines kept ", 0, true, 15, {}},
      {"T", "", "", "as pets.", 0, false, 28, {}},
      {"B", "Animals", "Broader terms", "", 0, false, 0, {}},
      {"B", "Mammals", "", "", 0, false, 0, {}},
      {"N", "Kittens", "Narrower terms", "", 0, false, 0, {}},
      {"R", "Dogs", "See also", "", 0, false, 0, {}},
      {"R", "Pets", "", "", 0, false, 0, {}},
      {"H", "HIST", "", "", 0, false, 0, {}},
  };
  // Dogs relates back to Cats, so the detail can move between the two terms in both directions.
  s.detail["Dogs"] = {{"X", "", "", "", 0, false, 0, {{"NRELATED", item::Num(1)}}}, {"R", "Cats", "", "", 0, false, 0, {}}};
  // Ten terms with nothing but a header fill the cache of kept terms in the later test.
  for (int i = 0; i < 10; i++) s.detail["T" + std::to_string(i)] = {{"X", "", "", "", 0, false, 0, {}}};
  return s;
}

TEST_F(NetThes, TermDetailReadsEveryKindWithOneRequestPerTerm) {
  ThesScript script = DetailSample();
  // Ten records at four per message give messages of 4, 4 and 2.
  script.detailPer = 4;  // the answer comes in three messages
  NetThesaurusSwitches on = AllOn();
  // With the tree off, the requested kinds omit S (XTBNRHE); with it on they are XTSRbnHE.
  on.tree = false;
  Start(&script, on);
  TermDetail* td = thes->Detail;
  char term[cNET_TERM_TEXT] = {};
  ASSERT_TRUE(td->SetTerm(nullptr, "cats", term));
  EXPECT_STREQ(term, "Cats");  // the server's form
  EXPECT_EQ(Requests(282).back().Get("ITEMTYPE"), "XTBNRHE");
  EXPECT_EQ(td->BroaderCount(), 2);
  EXPECT_EQ(td->NarrowerCount(), 1);
  EXPECT_EQ(td->RelatedCount(), 2);
  // With a title out, each count also gives the title of its first item.
  struct Titled {
    int32_t (TermDetail::*count)(void*);
    int32_t want;
    const char* title;
  } const titled[] = {{&TermDetail::BroaderCount, 2, "Broader terms"},
                      {&TermDetail::NarrowerCount, 1, "Narrower terms"},
                      {&TermDetail::RelatedCount, 2, "See also"}};
  for (const Titled& t : titled) {
    // Filling with 'x' proves that the count writes the whole title, including its terminator.
    char title[cNET_TITLE_TEXT];
    std::memset(title, 'x', sizeof title);
    EXPECT_EQ((td->*t.count)(title), t.want);
    EXPECT_STREQ(title, t.title);
  }
  EXPECT_EQ(td->SubheadCount(), 1);
  EXPECT_EQ(td->TextCount(), 1);
  struct Kind {
    int32_t (TermDetail::*get)(int32_t, void*);
    std::vector<std::string> terms;
  } const kinds[] = {{&TermDetail::GetBroader, {"Animals", "Mammals"}},
                     {&TermDetail::GetNarrower, {"Kittens"}},
                     {&TermDetail::GetRelated, {"Dogs", "Pets"}},
                     {&TermDetail::GetSubhead, {"HIST"}}};
  for (const Kind& k : kinds) {
    // It runs one past each list to show that the index beyond the last item fails.
    for (size_t i = 0; i <= k.terms.size(); i++) {
      char out[cNET_TERM_TEXT] = {};
      const int32_t got = (td->*k.get)(static_cast<int32_t>(i), out);
      if (i < k.terms.size()) {
        EXPECT_TRUE(got);
        EXPECT_EQ(std::string(out), k.terms[i]);
      } else {
        EXPECT_FALSE(got) << "one past " << k.terms.back();
      }
    }
  }
  // The scope text runs across three records and three messages.
  char title[cNET_TITLE_TEXT] = {};
  ASSERT_TRUE(td->GetText(0, title));
  EXPECT_STREQ(title, "Scope");
  EXPECT_EQ(Stream(), "Small domestic felines kept as pets.");
  // Reads ten bytes from offset 0 and leaves the stream at 10, as the Tell below checks.
  EXPECT_EQ(Stream(10), "Small dome");
  // A peek reads across the pieces and leaves the stream where it was.
  RangerStream* stream = TextStreamOf(td->TextStream);
  char peeked[64] = {};
  EXPECT_EQ(stream->Tell(), 10);
  // Offset -1 means the current position: 36 - 10 = 26 bytes remain.
  EXPECT_EQ(stream->PeekText(-1, peeked, sizeof peeked), 26);
  EXPECT_EQ(std::string(peeked, 26), "stic felines kept as pets.");
  // At offset 23 of "Small domestic felines kept as pets." stands "kept".
  EXPECT_EQ(stream->PeekText(23, peeked, 4), 4);
  EXPECT_EQ(std::string(peeked, 4), "kept");
  EXPECT_EQ(stream->Tell(), 10);
  char rest[64] = {};
  // A read from the current position moves it by what it read: 10 + 26 = 36.
  EXPECT_EQ(stream->ReadText(-1, rest, sizeof rest), 26);
  EXPECT_EQ(std::string(rest, 26), "stic felines kept as pets.");
  EXPECT_EQ(stream->Tell(), 36);
  EXPECT_FALSE(td->GetText(1, title));
  // Back and forth between two terms: each asked once.
  ASSERT_TRUE(td->SetTerm(nullptr, "Dogs", term));
  EXPECT_EQ(td->RelatedCount(), 1);
  ASSERT_TRUE(td->SetTerm(nullptr, "CATS", term));
  EXPECT_EQ(td->RelatedCount(), 2);
  // Cats, then Dogs, then Cats from the kept terms again: two requests in all.
  EXPECT_EQ(Sent(282), 2u);
  // LookupTerm answers from the kept details without a request; Cats had PREEXPLODE 1 and Dogs
  // none.
  EXPECT_TRUE(thes->LookupTerm("cats"));  // known and marked for explosion
  EXPECT_FALSE(thes->LookupTerm("Dogs"));
  EXPECT_EQ(Sent(282), 2u);
  EXPECT_TRUE(handler->errors.empty());
}

TEST_F(NetThes, TermDetailUnknownTermsSubtreesAndTheTenKeptTerms) {
  ThesScript script = DetailSample();
  // Each S record has its own NBROADER and NNAROWER counts. The b and n records carry RELTREE 1 or
  // 2, and subtree index 0 is read with RELTREE 1, index 1 with RELTREE 2.
  script.detail["Trees"] = {
      {"X", "", "", "", 0, false, 0, {{"NSUBTREES", item::Num(2)}}},
      {"S", "Plants.Trees", "Botany", "", 1, false, 0, {{"NBROADER", item::Num(1)}, {"NNAROWER", item::Num(2)}}},
      {"S", "Wood.Trees", "Timber", "", 2, false, 0, {{"NBROADER", item::Num(1)}}},
      {"b", "Plants", "", "", 1, false, 0, {}},
      {"b", "Wood", "", "", 2, false, 0, {}},
      {"n", "Oaks", "", "", 1, false, 0, {}},
      {"n", "Pines", "", "", 1, false, 0, {}},
  };
  Start(&script, AllOn());
  TermDetail* td = thes->Detail;
  char term[cNET_TERM_TEXT] = {};
  // "No such term" reads as not found, without a report.
  EXPECT_FALSE(td->SetTerm(nullptr, "Unicorns", term));
  EXPECT_TRUE(handler->errors.empty());
  ASSERT_TRUE(td->SetTerm(nullptr, "Trees", term));
  EXPECT_EQ(Requests(282).back().Get("ITEMTYPE"), "XTSRbnHE");
  EXPECT_EQ(td->SubtreeCount(), 2);
  char s[cNET_SUBTREE_TEXT] = {};
  char title[cNET_TITLE_TEXT] = {};
  // Choosing a subtree changes what the counts and getters read: subtree 1 has one broader term,
  // Wood, and no narrower ones.
  ASSERT_TRUE(td->GetSubtree(1, s, title));
  EXPECT_STREQ(s, "Wood.Trees");
  EXPECT_STREQ(title, "Timber");
  EXPECT_EQ(td->BroaderCount(title), 1);
  EXPECT_STREQ(title, "");  // the broader term of this subtree has no title
  EXPECT_EQ(td->NarrowerCount(), 0);
  EXPECT_TRUE(td->GetBroader(0, term));
  EXPECT_STREQ(term, "Wood");
  EXPECT_FALSE(td->GetNarrower(0, term));
  // Back on subtree 0, its two narrower terms, Oaks and Pines, are read again.
  ASSERT_TRUE(td->GetSubtree(0, s, title));
  EXPECT_STREQ(title, "Botany");
  EXPECT_EQ(td->NarrowerCount(), 2);
  EXPECT_TRUE(td->GetNarrower(1, term));
  EXPECT_STREQ(term, "Pines");
  EXPECT_FALSE(td->GetSubtree(2, s));
  // Ten terms are kept: an eleventh makes room by the least recently read one.
  ASSERT_TRUE(td->SetTerm(nullptr, "Cats", term));
  for (int i = 0; i < 8; i++) ASSERT_TRUE(td->SetTerm(nullptr, ("T" + std::to_string(i)).c_str(), term));
  ASSERT_TRUE(td->SetTerm(nullptr, "Trees", term));  // read again: the newest
  const size_t asked = Sent(282);
  // Only T8 is asked for, Trees is still kept, and Cats must be asked for again.
  ASSERT_TRUE(td->SetTerm(nullptr, "T8", term));  // the eleventh: Cats goes
  ASSERT_TRUE(td->SetTerm(nullptr, "Trees", term));
  EXPECT_EQ(Sent(282), asked + 1);
  ASSERT_TRUE(td->SetTerm(nullptr, "Cats", term));
  EXPECT_EQ(Sent(282), asked + 2);
  // Any other error is the request engine's to report.
  script.detailError = "EC=12;UM='bad item';DM=ITEMTYPE;";
  EXPECT_FALSE(td->SetTerm(nullptr, "Lions", term));
  ASSERT_EQ(handler->errors.size(), 1u);
  EXPECT_EQ(handler->errors[0].code, 12);
}

TEST_F(NetThes, KeptTermsGoBackUnderMemoryPressureWhileAnyTermDetailLives) {
  ThesScript script = DetailSample();
  NetThesaurusSwitches on = AllOn();
  on.tree = false;
  Start(&script, on);
  // A second term detail made first and destroyed first: the participant stays for the other.
  NetPartLink link;
  const mmHandle other = NetTermDetailCreate(link, on);
  TermDetail* td = thes->Detail;
  char term[cNET_TERM_TEXT] = {};
  ASSERT_TRUE(td->SetTerm(nullptr, "Cats", term));
  static_cast<TermDetail*>(mmLock(other))->Destroy();
  mmUnlock(other);
  mmFree(other);
  ASSERT_TRUE(td->GetText(0, term));
  EXPECT_EQ(Stream(), "Small domestic felines kept as pets.");
  const size_t asked = Sent(282);
  // A reclaim larger than the free budget drops the kept terms, so the next GetText fetches Cats
  // once more.
  mmReclaimMem(mmNBytes(0x100) + 1, 0);  // more than the budget has free
  ASSERT_TRUE(td->GetText(0, term));
  EXPECT_EQ(Stream(), "Small domestic felines kept as pets.");
  EXPECT_EQ(Sent(282), asked + 1);  // asked again
}

// ---- tree ----

ThesScript TreeSample() {
  ThesScript s;
  // Eight entries in byte order, at three per answer: the walk below counts each request it
  // triggers.
  s.tree = {{"A", "Arts", 0}, {"A.1", "Music", 1}, {"A.2", "Painting", 1}, {"B", "Biology", 0},
            {"B.1", "Botany", 1}, {"C", "Chemistry", 0}, {"D", "Drama", 0}, {"E", "Economics", 0}};
  return s;
}

TEST_F(NetThes, TreeMovesBothWaysAndAsksOnlyBeyondWhatCame) {
  ThesScript script = TreeSample();
  Start(&script, AllOn());
  Tree* t = thes->Hierarchy;
  struct Step {
    const char* move;
    const char* key;  // "": no entry
    size_t asked;     // 283 requests sent so far
  } const steps[] = {
      {"first", "A", 1},  {"previous", "", 1}, {"next", "A", 1},    {"next", "A.1", 1},  {"next", "A.2", 1},
      {"next", "B", 2},   {"previous", "A.2", 2}, {"last", "E", 3}, {"next", "", 3},     {"previous", "E", 3},
      {"previous", "D", 3}, {"previous", "C", 3}, {"previous", "B.1", 4}, {"current", "B.1", 4},
      {"skip:B", "B", 4},
  };
  for (const Step& s : steps) {
    const std::string m = s.move;
    TreeEntry e{};
    bool got = false;
    if (m == "first") got = t->First(&e);
    if (m == "last") got = t->Last(&e);
    if (m == "next") got = t->Next(&e);
    if (m == "previous") got = t->Previous(&e);
    if (m == "current") got = t->Current(&e);
    if (m.rfind("skip:", 0) == 0) got = t->Skipto(nullptr, m.substr(5).c_str(), &e);
    EXPECT_EQ(got, s.key[0] != 0) << m;
    if (got) {
      EXPECT_STREQ(e.Key, s.key) << m;
    }
    EXPECT_EQ(Sent(283), s.asked) << m << " to " << s.key;
  }
  const auto sent = Requests(283);
  // The request that follows the first answer starts at G with the last key that answer held.
  EXPECT_EQ(sent[1].Get("POSITION"), "G");  // the next beyond the first answer
  EXPECT_EQ(sent[1].Get("KEY"), "A.2");
  EXPECT_EQ(sent[2].Get("POSITION"), "L");
  EXPECT_EQ(sent[2].Get("DIRECTION"), "P");
  // The scroller shows the level of the current entry.
  TreeEntry e{};
  ASSERT_TRUE(t->Skipto(nullptr, "A.1", &e));
  EXPECT_STREQ(e.Term, "Music");
  EXPECT_EQ(e.Level, 1u);
  // After the Skipto to A.1 the scroller has entries to count.
  EXPECT_GT(t->Thumb->Count(), 0);
}

TEST_F(NetThes, TreeNoSuchKeyIsSilentOtherErrorsAreReported) {
  ThesScript script = TreeSample();
  script.unknownKeys = {"Q"};
  Start(&script, AllOn());
  Tree* t = thes->Hierarchy;
  TreeEntry e{};
  // DM=KEY makes "no such key" a silent failure.
  EXPECT_FALSE(t->Skipto(nullptr, "Q", &e));
  EXPECT_TRUE(handler->errors.empty());
  // The same answer with DM=DBHANDLE is an ordinary error and is reported once.
  script.treeErrorDev = "DBHANDLE";
  EXPECT_FALSE(t->Skipto(nullptr, "Q", &e));
  ASSERT_EQ(handler->errors.size(), 1u);
  EXPECT_EQ(handler->errors[0].dev, "DBHANDLE");
  EXPECT_TRUE(t->Skipto(nullptr, "C", &e));  // the tree still works
  EXPECT_STREQ(e.Key, "C");
}

// ---- subheadings ----

TEST_F(NetThes, SubheadingsByKindAbbreviationAndName) {
  ThesScript script;
  // "*AT" is of kind P and "ecol" of kind AP, so both also come back in the S answer.
  script.subheadings = {{"AS", "hist", "History", "HISTORY", ""},  {"NS", "Anat", "Anatomy", "ANATOMY", ""},
                        {"AP", "ecol", "Ecology", "ECOLOGY", ""},  {"AS", "Diag", "Drug therapy", "DRUGTH", ""},
                        {"P", "*AT", "All topics", "ALL", ""},     {"XS", "cl", "Classification", "CLASS", ""}};
  Start(&script, AllOn());
  // Both lists are fetched when the parts start, P first and then S.
  ASSERT_EQ(Sent(284), 2u);
  EXPECT_EQ(Requests(284)[0].Get("SHTYPE"), "P");
  EXPECT_EQ(Requests(284)[1].Get("SHTYPE"), "S");
  Subheading* sh = thes->Subheads;
  SubheadingItem it{};
  // The "S" kind in abbreviation order, without case.
  std::vector<std::string> walked;
  // The S kind, ordered by abbreviation without case: Anat, cl, Diag, hist.
  for (bool more = sh->Select(nullptr, "*AA", &it); more; more = sh->Current(&it)) walked.push_back(it.Abbreviation);
  EXPECT_EQ(walked, (std::vector<std::string>{"Anat", "cl", "Diag", "hist"}));
  walked.clear();
  for (bool more = sh->Select(nullptr, "*AT", &it); more; more = sh->Current(&it)) walked.push_back(it.Abbreviation);
  EXPECT_EQ(walked, (std::vector<std::string>{"*AT", "ecol"}));  // the "P" one seen again is not doubled
  ASSERT_TRUE(sh->Select(nullptr, "ANAT", &it));
  EXPECT_STREQ(it.Name, "Anatomy");
  EXPECT_EQ(it.Flags, 2u | 0x10u);  // "N" first, an "S" subheading
  EXPECT_FALSE(sh->Current(&it));   // one named subheading
  ASSERT_TRUE(sh->SelectName(nullptr, "drug-therapy", &it));
  EXPECT_STREQ(it.Abbreviation, "Diag");
  EXPECT_EQ(it.Flags, 1u | 0x10u);
  ASSERT_TRUE(sh->Select(nullptr, "\\x", &it));
  EXPECT_STREQ(it.Abbreviation, "*AT");
  // An unknown abbreviation selects nothing.
  EXPECT_FALSE(sh->Select(nullptr, "none", &it));
  char buffer[8];
  // With no FILETAG the text stream reads 0 bytes.
  EXPECT_EQ(static_cast<Ranger*>(sh->TextStream)->ReadText(0, buffer, sizeof buffer), 0);  // no file tag
}

// ---- answers that do not hold together ----

TEST_F(NetThes, BrokenAnswersReadAsNothingAndThePartsGoOn) {
  ThesScript script = DetailSample();
  script.tree = TreeSample().tree;
  bool spoiling = true;
  // Only messages of at least 24 bytes are changed.
  script.spoil = [&](uint16_t type, std::string* m) {
    if (!spoiling || m->size() < 24) return;
    (void)type;
    (*m)[16] = 0x7F;  // the first record runs past the message
  };
  Start(&script, AllOn());
  Permuted* p = thes->Index;
  Tree* t = thes->Hierarchy;
  TermDetail* td = thes->Detail;
  // With every answer broken, each part reads nothing and the detail has no related terms.
  p->First();
  EXPECT_EQ(Word(), "<none>");
  TreeEntry e{};
  EXPECT_FALSE(t->First(&e));
  char term[cNET_TERM_TEXT] = {};
  EXPECT_FALSE(td->SetTerm(nullptr, "Cats", term));
  EXPECT_EQ(td->RelatedCount(), 0);
  // The same calls succeed once the answers are whole again, so nothing from the broken answers
  // was kept.
  spoiling = false;
  p->First();
  EXPECT_EQ(Word(), "APPLE");
  EXPECT_TRUE(t->First(&e));
  EXPECT_STREQ(e.Key, "A");
  EXPECT_TRUE(td->SetTerm(nullptr, "Cats", term));
  EXPECT_EQ(td->RelatedCount(), 2);
}

// ---- switched off ----

TEST_F(NetThes, SwitchedOffPartsAskNothing) {
  ThesScript script = Sample();
  script.tree = TreeSample().tree;
  // Default switches turn every part off.
  Start(&script, NetThesaurusSwitches{});
  // A sentinel: Word() must write 0 even with no index.
  count = 5;
  EXPECT_EQ(Word(), "<none>");
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(thes->Index->Skipto("APPLE"));
  char term[cNET_TERM_TEXT] = {};
  EXPECT_FALSE(thes->Detail->SetTerm(nullptr, "Cats", term));
  TreeEntry e{};
  EXPECT_FALSE(thes->Hierarchy->Skipto(nullptr, "A", &e));
  SubheadingItem it{};
  EXPECT_FALSE(thes->Subheads->Select(nullptr, nullptr, &it));
  EXPECT_FALSE(thes->LookupTerm("Cats"));
  // No part sent a request of any of the four types.
  EXPECT_TRUE(Requests(281).empty() && Requests(282).empty() && Requests(283).empty() && Requests(284).empty());
}

}  // namespace
}  // namespace nettest
