/*
 * Parses the text of a database definition (DBD) into a Dbd. Dbd_Analyse runs a DbdParser over the
 * text in three stages. The first is a pre-pass over marker and setting statements, including one
 * optional FTEXT block, up to the RMARK line. The second is the database block, which ends at the
 * first FMARK. The last reads field blocks and then pseudo-field blocks up to DBDEND. Finish then
 * builds the sorted field records, the long-name pool and the super-field members. Every fault
 * stops the run through Fatal or Refuse, and Where names the line being read. Dbd's own methods
 * answer which meanings a two-character marker has and count stopword hits.
 */
#include "tools/kuvzsift/dbd.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "lib/dbfiles/fieldtable.h"
#include "tools/kuvzsift/siftmsg.h"
#include "lib/pack/words.h"

namespace sift {

namespace {

// NextLine refuses a line longer than this. A line of 87 characters passes and one of 88 stops the
// run. The check runs before the comment check, so it applies to comment lines too.
constexpr std::size_t kLineMax = 87;        // characters of one DBD line (88-byte buffer)
// Limits on a STOPW list. The area counts each word plus one byte after it, so "AB" and "CDE" use
// 7 of the 6144 bytes.
constexpr std::size_t kMaxStopwords = 512;
constexpr std::size_t kStopwordArea = 6144;
constexpr std::size_t kMaxStopwordChars = 84;
// Most member names one SUPER statement may list.
constexpr std::size_t kMaxSuperMembers = 50;
constexpr const char *kEndOfDdf = "Unexpected end of DDF; analysis of DDF aborted";
constexpr const char *kWrongSize = "Data string is wrong size";

// Used by Run when no STOPW statement was read. BuildStopwords sorts them, so their order here
// does not matter.
const char *const kDefaultStopwords[] = {
    "also", "an",    "and",   "are",   "as",   "be",   "but",  "by",   "during", "from", "have",
    "in",   "is",    "it",    "more",  "not",  "of",   "or",   "the",  "their",  "these", "they",
    "this", "to",    "used",  "was",   "were", "when", "which", "with", "who"};

// Every fault of a definition stops the run; the analyser's texts that speak of something
// "ignored" or "lost" say instead that the definition is refused.
[[noreturn]] void Refuse(const std::string &text) {
  // Keeps the text before the last "; " or, failing that, the last " - ". "Stopword is wrong size;
  // stopword ignored" becomes "Stopword is wrong size; the definition is refused". Text with
  // neither separator is kept whole.
  std::size_t cut = text.rfind("; ");
  if (cut == std::string::npos) cut = text.rfind(" - ");
  Fatal("%s; the definition is refused", text.substr(0, cut).c_str());
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsQuote(char c) { return c == '"' || c == '\''; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsAsciiAlnum(unsigned char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
// Changes ASCII lowercase only; every other byte, including bytes above 127, passes unchanged.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
void UpperInPlace(std::string &s) {
  for (char &c : s) c = Upper(c);
}

// How a single value is read and checked.
struct ValueSpec {
  // When set, CheckValue uppercases each character before the yes/no test, so "y" is accepted as
  // "Y".
  bool upper;
  bool alnum;  // letters and digits only (when packing is on)
  bool yesNo;
  // Allowed length in characters. A min of 0 lets ReadValue return an empty value when the line
  // has nothing more.
  int min, max;
};

// Field marker: exactly two characters, taken as written. The record marker also needs letters and
// digits while packing is on. The short-name form is uppercased and may be one to four characters.
constexpr ValueSpec kMarker{false, false, false, 2, 2};
constexpr ValueSpec kRecordMarker{false, true, false, 2, 2};
constexpr ValueSpec kYesNo{true, false, true, 1, 1};
constexpr ValueSpec kShortName{true, false, false, 1, 4};

// One entry for each two-letter code a FLAGS list may give. ReadFlags ORs in set, then masks out
// clear, for each code in list order.
struct FlagCode {
  const char *code;
  std::uint16_t set;    // field-entry bits set
  std::uint16_t clear;  // field-entry bits cleared
  std::uint8_t ftrA;
  std::uint8_t ftrB;       // bits set in flags B
  bool clearsB1;           // NS clears B 0x01
  bool fullText;           // FT: high field number 32,767
};

const FlagCode kFlagCodes[] = {
    {"NA", 0, kFlagAlphaFree, 0, 0, false, false},
    {"NN", 0, kFlagNumFree, 0, 0, false, false},
    {"LA", kFlagLimitAlpha, 0, 0x02, 0, false, false},
    {"LN", kFlagLimitNum, 0, 0x01, 0, false, false},
    {"QB", kFlagPhrase, 0, 0, 0, false, false},
    {"DP", kFlagParts, 0, 0, 0, false, false},
    {"SS", kFlagSS, 0, 0, 0, false, false},
    {"NS", kFlagNoIndex, 0, 0, 0, true, false},
    {"NT", kFlagNoText, 0, 0, 0, false, false},
    {"NF", 0, 0, 0, 0x02, false, false},
    {"NP", kFlagKeepPunct, 0, 0, 0, false, false},
    {"RS", 0, 0, 0x04, 0, false, false},
    {"SI", kFlagSingle, 0, 0x08, 0, false, false},
    {"CE", kFlagCommaEnds, 0, 0, 0, false, false},
    {"HI", 0, 0, 0, 0x04, false, false},
    {"MP", kFlagAtParts, 0, 0, 0x08, false, false},
    {"W0", kFlagWordZero, 0, 0, 0, false, false},
    {"FT", 0, 0, 0, 0, false, true},
    {"DM", 0, 0, 0, 0x20, false, false},
    {"ST", 0, 0, 0, 0x40, false, false},
};

// The flag bytes and field-entry bits that a FLAGS list gives.
struct FlagResult {
  // flags starts from the value passed to ReadFlags. ftrB starts with 0x01, which only NS removes;
  // no code sets 0x01 again, so "NS HI" and "HI NS" both give 0x04.
  std::uint16_t flags;
  std::uint8_t ftrA = 0;
  std::uint8_t ftrB = 0x01;
  bool fullText = false;
};

// Holds one current line (line_) with a cursor (pos_), and at_ as the read offset in src_. Tags
// must start in column 1. Items of a list may follow on the tag's line or on lines starting with a
// blank or tab.
class DbdParser {
 public:
  DbdParser(std::string_view text, const std::string &name, Dbd &dbd)
      : src_(text), name_(name), dbd_(dbd) {}

  void Run();
  // Empty before the first line is read, so messages from that point name no line.
  std::string Where() const {
    return lineNo_ ? "line " + std::to_string(lineNo_) + " of " + name_ : std::string();
  }

 private:
  // Lines.
  bool NextLine();
  // Used wherever the grammar still needs input; running out of text there stops the run.
  void NeedLine() {
    if (!NextLine()) Fatal("%s", kEndOfDdf);
  }
  bool AtEnd() const { return pos_ >= line_.size(); }
  char Cur() const { return line_[pos_]; }
  void SkipBlanks() {
    while (pos_ < line_.size() && IsBlank(line_[pos_])) ++pos_;
  }
  std::string Token() {
    std::size_t start = pos_;
    while (pos_ < line_.size() && !IsBlank(line_[pos_])) ++pos_;
    return line_.substr(start, pos_ - start);
  }

  // Statements.
  std::string ReadTag();
  std::string ReadValue(const ValueSpec &spec);
  void CheckValue(std::string &v, const ValueSpec &spec, const char *sizeMessage);
  std::string ReadQuoted(int min, int max, bool spanLines);
  bool NextListItem();
  void ReadEosList(const std::string &tag, EosList &list);
  void ReadStopwords();
  void ReadSuper();
  FlagResult ReadFlags(std::uint16_t flags);
  int ReadMaxSentences();
  int ReadEosName();

  // Blocks.
  void PrePass();
  void FullTextBlock();
  std::string DatabaseBlock();
  void PrePassWarning() {
    Warning("Warning error in DBD statement:-\n %s\n", line_.c_str());
    Warning("statement ignored\n");
  }
  void BuildStopwords(const std::vector<std::string> &words);
  void Finish();

  std::string_view src_;
  std::size_t at_ = 0;
  int nextLineNo_ = 1;
  int lineNo_ = 0;
  std::string line_;
  std::size_t pos_ = 0;
  const std::string &name_;
  Dbd &dbd_;
  std::vector<std::string> givenStopwords_;
  bool haveStopw_ = false;
};

bool DbdParser::NextLine() {
  for (;;) {
    if (at_ >= src_.size()) return false;
    std::size_t start = at_;
    while (at_ < src_.size() && src_[at_] != '\r' && src_[at_] != '\n') ++at_;
    std::size_t len = at_ - start;
    lineNo_ = nextLineNo_;
    if (at_ < src_.size()) {
      at_ += (src_[at_] == '\r' && at_ + 1 < src_.size() && src_[at_ + 1] == '\n') ? 2 : 1;
      ++nextLineNo_;
    }
    dbd_.bytesRead = at_;
    if (len == 0) continue;
    if (len > kLineMax)
      Refuse("Line is too long (" + std::to_string(len) + " characters, at most " + std::to_string(kLineMax) +
             "); extra characters ignored");
    ++dbd_.linesRead;
    line_.assign(src_.substr(start, len));
    pos_ = 0;
    if (line_.compare(0, 2, "/*") == 0) continue;
    return true;
  }
}

// Skips to the next non-blank text. If that text is not in column 1, the run stops. This also
// means stray text after a value, as in "RECSN abc def", ends the run when the next tag is sought.
std::string DbdParser::ReadTag() {
  for (;;) {
    SkipBlanks();
    if (!AtEnd()) break;
    NeedLine();
  }
  if (pos_ != 0) Fatal("Unexpected text searching for tag in column 1");
  std::string tag = Token();
  UpperInPlace(tag);
  return tag;
}

// The size check follows the character checks, so a value too long and with a bad character
// reports the character. The alnum test applies only while packing is on.
void DbdParser::CheckValue(std::string &v, const ValueSpec &spec, const char *sizeMessage) {
  for (char &c : v) {
    if (spec.upper) c = Upper(c);
    if (spec.alnum && dbd_.packing && !IsAsciiAlnum(static_cast<unsigned char>(c)))
      Fatal("Non-alphanumeric in data string restricted to alphanumerics");
    if (spec.yesNo && c != 'Y' && c != 'N') Fatal("Data string must be Y or N");
  }
  if (static_cast<int>(v.size()) < spec.min || static_cast<int>(v.size()) > spec.max)
    Fatal("%s", sizeMessage);
}

// Reads one blank-delimited token from the rest of the current line only. It never moves to the
// next line, so a compulsory value must share the tag's line.
std::string DbdParser::ReadValue(const ValueSpec &spec) {
  SkipBlanks();
  if (AtEnd()) {
    if (spec.min == 0) return std::string();
    Fatal("Compulsory data string omitted");
  }
  std::string v = Token();
  CheckValue(v, spec, kWrongSize);
  return v;
}

// Either quote character opens and either closes, so 'abc" is read as abc. With spanLines, each
// line break adds '\n', which counts toward max. Skipped empty and comment lines add nothing. max
// is checked at every step, so an overlong string stops the run as soon as it passes the limit.
std::string DbdParser::ReadQuoted(int min, int max, bool spanLines) {
  for (;;) {
    SkipBlanks();
    if (!AtEnd()) break;
    NeedLine();
  }
  if (!IsQuote(Cur())) {
    if (pos_ == 0) Fatal("Unexpected data in column 1 searching for quoted data string");
    Fatal("Unexpected data searching for quoted data string");
  }
  ++pos_;
  std::string v;
  for (;;) {
    if (AtEnd()) {
      if (!spanLines) Fatal("Newline within quoted string not allowed here");
      v += '\n';
      NeedLine();
    } else {
      char c = line_[pos_++];
      if (IsQuote(c)) break;
      v += c;
    }
    if (static_cast<int>(v.size()) > max) Fatal("%s", kWrongSize);
  }
  if (static_cast<int>(v.size()) < min) Fatal("%s", kWrongSize);
  return v;
}

// Moves to the next item of a list; false when a line in column 1 ends it.
bool DbdParser::NextListItem() {
  for (;;) {
    SkipBlanks();
    if (!AtEnd()) return true;
    NeedLine();
    if (!IsBlank(line_[0])) return false;
  }
}

// Each marker is two or three characters ending in a space, which is dropped. "x " is stored as
// {0,'x'} and ".) " as {'.',')'}. A list holds at most six different pairs and must hold at least
// one.
void DbdParser::ReadEosList(const std::string &tag, EosList &list) {
  while (NextListItem()) {
    if (!IsQuote(Cur())) Fatal("Unexpected data searching for quoted data string");
    ++pos_;
    std::string m;
    for (;;) {
      if (AtEnd()) Fatal("Newline within quoted string not allowed here");
      char c = line_[pos_++];
      if (IsQuote(c)) break;
      m += c;
      if (m.size() > 3) Fatal("End of sentence marker wrong size");
    }
    if (m.size() < 2) Fatal("End of sentence marker wrong size");
    if (m.back() != ' ') Refuse("End of sentence markers must end with space; marker ignored");
    std::array<std::uint8_t, 2> pair{};
    if (m.size() == 2) {
      pair = {0, static_cast<std::uint8_t>(m[0])};
    } else {
      pair = {static_cast<std::uint8_t>(m[0]), static_cast<std::uint8_t>(m[1])};
    }
    for (int i = 0; i < list.count; ++i)
      if (list.pairs[i] == pair) Refuse("Repeated end of sentence marker; marker ignored");
    if (list.count == 6) Refuse("Too many end of sentence markers in list; marker ignored");
    list.pairs[list.count++] = pair;
  }
  if (list.count == 0) Fatal("No end of sentence markers present for %s ", tag.c_str());
  list.defined = true;
}

// Each word is uppercased, then checked in this order: length, characters (letters, digits, '.',
// '-', '@', only while packing), count and area. The words are kept until Run builds the sorted
// list.
void DbdParser::ReadStopwords() {
  std::size_t area = 0;
  while (NextListItem()) {
    std::string w = Token();
    UpperInPlace(w);
    if (w.size() > kMaxStopwordChars) Refuse("Stopword is wrong size; stopword ignored");
    if (dbd_.packing) {
      for (char ch : w) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (!indexwords::IsLetter(c) && !IsDigit(c) && c != '.' && c != '-' && c != '@')
          Refuse("Illegal character in stopword; stopword ignored");
      }
    }
    if (givenStopwords_.size() == kMaxStopwords)
      Refuse("Too many stopwords in list; extra stopwords ignored");
    area += w.size() + 1;
    if (area > kStopwordArea) Refuse("Not enough space for stopwords; extra stopwords ignored");
    givenStopwords_.push_back(std::move(w));
  }
  if (givenStopwords_.empty()) Fatal("No stopwords present");
  haveStopw_ = true;
}

// The super-field name sits on the tag's line and the members follow as list items. The members
// are matched against field definitions only in Finish, because fields are defined later.
void DbdParser::ReadSuper() {
  dbd_.superName = ReadValue(kShortName);
  while (NextListItem()) {
    std::string m = Token();
    UpperInPlace(m);
    if (m.size() > 4) Fatal("Field name within super-field definition wrong size");
    if (dbd_.superNames.size() == kMaxSuperMembers)
      Refuse("Too many fields in super-field definition; extra fields ignored");
    if (m == dbd_.superName) Fatal("Field name already used as super-field name");
    if (std::find(dbd_.superNames.begin(), dbd_.superNames.end(), m) != dbd_.superNames.end())
      Fatal("Duplicate field name in super-field definition");
    dbd_.superNames.push_back(std::move(m));
  }
  if (dbd_.superNames.empty()) Fatal("Super-field definition must contain field names");
}

// The code check passes min 0 and max 1000 only to get uppercasing and the alphanumeric test. The
// exact length of two is tested after. A code seen twice in one list stops the run.
FlagResult DbdParser::ReadFlags(std::uint16_t flags) {
  FlagResult r{flags};
  std::set<std::string> given;
  while (NextListItem()) {
    std::string code = Token();
    CheckValue(code, ValueSpec{true, true, false, 0, 1000}, "Flag is wrong size");
    if (code.size() != 2) Fatal("Flag is wrong size");
    const FlagCode *fc = nullptr;
    for (const FlagCode &f : kFlagCodes)
      if (code == f.code) fc = &f;
    if (!fc) Refuse("Unrecognised flag in field data: " + code + "; flag ignored");
    if (!given.insert(code).second) Fatal("Duplicate flag");
    r.flags = static_cast<std::uint16_t>((r.flags | fc->set) & ~fc->clear);
    r.ftrA |= fc->ftrA;
    r.ftrB |= fc->ftrB;
    if (fc->clearsB1) r.ftrB &= static_cast<std::uint8_t>(~0x01);
    if (fc->fullText) r.fullText = true;
  }
  return r;
}

// One to three digits within 1..255, so "007" gives 7. Both 0 and 256 stop the run.
int DbdParser::ReadMaxSentences() {
  std::string v = ReadValue(ValueSpec{false, false, false, 1, 3});
  for (char c : v)
    if (!IsDigit(static_cast<unsigned char>(c)))
      Fatal("Maximum number of indexed sentences must be numeric");
  int n = std::stoi(v);
  if (n >= 256) Fatal("Maximum number of indexed sentences is too high");
  // A limit of 0 would let the 8-bit sentence number run over.
  if (n == 0) Fatal("Maximum number of indexed sentences must be at least 1");
  return n;
}

// Takes EOS1 to EOS6, uppercased, so "eos3" gives 3. The list must already be defined by its EOSn
// statement in the database block.
int DbdParser::ReadEosName() {
  std::string v = ReadValue(ValueSpec{true, false, false, 1, 6});
  if (v.size() != 4 || v.compare(0, 3, "EOS") != 0 || v[3] < '1' || v[3] > '6')
    Fatal("End of sentence marker list name is not recognised");
  int n = v[3] - '0';
  if (!dbd_.eos[n].defined) Fatal("End of sentence marker list has not been defined");
  return n;
}

// Tags may be indented here, unlike later. Unknown tags are passed over without a message, and
// faulty known ones only warn. The loop stops at the first line whose first token is RMARK and
// leaves pos_ at 0, so DatabaseBlock's ReadTag re-reads that line. With no RMARK, NeedLine stops
// the run at the end of the text.
void DbdParser::PrePass() {
  NeedLine();
  for (;;) {
    pos_ = 0;
    SkipBlanks();
    std::string tag = Token();
    UpperInPlace(tag);
    if (tag == "RMARK") {
      pos_ = 0;
      return;
    }
    if (tag == "FTEXT") {
      FullTextBlock();
      continue;  // the line that ended the block is handled as a statement of its own
    }
    SkipBlanks();
    const bool isMarker = tag == "HLINK" || tag == "LABEL" || tag == "GLINK" || tag == "TABLE";
    const bool isText = tag == "HTEXT" || tag == "GTEXT";
    const bool isYesNo = tag == "HINDX" || tag == "GINDX" || tag == "NOCPR";
    // GTEXT or GINDX before GLINK is only reported; the setting is not applied.
    if ((tag == "GTEXT" || tag == "GINDX") && !dbd_.graphics) {
      // Graphics settings must follow GLINK.
      Print("Warning: markers not in correct order in DBD file: %s\n", line_.c_str());
    } else if ((isMarker || isText || isYesNo) &&
               (AtEnd() || (isText && Cur() != '"') || (isMarker && line_.size() - pos_ < 2))) {
      // Reached when a known tag has no value, a text value does not begin with '"', or fewer than
      // two characters follow for a marker.
      PrePassWarning();
    } else if (isMarker) {
      // Only the two characters after the blanks form the marker; anything after them is not read.
      std::string marker = line_.substr(pos_, 2);
      if (tag == "HLINK") {
        dbd_.hotMarker = marker;
        dbd_.hotLinks = true;
        dbd_.dbFlags |= kDbHotLinks;
      } else if (tag == "LABEL") {
        dbd_.labelMarker = marker;
      } else if (tag == "GLINK") {
        dbd_.graphicMarker = marker;
        dbd_.graphics = true;
        dbd_.dbFlags |= kDbGraphics;
      } else {
        dbd_.tableMarker = marker;
        dbd_.tables = true;
        dbd_.dbFlags |= kDbTables;
      }
    } else if (isText) {
      // Without a closing quote the text runs to the end of the line. It is then cut to
      // kMaxDisplayText characters.
      std::size_t end = line_.find('"', pos_ + 1);
      std::string text = line_.substr(pos_ + 1, end == std::string::npos ? std::string::npos : end - pos_ - 1);
      text.resize(std::min(text.size(), kMaxDisplayText));
      (tag == "HTEXT" ? dbd_.hotText : dbd_.graphicText) = text;
    } else if (isYesNo) {
      // Only Y or y means yes; any other character is taken as no. NOCPR Y turns packing off,
      // while NOCPR N leaves packing as set by Dbd_Analyse.
      const bool yes = Upper(Cur()) == 'Y';
      if (tag == "HINDX") {
        dbd_.hotIndex = yes;
      } else if (tag == "GINDX") {
        dbd_.graphicIndex = yes;
      } else if (yes) {
        dbd_.packing = false;
        dbd_.dbFlags |= kDbPlainWords;
      }
    }
    NeedLine();
  }
}

// The FTEXT statement and the block of full-text statements after it, written out as the
// full-text feature file: format 2, object count, objects (type, offset), text area.
void DbdParser::FullTextBlock() {
  // Only one FTEXT is allowed: a second one stops the run here, or inside the block loop below.
  // The area holds at most 1024 bytes of object data and there are at most 128 objects.
  constexpr std::size_t kMaxObjects = 128, kMaxArea = 1024;
  constexpr std::uint32_t kGroup = 16, kSection = 17, kRecordName = 18;
  if (dbd_.fullText) Fatal("Unknown error condition");
  SkipBlanks();
  std::string marker = Token();
  if (marker.size() != 2) Fatal("Ftext statement incorrect in DBD file");
  dbd_.fullText = true;
  dbd_.textMarker = marker;
  dbd_.dbFlags |= kDbFullText;

  std::vector<std::pair<std::uint32_t, std::uint32_t>> objects;  // type, offset in the area
  std::vector<std::uint8_t> area;
  // SCNTX Y writes 1 at byte 4 of this head, the low byte of the section object's second 32-bit
  // word. An SCNTX before any SMARK has no effect.
  std::size_t sectionHead = 0;  // area offset of the current section object's head
  bool haveSection = false;
  auto put32 = [&area](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) area.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto putText = [&area](const std::string &t) {
    if (area.size() + t.size() + 1 > kMaxArea) Refuse("Buffer over run in df_ft_text - some data will be lost");
    area.insert(area.end(), t.begin(), t.end());
    area.push_back(0);
  };
  auto addObject = [&](std::uint32_t type) {
    if (objects.size() == kMaxObjects) Refuse("Too may data objects - data will be ignored");
    objects.emplace_back(type, static_cast<std::uint32_t>(area.size()));
  };
  // Reads lines until the first token is not a full-text tag. That line stays in line_, and
  // PrePass's continue handles it from column 0.
  for (;;) {
    if (!NextLine()) Fatal("%s", kEndOfDdf);
    pos_ = 0;
    SkipBlanks();
    std::string tag = Token();
    UpperInPlace(tag);
    static const char *const kTags[] = {"FTEXT", "GMARK", "GMDOC", "GNAME", "GPNAM", "GFLDN", "GFLDP",
                                        "SMARK", "SMNAM", "QBNAM", "SFLDN", "SFLDP", "SCNTX", "FNOTE",
                                        "RNAME", "EATWH"};
    bool known = false;
    for (const char *t : kTags) known = known || tag == t;
    if (!known) break;
    if (tag == "FTEXT") Fatal("Unknown error condition");
    SkipBlanks();
    if (AtEnd()) Fatal("Statement without value");
    // The value is the rest of the line without trailing blanks. One pair of matching outer quotes
    // is stripped, so 'Part I' gives Part I, while a lone quote character stays.
    std::string value = line_.substr(pos_);
    while (!value.empty() && IsBlank(value.back())) value.pop_back();
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // A group object's head is its level (1 to 9, counted across GMARK and GMDOC together), a zero
    // word, then its text. SMARK builds section objects the same way with its own count.
    if (tag == "GMARK" || tag == "GMDOC") {
      if (dbd_.groupLevels == 9) Fatal("Too many group levels in full-text definition");
      addObject(kGroup);
      put32(static_cast<std::uint32_t>(++dbd_.groupLevels));
      put32(0);
      putText(value);
    } else if (tag == "SMARK") {
      if (dbd_.sectionLevels == 9) Fatal("Too many section levels in full-text definition");
      addObject(kSection);
      sectionHead = area.size();
      haveSection = true;
      put32(static_cast<std::uint32_t>(++dbd_.sectionLevels));
      put32(0);
      putText(value);
    } else if (tag == "RNAME") {
      addObject(kRecordName);
      putText(value);
    } else if (tag == "SCNTX") {
      if (haveSection && Upper(value[0]) == 'Y') area[sectionHead + 4] = 1;
    } else if (tag == "FNOTE") {
      if (value.size() != 2) Fatal("Data string is wrong size");
      dbd_.footnoteMarker = value;
      dbd_.dbFlags |= kDbFootnotes;
    } else if (tag == "EATWH") {
      dbd_.eatWhite = Upper(value[0]) != 'N';
    } else {
      // GNAME, GPNAM, GFLDN, GFLDP, SMNAM, QBNAM, SFLDN, SFLDP: texts of the current object.
      if (objects.empty()) Fatal("Full-text attribute statement before its group or section statement");
      putText(value);
    }
  }
  // The header is 8 bytes (format and count) plus 8 per object, so offsets become positions in the
  // whole file. With three objects the base is 32, and an object at area offset 10 is written as
  // 42. All words are little-endian.
  const std::uint32_t base = static_cast<std::uint32_t>(8 + 8 * objects.size());
  std::vector<std::uint8_t> &f = dbd_.ftf;
  auto out32 = [&f](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  f.clear();
  out32(2);
  out32(static_cast<std::uint32_t>(objects.size()));
  for (const auto &[type, offset] : objects) {
    out32(type);
    out32(base + offset);
  }
  f.insert(f.end(), area.begin(), area.end());
}

// Starts on the RMARK line left by PrePass. Every tag may appear once, in any order. FMARK ends
// the block, and all nine compulsory tags must come before it. Its value is the first field's
// marker. DBDEND here means no fields were defined.
std::string DbdParser::DatabaseBlock() {
  static const char *const kCompulsory[] = {"FMARK", "RMARK", "RECSN", "RECPL", "FLDSN",
                                            "FLDPL", "QBRNO", "FIFO",  "PRINT"};
  static const char *const kOptional[] = {"EOS1", "EOS2", "EOS3", "EOS4", "EOS5",
                                          "EOS6", "STOPW", "SUPER", "DBDEND"};
  std::set<std::string> seen;
  for (;;) {
    std::string tag = ReadTag();
    bool known = false;
    for (const char *t : kCompulsory) known = known || tag == t;
    for (const char *t : kOptional) known = known || tag == t;
    if (!known) Refuse("Unidentified tag " + tag + "; tag and data ignored");
    if (!seen.insert(tag).second) Refuse("Repeated tag " + tag + "; tag and data ignored");
    if (tag == "FMARK") {
      std::string marker = ReadValue(kMarker);
      for (const char *t : kCompulsory)
        if (!seen.count(t)) Fatal("Missing compulsory tag: %s", t);
      return marker;
    }
    if (tag == "RMARK") {
      dbd_.recordMarker = ReadValue(kRecordMarker);
    } else if (tag == "RECSN") {
      dbd_.recsn = ReadValue(ValueSpec{false, false, false, 0, 4});
    } else if (tag == "RECPL") {
      dbd_.recpl = ReadValue(ValueSpec{false, false, false, 1, 12});
    } else if (tag == "FLDSN") {
      dbd_.fldsn = ReadValue(ValueSpec{false, false, false, 1, 10});
    } else if (tag == "FLDPL") {
      dbd_.fldpl = ReadValue(ValueSpec{false, false, false, 1, 12});
    } else if (tag == "QBRNO") {
      dbd_.accession = ReadValue(kYesNo) == "Y";
    } else if (tag == "FIFO") {
      // The hot-link and full-text settings come from the pre-pass, so they are known when FIFO is
      // read.
      dbd_.upward = ReadValue(kYesNo) == "Y";
      // Full text numbers its documents upward only.
      if (dbd_.fullText && !dbd_.upward) Fatal("Unknown Error Condition");
      // So do hot links: a link names its target by document number, and kuvzyub numbers a
      // downward database upward again.
      if (dbd_.hotLinks && !dbd_.upward)
        Fatal("Hot links (HLINK) need FIFO Y: a link names its target by document number, which kuvzyub "
              "changes in a database numbered downward (FIFO N)");
    } else if (tag == "PRINT") {
      if (ReadValue(kYesNo) == "Y") dbd_.dbFlags |= kDbPrint;
    } else if (tag.compare(0, 3, "EOS") == 0) {
      // Only EOS1 to EOS6 reach here, so the index is 1 to 6.
      ReadEosList(tag, dbd_.eos[tag[3] - '0']);
    } else if (tag == "STOPW") {
      ReadStopwords();
    } else if (tag == "SUPER") {
      ReadSuper();
    } else {
      Fatal("No field definitions present");  // DBDEND
    }
  }
}

// IsStopword uses the index that Find returns as an index into stopwords. The texts therefore go
// to StopList in the same sorted order.
void DbdParser::BuildStopwords(const std::vector<std::string> &words) {
  dbd_.stopwords.clear();
  for (const std::string &w : words) dbd_.stopwords.push_back({w, 0});
  std::sort(dbd_.stopwords.begin(), dbd_.stopwords.end(),
            [](const Stopword &a, const Stopword &b) { return a.text < b.text; });
  std::vector<std::string> texts;
  for (const Stopword &w : dbd_.stopwords) texts.push_back(w.text);
  dbd_.stopList = indexwords::StopList(texts, dbd_.packing);
}

void DbdParser::Run() {
  // List 0 holds the built-in sentence ends: '.', ';' and '?' (each with a zero first byte) and
  // ".)".
  dbd_.eos[0].pairs[0] = {0, '.'};
  dbd_.eos[0].pairs[1] = {0, ';'};
  dbd_.eos[0].pairs[2] = {0, '?'};
  dbd_.eos[0].pairs[3] = {'.', ')'};
  dbd_.eos[0].count = 4;
  dbd_.eos[0].defined = true;

  PrePass();
  std::string marker = DatabaseBlock();
  // Each marker of the record, the full text and the objects has one meaning.
  for (const std::string &code : {dbd_.recordMarker, dbd_.hotMarker, dbd_.labelMarker, dbd_.graphicMarker,
                                  dbd_.tableMarker, std::string("FT"), dbd_.textMarker, dbd_.footnoteMarker}) {
    const std::vector<std::string> meanings = dbd_.MarkerMeanings(code);
    if (meanings.size() > 1)
      Fatal("Marker %s is both %s and %s: give one of them another marker", code.c_str(), meanings[0].c_str(),
            meanings[1].c_str());
  }
  if (haveStopw_) {
    BuildStopwords(givenStopwords_);
  } else {
    BuildStopwords(std::vector<std::string>(std::begin(kDefaultStopwords), std::end(kDefaultStopwords)));
  }

  // When QBRNO is Y, the accession field comes first with number 1. Defined fields then start at
  // 2.
  if (dbd_.accession) {
    FieldEntry qb;
    qb.shortName = dbfiles::kAccessionShortName;
    qb.longName = dbfiles::kAccessionLongName;
    qb.flags = kFlagLimitNum;
    qb.ftrA = 0x01;
    qb.ftrB = 0x01;
    qb.low = qb.high = 1;
    dbd_.fields.push_back(qb);
  }

  // Field blocks.
  enum class Next { kField, kPseudo, kEnd } next = Next::kField;
  std::string pseudoName;
  // Each field block ends at FMARK, whose value is the next field's marker, or at PSEUDO or
  // DBDEND. A block's tags may come in any order, each once.
  while (next == Next::kField) {
    FieldEntry f;
    f.marker = marker;
    std::set<std::string> seen;
    FlagResult flags{f.flags};
    for (;;) {
      std::string tag = ReadTag();
      static const char *const kTags[] = {"FMARK", "PSEUDO", "DBDEND", "LNAME",
                                          "SNAME", "FLAGS",  "EOSEN",  "MXSEN"};
      if (std::none_of(std::begin(kTags), std::end(kTags), [&](const char *t) { return tag == t; }))
        Refuse("Unidentified tag " + tag + "; tag and data ignored");
      if (!seen.insert(tag).second) Refuse("Repeated tag " + tag + "; tag and data ignored");
      if (tag == "FMARK") {
        marker = ReadValue(kMarker);
        break;
      }
      if (tag == "PSEUDO") {
        pseudoName = ReadValue(kShortName);
        next = Next::kPseudo;
        break;
      }
      if (tag == "DBDEND") {
        next = Next::kEnd;
        break;
      }
      if (tag == "LNAME") {
        f.longName = ReadQuoted(1, 72, true);
      } else if (tag == "SNAME") {
        f.shortName = ReadValue(kShortName);
      } else if (tag == "FLAGS") {
        flags = ReadFlags(f.flags);
      } else if (tag == "EOSEN") {
        f.eosList = ReadEosName();
      } else {
        f.maxSentences = ReadMaxSentences();
      }
    }
    if (!seen.count("LNAME")) Fatal("Missing compulsory tag: LNAME");
    if (!seen.count("SNAME")) Fatal("Missing compulsory tag: SNAME");
    // The empty-marker test keeps the accession field, which has no marker, from matching.
    for (const FieldEntry &e : dbd_.fields) {
      if (!e.marker.empty() && e.marker == f.marker) Fatal("Field marker is already defined");
    }
    // The text analysis reads a marker of another meaning as such wherever it stands: a field
    // with that marker would never start (or only now and then), and its text would go to the
    // field before it.
    if (const std::vector<std::string> meanings = dbd_.MarkerMeanings(f.marker); !meanings.empty())
      Fatal("Field marker %s of field %s is %s: give the field another marker", f.marker.c_str(),
            f.shortName.c_str(), meanings.front().c_str());
    for (const FieldEntry &e : dbd_.fields) {
      if (e.shortName == f.shortName) Fatal("Field short name is already defined");
    }
    if (!dbd_.superName.empty() && f.shortName == dbd_.superName)
      Fatal("Field short name is already used as super-field name");
    if (static_cast<int>(dbd_.fields.size()) >= kMaxFieldEntries)
      Fatal("Maximum number of field definitions exceeded");
    f.flags = flags.flags;
    f.ftrA = flags.ftrA;
    f.ftrB = flags.ftrB;
    // Field numbers follow definition order: the nth entry gets n, and FT raises only high to
    // kFullTextHigh.
    f.low = static_cast<std::uint16_t>(dbd_.fields.size() + 1);
    f.high = flags.fullText ? kFullTextHigh : f.low;
    dbd_.fields.push_back(std::move(f));
  }

  // Pseudo-field blocks.
  while (next == Next::kPseudo) {
    PseudoField p;
    p.name = pseudoName;
    std::set<std::string> seen;
    std::string lo, hi;
    FlagResult flags{0};
    next = Next::kEnd;
    for (;;) {
      std::string tag = ReadTag();
      static const char *const kTags[] = {"PSEUDO", "LNAME", "LOFLD", "HIFLD", "FLAGS", "DBDEND"};
      if (std::none_of(std::begin(kTags), std::end(kTags), [&](const char *t) { return tag == t; }))
        Refuse("Unidentified tag " + tag + "; tag and data ignored");
      if (!seen.insert(tag).second) Refuse("Repeated tag " + tag + "; tag and data ignored");
      if (tag == "PSEUDO") {
        pseudoName = ReadValue(kShortName);
        next = Next::kPseudo;
        break;
      }
      if (tag == "DBDEND") break;
      if (tag == "LNAME") {
        p.longName = ReadQuoted(1, 72, false);
      } else if (tag == "LOFLD") {
        lo = ReadValue(kShortName);
      } else if (tag == "HIFLD") {
        hi = ReadValue(kShortName);
      } else {
        flags = ReadFlags(0);
      }
    }
    if (!seen.count("LOFLD")) Fatal("Missing compulsory tag: LOFLD");
    if (!seen.count("HIFLD")) Fatal("Missing compulsory tag: HIFLD");
    for (const FieldEntry &e : dbd_.fields)
      if (e.shortName == p.name) Fatal("Pseudo field name is already defined");
    for (const PseudoField &e : dbd_.pseudos)
      if (e.name == p.name) Fatal("Pseudo field name is already defined");
    if (!dbd_.superName.empty() && p.name == dbd_.superName)
      Fatal("Pseudo field name is already used as super-field name");
    // LOFLD and HIFLD name defined fields, and the range runs from the first's low to the second's
    // high. With TI at 2 and AB at 4 it is 2..4. The FT flag instead makes the high end
    // kFullTextHigh.
    const FieldEntry *loField = nullptr;
    const FieldEntry *hiField = nullptr;
    for (const FieldEntry &e : dbd_.fields) {
      if (e.shortName == lo) loField = &e;
      if (e.shortName == hi) hiField = &e;
    }
    if (!loField || !hiField) Fatal("Unrecognised field short name in pseudo field definition");
    p.low = loField->low;
    p.high = flags.fullText ? kFullTextHigh : hiField->high;
    if (p.low > p.high) Fatal("Field in LOFLD must precede field in HIFLD");
    p.ftrA = flags.ftrA;
    p.ftrB = flags.ftrB;
    dbd_.pseudos.push_back(std::move(p));
  }
  Finish();
}

// Each long name is stored in the pool followed by a zero byte, and its record holds the offset.
// "Title" and "Abstract" get offsets 0 and 6. Fields come before pseudo-fields.
void DbdParser::Finish() {
  // Field records and the long-name pool, in definition order; then sorted by short name.
  for (const FieldEntry &f : dbd_.fields) {
    dbd_.records.push_back({f.shortName, f.low, f.high,
                            static_cast<std::uint32_t>(dbd_.longNamePool.size()), f.ftrA, f.ftrB});
    dbd_.longNamePool += f.longName;
    dbd_.longNamePool += '\0';
  }
  for (const PseudoField &p : dbd_.pseudos) {
    dbd_.records.push_back({p.name, p.low, p.high,
                            static_cast<std::uint32_t>(dbd_.longNamePool.size()), p.ftrA, p.ftrB});
    dbd_.longNamePool += p.longName;
    dbd_.longNamePool += '\0';
  }
  // Sorting by short name lets lower_bound find super members. Each member keeps its index in this
  // sorted order.
  std::sort(dbd_.records.begin(), dbd_.records.end(),
            [](const FieldRecord &a, const FieldRecord &b) { return a.shortName < b.shortName; });
  for (const std::string &m : dbd_.superNames) {
    auto it = std::lower_bound(dbd_.records.begin(), dbd_.records.end(), m,
                               [](const FieldRecord &r, const std::string &n) { return r.shortName < n; });
    if (it == dbd_.records.end() || it->shortName != m)
      Fatal("Missing field definition; super-field includes: %s ", m.c_str());
    dbd_.superMembers.push_back(
        {it->low, it->high, static_cast<std::uint16_t>(it - dbd_.records.begin())});
  }
  Info("Analysis of Database Definition File complete\n");
}

}  // namespace

// Gives a bitmask of the code's full-text roles, or 0 without full text or for a code that is not
// two characters. With three section levels S1 to S3 match and S4 does not. G1 to G9 all match
// once any group level exists.
unsigned Dbd::FullTextMarkerOf(const std::string &code) const {
  if (!fullText || code.size() != 2) return 0;
  unsigned kinds = 0;
  if (code == "FT") kinds |= kFullTextStart;
  if (code == textMarker || (!footnoteMarker.empty() && code == footnoteMarker)) kinds |= kFullTextElement;
  if (code[0] == 'S' && code[1] >= '1' && code[1] < '1' + sectionLevels) kinds |= kFullTextSection;
  if (code[0] == 'G' && code[1] >= '1' && code[1] <= '9' && groupLevels > 0) kinds |= kFullTextGroup;
  return kinds;
}

// Lists each meaning the code has, in a fixed order. Run stops if there is more than one, and a
// field marker is refused if there is any. The hot-link and label markers count only once HLINK is
// given.
std::vector<std::string> Dbd::MarkerMeanings(const std::string &code) const {
  std::vector<std::string> out;
  if (code.size() != 2) return out;
  if (code == recordMarker) out.push_back("the record marker (RMARK)");
  const unsigned kinds = FullTextMarkerOf(code);
  const std::string of = " of the full-text definition (FTEXT)";
  if (kinds & kFullTextStart) out.push_back("the marker that starts the full text" + of);
  if ((kinds & kFullTextElement) && code == textMarker) out.push_back("the text marker" + of);
  if ((kinds & kFullTextElement) && code == footnoteMarker) out.push_back("the footnote marker" + of);
  if (kinds & kFullTextSection) out.push_back("a section marker" + of);
  if (kinds & kFullTextGroup) out.push_back("a group marker" + of);
  if (hotLinks && code == hotMarker) out.push_back("the hot-link marker (HLINK)");
  if (hotLinks && code == labelMarker) out.push_back("the label marker (LABEL)");
  if (graphics && code == graphicMarker) out.push_back("the graphics marker (GLINK)");
  if (tables && code == tableMarker) out.push_back("the table marker (TABLE)");
  return out;
}

// A hit also counts one use of that stopword in its Stopword entry.
bool Dbd::IsStopword(const char *word, std::size_t length) {
  const int i = stopList.Find(std::string_view(word, length));
  if (i < 0) return false;
  ++stopwords[static_cast<std::size_t>(i)].count;
  return true;
}

// Turning packing off here sets kDbPlainWords before parsing, just as NOCPR Y does. WhereScope is
// given the parser's Where, which names the current line and the source name.
Dbd Dbd_Analyse(std::string_view text, bool packing, const std::string &name) {
  Dbd dbd;
  dbd.packing = packing;
  if (!packing) dbd.dbFlags |= kDbPlainWords;
  DbdParser parser(text, name, dbd);
  WhereScope where([&parser] { return parser.Where(); });
  parser.Run();
  return dbd;
}

}  // namespace sift
