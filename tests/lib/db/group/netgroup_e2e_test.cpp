// Groups of net databases against kuvserver serving the bibliographic sample: the table of
// contents of groups of every shape (nested ones included) walked and counted without losing
// the place, the stopwords the members share, the merged dictionary over answer boundaries,
// the permuted index's thumb view of the merged words, the routed tree and the help.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/db/group/dict.h"
#include "lib/db/group/groupdb.h"
#include "lib/util/array.h"
#include "lib/util/cmporder.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/nthes.h"
#include "tests/kuvclient/net/harness.h"
#include "tests/support/tooldb.h"

namespace nettest {
namespace {

// The contents of ARTICLES: three areas, the third with nothing below it.
const char kArticlesContents[] =
    "[level 1]\nhierarchy = D\nsingular = Area\nplural = Areas\n"
    "[level 2]\nhierarchy = R\nsingular = Article\nplural = Articles\n"
    "[entry 0]\ntext = \"First area\"\n"
    "[entry 0.0]\ntext = \"Foundations of cataloguing\"\nrecord = 1\n"
    "[entry 0.1]\ntext = \"Studies in information retrieval\"\nrecord = 2\n"
    "[entry 1]\ntext = \"Second area\"\n"
    "[entry 1.0]\ntext = \"Essays on metadata and book history\"\nrecord = 3\n"
    "[entry 2]\ntext = \"Third area\"\n";

// A thesaurus of ARTICLES of its own, whose tree keys begin with C.
const char kArticlesThesaurus[] =
    "name = \"Articles thesaurus\"\nyear = 2025\nfield = SU\n"
    "[term Cataloguing]\ntree = C01\n"
    "[term Book history]\ntree = C01.01\nbroader = Cataloguing\n"
    "[term Retrieval studies]\ntree = C02\n";

// A member of a group: a database of the server (by id) or a group of members.
struct Shape {
  std::string id;
  std::vector<Shape> members;
};
Shape Db(const char* id) { return Shape{id, {}}; }
Shape Of(std::vector<Shape> members) { return Shape{"", std::move(members)}; }
std::string Name(const Shape& s) {
  if (!s.id.empty()) return s.id;
  std::string out = "{";
  for (const Shape& m : s.members) out += (out.size() > 1 ? "," : "") + Name(m);
  return out + "}";
}

class NetGroups : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    kuvztest::ToolDatabase books, articles;
    ASSERT_EQ(kuvztest::BuildBibDatabase(dir.path(), "BOOKS", &books), "");
    ASSERT_EQ(kuvztest::BuildBibDatabase(dir.path() + "/articles", "ARTICLES", &articles), "");
    kuvztest::WriteFile(dir / "articles.toc", kArticlesContents);
    kuvztest::WriteFile(dir / "articles.ths", kArticlesThesaurus);
    ASSERT_EQ(server_.Start(dir.path(),
                            {{"BOOKS", books.control(), "name = Books\n" + kuvztest::BibReferenceLines("BOOKS")},
                             {"ARTICLES", articles.control(),
                              "name = Articles\ntoc = \"" + (dir / "articles.toc") + "\"\nthesaurus = \"" +
                                  (dir / "articles.ths") + "\"\n"}}),
              "");
    list_ = OpenList(server_.port());
    ASSERT_NE(list_, nullptr);
  }
  void TearDown() override {
    for (mmHandle h : groups_) {
      VDB* g = static_cast<VDB*>(mmGetPtr(h));
      while (g->ActivateCount > 0) g->DeActivate();
      DropDatabase(h);
    }
    NetTest::TearDown();
  }

  // A new database of the server, not active.
  mmHandle OpenMember(const std::string& id) {
    const int32_t i = list_->FindByID(id.c_str());
    EXPECT_GE(i, 0) << id;
    if (i < 0) return mmHNULL;
    const mmHandle h = list_->Open(static_cast<uint32_t>(i), 0);
    EXPECT_NE(h, mmHNULL) << id << ": " << LastErrorMsg();
    return h;
  }
  // A group of the shape's members, not active (a database alone when the shape names one).
  mmHandle Make(const Shape& s) {
    if (!s.id.empty()) return OpenMember(s.id);
    const mmHandle gh = GroupDatabaseCreate("ALL");
    VDB* g = static_cast<VDB*>(mmLock(gh));
    g->Activate();
    for (const Shape& m : s.members) {
      const mmHandle mh = Make(m);
      if (mh != mmHNULL) {
        EXPECT_TRUE(g->AddMember(mh));
      }
    }
    g->DeActivate();
    mmUnlock(gh);
    return gh;
  }
  // The group of the shape, active; the fixture ends it.
  VDB* Group(const Shape& s) {
    const mmHandle h = Make(s);
    groups_.push_back(h);
    VDB* g = static_cast<VDB*>(mmLock(h));
    EXPECT_TRUE(g->Activate());
    return g;
  }

  kuvztest::KuvserverRun server_;
  std::vector<mmHandle> groups_;
  DBList* list_ = nullptr;  // the harness's, ended with the test
};

// Brackets a part's use: activated now, deactivated at the end of the scope.
template <class Part>
struct Active {
  explicit Active(Part* p) : part(p) { part->Activate(); }
  ~Active() { part->DeActivate(); }
  Part* part;
};

// ---- table of contents ----

struct TopEntry {
  std::string text;
  std::string child;  // the first entry below it; empty: none
};
const std::vector<TopEntry> kArticlesTop = {
    {"First area", "Foundations of cataloguing"}, {"Second area", "Essays on metadata and book history"}, {"Third area", ""}};
const std::vector<TopEntry> kBooksTop = {{"Bibliographic control", "Bibliographic control"},
                                         {"Information retrieval", "Databases"},
                                         {"Libraries", "Academic libraries"},
                                         {"Book trade and history", "Book history"}};

// From the top: each entry, counted where it stands, then below it and back up.
void CheckContents(TOC* toc, const std::vector<TopEntry>& top) {
  EXPECT_EQ(toc->Hierarchical, 1u);
  TocEntry e{};
  ASSERT_TRUE(toc->Top(&e));
  EXPECT_STREQ(e.Text, top[0].text.c_str());  // the first entry, where the place is
  EXPECT_EQ(e.Number, 0);
  ASSERT_EQ(toc->EntryCount(), static_cast<int32_t>(top.size()));
  for (size_t n = 0; n < top.size(); n++) {
    SCOPED_TRACE(top[n].text);
    ASSERT_TRUE(toc->Down(&e, static_cast<int32_t>(n)));
    EXPECT_STREQ(e.Text, top[n].text.c_str());
    EXPECT_EQ(e.Number, static_cast<int32_t>(n));
    EXPECT_EQ(toc->EntryCount(), static_cast<int32_t>(top.size()));
    if (top[n].child.empty()) {
      EXPECT_FALSE(toc->DownFirst(&e));
      continue;
    }
    ASSERT_TRUE(toc->DownFirst(&e));
    EXPECT_STREQ(e.Text, top[n].child.c_str());
    EXPECT_GT(toc->EntryCount(), 0);
    ASSERT_TRUE(toc->Up(&e));
    EXPECT_STREQ(e.Text, top[n].text.c_str());
    EXPECT_EQ(e.Number, static_cast<int32_t>(n));
  }
  EXPECT_FALSE(toc->Down(&e, static_cast<int32_t>(top.size())));
  ASSERT_TRUE(toc->Down(&e, 0));  // back across the members to the first
  EXPECT_STREQ(e.Text, top[0].text.c_str());
}

TEST_F(NetGroups, ContentsOfEveryShapeKeepTheirPlaceWhenCounted) {
  const Shape books = Db("BOOKS"), articles = Db("ARTICLES");
  const struct {
    Shape shape;
    bool articlesFirst;
  } cases[] = {
      {Of({books}), false},
      {Of({articles, books}), true},
      {Of({articles, Of({books})}), true},
      {Of({Of({articles}), Of({books})}), true},
      {Of({Of({articles, books})}), true},
      {Of({Of({Of({books})}), articles}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Name(c.shape));
    std::vector<TopEntry> top = c.articlesFirst ? kArticlesTop : kBooksTop;
    const std::vector<TopEntry>& second = c.articlesFirst ? kBooksTop : kArticlesTop;
    if (Name(c.shape) != "{BOOKS}") top.insert(top.end(), second.begin(), second.end());
    VDB* g = Group(c.shape);
    ASSERT_NE(g->Contents, nullptr);
    Active<TOC> on(g->Contents);
    CheckContents(g->Contents, top);
  }
}

// ---- stopwords ----

std::vector<std::string> Words(SortedList* list) {
  std::vector<std::string> out;
  SortedListItem item{};
  for (bool on = list->First(&item); on; on = list->Next(&item)) out.emplace_back(item.key, item.keyLength);
  return out;
}
std::string Key(const SortedListItem& item) { return std::string(item.key != nullptr ? item.key : "", item.keyLength); }

TEST_F(NetGroups, StopwordsSeekPlacesTheSharedList) {
  VDB* g = Group(Of({Db("ARTICLES"), Db("BOOKS")}));
  ASSERT_NE(g->Stopwords, nullptr);
  Active<SortedList> on(g->Stopwords);
  SortedList* stop = g->Stopwords;
  const std::vector<std::string> words = Words(stop);  // the shared list now exists
  ASSERT_GT(words.size(), 3u);
  EXPECT_EQ(stop->Count(), words.size());
  for (const std::string& word : {std::string("OF"), std::string("THE"), words.front(), words.back()}) {
    SCOPED_TRACE(word);
    const auto at = std::find(words.begin(), words.end(), word);
    ASSERT_NE(at, words.end());
    SortedListItem item{};
    ASSERT_TRUE(stop->Seek(word.c_str(), static_cast<uint32_t>(word.size()), nullptr, &item));
    stop->Current(&item);
    EXPECT_EQ(Key(item), word);
    if (at + 1 != words.end()) {
      ASSERT_TRUE(stop->Next(&item));
      EXPECT_EQ(Key(item), *(at + 1));
    }
    ASSERT_TRUE(stop->Seek(word.c_str(), static_cast<uint32_t>(word.size()), nullptr, &item));
    if (at != words.begin()) {
      ASSERT_TRUE(stop->Previous(&item));
      EXPECT_EQ(Key(item), *(at - 1));
    }
  }
  SortedListItem item{};
  EXPECT_FALSE(stop->Seek("CATALOGUING", 11, nullptr, &item));
}

// ---- dictionary ----

// The entries from the current one on, moving with Next until the end.
std::vector<DictEntry> Walk(DC* dc) {
  std::vector<DictEntry> out;
  DictEntry e{};
  for (int guard = 0; guard < 20000 && dc->Current(&e, true) == cDC_ENTRY; guard++) {
    out.push_back(e);
    dc->Next();
  }
  return out;
}
std::string Show(const DictEntry& e) { return std::string(e.TM) + " " + e.FA; }

TEST_F(NetGroups, DictionaryOfTheDefaultIndexListsEachEntryOnce) {
  for (const Shape& shape : {Of({Db("ARTICLES")}), Of({Db("ARTICLES"), Db("BOOKS")})}) {
    SCOPED_TRACE(Name(shape));
    VDB* g = Group(shape);
    Active<DC> on(g->Dictionary);
    DC* dc = g->Dictionary;
    ASSERT_TRUE(dc->SetIndex("", nullptr));
    const std::vector<DictEntry> all = Walk(dc);
    ASSERT_GT(all.size(), 100u);  // many answers of the server
    for (size_t i = 1; i < all.size(); i++) {
      EXPECT_LT(DictEntryCompare(&all[i - 1], &all[i]), 0) << Show(all[i - 1]) << " then " << Show(all[i]);
    }
  }
}

// ---- thesaurus ----

// The words of an index from its first on.
std::vector<std::string> IndexWords(Permuted* p) {
  std::vector<std::string> out;
  p->First();
  for (const char* w = p->CurrentTerm(nullptr); w != nullptr && out.size() < 10000; w = p->CurrentTerm(nullptr)) {
    out.push_back(w);
    p->Next();
  }
  return out;
}

TEST_F(NetGroups, PermutedKeysAreTheWordsAndTheThumbKeepsItsRange) {
  // Each member's words, from a group of its own (which is that member's index).
  std::vector<std::string> books, articles;
  for (auto [id, words] : {std::pair{"BOOKS", &books}, std::pair{"ARTICLES", &articles}}) {
    VDB* one = Group(Of({Db(id)}));
    Active<Thesaurus> thes(one->Thes);
    Active<Permuted> index(one->Thes->Index);
    *words = IndexWords(one->Thes->Index);
    EXPECT_EQ(one->Thes->Index->KeyCount(1, 0), words->size()) << id;
  }
  ASSERT_GT(books.size(), 24u);
  ASSERT_GT(articles.size(), 2u);
  VDB* g = Group(Of({Db("ARTICLES"), Db("BOOKS")}));
  Active<Thesaurus> thes(g->Thes);
  Active<Permuted> index(g->Thes->Index);
  Permuted* p = g->Thes->Index;
  const std::vector<std::string> merged = IndexWords(p);
  std::vector<std::string> union_ = books;
  union_.insert(union_.end(), articles.begin(), articles.end());
  std::sort(union_.begin(), union_.end(), [](const std::string& a, const std::string& b) { return CmpOrderCompare(a.c_str(), b.c_str()) < 0; });
  union_.erase(std::unique(union_.begin(), union_.end()), union_.end());
  EXPECT_EQ(merged, union_);
  EXPECT_EQ(p->KeyCount(1, 0), books.size() + articles.size());
  ASSERT_TRUE(p->Skipto("LIBRARIES"));
  ASSERT_NE(p->Thumb, nullptr);
  // A range above the words lists them all; a small one an even sample with the last word.
  p->Thumb->SetRange(static_cast<uint32_t>(merged.size() + 10));
  EXPECT_EQ(ScrollerTerms(p->Thumb), merged);
  p->Thumb->SetRange(5);
  const std::vector<std::string> sample = ScrollerTerms(p->Thumb);
  EXPECT_GE(sample.size(), 3u);
  EXPECT_LE(sample.size(), 6u);
  for (const std::string& w : sample) EXPECT_NE(std::find(merged.begin(), merged.end(), w), merged.end()) << w;
  EXPECT_EQ(sample.back(), merged.back());
  EXPECT_STREQ(p->CurrentTerm(nullptr), "LIBRARIES");  // the place stays
}

TEST_F(NetGroups, TreeSkiptoWithoutIdFindsTheMemberHoldingTheKey) {
  VDB* g = Group(Of({Db("ARTICLES"), Db("BOOKS")}));
  Active<Thesaurus> thes(g->Thes);
  Active<Tree> tree(g->Thes->Hierarchy);
  Tree* t = g->Thes->Hierarchy;
  const struct {
    const char* key;
    const char* landed;
    const char* term;
  } cases[] = {
      {"B01", "B01", "Bibliographic control"},  // BOOKS holds it, after ARTICLES
      {"C01", "C01", "Cataloguing"},            // ARTICLES holds it
      {"L01.03", "L01.03", "Public libraries"},
      {"B00", "C01", "Cataloguing"},            // nobody does: the first member's nearest key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    TreeEntry e{};
    ASSERT_TRUE(t->Skipto(nullptr, c.key, &e));
    EXPECT_STREQ(e.Key, c.landed);
    EXPECT_STREQ(e.Term, c.term);
    TreeEntry now{};
    ASSERT_TRUE(t->Current(&now));  // the calls that follow run on that member
    EXPECT_STREQ(now.Key, c.landed);
  }
  TreeEntry e{};
  ASSERT_TRUE(t->Skipto(nullptr, "B01", &e));
  ASSERT_TRUE(t->Next(&e));
  EXPECT_STREQ(e.Key, "B01.01");
  ASSERT_TRUE(t->Skipto("ARTICLES", "B01", &e));  // routed: that member's nearest
  EXPECT_STREQ(e.Key, "C01");
}

// ---- help ----

TEST_F(NetGroups, HelpIsTheFirstMemberWithTopics) {
  int32_t booksTopics = 0;
  {
    VDB* one = Group(Of({Db("BOOKS")}));
    Active<DBHelp> help(one->Help);
    booksTopics = one->Help->TopicCount();
  }
  ASSERT_GT(booksTopics, 0);
  for (const Shape& shape : {Of({Db("ARTICLES"), Db("BOOKS")}), Of({Db("BOOKS"), Db("ARTICLES")}),
                             Of({Of({Db("ARTICLES")}), Of({Db("BOOKS")})})}) {
    SCOPED_TRACE(Name(shape));
    VDB* g = Group(shape);
    Active<DBHelp> help(g->Help);
    EXPECT_EQ(g->Help->TopicCount(), booksTopics);
    HelpTopic topic{};
    EXPECT_GT(g->Help->GetTopic(0, &topic), 0);
  }
  VDB* none = Group(Of({Db("ARTICLES")}));
  Active<DBHelp> help(none->Help);
  EXPECT_EQ(none->Help->TopicCount(), 0);
}

// ---- hot links ----

// A graphics or file link followed through a group of any shape: the group reads what the
// member that answered reads, the linked file in place of a record.
TEST_F(NetGroups, FollowedLinkIsReadThroughEveryShape) {
  const std::string head = "\x1b\xf0\x1bL\x1b" "DBOOKS";
  const std::string map = kuvztest::ReadFile(kuvztest::FixturePath("thesaurus/books-map.bmp"));
  const std::string note = "A text graphic: the reading room, drawn in words.\n";
  const struct {
    std::string link;
    const std::string& bytes;
  } links[] = {{head + "\x1bGmap1", map}, {head + "\x1b" "Anote1\x1bl\x1b\xff", note}, {head + "\x1bGnote1", note}};
  const Shape books = Db("BOOKS"), articles = Db("ARTICLES");
  for (const Shape& shape : {books, Of({books}), Of({books, articles}), Of({articles, books}), Of({Of({books})}),
                             Of({articles, Of({books})})}) {
    for (const auto& l : links) {
      SCOPED_TRACE(Name(shape) + " " + l.link.substr(head.size() + 1, 6));
      VDB* g = Group(shape);
      Active<RE> re(g->Records);
      ASSERT_EQ(re.part->FollowHotlink(l.link.data(), static_cast<int32_t>(l.link.size())), 1) << LastErrorMsg();
      ASSERT_NE(re.part->Reader, nullptr);
      std::string bytes(8000, '\0');
      bytes.resize(static_cast<size_t>(std::max(0, re.part->Reader->ReadText(0, bytes.data(), 8000))));
      EXPECT_EQ(bytes, l.bytes);
    }
  }
}

}  // namespace
}  // namespace nettest
