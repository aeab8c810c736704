/*
 * Reads the input record text through CvrInput, cuts it into words and "$$$" marker lines, stores
 * the text through TextFile, and writes free-word records to OFW and limit-term records to OLT.
 * Ana_Run drives a loop over Scan: each word goes to DispatchWord, which indexes it through
 * IndexWord, HyphenWord and Dispose and then moves the sentence and word counters on. Each marker
 * goes to OnMarker, which opens records and fields or hands hot links, labels, graphics, tables
 * and full-text units to their handlers. All of these share the document number, the current
 * field, the sentence and word counters, the phrase being built and the unit's element table.
 * TextAnalysis only forwards its calls to Impl.
 */
#include "tools/kuvzsift/analyse.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "tools/kuvzsift/fulltext.h"
#include "tools/kuvzsift/objects.h"
#include "tools/kuvzsift/siftmsg.h"
#include "tools/kuvzsift/textfile.h"
#include "tools/common/wordrec.h"
#include "lib/pack/words.h"

namespace sift {

namespace {

using toolfiles::kMaxWordChars;

// AddPhrase stops adding words once the joined phrase would pass 840 characters. WritePhrase later
// cuts the phrase to kMaxWordChars.
constexpr std::size_t kPhraseBuffer = 840;
// In Scan, once a word already holds more than 168 bytes and the text buffer has passed
// TextFile::kBlock, a '-' (or '@' under MP) ends the word there, and the rest scans as a new word.
constexpr std::size_t kLongWordCut = 168;  // near the buffer end a longer word ends at a hyphen
// The separator loop in Scan stops this many bytes short of TextFile::kBufferSize, which leaves
// room for the 0x02 sentence code it may still insert.
constexpr std::size_t kSeparatorMargin = 10;
// Ana_Run sets doc_ to 0xFFFFFF minus the existing record count, and StartRecord decrements before
// each record. With 10 existing records, doc_ starts at 0xFFFFF5 and the first new document is
// 0xFFFFF4.
constexpr std::uint32_t kDownwardStart = 0xFFFFFF;  // FIFO N counts down from 0xFFFFFE
// Elements of a full-text unit are numbered from 256 in the 16-bit field number of the free
// word records, so a unit holds at most 65,280 of them.
constexpr std::uint32_t kMaxUnitElements = 0xFFFF - 255;

// The word rules are the core's (lib/pack/words.h), so the gateway forms search words as
// the index holds them; the field-dependent classes follow the flags CE, NP and MP.
using indexwords::Classes;
using indexwords::kAlpha;
using indexwords::kBlocker;
using indexwords::kDigit;
using indexwords::kEnd;
using indexwords::kLeadA;
using indexwords::StartsWord;

// Maps a field's CE, NP and MP flags to the three switches of the core table builder. Flags 0 give
// the default classes, used outside any field and after each record marker.
Classes BuildClasses(std::uint16_t flags) {
  return indexwords::BuildClasses(
      {(flags & kFlagCommaEnds) != 0, (flags & kFlagKeepPunct) != 0, (flags & kFlagAtParts) != 0});
}

// The input record text, read in blocks, with the bytes 0x00 to 0x08 and 0xFF left out.
// Peek looks a few bytes ahead; Prev gives the bytes already passed.
class CvrInput {
 public:
  // The buffer holds one block plus kKeep bytes, so unread look-ahead bytes survive a Fill. name_
  // keeps a reference, so the caller's string must outlive the reader.
  CvrInput(int fd, const std::string &name) : fd_(fd), name_(name), buf_(kBlock + kKeep) {}

  // Display texts of objects are scanned as input: while one is pushed, it is the input, and
  // its end reads as the end of input.
  void PushText(const std::string &text) {
    // The overlay drops the same bytes as Fill, so a display text scans exactly as file input
    // would.
    overlay_.clear();
    for (char c : text)
      if (static_cast<unsigned char>(c) > 0x08 && static_cast<unsigned char>(c) != 0xFF) overlay_ += c;
    // While inText_ is set, Peek never touches the file and answers -1 at the overlay's end, so
    // Scan reports kEnd there.
    opos_ = 0;
    inText_ = true;
  }
  // The file position is left untouched while a text is pushed, so reading resumes after the
  // object's marker line.
  void PopText() { inText_ = false; }
  bool InText() const { return inText_; }

  // Refills until byte k is present or the file ends. A Fill whose bytes are all filtered out adds
  // nothing, so the loop repeats. Ana_Run looks up to 4 bytes ahead, within kKeep.
  int Peek(std::size_t k = 0) {
    if (inText_) return opos_ + k < overlay_.size() ? static_cast<std::uint8_t>(overlay_[opos_ + k]) : -1;
    while (pos_ + k >= end_ && !eof_) Fill();
    return pos_ + k < end_ ? buf_[pos_ + k] : -1;
  }
  // Callers must have seen Peek answer a byte first: there is no end check here.
  void Advance() {
    std::uint8_t c = inText_ ? static_cast<std::uint8_t>(overlay_[opos_++]) : buf_[pos_++];
    // Keeps the last three bytes passed, which SentenceEndsAt reads for two-character end pairs
    // and for a CR before LF.
    prev_[2] = prev_[1];
    prev_[1] = prev_[0];
    prev_[0] = c;
    if (passed_ < 3) ++passed_;
    // Newlines of a pushed text are not counted, so Line stays on the line of the file.
    if (c == '\n' && !inText_) ++line_;
  }
  // The k-th byte before the cursor (1 to 3), or -1.
  int Prev(int k) const { return k <= passed_ ? prev_[k - 1] : -1; }
  // Never true inside a pushed text, so a display text cannot hold a marker. passed_ == 0 covers
  // the very start of the file.
  bool AtLineStart() const { return !inText_ && (passed_ == 0 || prev_[0] == '\n'); }
  // Counts the raw bytes read, including those filtered out.
  std::uint64_t BytesRead() const { return bytes_; }
  std::uint64_t Line() const { return line_; }

 private:
  static constexpr std::size_t kBlock = 8192;
  static constexpr std::size_t kKeep = 8;

  // Moves the unread bytes to the front before reading, so pos_ restarts at 0 and the tail becomes
  // free.
  void Fill() {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    std::uint8_t raw[kBlock];
    ssize_t n;
    do {
      // The read is capped at the free room, so every byte read fits even when none is filtered
      // out.
      n = ::read(fd_, raw, std::min(kBlock, buf_.size() - end_));
    } while (n < 0 && errno == EINTR);
    // An interrupted read is retried above. Any other read error is reported as fatal, naming the
    // file.
    if (n < 0)
      FatalAt("file " + name_ + ": " + std::strerror(errno), "Impossible character count filling CRF");
    if (n == 0) {
      eof_ = true;
      return;
    }
    bytes_ += static_cast<std::uint64_t>(n);
    // The control bytes 0x00 to 0x08 and 0xFF are dropped while copying, so the buffer holds only
    // bytes the scanner sees.
    for (ssize_t i = 0; i < n; ++i)
      if (raw[i] > 0x08 && raw[i] != 0xFF) buf_[end_++] = raw[i];
  }

  int fd_;
  const std::string &name_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  // prev_[0] is the byte just passed, and passed_ (at most 3) tells how many of the three entries
  // are valid.
  std::uint8_t prev_[3] = {};
  int passed_ = 0;
  std::uint64_t bytes_ = 0;
  // Lines count from 1, for messages through Where.
  std::uint64_t line_ = 1;
  std::string overlay_;
  std::size_t opos_ = 0;
  bool inText_ = false;
};

}  // namespace

class TextAnalysis::Impl {
 public:
  // in_ takes its name from setup_, a reference held for the object's lifetime, so CvrInput's name
  // reference stays valid. The word files get buffers of 16,384 (OFW) and 8,192 (OLT) bytes, and
  // cls_ starts with the default classes.
  Impl(Dbd &dbd, const AnalysisSetup &setup)
      : dbd_(dbd),
        setup_(setup),
        in_(setup.cvr.fd, setup_.cvr.name),
        text_(setup.txt.fd, setup.txt.name, setup.txi.fd, setup.txi.name),
        ofw_(16384),
        olt_(8192),
        defaultClasses_(BuildClasses(0)),
        cls_(defaultClasses_) {
    // The class tables of every field, built once.
    for (const FieldEntry &f : dbd_.fields) fieldClasses_.push_back(BuildClasses(f.flags));
    // Both writers write to descriptors the setup opened. Put and Flush report failures through
    // their error member.
    ofw_.Attach(setup.ofw.fd);
    olt_.Attach(setup.olt.fd);
  }

  void Ana_Run();
  void Ana_Finish();
  void WordFiles_Flush();
  AnalysisTotals Totals() const;

 private:
  enum class Unit { kWord, kMarker, kEnd };

  std::string Where() const;
  Unit Scan();
  bool SentenceEndsAt(int c) const;
  void OnMarker();
  void SkipMarkerLine(bool followingLines);
  void StartRecord();
  void EndRecord();
  void StartField(int index);
  void EndField();

  bool OnObjectMarker(const std::string &code);
  bool OnFullTextMarker(const std::string &code);
  void StartElement(const std::string &code);
  void GroupHeading(int level);
  void EndUnit();
  // Ends the text of the full-text unit; its tables and stream follow the record's directory.
  void EndUnitText();
  void SkipWhiteAfterMarker();
  void NoteHeadingText();
  std::string ReadObjectName(std::size_t max, const char *what);
  std::string ReadDisplayText(const std::string &defaultText);
  void CheckRestOfLine();
  void ScanDisplayText(const std::string &text, bool index);

  void DispatchWord();
  void IndexWord(const std::string &raw);
  void HyphenWord(const std::string &raw);
  std::string NormAlpha(const std::string &s) const;
  void Dispose(const std::string &w, bool alpha, bool numeric);
  // A word with a run of hyphens in a field with neither NP nor DP is not indexed at all.
  void WarnHyphenRun(const std::string &raw);
  void NumberFitsAWord(std::size_t length);
  void AddPhrase(const std::string &w);
  void WritePhrase();
  void Ofw_Put(const std::string &w, const toolfiles::WordPosition &place);
  void Olt_Put(const std::string &w, const toolfiles::WordPosition &place, bool numeric);
  // Inside a full-text unit, free words carry the structure number in place of the field
  // (StartElement keeps it within 16 bits).
  toolfiles::WordPosition Place(std::uint8_t word, bool limit = false) const {
    // Free words inside a unit that already has elements take 255 + elements_ as their field, so
    // the first element gives 256 and the third 258. Limit terms and all other text take field_ +
    // 1, which is 0 before any field.
    const std::uint16_t field = !limit && inUnit_ && elements_ > 0 ? static_cast<std::uint16_t>(255 + elements_)
                                                                   : static_cast<std::uint16_t>(field_ + 1);
    return {static_cast<std::uint32_t>(doc_), field, sentence_, word};
  }

  Dbd &dbd_;
  const AnalysisSetup &setup_;
  CvrInput in_;
  TextFile text_;
  toolfiles::WordFileWriter ofw_, olt_;
  const Classes defaultClasses_;
  std::vector<Classes> fieldClasses_;
  Classes cls_;

  // Record.
  std::int64_t doc_ = 0;
  // Set by StartRecord and cleared only when Ana_Run reaches the end of input. It tells EndRecord
  // calls whether a record is open.
  bool recordOpen_ = false;
  // Records read in this run, shown every 4,096 records and returned by Totals.
  std::uint64_t records_ = 0;
  // Marks the fields met in the current record. A field met a second time is an error, and the
  // vector is reset by StartRecord.
  std::vector<bool> met_;
  // OnMarker looks for the next field marker after this index first, so fields in definition order
  // match without an out-of-order note.
  int lastMet_ = -1;
  bool lastSentenceEnd_ = false;  // the last stored word of the record ended a sentence

  // Field.
  int field_ = -1;
  const FieldEntry *fe_ = nullptr;
  // Sentence and word numbers start at 1. Under the word-zero flag (kFlagWordZero), every word
  // keeps number 0.
  std::uint8_t sentence_ = 1;
  std::uint8_t wordNo_ = 1;
  // Set when the field reaches its maxSentences sentence: the words after it are no longer
  // indexed.
  bool fieldStopped_ = false;
  // Set at word 255. Indexing resumes at the next sentence, when DispatchWord resets it.
  bool sentenceStopped_ = false;

  // Phrase (flag QB).
  std::string phrase_;
  // The place of the phrase's first word, always with word number 0.
  toolfiles::WordPosition phrasePlace_;
  // The word number of the last word added. WritePhrase writes the phrase only when this is above
  // 1.
  std::uint8_t phraseLastWord_ = 0;
  // Once the phrase overflows kPhraseBuffer, later words are ignored until WritePhrase clears it.
  bool phraseFull_ = false;

  // Current unit.
  std::size_t wordStart_ = 0;
  // The kept length, without trailing punctuation. Only these bytes are indexed.
  std::size_t wordLen_ = 0;
  // Used by WarnHyphenRun to name the line.
  int wordLine_ = 0;  // the input line the word stands on
  indexwords::WordKind kind_;  // of the word cut last (indexwords::KindOf)
  // sentEnd_: Scan put a 0x02 sentence code after this word. initial_: a single letter followed by
  // '.', which never ends a sentence.
  bool sentEnd_ = false, initial_ = false;

  // Ofw_Put counts each free word at index min(length, kMaxWordChars).
  std::array<std::uint64_t, 85> lengths_{};
  // Fields already warned of a word lost to a run of hyphens (once per field and run).
  std::vector<bool> hyphenRunWarned_;

  // Objects.
  std::unique_ptr<HotLinkTable> links_;
  std::unique_ptr<GraphicsIndex> cgi_;
  // Table markers toggle this: the first marker opens a table, the next closes it.
  bool tableOpen_ = false;
  bool displayUnindexed_ = false;  // the display text being scanned is not indexed
  // Filled only by Resolve in Ana_Finish.
  std::uint64_t linksWritten_ = 0;

  // Full text.
  bool inUnit_ = false;
  // Also the structure number base: element k is numbered 255 + k.
  std::uint32_t elements_ = 0;                 // structure elements of the unit so far
  // Taken from text_.Position() at each StartElement. EndUnit adds the table size so each entry
  // counts from the table's start.
  std::vector<std::uint32_t> elementOffsets_;  // their offsets in the unit stream
  // Hot links met inside the unit, with their positions in the stream. EndUnit makes them absolute
  // once the stream's place is known.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> unitLinks_;  // positions in the stream
  // lastSentenceEnd_ as it stood when the unit began. EndUnitText restores it, so the unit's words
  // do not decide the record's last sentence end.
  bool savedSentenceEnd_ = false;
  // Set by EndUnitText and consumed by EndRecord, which builds the unit's tables after the
  // record's directory.
  bool unitPending_ = false;  // the unit's text ended at a field marker; the record goes on
  DocLoc docLoc_;
  // A section heading is still collecting its first line into heading_.
  bool headingOpen_ = false;
  std::string heading_;
  std::unique_ptr<SuperLoc> superLoc_;
};

// Used through WhereScope so messages name the line, the record and the document.
std::string TextAnalysis::Impl::Where() const {
  std::string w = "line " + std::to_string(in_.Line()) + " of " + setup_.cvr.name;
  if (recordOpen_) w += ", record " + std::to_string(records_) + " (document " + std::to_string(doc_) + ")";
  return w;
}

// c is the byte about to be passed, and x1 and x2 are the bytes before it. For a newline, a CR
// just before it is skipped, so CR-LF ends a sentence like LF. A pair with a zero first byte
// matches x1 alone. Otherwise both bytes must match, with p[0] before p[1]. For example, in "end.
// Next", at the space x1 is '.', so a pair {0, '.'} matches.
bool TextAnalysis::Impl::SentenceEndsAt(int c) const {
  int x1, x2;
  if (c == '\n') {
    x1 = in_.Prev(1);
    x2 = in_.Prev(2);
    if (x1 == '\r') {
      x1 = x2;
      x2 = in_.Prev(3);
    }
  } else {
    // A blocker character never ends a sentence, so the test waits for the next separator.
    if (cls_[c] & kBlocker) return false;
    x1 = in_.Prev(1);
    x2 = in_.Prev(2);
  }
  // Outside any field, list 0 is used.
  const EosList &eos = dbd_.eos[fe_ ? fe_->eosList : 0];
  for (int i = 0; i < eos.count; ++i) {
    const auto &p = eos.pairs[i];
    if (p[0] == 0 ? p[1] == x1 : (p[1] == x1 && p[0] == x2)) return true;
  }
  return false;
}

// Each call opens one text unit: the separators before a word, the word, a 0x01 word-end code, an
// optional 0x02 sentence code and the separators after it. A "$$$" at the start of a line instead
// yields kMarker, with only the three '$' consumed.
TextAnalysis::Impl::Unit TextAnalysis::Impl::Scan() {
  // Opens the unit, so TakeBackUnit can later drop it for NoText fields and before markers.
  text_.BeginUnit();
  kind_ = {};
  sentEnd_ = initial_ = false;
  int c;
  while ((c = in_.Peek()) >= 0 && !StartsWord(cls_, static_cast<std::uint8_t>(c))) {
    text_.PutUnitByte(static_cast<std::uint8_t>(c));
    in_.Advance();
  }
  // At the end of input, a NoText field drops what it gathered. A stored file record whose piece
  // does not end in LF gets one.
  if (c < 0) {
    if (fe_ && (fe_->flags & kFlagNoText)) text_.TakeBackUnit();
    if (!in_.InText() && recordOpen_ && text_.PieceOpen() && !text_.EndsWithLf()) text_.PutUnitByte('\n');
    return Unit::kEnd;
  }
  // The two-character code after "$$$" stays unread for OnMarker.
  if (in_.AtLineStart() && c == '$' && in_.Peek(1) == '$' && in_.Peek(2) == '$') {
    in_.Advance();
    in_.Advance();
    in_.Advance();
    return Unit::kMarker;
  }

  const bool mp = fe_ && (fe_->flags & kFlagAtParts);
  // The word's offset in the text buffer. The word is read back from the bytes just stored.
  wordStart_ = text_.Used();
  wordLine_ = in_.Line();
  std::size_t len = 0;
  while ((c = in_.Peek()) >= 0 && !(cls_[c] & kEnd)) {
    // Cuts a very long word at a hyphen (or '@' under MP) once the buffer is past its first block.
    // The rest then scans as a new word.
    if ((c == '-' || (mp && c == '@')) && text_.Used() > TextFile::kBlock && len > kLongWordCut) break;
    text_.PutUnitByte(static_cast<std::uint8_t>(c));
    in_.Advance();
    ++len;
  }
  const std::string_view word(reinterpret_cast<const char *>(text_.Data()) + wordStart_, text_.Used() - wordStart_);
  kind_ = indexwords::KindOf(cls_, word, mp);

  // Trailing punctuation stays in the text behind the word-end code.
  const std::size_t keep = wordStart_ + indexwords::KeptLength(cls_, word, kind_);
  // Trailing punctuation is left out of wordLen_, and the 0x01 code goes between the word and that
  // punctuation.
  wordLen_ = keep - wordStart_;
  text_.InsertUnitByte(keep, 0x01);
  // keep is now the 0x01, so keep + 1 is the byte after the word. A lone letter followed by '.',
  // as in "J.", is an initial and never ends a sentence.
  initial_ = kind_.alpha && wordLen_ == 1 && keep + 1 < text_.Used() && text_.Data()[keep + 1] == '.';

  while ((c = in_.Peek()) >= 0 && !StartsWord(cls_, static_cast<std::uint8_t>(c)) &&
         text_.Used() < TextFile::kBufferSize - kSeparatorMargin) {
    // At most one 0x02 is inserted per word, placed before the first separator at which an end
    // pair matches.
    if (!sentEnd_ && !initial_ && SentenceEndsAt(c)) {
      text_.PutUnitByte(0x02);
      sentEnd_ = true;
    }
    text_.PutUnitByte(static_cast<std::uint8_t>(c));
    in_.Advance();
  }
  return Unit::kWord;
}

// Passes over the rest of a marker line and, after a record marker, the lines up to the next
// marker line; they may hold only characters that start no word.
void TextAnalysis::Impl::SkipMarkerLine(bool followingLines) {
  // A line starting a word is an error. After a record marker, the skip runs up to the next marker
  // line.
  for (;;) {
    int c = in_.Peek();
    if (c < 0) return;
    if (c == '\n') {
      in_.Advance();
      if (!followingLines) return;
      // Stops right after the newline, so AtLineStart holds and Scan sees the marker.
      if (in_.Peek(0) == '$' && in_.Peek(1) == '$' && in_.Peek(2) == '$') return;
      continue;
    }
    if (StartsWord(cls_, static_cast<std::uint8_t>(c))) Fatal("Extraneous text identified: rest of line skipped");
    in_.Advance();
  }
}

// The code is peeked, not consumed, so each handler advances past it only once it accepts the
// code.
void TextAnalysis::Impl::OnMarker() {
  std::string code;
  for (std::size_t k = 0; k < 2; ++k) {
    int c = in_.Peek(k);
    if (c < 0) break;
    code += static_cast<char>(c);
  }
  // Full-text codes take precedence over field and object codes, but never over the record marker.
  if (dbd_.fullText && code != dbd_.recordMarker && OnFullTextMarker(code)) return;
  // Closes the field (writing its phrase) and the record before starting the next one. Classes go
  // back to the defaults until a field marker.
  if (code == dbd_.recordMarker) {
    if (fe_ && (fe_->flags & kFlagNoText)) text_.TakeBackUnit();
    EndField();
    if (recordOpen_) EndRecord();
    StartRecord();
    in_.Advance();
    in_.Advance();
    cls_ = defaultClasses_;
    SkipMarkerLine(true);
    return;
  }
  if (!recordOpen_)
    Fatal("Input text must begin with a record marker line ($$$%s)", dbd_.recordMarker.c_str());

  const int n = static_cast<int>(dbd_.fields.size());
  int found = -1;
  // A code shared by several fields first matches the next one in definition order. Object codes
  // are tried only when no such field matches.
  for (int i = lastMet_ + 1; i < n && found < 0; ++i)
    if (!dbd_.fields[i].marker.empty() && dbd_.fields[i].marker == code) found = i;
  if (found < 0 && OnObjectMarker(code)) return;
  bool outOfOrder = false;
  // A field met earlier in the definition is accepted with an out-of-order note.
  for (int i = 0; i < n && found < 0; ++i) {
    if (!dbd_.fields[i].marker.empty() && dbd_.fields[i].marker == code) {
      found = i;
      outOfOrder = true;
    }
  }
  if (found < 0) Fatal("Unrecognised CVR marker - skipped to next marker");
  if (met_[found]) Fatal("Field appears more than once in current record");
  if (outOfOrder) Info("Unexpected field order");
  in_.Advance();
  in_.Advance();
  // Drops the unit Scan opened, which holds the separators before the marker.
  text_.TakeBackUnit();
  EndField();
  // A field after the full text ends the unit: its text is stored and indexed as that field's.
  EndUnitText();
  StartField(found);
  SkipMarkerLine(false);
}

namespace {

// Little-endian: PutLe(out, 0x1234, 2) appends 0x34 then 0x12.
void PutLe(std::vector<std::uint8_t> &out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Leaves out newline, so name and display reads stop at the end of the line.
bool IsWhite(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f'; }

}  // namespace

// HL, LB, GR and TB (or their DBD replacements). Answers false when `code` is none of them.
bool TextAnalysis::Impl::OnObjectMarker(const std::string &code) {
  const bool hl = dbd_.hotLinks && code == dbd_.hotMarker;
  const bool lb = dbd_.hotLinks && code == dbd_.labelMarker;
  const bool gr = dbd_.graphics && code == dbd_.graphicMarker;
  const bool tb = dbd_.tables && code == dbd_.tableMarker;
  if (!hl && !lb && !gr && !tb) return false;
  if (!fe_) Fatal("Marker $$$%s stands before the first field marker of the record", code.c_str());
  in_.Advance();
  in_.Advance();
  // A table marker carries no name. An opening marker in a unit starts a structure element, and
  // any other table marker just ends its line.
  if (tb) {
    // Table markers alternate: the first opens a table, the next closes it. In full text the
    // table is a structure element of the unit.
    if (!tableOpen_ && dbd_.fullText && !inUnit_) Fatal("Table marker in unexpected position");
    tableOpen_ = !tableOpen_;
    text_.TakeBackUnit();
    if (tableOpen_ && inUnit_) {
      StartElement(code);
      SkipWhiteAfterMarker();
    } else {
      SkipMarkerLine(false);
    }
    return true;
  }
  // Takes back the line end before the marker, so the object follows the preceding text directly.
  text_.TakeBackLineEnd();
  const bool stored = !(fe_->flags & kFlagNoText);
  const auto document = static_cast<std::uint32_t>(doc_);
  // A label names a target (document, entry, field, sentence and word number) but stores nothing
  // in the text.
  if (lb) {
    std::string name = ReadObjectName(kMaxLinkName, "Hot-link label");
    std::uint32_t label = ParseLabelNumber(name);
    // ParseLabelNumber answers 0 for a name that is not a label number from 1 to kMaxLabel.
    if (label == 0)
      Fatal("Hot-link label \"%s\" is not a number from 1 to %u", name.c_str(), kMaxLabel);
    CheckRestOfLine();
    // Inside a unit, the entry is the current structure number (255 + elements_, as Place uses),
    // otherwise the text's entry count.
    const std::uint32_t entries = inUnit_ ? 255 + elements_ : text_.Entries();
    links_->SetLabel(label, MakeLabelTarget(document, entries, static_cast<std::uint32_t>(field_),
                                            sentence_, wordNo_), document);
    return true;
  }

  // Object head: 0x06, the two code bytes, the head size, and a length field patched after the
  // display text. A graphic head is 13 bytes: 3 code bytes, size (2), length (2), two zero bytes
  // and the index entry (4).
  std::vector<std::uint8_t> head{0x06, static_cast<std::uint8_t>(code[0]), static_cast<std::uint8_t>(code[1])};
  std::string display;
  std::size_t lengthAt, lengthBytes;
  bool index;
  if (hl) {
    std::string name = ReadObjectName(kMaxLinkName, "Hot link");
    std::uint32_t label = ParseLabelNumber(name);
    if (label == 0)
      Fatal("Hot link \"%s\" does not name a label number from 1 to %u", name.c_str(), kMaxLabel);
    display = ReadDisplayText(dbd_.hotText);
    PutLe(head, kHotHeadSize, 4);
    lengthAt = head.size();
    lengthBytes = 4;
    head.resize(kHotHeadSize, 0);  // display length and target, filled in later
    index = dbd_.hotIndex;
    // The link's position is that of the object head. Inside a unit it is stream-relative until
    // EndUnit.
    if (stored) {
      if (inUnit_) {
        unitLinks_.emplace_back(text_.Position(), label);
      } else {
        links_->AddLink(text_.Position(), label, document);
      }
    }
  } else {
    std::string name = ReadObjectName(kMaxGraphicName, "Graphic filename");
    std::int64_t entry = cgi_->Find(GraphicsIndex::Key(name));
    if (entry < 0) Fatal("Graphic filename %s not found in index", name.c_str());
    display = ReadDisplayText(dbd_.graphicText);
    PutLe(head, kGraphicHeadSize, 2);
    lengthAt = head.size();
    lengthBytes = 2;
    PutLe(head, 0, 2);
    PutLe(head, 0, 2);
    PutLe(head, static_cast<std::uint32_t>(entry), 4);
    index = dbd_.graphicIndex;
  }
  // Remembered before the head is appended, so the length field can be patched at at + lengthAt.
  const std::uint64_t at = text_.Position();
  if (stored) text_.Append(head.data(), head.size());
  const std::uint64_t start = text_.Position();
  // The display text is scanned as words. Its text follows the head, and its words are numbered
  // even when not indexed.
  ScanDisplayText(display, index);
  if (stored) {
    std::vector<std::uint8_t> length;
    // The length is the number of bytes the display text added after the head. Nothing is patched
    // for a NoText field, which stored no head.
    PutLe(length, static_cast<std::uint32_t>(text_.Position() - start), static_cast<int>(lengthBytes));
    text_.Patch(at + lengthAt, length.data(), length.size());
  }
  return true;
}

// After the marker code and blanks: up to white space or "=".
std::string TextAnalysis::Impl::ReadObjectName(std::size_t max, const char *what) {
  // Reaching max characters with more still to come is an error, so a name is never cut silently.
  int c;
  while ((c = in_.Peek()) >= 0 && IsWhite(c)) in_.Advance();
  std::string name;
  while ((c = in_.Peek()) >= 0 && c != '\n' && !IsWhite(c) && c != '=') {
    if (name.size() == max) Fatal("%s name is longer than %zu characters", what, max);
    name += static_cast<char>(c);
    in_.Advance();
  }
  if (name.empty()) Fatal("%s name missing after the marker", what);
  return name;
}

// "=" and the rest of the line, cut to its limit and trimmed; else the default text.
std::string TextAnalysis::Impl::ReadDisplayText(const std::string &defaultText) {
  // Without "=" the rest of the line is checked and the default text is used. With "=", characters
  // past kMaxDisplayText are dropped, and leading blanks after "=" are kept.
  int c;
  while ((c = in_.Peek()) >= 0 && IsWhite(c)) in_.Advance();
  if (c != '=') {
    CheckRestOfLine();
    return defaultText;
  }
  in_.Advance();
  std::string text;
  while ((c = in_.Peek()) >= 0 && c != '\n') {
    if (text.size() < kMaxDisplayText) text += static_cast<char>(c);
    in_.Advance();
  }
  while (!text.empty() && IsWhite(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// The rest of an object's marker line may hold only characters that start no word; its line
// end stays in the input.
void TextAnalysis::Impl::CheckRestOfLine() {
  // Same check as SkipMarkerLine, but without passing the newline.
  int c;
  while ((c = in_.Peek()) >= 0 && c != '\n') {
    if (StartsWord(cls_, static_cast<std::uint8_t>(c))) Fatal("Extraneous text identified: rest of line skipped");
    in_.Advance();
  }
}

// Words are scanned until the pushed text ends. AtLineStart is false inside it, so no marker can
// be met.
void TextAnalysis::Impl::ScanDisplayText(const std::string &text, bool index) {
  if (text.empty()) return;
  in_.PushText(text);
  displayUnindexed_ = !index;
  while (Scan() == Unit::kWord) DispatchWord();
  displayUnindexed_ = false;
  in_.PopText();
}

// Upward, the check stops at 0xFFFFFE. Downward, a record needs doc_ above 1, since the document
// number is decremented first.
void TextAnalysis::Impl::StartRecord() {
  if (dbd_.upward ? doc_ >= toolfiles::kMaxRecords : doc_ <= 1)
    Fatal("Maximum number of records exceeded: a database holds at most %u records",
          static_cast<unsigned>(toolfiles::kMaxRecords));
  doc_ += dbd_.upward ? 1 : -1;
  recordOpen_ = true;
  ++records_;
  // Progress note every 4,096 records.
  if (records_ % 4096 == 0) Info("\rRecords read: %lu", static_cast<unsigned long>(records_));
  text_.StartRecord();
  met_.assign(dbd_.fields.size(), false);
  lastMet_ = -1;
  lastSentenceEnd_ = false;
  field_ = -1;
  fe_ = nullptr;
  // Field 0 receives the document number as its text and as a numeric limit term at word 1.
  // Document 42 stores "42", 0x01 and a newline.
  if (dbd_.accession) {
    StartField(0);
    std::string digits = std::to_string(doc_);
    text_.Append(digits.data(), digits.size());
    text_.Append(0x01);
    text_.Append('\n');
    Olt_Put(digits, Place(1), true);
  }
}

// Ends the stream and keeps the tables for EndRecord. A heading still open takes the text gathered
// so far.
void TextAnalysis::Impl::EndUnitText() {
  if (!inUnit_) return;
  NoteHeadingText();
  if (headingOpen_) docLoc_.SetText(heading_);
  headingOpen_ = false;
  text_.EndStream();
  inUnit_ = false;
  unitPending_ = true;
  lastSentenceEnd_ = savedSentenceEnd_;
}

// Tix_EndRecord is told whether the record's last stored word left a sentence open. The unit's
// tables go after that.
void TextAnalysis::Impl::EndRecord() {
  EndUnitText();
  text_.Tix_EndRecord(!lastSentenceEnd_);
  if (unitPending_) {
    unitPending_ = false;
    EndUnit();
  }
}

// After the record's directory: the section tree, the element offsets and the unit's text.
void TextAnalysis::Impl::EndUnit() {
  // Lays out, each part aligned to 4 bytes: the section tree (given its offset from the record
  // start), then the element table, then the stream. Table entries count from the table's own
  // start, since the stream follows the table directly. Two elements at stream offsets 0 and 40
  // give a table size of 12 and entries 2, 12 and 52.
  text_.AlignTo4();
  const std::uint64_t record = text_.RecordStart();
  std::vector<std::uint8_t> tree = docLoc_.Build(static_cast<std::uint32_t>(text_.Position() - record));
  text_.Append(tree.data(), tree.size());
  text_.AlignTo4();
  std::vector<std::uint8_t> table;
  auto put32 = [&table](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) table.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const std::uint32_t tableSize = static_cast<std::uint32_t>(4 * (elementOffsets_.size() + 1));
  put32(static_cast<std::uint32_t>(elementOffsets_.size()));
  for (std::uint32_t off : elementOffsets_) put32(tableSize + off);
  text_.Append(table.data(), table.size());
  const std::uint64_t streamAt = text_.Position();
  text_.AppendStream();
  for (const auto &[pos, label] : unitLinks_)
    links_->AddLink(streamAt + pos, label, static_cast<std::uint32_t>(doc_));
  unitLinks_.clear();
  elementOffsets_.clear();
  // Frees the table's memory between records.
  elementOffsets_.shrink_to_fit();
  elements_ = 0;
  docLoc_.Reset();
}

// The rest of the marker line is skipped, and the white space after it unless EATWH N.
void TextAnalysis::Impl::SkipWhiteAfterMarker() {
  // Only characters that start no word may follow the marker. With eatWhite, blank lines after the
  // marker are skipped as well.
  int c;
  while ((c = in_.Peek()) >= 0 && c != '\n') {
    if (StartsWord(cls_, static_cast<std::uint8_t>(c))) Fatal("Extraneous text identified: rest of line skipped");
    in_.Advance();
  }
  if (c == '\n') in_.Advance();
  if (!dbd_.eatWhite) return;
  while ((c = in_.Peek()) >= 0 && (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f')) in_.Advance();
}

// A section heading's text is its first line.
void TextAnalysis::Impl::NoteHeadingText() {
  // Called for each unit while a heading is open. Bytes up to 0x08 (the word, sentence and object
  // codes) are left out, and the first newline closes the heading, trimmed, at most
  // kMaxSuperLocText characters.
  if (!headingOpen_) return;
  const std::uint8_t *d = text_.Data();
  for (std::size_t i = text_.UnitStart(); i < text_.Used(); ++i) {
    if (d[i] == '\n') {
      while (!heading_.empty() && (heading_.back() == ' ' || heading_.back() == '\t' || heading_.back() == '\r'))
        heading_.pop_back();
      docLoc_.SetText(heading_);
      headingOpen_ = false;
      return;
    }
    if (d[i] > 0x08 && heading_.size() < kMaxSuperLocText) heading_ += static_cast<char>(d[i]);
  }
}

// A new element closes any open heading and writes the phrase. It is then marked by 0x05 and its
// code, and its counters restart as for a field. The flags stay those of the field holding the
// full-text marker.
void TextAnalysis::Impl::StartElement(const std::string &code) {
  NoteHeadingText();
  if (headingOpen_) docLoc_.SetText(heading_);
  headingOpen_ = false;
  EndField();
  if (elements_ >= kMaxUnitElements)
    Fatal("Too many full-text fields: a record's full-text unit holds at most %u text blocks, footnotes, "
          "section headings and tables; split the record's full text over more records",
          kMaxUnitElements);
  // The offset is taken before the 0x05, so the table points at the element's mark.
  elementOffsets_.push_back(static_cast<std::uint32_t>(text_.Position()));
  ++elements_;
  text_.Append(0x05);
  text_.Append(code.data(), 2);
  sentence_ = 1;
  wordNo_ = (fe_->flags & kFlagWordZero) ? 0 : 1;
  fieldStopped_ = sentenceStopped_ = false;
  phrase_.clear();
  phraseFull_ = false;
}

// FT, TX, FN, S1 to S9 and the group headings G1 to G9. Answers false for any other code.
bool TextAnalysis::Impl::OnFullTextMarker(const std::string &code) {
  // FullTextMarkerOf answers a bit set of the marker's kinds, or 0 for any other code.
  const unsigned kinds = dbd_.FullTextMarkerOf(code);
  if (!kinds) return false;
  const bool ft = kinds & Dbd::kFullTextStart;
  const bool section = kinds & Dbd::kFullTextSection;
  const bool group = kinds & Dbd::kFullTextGroup;
  in_.Advance();
  in_.Advance();
  if (group) {
    // The level is the code's digit, so G3 gives 3.
    const int level = code[1] - '0';
    if (level > dbd_.groupLevels)
      Fatal("Group marker $$$%s is deeper than the %d group levels of the definition", code.c_str(), dbd_.groupLevels);
    text_.TakeBackUnit();
    GroupHeading(level);
    return true;
  }
  if (ft) {
    // A repeated FT inside a unit is only noted. A second unit in one record is an error.
    if (inUnit_) {
      Info("Unexpected repeated marker");
    } else if (unitPending_) {
      Fatal("Full text marker in unexpected position: the record's full text ended at an earlier field marker, "
            "and a record holds one full-text unit");
    } else {
      if (!fe_) Fatal("Full text marker in unexpected position");
      text_.TakeBackUnit();
      EndField();
      // Saved so EndUnitText can restore it when the unit ends.
      savedSentenceEnd_ = lastSentenceEnd_;
      text_.BeginStream(setup_.ftw.fd, setup_.ftw.name);
      inUnit_ = true;
      elements_ = 0;
    }
    SkipWhiteAfterMarker();
    return true;
  }
  if (!inUnit_) Fatal("Full text marker in unexpected position");
  text_.TakeBackUnit();
  StartElement(code);
  if (section) {
    // Records the section level with the element and sentence at which it starts. Its heading text
    // follows from NoteHeadingText.
    docLoc_.Add(code[1] - '0', elements_, sentence_);
    headingOpen_ = true;
    heading_.clear();
  }
  SkipWhiteAfterMarker();
  return true;
}

// A group heading: the text up to the next marker line, kept as that level's SUPERLOC entry.
// A heading of the deepest level starts a new record.
void TextAnalysis::Impl::GroupHeading(int level) {
  // The heading runs up to the next "$$$" at a line start, capped at kMaxGroupHeading while
  // reading. It is trimmed at both ends, then cut to kMaxSuperLocText with a note.
  std::string text;
  bool lineStart = false;
  int c;
  while ((c = in_.Peek()) >= 0 && (c == ' ' || c == '\t')) in_.Advance();
  while ((c = in_.Peek()) >= 0) {
    if (lineStart && c == '$' && in_.Peek(1) == '$' && in_.Peek(2) == '$') break;
    lineStart = c == '\n';
    if (text.size() < kMaxGroupHeading) text += static_cast<char>(c);
    in_.Advance();
  }
  auto white = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f'; };
  while (!text.empty() && white(text.back())) text.pop_back();
  std::size_t lead = 0;
  while (lead < text.size() && white(text[lead])) ++lead;
  text.erase(0, lead);
  if (text.size() > kMaxSuperLocText) {
    Info("SUPERLOC entry too long, has been truncated");
    text.resize(kMaxSuperLocText);
  }
  superLoc_->Put(level, text, static_cast<std::uint32_t>(doc_ + 1));
  // A heading of the deepest level closes the current record and opens a new one, as a record
  // marker would.
  if (level == dbd_.groupLevels) {
    // As a record marker.
    if (fe_ && (fe_->flags & kFlagNoText)) text_.TakeBackUnit();
    EndField();
    if (recordOpen_) EndRecord();
    StartRecord();
    cls_ = defaultClasses_;
  }
}

// In a stream, a field starts with a 0x05 mark. Otherwise a stored field opens a text piece
// numbered index + 1, and a NoText field opens none.
void TextAnalysis::Impl::StartField(int index) {
  field_ = index;
  fe_ = &dbd_.fields[index];
  met_[index] = true;
  lastMet_ = index;
  cls_ = fieldClasses_[index];
  if (text_.InStream()) {
    text_.Append(0x05);
  } else if (!(fe_->flags & kFlagNoText)) {
    text_.StartPiece(static_cast<std::uint16_t>(index + 1));
    lastSentenceEnd_ = false;
  }
  sentence_ = 1;
  wordNo_ = (fe_->flags & kFlagWordZero) ? 0 : 1;
  fieldStopped_ = sentenceStopped_ = false;
  phrase_.clear();
  phraseFull_ = false;
}

// Writing the pending phrase is all a field end needs.
void TextAnalysis::Impl::EndField() {
  if (fe_) WritePhrase();
}

// Indexes the word unless the field is NoIndex, the display text is not indexed, or the field or
// sentence has stopped. It then moves the counters on: at word 255 the sentence stops. A sentence
// end writes the phrase and starts the next sentence, unless maxSentences is reached.
void TextAnalysis::Impl::DispatchWord() {
  const std::uint16_t flags = fe_->flags;
  NoteHeadingText();
  if (!(flags & kFlagNoIndex) && !displayUnindexed_ && !fieldStopped_ && !sentenceStopped_)
    IndexWord(std::string(reinterpret_cast<const char *>(text_.Data()) + wordStart_, wordLen_));
  if (wordNo_ == 255) {
    sentenceStopped_ = true;
  } else if (!(flags & kFlagWordZero)) {
    ++wordNo_;
  }
  if (sentEnd_) {
    WritePhrase();
    if (sentence_ == fe_->maxSentences) {
      fieldStopped_ = true;
    } else {
      ++sentence_;
      sentenceStopped_ = false;
      wordNo_ = (flags & kFlagWordZero) ? 0 : 1;
    }
  }
  // A NoText field keeps no text, so its unit is taken back. Only stored text updates
  // lastSentenceEnd_.
  if (flags & kFlagNoText) {
    text_.TakeBackUnit();
  } else {
    lastSentenceEnd_ = sentEnd_;
  }
}

// Words with hyphens go to HyphenWord. A word neither alphabetic nor numeric is not indexed.
void TextAnalysis::Impl::IndexWord(const std::string &raw) {
  if (kind_.hyphens) {
    HyphenWord(raw);
  } else if (kind_.alpha) {
    std::string w = NormAlpha(raw);
    Dispose(w, true, false);
    AddPhrase(w);
  } else if (kind_.numeric) {
    std::string w = indexwords::ReadNumber(cls_, raw, kind_);
    Dispose(w, false, true);
    AddPhrase(w);
  }
}

// With one hyphen the raw word is used. Otherwise runs are collapsed, and the whole word is
// indexed only under KeepPunct (NP). With kFlagParts (DP), the parts between hyphens are indexed
// too. "ab-12-cd" gives "ab", "12" and "cd".
void TextAnalysis::Impl::HyphenWord(const std::string &raw) {
  const std::uint16_t flags = fe_->flags;
  const bool mp = flags & kFlagAtParts;
  bool collapsed = false;
  const std::string w = kind_.hyphens == 1 ? raw : indexwords::CollapseHyphens(raw, &collapsed);
  // With hyphens, a word of letters or digits counts as alphabetic.
  std::string whole = kind_.alpha ? NormAlpha(w) : std::string();
  // Digits and hyphens alone are a number all the same, which is never cut (both of the
  // above keep at most kMaxWordChars): its length is counted on `raw`, runs made one.
  if (!whole.empty() && ((flags & kFlagKeepPunct) || !collapsed) && (flags & (kFlagAlphaFree | kFlagLimitAlpha))) {
    std::size_t length = 0;
    bool number = true;
    // Counts the raw length with a run of hyphens counted once: "12--34" counts 5 characters.
    for (std::size_t k = 0; k < raw.size() && number; ++k) {
      if (raw[k] == '-') {
        if (kind_.hyphens != 1 && k > 0 && raw[k - 1] == '-') continue;
      } else {
        number = (cls_[static_cast<unsigned char>(raw[k])] & kDigit) != 0;
      }
      ++length;
    }
    if (number) NumberFitsAWord(length);
  }
  if ((flags & kFlagKeepPunct) || !collapsed) Dispose(whole, kind_.alpha, false);
  AddPhrase(whole);
  // Without parts, a collapsed word that NP did not index is lost, and WarnHyphenRun notes it.
  if (!(flags & kFlagParts)) {
    if (collapsed && !(flags & kFlagKeepPunct)) WarnHyphenRun(raw);
    return;
  }

  std::size_t i = 0;
  const std::size_t n = w.size();
  while (i < n) {
    while (i < n && (w[i] == '-' || (cls_[static_cast<unsigned char>(w[i])] & kLeadA))) ++i;
    if (i >= n) break;
    // Under MP, an '@' ends the splitting: the rest, '@' included, is indexed as one alphabetic
    // word when it has at least 2 characters.
    if (mp && w[i] == '@') {
      std::string rest = w.substr(i);
      if (rest.size() >= 2) Dispose(NormAlpha(rest), true, false);
      break;
    }
    std::size_t j = i;
    while (j < n && w[j] != '-' && !(mp && w[j] == '@')) ++j;
    const std::string part = w.substr(i, j - i);
    const indexwords::WordKind kind = indexwords::KindOf(cls_, part, mp);  // a part has no hyphen
    if (kind.alpha) {
      Dispose(NormAlpha(part), true, false);
    } else if (kind.numeric) {
      Dispose(indexwords::ReadNumber(cls_, part, kind), false, true);
    }
    i = j;
  }
}

// The flags vector grows on first use. Each field warns once for the whole run.
void TextAnalysis::Impl::WarnHyphenRun(const std::string &raw) {
  if (hyphenRunWarned_.size() < dbd_.fields.size()) hyphenRunWarned_.resize(dbd_.fields.size());
  if (field_ < 0 || static_cast<std::size_t>(field_) >= hyphenRunWarned_.size() || hyphenRunWarned_[field_]) return;
  hyphenRunWarned_[field_] = true;
  Warning("A word with a run of hyphens in field %s is not indexed (\"%s\", line %d of %s, record %llu): give "
          "the field DP to index its parts, or NP to index it whole; further such words of the field are not noted\n",
          fe_->shortName.c_str(), raw.c_str(), wordLine_, setup_.cvr.name.c_str(),
          static_cast<unsigned long long>(records_));
}

std::string TextAnalysis::Impl::NormAlpha(const std::string &s) const {
  return indexwords::NormAlpha(cls_, s, dbd_.packing);
}


// A number is never cut: a cut one would be found by a search for another number. One of
// `length` characters that a word cannot hold stops the run.
void TextAnalysis::Impl::NumberFitsAWord(std::size_t length) {
  // WordRoom depends on packing. A longer number is refused rather than cut.
  if (length > indexwords::WordRoom(dbd_.packing))
    Fatal("Number of %zu characters in field %s is longer than the %zu characters a word of a database of %s "
          "words holds",
          length, fe_->shortName.c_str(), indexwords::WordRoom(dbd_.packing), dbd_.packing ? "packed" : "unpacked");
}

// Empty words and stopwords are dropped. Alphabetic words go to OFW under AlphaFree and numbers
// under NumFree, each number checked for length first. Limit terms go to OLT under LimitAlpha or
// LimitNum. A SINGLE field takes only sentence 1, word 1, and later words are noted and dropped.
void TextAnalysis::Impl::Dispose(const std::string &w, bool alpha, bool numeric) {
  if (w.empty()) return;
  if (dbd_.IsStopword(w.data(), w.size())) return;
  const std::uint16_t flags = fe_->flags;
  const toolfiles::WordPosition place = Place(wordNo_);
  if (alpha ? (flags & kFlagAlphaFree) : (numeric && (flags & kFlagNumFree))) {
    if (!alpha) NumberFitsAWord(w.size());
    Ofw_Put(w, place);
  }
  if (alpha ? (flags & kFlagLimitAlpha) : (numeric && (flags & kFlagLimitNum))) {
    if ((flags & kFlagSingle) && !(sentence_ == 1 && wordNo_ == 1)) {
      Info("More than one word in field define as SINGLE");
      return;
    }
    Olt_Put(w, Place(wordNo_, true), !alpha);
  }
}

// Words are joined with '-' unless either side already has one, so "new" and "york" give
// "new-york". The phrase's place is that of its first word.
void TextAnalysis::Impl::AddPhrase(const std::string &w) {
  if (!(fe_->flags & kFlagPhrase) || w.empty() || phraseFull_) return;
  const bool join = !phrase_.empty() && phrase_.back() != '-' && w.front() != '-';
  if (phrase_.size() + (join ? 1 : 0) + w.size() > kPhraseBuffer) {
    phraseFull_ = true;
    return;
  }
  if (phrase_.empty()) phrasePlace_ = Place(0);
  if (join) phrase_ += '-';
  phrase_ += w;
  phraseLastWord_ = wordNo_;
}

// The phrase is cut to kMaxWordChars. It goes to OFW when the field has a free flag, otherwise to
// OLT as a non-numeric term.
void TextAnalysis::Impl::WritePhrase() {
  if (!phrase_.empty() && phraseLastWord_ > 1) {
    std::string p = phrase_.substr(0, kMaxWordChars);
    const std::uint16_t flags = fe_->flags;
    if (flags & (kFlagAlphaFree | kFlagNumFree)) {
      Ofw_Put(p, phrasePlace_);
    } else if (flags & (kFlagLimitAlpha | kFlagLimitNum)) {
      Olt_Put(p, phrasePlace_, false);
    }
  }
  phrase_.clear();
  phraseFull_ = false;
}

// Stores the word packed or plain, then wraps it in a free-word record. A failed write is reported
// with the writer's errno.
void TextAnalysis::Impl::Ofw_Put(const std::string &w, const toolfiles::WordPosition &place) {
  if (w.empty()) Fatal("Empty word");
  ++lengths_[std::min(w.size(), kMaxWordChars)];
  std::uint8_t stored[toolfiles::kMaxPlainWordBytes];
  std::size_t n = toolfiles::StoreWord(stored, w.data(), w.size(), dbd_.packing);
  std::uint8_t rec[toolfiles::kMaxWordRecordSize];
  std::size_t size = toolfiles::BuildFreeWordRecord(rec, stored, n, place);
  if (!ofw_.Put(rec, size)) {
    errno = ofw_.error;
    FatalWrite(setup_.ofw.name);
  }
}

// A numeric term is kept whole and padded, and a padded length of 0 or one past the room is
// refused. Other terms are cut to kMaxWordChars and, unpacked, to kMaxPlainLimitTermBytes. The
// term is widened to at least kMaxWordChars, the room Term_PadNumber needs.
void TextAnalysis::Impl::Olt_Put(const std::string &w, const toolfiles::WordPosition &place, bool numeric) {
  if (w.empty()) Fatal("Empty Limit Term");
  // A number is kept whole (padded, or refused when too long); other terms are cut.
  std::string term = numeric ? w : w.substr(0, kMaxWordChars);
  term.resize(std::max(term.size(), kMaxWordChars));
  std::size_t len = numeric ? w.size() : std::min(w.size(), kMaxWordChars);
  if (numeric) {
    const std::size_t room = dbd_.packing ? kMaxWordChars : toolfiles::kMaxPlainLimitTermBytes;
    len = toolfiles::Term_PadNumber(term.data(), len, dbd_.packing);
    if (len == 0 || len > room)
      Fatal("Numeric limit term of %zu digits in field %s is longer than the %zu digits a database of %s words holds",
            w.size(), fe_->shortName.c_str(), room, dbd_.packing ? "packed" : "unpacked");
  }
  if (!dbd_.packing) len = std::min(len, toolfiles::kMaxPlainLimitTermBytes);
  std::uint8_t stored[toolfiles::kMaxPlainWordBytes];
  std::size_t n = toolfiles::StoreWord(stored, term.data(), len, dbd_.packing);
  std::uint8_t rec[toolfiles::kMaxWordRecordSize];
  std::size_t size = toolfiles::BuildLimitTermRecord(rec, stored, n, place);
  if (!olt_.Put(rec, size)) {
    errno = olt_.error;
    FatalWrite(setup_.olt.name);
  }
}

// Numbers documents on from the records already in the text files. Characters that start no word
// are skipped, and in full text everything before the first group heading or record marker is
// skipped too. The Scan loop then runs to the end of input.
void TextAnalysis::Impl::Ana_Run() {
  WhereScope where([this] { return Where(); });
  std::uint32_t existing = text_.Start(setup_.append);
  if (dbd_.hotLinks) links_ = std::make_unique<HotLinkTable>(setup_.hotName, setup_.labName);
  if (dbd_.fullText) {
    if (setup_.ftw.fd < 0) Fatal("A full-text database needs its full-text work file (FTW)");
    if (dbd_.groupLevels > 0)
      superLoc_ = std::make_unique<SuperLoc>(dbd_.groupLevels, setup_.sld.fd, setup_.sld.name, setup_.slx.fd,
                                             setup_.slx.name);
  }
  if (dbd_.graphics) {
    if (setup_.cgi.fd < 0) Fatal("Graphics references need the graphics index (CGI)");
    cgi_ = GraphicsIndex::Cgi_Open(setup_.cgi.fd, setup_.cgi.name);
  }
  doc_ = dbd_.upward ? static_cast<std::int64_t>(existing)
                     : static_cast<std::int64_t>(kDownwardStart) - existing;
  int c;
  while ((c = in_.Peek()) >= 0 && !StartsWord(cls_, static_cast<std::uint8_t>(c))) in_.Advance();
  if (dbd_.fullText) {
    // Text before the first record marker is passed over, group headings apart.
    for (;;) {
      c = in_.Peek();
      if (c < 0) break;
      if (in_.AtLineStart() && c == '$' && in_.Peek(1) == '$' && in_.Peek(2) == '$' &&
          (in_.Peek(3) == 'G' || (in_.Peek(3) == dbd_.recordMarker[0] && in_.Peek(4) == dbd_.recordMarker[1])))
        break;
      in_.Advance();
    }
  }
  for (;;) {
    Unit u = Scan();
    if (u == Unit::kWord) {
      // A word before any field marker is an error.
      if (!fe_)
        Fatal("Input text must begin with a record marker line ($$$%s)", dbd_.recordMarker.c_str());
      DispatchWord();
    } else if (u == Unit::kMarker) {
      OnMarker();
    } else {
      // At the end of input, the last phrase is written and the last record closed.
      EndField();
      if (recordOpen_) EndRecord();
      recordOpen_ = false;
      return;
    }
  }
}

// Hot links are resolved against the text file only when the setup asks for it.
void TextAnalysis::Impl::Ana_Finish() {
  text_.Finish();
  if (superLoc_) superLoc_->Close();
  if (links_ && setup_.resolveLinks) {
    Info("\nBuilding hotlinks\n");
    linksWritten_ = links_->Resolve(setup_.txt.fd, setup_.txt.name);
  }
  Info("\rRecords read: %lu\n", static_cast<unsigned long>(records_));
}

// Each word file is flushed. A failure is reported with that file's name and errno.
void TextAnalysis::Impl::WordFiles_Flush() {
  if (!ofw_.Flush()) {
    errno = ofw_.error;
    FatalWrite(setup_.ofw.name);
  }
  if (!olt_.Flush()) {
    errno = olt_.error;
    FatalWrite(setup_.olt.name);
  }
}

// Gathers the run's counters from the reader, both word writers, the text file and the links.
AnalysisTotals TextAnalysis::Impl::Totals() const {
  AnalysisTotals t;
  t.records = records_;
  t.cvrBytes = in_.BytesRead();
  t.ofwRecords = ofw_.records();
  t.ofwBytes = ofw_.bytes();
  t.oltRecords = olt_.records();
  t.oltBytes = olt_.bytes();
  t.txtBytes = text_.RunBytes();
  t.txiDocuments = text_.RunDocuments();
  t.hotLinks = linksWritten_;
  t.lengths = lengths_;
  return t;
}

// TextAnalysis only forwards its calls to Impl.
TextAnalysis::TextAnalysis(Dbd &dbd, const AnalysisSetup &setup)
    : impl_(std::make_unique<Impl>(dbd, setup)) {}
TextAnalysis::~TextAnalysis() = default;
void TextAnalysis::Ana_Run() { impl_->Ana_Run(); }
void TextAnalysis::Ana_Finish() { impl_->Ana_Finish(); }
void TextAnalysis::WordFiles_Flush() { impl_->WordFiles_Flush(); }
AnalysisTotals TextAnalysis::Totals() const { return impl_->Totals(); }

}  // namespace sift
