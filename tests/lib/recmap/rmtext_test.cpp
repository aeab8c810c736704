// The mapper's text buffer against a plain string model with tiny chunks (so that every
// operation crosses seams), the splitter's pieces, and the list's hold.
#include "lib/recmap/rmtext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "lib/db/vdb.h"
#include "tests/support/hooks.h"

namespace {

// A small array footprint for the whole program, so that chunk arrays turn windowed early.
class SmallFootprint : public testing::Environment {
 public:
  void SetUp() override { ArrayUseFootprint(64); }
};
const auto* const kEnv = testing::AddGlobalTestEnvironment(new SmallFootprint);

struct Buffer {
  RMTextBuffer b;
  explicit Buffer(uint32_t chunk) { b.Create(chunk); }
  ~Buffer() { b.Destroy(); }
  std::string Text() {
    std::string s(b.Length(), '\0');
    EXPECT_EQ(b.Read(0, s.data(), b.Length()), b.Length());
    return s;
  }
  void Set(const std::string& s) { b.Write(0, s.data(), static_cast<uint32_t>(s.size())); }
};

// Reads a text from an offset; a reader that answers more than the room is clamped.
class TextReader : public Ranger {
 public:
  TextReader(std::string text, int32_t extra = 0) : text_(std::move(text)), extra_(extra) {}
  int32_t ReadText(int32_t from, char* buffer, uint32_t length) override {
    if (from < 0 || static_cast<size_t>(from) >= text_.size()) return 0;
    uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(text_.size() - from));
    std::copy_n(text_.data() + from, n, buffer);
    return static_cast<int32_t>(n) + extra_;
  }

 private:
  std::string text_;
  int32_t extra_;
};

// Chunks of 4 bytes, where offset -1 appends at the end of the text.
TEST(RMTextBuffer, ChunkBoundaries) {
  Buffer t(4);
  t.b.Write(-1, "abcd", 4);
  EXPECT_EQ(t.b.ChunksInUse(), 1u);  // exactly full: the NUL sits in the extra byte
  EXPECT_EQ(t.b.Length(), 4u);
  // The fifth byte no longer fits the first chunk, so a second one is begun.
  t.b.Write(-1, "e", 1);
  EXPECT_EQ(t.b.ChunksInUse(), 2u);
  EXPECT_EQ(t.Text(), "abcde");
  // "abc" whose "a" is the last byte of chunk 1; "zab" across the seam.
  t.Set("xyzabcde");
  // Find answers the distance from its start offset, or -1 when the text is absent.
  EXPECT_EQ(t.b.Find(0, "abc"), 3);
  EXPECT_EQ(t.b.Find(0, "zab"), 2);
  EXPECT_EQ(t.b.Find(0, "dab"), -1);
  // "cde" sits at offset 5; counted from offset 3, that is 5 - 3 = 2.
  EXPECT_EQ(t.b.Find(3, "cde"), 2);
  t.b.Write(2, "", 0);  // a cut
  EXPECT_EQ(t.Text(), "xy");
  // Two bytes fit in one chunk of 4, so the chunk emptied by the cut is no longer counted.
  EXPECT_EQ(t.b.ChunksInUse(), 1u);
  char c;
  EXPECT_EQ(t.b.Read(2, &c, 1), 0u);  // past the end
}

// Random operations run on the buffer and on a std::string, and both are compared after each step.
TEST(RMTextBuffer, MatchesStringModel) {
  // A fixed seed makes every run draw the same operation sequence.
  std::mt19937 rng(7);
  // Upper and lower 'a' exercise the case-blind trim; ';' and '.' give FindAny something to hit.
  const char alphabet[] = "ab.;A ";
  auto word = [&](size_t max) {
    // A word is 0 to max characters long, so empty words do occur and some cases skip them.
    std::string s(rng() % (max + 1), 'a');
    for (char& ch : s) ch = alphabet[rng() % 6];
    return s;
  };
  // Chunks this small make most words span two or more chunks.
  for (uint32_t chunk : {1u, 2u, 3u, 5u, 8u}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    Buffer t(chunk);
    std::string model;
    for (int step = 0; step < 3000; ++step) {
      // The position ranges over 0 to size inclusive, so a cut may leave the text whole.
      uint32_t at = model.empty() ? 0 : rng() % (model.size() + 1);
      switch (rng() % 7) {
        case 0: {
          std::string w = word(9);
          t.b.Write(-1, w.data(), static_cast<uint32_t>(w.size()));
          model += w;
          break;
        }
        case 1: {
          std::string w = word(3);
          if (w.empty()) break;
          size_t f = model.find(w, at);
          ASSERT_EQ(t.b.Find(static_cast<int32_t>(at), w.c_str()), f == std::string::npos ? -1 : int32_t(f - at))
              << "find '" << w << "' from " << at << " in '" << model << "'";
          break;
        }
        case 2: {
          size_t f = model.find_first_of(";.", at);
          ASSERT_EQ(t.b.FindAny(static_cast<int32_t>(at), ";."), f == std::string::npos ? -1 : int32_t(f - at));
          break;
        }
        case 3: {
          std::string w = word(2);
          if (w.empty()) break;
          // The model drops every trailing repeat of the word and ignores case, so "aA" under "a"
          // becomes "".
          t.b.TrimTrailing(w.c_str());
          auto ends = [&] {
            if (model.size() < w.size()) return false;
            for (size_t i = 0; i < w.size(); ++i)
              if (std::tolower(static_cast<unsigned char>(model[model.size() - w.size() + i])) !=
                  std::tolower(static_cast<unsigned char>(w[i])))
                return false;
            return true;
          };
          while (ends()) model.resize(model.size() - w.size());
          break;
        }
        case 4: {
          std::string s = word(2), r = word(3);
          if (s.empty()) break;
          t.b.ReplaceAll(s.c_str(), r.c_str());
          std::string out;
          size_t p = 0;
          // Each search resumes after the last match, so matches never overlap: "aaa" with "aa"
          // replaced by "b" gives "ba".
          for (size_t f; (f = model.find(s, p)) != std::string::npos; p = f + s.size()) out += model.substr(p, f - p) + r;
          model = out + model.substr(p);
          break;
        }
        case 5:
          t.b.Write(static_cast<int32_t>(at), "", 0);
          model.resize(at);
          break;
        case 6:
          // Clearing only past 60 bytes lets the text grow across many chunks first.
          if (model.size() > 60) {
            t.b.Clear();
            model.clear();
          }
          break;
      }
      t.b.Seek(t.b.Length());
      ASSERT_EQ(t.Text(), model);
      // Chunks in use are ceil(length / chunk), at least 1: 8 bytes in chunks of 3 give 7 / 3 + 1
      // = 3.
      ASSERT_EQ(t.b.ChunksInUse(), model.empty() ? 1u : (model.size() - 1) / chunk + 1);
    }
  }
}

TEST(RMTextBuffer, TrimReplaceAndFill) {
  // The strip text is removed as a whole and without regard to case: "xAbab" under "AB" loses "ab"
  // and then "Ab".
  struct Case {
    const char* text;
    const char* strip;
    const char* left;
  } trims[] = {{"abc...", ".", "abc"}, {"ABC.X", ".", "ABC.X"}, {"Smith, J.  ", " ", "Smith, J."},
               {"title /", " /", "title"}, {"xAbab", "AB", "x"}};
  for (const auto& c : trims) {
    // 8191 holds each case in one chunk, against seams at 2 and 3.
    for (uint32_t chunk : {2u, 3u, 8191u}) {
      Buffer t(chunk);
      t.Set(c.text);
      t.b.TrimTrailing(c.strip);
      EXPECT_EQ(t.Text(), c.left) << c.text << " chunk " << chunk;
      // A trim leaves the position at the new end.
      EXPECT_EQ(t.b.Tell(), t.b.Length());
    }
  }
  Buffer floor(3);
  floor.Set("\x1f" "a...");
  floor.b.TrimTrailing("a.", 2);  // never below the floor: "\x1fa" stays
  // With a floor of 2, only the three dots go; the two bytes below the floor stay.
  floor.b.TrimTrailing(".", 2);
  EXPECT_EQ(floor.Text(), "\x1f" "a");

  Buffer r(3);
  r.Set("xaxb");
  // An empty replacement deletes each match.
  r.b.ReplaceAll("x", "");
  EXPECT_EQ(r.Text(), "ab");
  r.b.ReplaceAll("zz", "y");
  EXPECT_EQ(r.Text(), "ab");
  r.Set("\x1f" "aaa");
  r.b.ReplaceAll("a", "b", 2);  // the prefix stays as it is
  EXPECT_EQ(r.Text(), "\x1f" "abb");

  Buffer f(4);
  f.b.Write(-1, "P:", 2);
  TextReader reader("0123456789abc");
  // FillFrom appends the reader's bytes and answers how many it took.
  EXPECT_EQ(f.b.FillFrom(&reader), 13u);
  EXPECT_EQ(f.Text(), "P:0123456789abc");
  // The position follows the fill: 2 bytes before, plus 13, is 15.
  EXPECT_EQ(f.b.Tell(), 15u);
  TextReader empty("");
  EXPECT_EQ(f.b.FillFrom(&empty), 0u);
  // 15 bytes in chunks of 4 take 4 chunks, and an empty reader adds none.
  EXPECT_EQ(f.b.ChunksInUse(), 4u);
  f.b.Write(0, "abcd", 4);
  EXPECT_EQ(f.b.FillFrom(&empty), 0u);
  EXPECT_EQ(f.b.ChunksInUse(), 1u);  // a chunk begun without bytes does not count
  // A reader that claims more than it was given room for is held to the room.
  class Endless : public Ranger {
    int32_t ReadText(int32_t, char* buffer, uint32_t length) override {
      std::fill_n(buffer, length, 'z');
      return static_cast<int32_t>(length) + 1000;
    }
  } liar;
  Buffer g(0);
  // The reader claims 1000 more bytes than it had room for, yet the count stops at cRM_MAX_SOURCE.
  EXPECT_EQ(g.b.FillFrom(&liar), cRM_MAX_SOURCE);
  EXPECT_EQ(g.b.Length(), cRM_MAX_SOURCE);
}

// Holds a splitter and a source buffer of 3-byte chunks, so delimiters fall across seams.
struct Splits {
  RMSplitter s;
  Buffer source{3};
  Splits() { s.Create(); }
  ~Splits() { s.Destroy(); }
  // The piece's text, or "<none>".
  std::string Piece(const std::string& text, const std::string& delimiters, int32_t piece, uint32_t from = 0) {
    // Piece -1 continues on the text already set, so the source is left as it is.
    if (piece != -1) source.Set(text);
    RMSplitter* out = nullptr;
    // The list length counts the NUL that c_str adds after the last string. n is the piece length,
    // 0 when there is none.
    uint32_t n = s.Split(&source.b, from, &out, delimiters.c_str(), static_cast<uint32_t>(delimiters.size() + 1), piece);
    if (n == 0) return "<none>";
    std::string p(n, '\0');
    out->Text()->Read(-1, p.data(), n);
    return p;
  }
};

TEST(RMSplitter, Pieces) {
  Splits sp;
  // semi holds ";" and "," each followed by a NUL; the final NUL ends the list.
  const std::string two("\0" ",\0", 3);  // ";" "," as a NUL-separated list
  const std::string semi = std::string(";") + two;
  // Pieces count from 1, and 0 acts like 1. An empty piece, as between ";;", answers none.
  struct Case {
    const char* text;
    int32_t piece;
    const char* want;
  } cases[] = {{"a;b,c", 1, "a"}, {"a;b,c", 2, "b"}, {"a;b,c", 3, "c"}, {"a;b,c", 4, "<none>"},
               {"a;;b", 2, "<none>"}, {";b", 1, "<none>"}, {";b", 2, "b"}, {"a;", 2, "<none>"},
               {"abc", 1, "abc"}, {"a,b;c", 0, "a"}};
  for (const auto& c : cases) EXPECT_EQ(sp.Piece(c.text, semi, c.piece), c.want) << c.text << " piece " << c.piece;

  // -1 continues after the piece returned last.
  EXPECT_EQ(sp.Piece("a;b,c", semi, 1), "a");
  EXPECT_EQ(sp.Piece("", semi, -1), "b");
  EXPECT_EQ(sp.Piece("", semi, -1), "c");
  EXPECT_EQ(sp.Piece("", semi, -1), "<none>");
  EXPECT_EQ(sp.Piece("a;;b", semi, 1), "a");
  EXPECT_EQ(sp.Piece("", semi, -1), "<none>");  // an empty piece ends a repetition

  // Multi-byte delimiters across chunk seams; the nearest wins, the first registered on a tie.
  const std::string long2("; \0;\0", 5);
  // "; " and ";" both match at the first "; ". The tie goes to "; ", registered first, so piece 2
  // has no leading space.
  EXPECT_EQ(sp.Piece("Smith, J.; Doe, A.;Roe, B.", long2, 2), "Doe, A.");
  EXPECT_EQ(sp.Piece("", long2, -1), "Roe, B.");
  // The split starts after a prefix and never looks into it.
  EXPECT_EQ(sp.Piece("\x1f;x;y", semi, 1, 2), "x");
}

TEST(RMSplitter, NinthDelimiterAsserts) {
  // Records failed assertions by their text, so the test can check which one fired.
  kuvztest::AssertRecorder rec;
  Splits sp;
  std::string nine;
  // Nine one-character delimiters, each ended by a NUL.
  for (char c = '1'; c <= '9'; ++c) nine += std::string(1, c) + '\0';
  // '9' is not a delimiter, so "a9b" is one piece and piece 2 is none.
  EXPECT_EQ(sp.Piece("a9b", nine, 2), "<none>");  // the ninth was not registered
  ASSERT_EQ(rec.seen().size(), 1u);
  EXPECT_EQ(rec.seen()[0], "pSplitter->delimtrCnt < RM_MAX_DELIMITERS");
  // The list itself still holds 9 strings; only the splitter stops at its limit.
  EXPECT_EQ(RMListStrings(nine.c_str(), static_cast<uint32_t>(nine.size() + 1)), 9u);
}

TEST(RMList, HoldKeepsTheRecord) {
  RMList l;
  l.Create(sizeof(int));
  for (int v : {10, 20, 30}) l.Append(&v);
  EXPECT_EQ(*static_cast<int*>(l.First()), 10);
  // While held, Next answers the current record again instead of moving on.
  l.Hold();
  EXPECT_EQ(*static_cast<int*>(l.Next()), 10);
  EXPECT_EQ(*static_cast<int*>(l.Next()), 10);
  l.Release();
  EXPECT_EQ(*static_cast<int*>(l.Next()), 20);
  EXPECT_EQ(*static_cast<int*>(l.Next()), 30);
  // Past the end, Next keeps answering null.
  EXPECT_EQ(l.Next(), nullptr);
  EXPECT_EQ(l.Next(), nullptr);
  l.Rewind();
  EXPECT_EQ(*static_cast<int*>(l.Current()), 10);
  l.Destroy();
}

}  // namespace
