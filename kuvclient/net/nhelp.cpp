// The net database help: the help topics of one net database (268) filtered by file type,
// the help keywords with the topics each points to (285), and a stream over the help file of
// the current topic, read from the server as a remote file.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/base/object.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/nqbfile.h"
#include "kuvclient/net/nutils.h"
#include "kuvclient/net/svaccess.h"
#include "lib/util/miscutil.h"

namespace {

constexpr int cHELP_CATEGORY = 1;
constexpr uint32_t cMAX_MESSAGES = 12;  // messages one topic or keyword answer may take
constexpr int32_t cALL_RECORDS = 32767;
constexpr int32_t cKEYWORDS_FROM = 4;   // the maker's servers give keywords from this VERSION

struct Topic {
  char name[81];
  char type[6];
  uint32_t indent;
  char tag[128];
  char fileType[6];
};

struct Keyword {
  char text[41];
  int32_t index;  // INDEX: the topic the record points to
};

// The code of the first letter of `letters` that matches `text`: an upper-case letter a text
// beginning with it, a lower-case one "QB$" and the letter in upper case; 0 for none.
int32_t TypeCode(const char* text, const char* letters, const int32_t* codes) {
  for (size_t i = 0; letters[i] != 0; i++) {
    const char c = letters[i];
    if (c >= 'A' && c <= 'Z' ? text[0] == c : (std::strncmp(text, "QB$", 3) == 0 && text[3] == c - 'a' + 'A'))
      return codes[i];
  }
  return 0;
}
int32_t TopicTypeCode(const char* text) {
  static const int32_t codes[] = {6, 8, 1, 2, 3, 4, 5, 7};
  return TypeCode(text, "LFOitseh", codes);
}
int32_t FileTypeCode(const char* text) {
  static const int32_t codes[] = {1, 3, 2, 0};
  return TypeCode(text, "GMPN", codes);
}

class NetDBHelp;

// The help-text stream: reads the current topic's file from the stream position.
class HelpStream final : public RangerStream {
 public:
  explicit HelpStream(NetDBHelp* help) : help_(help) {}
  uint32_t Activate() override { return 0; }
  uint32_t DeActivate() override { return 0; }
  void Destroy() override {}
  int32_t ReadText(int32_t from, char* buffer, uint32_t length) override { return Read(from, buffer, length, true); }
  int32_t PeekText(int32_t from, char* buffer, uint32_t length) override { return Read(from, buffer, length, false); }
  int32_t Tell() override { return static_cast<int32_t>(position_); }
  void Rewind() { position_ = 0; }

 private:
  int32_t Read(int32_t from, char* buffer, uint32_t length, bool advance);
  NetDBHelp* help_;
  uint32_t position_ = 0;
};

class NetDBHelp final : public DBHelp {
 public:
  explicit NetDBHelp(NetDatabaseData* db)
      : database_(db->self), saHandle_(db->sa), connection_(db->connection), dbHandle_(db->dbHandle),
        maker_(db->maker != 0), version_(db->version), stream_(this) {
    Data = static_cast<Ranger*>(NetNullStream());
  }

  uint32_t Activate() override {
    if (CoreActivateFirst(this)) Data = static_cast<Ranger*>(&stream_);
    return ActivateCount;
  }
  uint32_t DeActivate() override {
    if (CoreDeActivateLastText(this, "dh->ActivateCount > 0")) {
      CloseFile();
      Data = static_cast<Ranger*>(NetNullStream());
    }
    return ActivateCount;
  }
  void Destroy() override {
    if (ActivateCount != 0) {
      CoreAssertText(false, "dh->ActivateCount == 0");
      return;
    }
    CloseFile();
    CoreObjectEnd(this);
  }

  int32_t TextLength(const void* text) override {
    if (text == nullptr) return 0;
    const auto* b = static_cast<const uint8_t*>(text);
    return static_cast<int32_t>(b[0] | b[1] << 8) - 2;
  }

  int32_t TopicCount() override {
    if (!Active()) return 0;
    LoadTopics();
    return Count();
  }

  int32_t GetTopic(int32_t n, HelpTopic* out) override {
    if (!Active()) return 0;
    LoadTopics();
    if (n < 0 || n >= Count()) return 0;
    const int32_t index = defaultTopic_ >= 0 && n >= defaultTopic_ ? n + 1 : n;
    const Topic& t = topics_[static_cast<size_t>(index)];
    const int32_t code = TopicCode(t);
    if (out != nullptr) {
      *out = HelpTopic{};
      out->Type = code;
      out->Indent = t.indent;
      NetCopyText(out->Name, t.name, sizeof out->Name);
    }
    MakeCurrent(index);
    return code;
  }

  int32_t KeywordCount() override {
    if (!Active()) return 0;
    LoadKeywords();
    return static_cast<int32_t>(keywordIndex_.size());
  }

  int32_t GetKeyword(int32_t n, HelpKeyword* out) override {
    if (!Active()) return -1;
    LoadKeywords();
    if (n < 0 || static_cast<size_t>(n) >= keywordIndex_.size()) return -1;
    if (out != nullptr) {
      *out = HelpKeyword{};
      NetCopyText(out->Text, keywords_[keywordIndex_[static_cast<size_t>(n)].first].text, sizeof out->Text);
      out->Topics = keywordIndex_[static_cast<size_t>(n)].count;
      out->Index = static_cast<uint32_t>(n);
    }
    return 0;
  }

  int32_t FindKeyword(const char* text) override {
    if (!Active() || text == nullptr) return cNOT_FOUND;
    LoadKeywords();
    for (size_t i = 0; i < keywordIndex_.size(); i++)
      if (ut_stricmp(keywords_[keywordIndex_[i].first].text, text) == 0) return static_cast<int32_t>(i);
    return cNOT_FOUND;
  }

  int32_t GetKeywordTopic(int32_t n, int32_t i) override {
    if (!Active()) return -1;
    LoadKeywords();
    if (n < 0 || static_cast<size_t>(n) >= keywordIndex_.size()) return -1;
    const KeywordEntry& k = keywordIndex_[static_cast<size_t>(n)];
    if (i < 0 || static_cast<uint32_t>(i) >= k.count) return -1;
    return keywords_[k.first + static_cast<size_t>(i)].index;
  }

  int32_t SetFileType(int32_t mask) override {
    if (!Active()) return 0;
    const int32_t old = mask_;
    mask_ = mask;
    return old;
  }

  int32_t SelectFileTypeTopic(int32_t mask) override {
    if (!Active()) return 0;
    const int32_t kept = mask_;
    mask_ = mask;
    LoadTopics();
    int32_t code = 0;
    if (defaultTopic_ >= 0) {
      MakeCurrent(defaultTopic_);
      code = FileTypeCode(topics_[static_cast<size_t>(defaultTopic_)].fileType);
    }
    mask_ = kept;
    return code;
  }

  int32_t DefaultTopic() override {
    if (!Active()) return 0;
    LoadTopics();
    const size_t record = defaultTopic_ == 0 ? 1 : 0;
    return record < topics_.size() ? FileTypeCode(topics_[record].fileType) : 0;
  }

  // The stream's reader: the current topic's file from `position`.
  int32_t ReadFile(uint32_t position, char* buffer, uint32_t length) {
    if (current_ < 0 || tag_.empty()) return 0;
    if (file_ == mmHNULL && !openTried_) OpenFile();
    if (file_ == mmHNULL) return 0;
    return static_cast<int32_t>(static_cast<QBFile*>(mmGetPtr(file_))->Read(buffer, static_cast<int32_t>(position), length, 0));
  }

 private:
  struct KeywordEntry {
    size_t first;    // its first record
    uint32_t count;  // its topic records
  };

  bool Active() {
    if (ActivateCount > 0) return true;
    CoreAssertText(false, "dh->ActivateCount > 0");
    return false;
  }

  int32_t Count() const {
    return static_cast<int32_t>(topics_.size()) - (defaultTopic_ >= 0 ? 1 : 0);
  }

  int32_t TopicCode(const Topic& t) const {
    int32_t code = TopicTypeCode(t.type);
    if (maker_ && version_ <= 3 && FileTypeCode(t.fileType) == 1) {
      if (code == 2) code = 6;
      else if (code == 3) code = 8;
    }
    return code;
  }

  // The FILETYPE letters of the mask: bit 1 G, bit 4 M, bit 2 P, in that order.
  std::string MaskLetters() const {
    std::string s;
    if ((mask_ & 1) && !(maker_ && version_ <= 2)) s += 'G';
    if (mask_ & 4) s += 'M';
    if (mask_ & 2) s += 'P';
    return s;
  }

  void MakeCurrent(int32_t index) {
    if (index == current_) {  // the same topic again: read it from its start
      stream_.Rewind();
      return;
    }
    CloseFile();
    current_ = index;
    tag_ = topics_[static_cast<size_t>(index)].tag;
    stream_.Rewind();
  }

  void OpenFile() {
    openTried_ = true;
    // A tag the remote file cannot name is not opened (the file reads as empty).
    const size_t room = tag_.find(':') != std::string::npos ? cNETFILE_TAGSIZE : cNETFILE_TAGSIZE - 8;
    if (tag_.size() >= room) return;
    const mmHandle h = NetQBFileCreate(database_, tag_.c_str());
    if (h == mmHNULL) return;
    QBFile* f = static_cast<QBFile*>(mmGetPtr(h));
    // Its blocks go into the shared cache at release level 1, as the subheading texts do.
    f->SetCacheMode(cNETFILE_CACHE_CHEAP);
    if (!f->Open()) {
      f->Destroy();
      mmFree(h);
      ClearError();
      return;
    }
    file_ = h;
  }

  void CloseFile() {
    if (file_ != mmHNULL) {
      QBFile* f = static_cast<QBFile*>(mmGetPtr(file_));
      f->Close();
      f->Destroy();
      mmFree(file_);
      file_ = mmHNULL;
    }
    openTried_ = false;
  }

  void LoadTopics() {
    if (loaded_ && loadedMask_ == mask_) return;
    CloseFile();
    topics_.clear();
    current_ = -1;
    tag_.clear();
    defaultTopic_ = -1;
    loaded_ = true;
    loadedMask_ = mask_;
    const std::string letters = MaskLetters();
    const bool answered = AskList(CSTS_REQ_HELPTOPICS, TopicAnswer, [&](CstsRequest& r) {
      if (!letters.empty()) r.Text(kwQB_FILETYPE, letters.c_str());
      r.Number(kwFIRST, 1);
      r.Number(kwMAXRECS, cALL_RECORDS);
      r.Want({kwTOPICNAME, kwTOPICTYPE, kwINDENT, kwHELPTAG, kwQB_FILETYPE});
    });
    // An answer that failed part-way keeps the topics it brought; one of too many messages
    // is refused whole.
    if (!answered && TooManyMessages()) topics_.clear();
    for (size_t i = 0; i < topics_.size() && defaultTopic_ < 0; i++)
      if (topics_[i].type[0] == 'T') defaultTopic_ = static_cast<int32_t>(i);
  }

  // Sends the list request that `build` fills in after DBHANDLE and waits for the whole
  // answer: true when it came.
  template <class Build>
  bool AskList(int type, CstsCallback answer, Build build) {
    if (saHandle_ == mmHNULL) return false;
    state_ = SV_WAITING;
    next_ = 0;
    messages_ = 0;
    ServerAccess* sa = ServerAccessLock(saHandle_);
    {
      NetBusy busy(BUSY_DATABASE, sa, connection_);
      CstsRequest r(type);
      r.Number(kwDBHANDLE, static_cast<int32_t>(dbHandle_));
      build(r);
      r.SendAndWait(sa, connection_, 0, this, answer, &state_);
    }
    ServerAccessUnlock(sa);
    if (state_ != SV_DONE && LastErrorCode() == ecCstsEarlier) ClearError();
    return state_ == SV_DONE;
  }

  bool TooManyMessages() const { return messages_ > cMAX_MESSAGES; }

  // One message of a list answer, each record through `read`; a thirteenth message fails it.
  template <class Read>
  bool ListMessage(const CstsMsgHeader* h, Read read) {
    if (h == nullptr) return CstsNoAnswer(&state_);
    if (!(h->msgtype & CSTS_RESP_BIT)) return true;
    if (++messages_ > cMAX_MESSAGES) {
      state_ = SV_FAILED;
      return true;
    }
    return NetReadListMessage(&next_, &state_, read);
  }

  static bool TopicAnswer(void* user, const CstsMsgHeader* h) {
    auto* d = static_cast<NetDBHelp*>(user);
    return d->ListMessage(h, [d] {
      Topic t{};
      RESP_ITEM items[] = {{t.name, RespText(sizeof t.name), 0, 0},
                           {t.type, RespText(sizeof t.type), 0, 0},
                           {&t.indent, RESP_ULONG, 0, 0},
                           {t.tag, RespText(sizeof t.tag), 0, 0},
                           {t.fileType, RespText(sizeof t.fileType), 0, 0},
                           {nullptr, RESP_END, 0, 0}};
      UnpackRespRec(items);
      d->topics_.push_back(t);
      return true;
    });
  }

  void LoadKeywords() {
    if (keywordsLoaded_) return;
    keywordsLoaded_ = true;
    keywords_.clear();
    keywordIndex_.clear();
    if (maker_ && version_ < cKEYWORDS_FROM) return;
    const bool answered = AskList(CSTS_REQ_HELPKEYWORDS, KeywordAnswer, [](CstsRequest& r) {
      r.Number(kwFIRST, 1);
      r.Number(kwMAXRECS, cALL_RECORDS);
      r.Want({kwKEYWORD, kwINDEX});
    });
    if (!answered && TooManyMessages()) {  // as for the topics
      keywords_.clear();
      keywordIndex_.clear();
    }
    keywordIndex_.shrink_to_fit();
  }

  static bool KeywordAnswer(void* user, const CstsMsgHeader* h) {
    auto* d = static_cast<NetDBHelp*>(user);
    return d->ListMessage(h, [d] {
      Keyword k{};
      RESP_ITEM items[] = {{k.text, RespText(sizeof k.text), 0, 0}, {&k.index, RESP_LONG, 0, 0}, {nullptr, RESP_END, 0, 0}};
      UnpackRespRec(items);
      // An empty keyword repeats the one before; a new text starts a keyword.
      if (k.text[0] == 0 && !d->keywords_.empty()) std::memcpy(k.text, d->keywords_.back().text, sizeof k.text);
      if (d->keywordIndex_.empty() || std::strcmp(k.text, d->keywords_.back().text) != 0)
        d->keywordIndex_.push_back({d->keywords_.size(), 0});
      d->keywords_.push_back(k);
      d->keywordIndex_.back().count++;
      return true;
    });
  }

  mmHandle database_;
  mmHandle saHandle_;
  int connection_;
  uint32_t dbHandle_;
  bool maker_;
  int32_t version_;
  HelpStream stream_;
  int32_t mask_ = 2;
  int32_t loadedMask_ = 0;
  bool loaded_ = false;
  std::vector<Topic> topics_;
  int32_t defaultTopic_ = -1;
  int32_t current_ = -1;
  std::string tag_;
  mmHandle file_ = mmHNULL;
  bool openTried_ = false;
  bool keywordsLoaded_ = false;
  std::vector<Keyword> keywords_;
  std::vector<KeywordEntry> keywordIndex_;
  int state_ = SV_DONE;
  int next_ = 0;
  uint32_t messages_ = 0;
};

// A peek reads from the same place as a read would and leaves the position there.
int32_t HelpStream::Read(int32_t from, char* buffer, uint32_t length, bool advance) {
  uint32_t at = from >= 0 ? static_cast<uint32_t>(from) : position_;
  uint32_t got = 0;
  while (got < length) {
    const uint32_t asked = length - got;
    const int32_t n = help_->ReadFile(at, buffer + got, asked);
    if (n <= 0) break;
    const uint32_t took = std::min(static_cast<uint32_t>(n), asked);
    got += took;
    at += took;
    if (took < asked) break;
  }
  if (advance) position_ = at;
  return static_cast<int32_t>(got);
}

}  // namespace

mmHandle NetDBHelpCreate(NetDatabaseData* db) { return CoreObjectCreate<NetDBHelp>(cHELP_CATEGORY, db); }
