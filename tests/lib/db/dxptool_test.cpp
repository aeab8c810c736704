#include "lib/db/dxptool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/db/vdb.h"
#include "lib/base/errtrap.h"
#include "lib/util/sortlist.h"

namespace {

// A database whose only part is a stopword list.
class StopwordDB : public VDB {
 public:
  explicit StopwordDB(const std::vector<std::string>& words) {
    SArray sa;
    SArrayPtrCreate(&sa);
    SArrayActivate(&sa);
    for (size_t i = 0; i < words.size(); i++) SArraySet(&sa, static_cast<uint32_t>(i), words[i].c_str());
    SArrayDeActivate(&sa);
    list_ = SortedListCreate(sa, nullptr);
  }
  bool Activate() override {
    if (CoreActivateFirst(this)) Stopwords = static_cast<SortedList*>(mmLock(list_));
    return true;
  }
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) {
      mmUnlock(list_);
      Stopwords = nullptr;
    }
    return ActivateCount;
  }
  void Destroy() override {
    static_cast<SortedList*>(mmLock(list_))->Destroy();
    mmFree(list_);
    CoreObjectEnd(this);
  }

 private:
  mmHandle list_;
};

struct Db {
  Db() : h(CoreObjectCreate<StopwordDB>(1, std::vector<std::string>{"OF", "THE"})) {}
  ~Db() {
    static_cast<VDB*>(mmLock(h))->Destroy();
    mmFree(h);
  }
  mmHandle h;
};

// The normal form, or "ERROR <code>" when the text is refused.
std::string Normalise(const std::string& in, mmHandle db) {
  ClearError();
  mmHandle h = DxpNormalise(in.data(), static_cast<uint32_t>(in.size()), db);
  if (h == mmHNULL) {
    std::string e = "ERROR " + std::to_string(LastErrorCode());
    ClearError();
    return e;
  }
  std::string out = static_cast<const char*>(mmLock(h));
  mmUnlock(h);
  mmFree(h);
  return out;
}

TEST(DxpNormalise, Table) {
  Db db;
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"~(AND("a",PHRASE("heart attack")))~", R"~(AND("A",WNEAR(1,"HEART","ATTACK")))~"},
      {R"~(PHRASE("cat"))~", R"~("CAT")~"},
      {R"~(PHRASE("a b c"))~", R"~(WNEAR(2,WNEAR(1,"A","B"),"C"))~"},
      {R"~(PHRASE("a b c d"))~", R"~(WNEAR(3,WNEAR(2,WNEAR(1,"A","B"),"C"),"D"))~"},
      {R"~(PHRASE("a of b"))~", R"~(WNEAR(1,"A","OF","B"))~"},
      {R"~(PHRASE("of the"))~", R"~(WNEAR(1,"OF","THE"))~"},
      {R"~(PHRASE("the a b c"))~", R"~(WNEAR(2,WNEAR(1,"THE","A"),"B","C"))~"},
      {R"~(PHRASE("history/of  (the)  world"))~", R"~(WNEAR(1,"HISTORY","OF","THE","WORLD"))~"},
      // Quoted terms keep their punctuation; counts and operands pass through.
      {R"~(OR("x-ray*","o\"k"))~", R"~(OR("X-RAY*","O\"K"))~"},
      {R"~(WNEAR(12,"a","b"))~", R"~(WNEAR(12,"A","B"))~"},
      {R"~(WSEQ(1,"w1","w2","w3"))~", R"~(WSEQ(1,"W1","W2","W3"))~"},
      {R"~(NOT(FNEAR("a","b"),SNEAR("c","d")))~", R"~(NOT(FNEAR("A","B"),SNEAR("C","D")))~"},
      {R"~(IN("1990:1995","PY"))~", R"~(IN("1990:1995","PY"))~"},
      {R"~(IN(ALL,"TI","AU"))~", R"~(IN(ALL,"TI","AU"))~"},
      {R"~(RECORDS(ALL,"7"))~", R"~(RECORDS(ALL,"7"))~"},
      {R"~(THESAURUS("TERMSET(heart\(s\))"))~", R"~(THESAURUS("TERMSET(HEART\(S\))"))~"},
      // Phrase words: numbers, hyphens, escapes, code page 437 letters.
      {R"~(PHRASE(".5 5. -5 re-entry"))~", R"~(WNEAR(3,WNEAR(2,WNEAR(1,"0.5","5"),"5"),"RE-ENTRY"))~"},
      {"PHRASE(\"caf\x82 ni\xa4o\")", R"~(WNEAR(1,"CAFE","NINO"))~"},
      {R"~(PHRASE("a\*b c$ d<=e"))~", R"~(WNEAR(2,WNEAR(1,"AB","C$"),"D<=E"))~"},
      {R"~(PHRASE("%% !!"))~", R"~("%% !!")~"},
      {R"~(PHRASE(""))~", R"~("")~"},
      {R"~(PHRASE("x"),PHRASE("y z"))~", R"~("X",WNEAR(1,"Y","Z"))~"},
      // Refused: unterminated quotes, blanks, unknown bytes, server-side forms.
      {R"~(AND("a,"b"))~", "ERROR 269"},
      {R"~("abc)~", "ERROR 269"},
      {R"~("abc\")~", "ERROR 269"},
      {R"~(PHRASE("a b)~", "ERROR 269"},
      {R"~(PHRASE("a b"))~", R"~(WNEAR(1,"A","B"))~"},
      {R"~(PHRASE("a b"x)~", "ERROR 269"},
      {R"~(THESAURUS("TERMSET(x))~", "ERROR 269"},
      {R"~(THESAURUS(TERMSET))~", "ERROR 269"},
      {R"~(AND("a", "b"))~", "ERROR 269"},
      {R"~(and("a","b"))~", "ERROR 269"},
      {R"~(ORX"a")~", "ERROR 269"},
      {R"~(WNEAR(x,"a","b"))~", "ERROR 269"},
      {R"~(WNEAR(99999999999,"a","b"))~", "ERROR 269"},
      {R"~(WSEQ(1)~", "ERROR 269"},
      {R"~(QB$BITMAP(1))~", "ERROR 269"},
      {R"~(QB$BUFFER(1))~", "ERROR 269"},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalise(c.in, db.h), c.out) << c.in;
}

TEST(DxpNormalise, ConsumesExactlyTheLengthGiven) {
  const char text[] = "\"a\"\0\"b\"";
  mmHandle h = DxpNormalise(text, 3, mmHNULL);  // stops before the NUL
  ASSERT_NE(h, mmHNULL);
  EXPECT_STREQ(static_cast<const char*>(mmGetPtr(h)), "\"A\"");
  mmFree(h);
  ClearError();
  EXPECT_EQ(DxpNormalise(text, 5, mmHNULL), mmHNULL);  // the NUL is no token
  EXPECT_EQ(LastErrorCode(), cDXP_BAD_REQUEST);
  ClearError();
  // A quote cut off by the length is unterminated even when the buffer goes on.
  EXPECT_EQ(DxpNormalise("\"abc\"", 4, mmHNULL), mmHNULL);
  ClearError();
}

TEST(DxpNormalise, WordForms) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {".5", "0.5"}, {"5.", "5"}, {"-5", "5"}, {".", ""}, {"1.2.3", "1.2.3"}, {"re-entry", "RE-ENTRY"},
      {"a\\Qb", "AB"}, {"a\\-b", "A-B"}, {"x'y", "XY"}, {"!!", ""}, {"\x8e\x99\x9a", "AOU"},
  };
  char out[97];
  for (const auto& c : cases) {
    DxpNormaliseWord(c.in, static_cast<uint32_t>(std::strlen(c.in)), out);
    EXPECT_STREQ(out, c.out) << c.in;
  }
  std::string longWord(200, 'w');
  EXPECT_EQ(DxpNormaliseWord(longWord.data(), 200, out), 96u);
  EXPECT_EQ(std::string(out), std::string(96, 'W'));
}

}  // namespace

namespace {

// DxpForFields for a database of the fields TI and PY; "NOTHING" when nothing is left.
std::string ForTiPy(const std::string& in) {
  const std::optional<std::string> out =
      DxpForFields(in, [](std::string_view f) { return f == "TI" || f == "PY"; });
  return out ? *out : "NOTHING";
}

}  // namespace

TEST(DxpForFields, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      // Fields it lacks are left out; one with none left finds nothing.
      {R"~(IN("A","TI","AU"))~", R"~(IN("A","TI"))~"},
      {R"~(IN("A","AU"))~", "NOTHING"},
      {R"~(IN(WSEQ(1,"A","B"),"AU","SU"))~", "NOTHING"},
      {R"~(IN("A","#3:5"))~", R"~(IN("A","#3:5"))~"},
      // An operation in a field's place that finds nothing is no field either.
      {R"~(IN("A",OR(IN("B","AU"))))~", "NOTHING"},
      {R"~(IN("A",OR(IN("B","AU")),"TI"))~", R"~(IN("A","TI"))~"},
      {R"~("A")~", R"~("A")~"},
      {"ALL", "ALL"},
      // OR and the right of NOT go on without it; the rest finds nothing with it.
      {R"~(OR(IN("A","TI"),IN("B","AU")))~", R"~(IN("A","TI"))~"},
      {R"~(OR(IN("B","AU"),IN("A","TI")))~", R"~(IN("A","TI"))~"},
      {R"~(OR(IN("A","AU"),IN("B","AU")))~", "NOTHING"},
      {R"~(AND(IN("A","TI"),IN("B","AU")))~", "NOTHING"},
      {R"~(NOT(IN("A","TI"),IN("B","AU")))~", R"~(IN("A","TI"))~"},
      {R"~(NOT(IN("B","AU"),IN("A","TI")))~", "NOTHING"},
      {R"~(WNEAR(2,IN("A","TI"),IN("B","AU")))~", "NOTHING"},
      {R"~(IN(OR(IN("A","AU"),"C"),"PY"))~", R"~(IN("C","PY"))~"},
      {R"~(AND(OR(IN("A","AU"),IN("B","PY")),NOT("C",IN("D","SU"))))~", R"~(AND(IN("B","PY"),"C"))~"},
      // Quotes and escapes are read as DXP writes them.
      {R"~(IN("a\"),\"AU","TI"))~", R"~(IN("a\"),\"AU","TI"))~"},
      {R"~(IN("X","A\U"))~", "NOTHING"},
      // Text that is not balanced DXP goes as it is.
      {R"~(IN("A","AU")~", R"~(IN("A","AU")~"},
      {R"~(IN("A","AU")))~", R"~(IN("A","AU")))~"},
      {R"~(IN("A,"AU"))~", R"~(IN("A,"AU"))~"},
      {R"~("A","B")~", R"~("A","B")~"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ForTiPy(c.in), c.out) << c.in;
}

TEST(DxpForFields, DeepNestingIsWalkedWithoutRecursion) {
  std::string in;
  const int depth = 50000;
  for (int i = 0; i < depth; ++i) in += "AND(IN(\"A\",\"TI\"),";
  in += "IN(\"B\",\"AU\")";
  in.append(depth, ')');
  EXPECT_EQ(ForTiPy(in), "NOTHING");
  in.replace(in.size() - depth - 4, 2, "PY");
  EXPECT_EQ(ForTiPy(in), in);
}
