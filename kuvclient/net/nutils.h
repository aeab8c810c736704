// Small helpers of the net objects: growable buffers and texts in memory handles (which may
// be paged), the case-insensitive text hash used as a cache key, the reader objects that the
// record extractors and other net readers place in their reader word, and the builder of
// the field-list text (FLDLIST) of record requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/db/fieldtab.h"
#include "lib/db/vdb.h"
#include "lib/base/errtrap.h"
#include "lib/base/mm.h"
#include "kuvclient/net/svaccess.h"

inline constexpr int cNET_CATEGORY = 5;

// A busy notice of `kind` for the time of one conversation; ended also when an error trap
// unwinds the sender.
class NetBusy {
 public:
  NetBusy(int kind, ServerAccess* sa, int connection) : sa_(sa), connection_(connection) {
    ServerAccessNotifyBusy(kind, sa, connection);
  }
  ~NetBusy() { ServerAccessNotifyBusy(BUSY_END, sa_, connection_); }
  NetBusy(const NetBusy&) = delete;
  NetBusy& operator=(const NetBusy&) = delete;

 private:
  ServerAccess* sa_;
  int connection_;
};

// Growable buffer. With a step: the handle holds a 32-bit used size followed by the data,
// `*data` is the data's address (the handle stays locked while the buffer grows); when
// `used` crosses into a new multiple of `step` the handle is resized to used + step + 4 and
// relocked; with no handle a new one of step + 4 bytes is made. Answers the handle (null
// when memory ran out; the old buffer is then freed). With step 0 the buffer is finished:
// the size word goes, the handle is unlocked and shrunk to the data, and an empty buffer is
// freed (null answered).
mmHandle NetBufferGrow(mmHandle handle, char** data, uint32_t used, uint32_t step);

// 0 for a null or empty text; else the sum of toupper(c) x (3 + 5 x i) over the characters
// (i from 0), 1 when the sum is 0.
uint32_t NetStringHash(const char* text);
// The same over the text of a handle (to its first zero), paged handles page by page.
uint32_t NetHandleHash(mmHandle handle);
// A new handle (its length plus 1) holding a copy of the text; its hash to `*hash` when
// given. Null for a null text.
mmHandle NetHandleFromText(const char* text, uint32_t* hash);
// Length of the text in a handle (to its first zero, or its end), page by page.
uint32_t NetHandleTextLength(mmHandle handle);
// Compares a text with a handle's text from `offset` on: both absent is equal, one absent is
// not; without case when `ignoreCase`. Answers 0 when equal.
int NetCompareHandleText(const char* text, mmHandle handle, uint32_t offset, bool ignoreCase);
int NetCompareHandles(mmHandle a, mmHandle b, bool ignoreCase);
// Copies at most size - 1 characters and a zero; a null destination does nothing.
void NetCopyText(char* destination, const char* source, size_t size);
// Copies at most size - 1 characters of a handle's text from `offset` on, zero-ended
// (assertion "maxlen" for size 0). Answers the characters copied.
uint32_t NetCopyFromHandle(char* buffer, mmHandle handle, uint32_t offset, size_t size);

// The server of a database's information `di` for a log line: "NAME (ADDRESS)".
std::string NetServerOfDatabase(Config* di);

// Positions a list answer's callback on record n: true when it is there to unpack. Otherwise
// `*result` gets what the callback answers: false when the record comes in the next message,
// true when the list is done (`*state` SV_DONE) or when the record lay in an earlier message,
// which fails the read (error 0xFB19, `*state` SV_FAILED) instead of ending the process.
bool NetNextListRecord(int n, int* state, bool* result);

// Reads one message of a list answer inside its callback: each record from `*next` on,
// positioned, through `read`, which unpacks it and answers false to stop (settling `*state`
// itself). A record that does not unpack fails the answer (`*state` SV_FAILED, the error
// cleared). Answers what the callback answers.
template <class Read>
bool NetReadListMessage(int* next, int* state, Read read) {
  bool result = true;
  if (ErrorTrapFollowed([&] {
        while (NetNextListRecord(*next, state, &result) && read()) ++*next;
      })) {
    ClearError();
    *state = SV_FAILED;
    return true;
  }
  return result;
}

// Reads by calling `read` of its owner until `length` bytes came or a call gave less than
// asked. ReadText(-1, ...) goes on where the last read ended. A peek calls `read` once and
// leaves that position; Tell answers it.
typedef int32_t (*NetReadProc)(void* owner, int32_t offset, char* buffer, uint32_t length);
class NetReader final : public RangerStream {
 public:
  NetReader(void* owner, NetReadProc read) : owner_(owner), read_(read) {}
  uint32_t Activate() override { return 0; }
  uint32_t DeActivate() override { return 0; }
  void Destroy() override {}
  int32_t ReadText(int32_t from, char* buffer, uint32_t length) override;
  int32_t PeekText(int32_t from, char* buffer, uint32_t length) override;
  int32_t Tell() override { return next_; }

 private:
  void* owner_;
  NetReadProc read_;
  int32_t next_ = 0;
};

// Stand-ins for the reader word while an object is inactive or has nothing to read: the
// first three slots do nothing, reading asserts "cFALSE" and reads nothing. The stream one
// (six slots) also asserts on PeekText and Tell; the text streams of the thesaurus parts
// and the help hold it while inactive.
Ranger* NetNullReader(void);
RangerStream* NetNullStream(void);

// The field list sent as FLDLIST: "*F" stays "*F" (count 1); otherwise each field that the
// table finds for `names` gives its name, "*H" for a hit field, "#n" or "#n:#m" for a
// full-text field of a single number or a range other than 256-32767; joined by ",".
// `*count` gets the number of fields found; with none found the names are used as given.
// Answers a new handle with the text (null for null names).
mmHandle NetHitListText(FieldTable* table, const char* names, int32_t* count);

// A term scroll (271) into a fresh list of `scroll` (as active as the old one, the same
// range): MAP "S", RANGE when `sendRange`, INDEX when not empty, PATTERNS, MAXRECS 32767;
// each record's TERM (95 characters) at byte 0 and COLLATE at the key, the term again when
// COLLATE is absent or not `collate`; records with an empty term are left out. Waits for
// the whole answer; answers SV_DONE, or SV_FAILED with the list as far as it came.
struct NetTermScrollAsk {
  int32_t dbHandle = 0;
  std::string index;
  std::string pattern;
  bool sendRange = false;
  bool collate = true;
};
int NetLoadTermScroll(ServerAccess* sa, int connection, const NetTermScrollAsk& ask, ScrollHelper* scroll);

// The scroller of a remote list object that loads its list on demand: the owner answers
// Empty() (nothing to show), LoadedList() (its ScrollHelper, loaded first when it is not),
// Unload(range) (reload with a new range at the next use) and SeekItem(text) (moves the
// list to an item's text).
template <class Owner>
class NetListScroller final : public Scroller {
 public:
  explicit NetListScroller(Owner* owner) : owner_(owner) {}
  uint32_t Activate() override { return 1; }
  uint32_t DeActivate() override { return 0; }
  void Destroy() override {}
  int32_t Count() override { return owner_->Empty() ? 0 : static_cast<int32_t>(ScrollHelperCount(owner_->LoadedList())); }
  int32_t GetIndexCollating(const char* key) override {
    return owner_->Empty() ? 0 : ScrollHelperGetIndexCollating(owner_->LoadedList(), key);
  }
  void* Skipto(int32_t index) override {
    if (owner_->Empty()) return nullptr;
    void* item = ScrollHelperSkipto(owner_->LoadedList(), index);
    if (item != nullptr) owner_->SeekItem(static_cast<const char*>(item));
    return item;
  }
  int32_t GetKeys(Array* keys) override { return owner_->Empty() ? 0 : ScrollHelperGetKeys(owner_->LoadedList(), keys); }
  uint32_t SetRange(uint32_t range) override {
    owner_->Unload(range);
    return range;
  }

 private:
  Owner* owner_;
};
