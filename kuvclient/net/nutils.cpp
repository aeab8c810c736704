// Helpers of the net objects: growable buffers, texts in handles, the text hash, readers and
// the field-list text.
#include "kuvclient/net/nutils.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/base/errtrap.h"
#include "lib/util/miscutil.h"
#include "kuvclient/net/svaccess.h"

namespace {

// The used size is kept in this many bytes just before the data; every data address handed out by
// NetBufferGrow points past that word.
constexpr uint32_t kSizeWord = 4;

uint32_t UsedOf(const char* data) {
  uint32_t used;
  // Copied with memcpy, so the word needs no particular alignment.
  std::memcpy(&used, data - kSizeWord, kSizeWord);
  return used;
}

void SetUsed(char* data, uint32_t used) { std::memcpy(data - kSizeWord, &used, kSizeWord); }

// Calls `f(bytes, n)` over a handle's bytes from `offset`, segment by segment for a paged
// handle, until `f` answers false or the bytes end.
template <class F>
void WalkHandle(mmHandle h, uint32_t offset, F f) {
  if (h == mmHNULL) return;
  const uint32_t size = mmGetSize(h);
  if (offset >= size) return;
  // A block handle is locked once and `f` sees the whole tail in one call; a paged handle is
  // walked page by page below.
  if (mmGetHType(h) == mmHTYPE_BLOCK) {
    const char* p = static_cast<const char*>(mmLock(h));
    f(p + offset, size - offset);
    mmUnlock(h);
    return;
  }
  while (offset < size) {
    uint32_t left = 0;
    const char* p = static_cast<const char*>(mmLockPage(h, offset, &left));
    if (p == nullptr || left == 0) break;
    // A page may report more bytes than the handle holds, so `left` is cut to what remains of the
    // handle.
    if (left > size - offset) left = size - offset;
    const bool more = f(p, left);
    // The page is unlocked before the stop check, so an early stop by `f` leaves no page locked.
    mmUnlockPageRO(h);
    if (!more) break;
    offset += left;
  }
}

// The handle's text from `offset` to its first zero (or its end).
std::string HandleText(mmHandle h, uint32_t offset) {
  std::string text;
  WalkHandle(h, offset, [&](const char* p, uint32_t n) {
    const void* zero = std::memchr(p, 0, n);
    // `take` counts the bytes before the zero. For a page holding "ab", a zero, then "cd", the
    // text gains "ab" and the walk stops because `f` answers false.
    const uint32_t take = zero ? static_cast<uint32_t>(static_cast<const char*>(zero) - p) : n;
    text.append(p, take);
    return zero == nullptr;
  });
  return text;
}

class NullReader final : public Ranger {
 public:
  uint32_t Activate() override { return 0; }
  uint32_t DeActivate() override { return 0; }
  void Destroy() override {}
  int32_t ReadText(int32_t, char*, uint32_t) override {
    CoreNotOffered();
    return 0;
  }
};

class NullStream final : public RangerStream {
 public:
  uint32_t Activate() override { return 0; }
  uint32_t DeActivate() override { return 0; }
  void Destroy() override {}
  int32_t ReadText(int32_t, char*, uint32_t) override {
    CoreNotOffered();
    return 0;
  }
  int32_t PeekText(int32_t, char*, uint32_t) override {
    CoreNotOffered();
    return 0;
  }
  int32_t Tell() override {
    CoreNotOffered();
    return 0;
  }
};

}  // namespace

mmHandle NetBufferGrow(mmHandle handle, char** data, uint32_t used, uint32_t step) {
  // Finishing the buffer: the size word is dropped, and `*data` is cleared because the address
  // stops being valid once the handle is unlocked and shrunk.
  if (step == 0) {
    if (handle == mmHNULL) return mmHNULL;
    char* d = *data;
    const uint32_t n = UsedOf(d);
    *data = nullptr;
    if (n == 0) {
      mmUnlock(handle);
      mmFree(handle);
      return mmHNULL;
    }
    // Moves the data down over the size word, so the shrunk handle holds only the data.
    std::memmove(d - kSizeWord, d, n);
    mmUnlock(handle);
    return mmSetSize(handle, n);
  }
  if (handle == mmHNULL) {
    // A new handle gets room for `used` only when it exceeds `step`. With step 64, used 10 gives
    // 68 bytes; used 100 gives 168.
    const uint32_t size = (used > step ? used : 0) + step + kSizeWord;
    handle = mmAlloc(size, mmBLOCK | mmZERO, cNET_CATEGORY, 0);
    *data = static_cast<char*>(mmLock(handle)) + kSizeWord;
    SetUsed(*data, used);
    return handle;
  }
  const uint32_t old = UsedOf(*data);
  // A resize happens when the used size enters a new multiple of `step`. With step 64, old 60 and
  // used 70 give blocks 0 and 1, so the handle becomes 70 + 64 + 4 = 138 bytes. A shrinking size
  // never crosses, and the size check also catches a handle that is too small.
  const bool crosses = used > old && (old == 0 ? used > step : (used - 1) / step != (old - 1) / step);
  if (crosses || used + kSizeWord > mmGetSize(handle)) {
    // Unlocked before the resize, then relocked and `*data` recomputed, since resizing may move
    // the block.
    mmUnlock(handle);
    handle = mmSetSize(handle, used + step + kSizeWord);
    *data = static_cast<char*>(mmLock(handle)) + kSizeWord;
  }
  SetUsed(*data, used);
  return handle;
}

uint32_t NetStringHash(const char* text) {
  if (text == nullptr) return 0;
  uint32_t sum = 0;
  uint32_t i = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p, ++i)
    sum += static_cast<uint32_t>(std::toupper(*p)) * (3 + 5 * i);
  // A nonzero text whose sum is 0 answers 1, so 0 means only a null or empty text.
  return i == 0 ? 0 : (sum == 0 ? 1 : sum);
}

uint32_t NetHandleHash(mmHandle handle) { return NetStringHash(HandleText(handle, 0).c_str()); }

mmHandle NetHandleFromText(const char* text, uint32_t* hash) {
  // The hash is set before the null check, so a null text yields hash 0 and no handle.
  if (hash) *hash = NetStringHash(text);
  if (text == nullptr) return mmHNULL;
  // The length includes the closing zero, so the handle's text is zero-ended.
  const uint32_t n = static_cast<uint32_t>(std::strlen(text)) + 1;
  mmHandle h = mmAlloc(n, mmBLOCK, cNET_CATEGORY, 0);
  std::memcpy(mmLock(h), text, n);
  mmUnlock(h);
  return h;
}

uint32_t NetHandleTextLength(mmHandle handle) { return static_cast<uint32_t>(HandleText(handle, 0).size()); }

int NetCompareHandleText(const char* text, mmHandle handle, uint32_t offset, bool ignoreCase) {
  // Answers only 0 or 1 when a side is missing, never a negative, so this result does not order a
  // missing side.
  if (text == nullptr || handle == mmHNULL) return (text == nullptr && handle == mmHNULL) ? 0 : 1;
  const std::string other = HandleText(handle, offset);
  return ignoreCase ? ut_stricmp(text, other.c_str()) : std::strcmp(text, other.c_str());
}

int NetCompareHandles(mmHandle a, mmHandle b, bool ignoreCase) {
  if (a == mmHNULL || b == mmHNULL) return (a == mmHNULL && b == mmHNULL) ? 0 : 1;
  // Compares a's text from its start with b's text from offset 0.
  return NetCompareHandleText(HandleText(a, 0).c_str(), b, 0, ignoreCase);
}

void NetCopyText(char* destination, const char* source, size_t size) {
  // With size 1 the destination becomes an empty text; a null source also yields an empty text.
  if (destination == nullptr || size == 0) return;
  size_t n = 0;
  if (source != nullptr)
    while (n + 1 < size && source[n]) ++n;
  if (n) std::memcpy(destination, source, n);
  destination[n] = 0;
}

uint32_t NetCopyFromHandle(char* buffer, mmHandle handle, uint32_t offset, size_t size) {
  if (size == 0) {
    CoreAssertText(false, "maxlen");
    return 0;
  }
  const std::string text = HandleText(handle, offset);
  NetCopyText(buffer, text.c_str(), size);
  // The answer is the length of what was copied, so it is at most size - 1.
  return static_cast<uint32_t>(std::strlen(buffer));
}

std::string NetServerOfDatabase(Config* di) {
  // A missing item adds an empty part; with both missing the text is " ()".
  return std::string(ConfigGetStringValue(di, ":N11", "")) + " (" + ConfigGetStringValue(di, ":N01", "") + ")";
}

bool NetNextListRecord(int n, int* state, bool* result) {
  switch (FindRespRec(n)) {
    case RECORD_FOUND: return true;
    case RECORD_NEXT: *result = false; return false;
    case RECORD_EARLIER:
      SetError(ecCstsEarlier);
      *state = SV_FAILED;
      *result = true;
      return false;
    // Any other answer of FindRespRec is taken as the end of the list.
    default: *state = SV_DONE; *result = true; return false;
  }
}

int32_t NetReader::ReadText(int32_t from, char* buffer, uint32_t length) {
  // A negative `from` continues where the last read ended.
  if (from < 0) from = next_;
  uint32_t got = 0;
  while (got < length) {
    const uint32_t asked = length - got;
    const int32_t n = read_(owner_, from + static_cast<int32_t>(got), buffer + got, asked);
    if (n <= 0) break;
    // A call that reports more than asked is counted only up to what was asked. For a 100-byte
    // read where the first call gives 60, got becomes 60 and the loop stops because the read came
    // up short.
    got += static_cast<uint32_t>(n) > asked ? asked : static_cast<uint32_t>(n);
    if (static_cast<uint32_t>(n) < asked) break;
  }
  // The position is updated even when nothing was read.
  next_ = from + static_cast<int32_t>(got);
  return static_cast<int32_t>(got);
}

int32_t NetReader::PeekText(int32_t from, char* buffer, uint32_t length) {
  if (from < 0) from = next_;
  if (length == 0) return 0;
  // A peek calls `read` once and leaves `next_` where it was.
  const int32_t n = read_(owner_, from, buffer, length);
  if (n <= 0) return 0;
  return static_cast<uint32_t>(n) > length ? static_cast<int32_t>(length) : n;
}

Ranger* NetNullReader(void) {
  // Each call answers one shared instance, and its Destroy is empty, so the instance outlives any
  // holder.
  static NullReader reader;
  return &reader;
}

RangerStream* NetNullStream(void) {
  static NullStream stream;
  return &stream;
}

mmHandle NetHitListText(FieldTable* table, const char* names, int32_t* count) {
  if (count) *count = 0;
  if (names == nullptr) return mmHNULL;
  // "*F" is sent as it stands, without consulting the table.
  if (std::strcmp(names, "*F") == 0) {
    if (count) *count = 1;
    return NetHandleFromText(names, nullptr);
  }
  std::string list;
  int32_t found = table != nullptr ? table->Lookup(names, 1) : 0;
  // A negative lookup counts as none found, as does a null table.
  if (found < 0) found = 0;
  for (int32_t i = 0; i < found; ++i) {
    const FieldInfo* f = table->Skipto(i);
    if (f == nullptr) continue;
    char item[48];
    if (f->Kind == cHITFIELD) {
      std::snprintf(item, sizeof item, "*H");
    } else if ((f->Flags & cFIELD_FULLTEXT) && !(f->LowNumber == 256 && f->HighNumber == 32767)) {
      if (f->LowNumber == f->HighNumber)
        std::snprintf(item, sizeof item, "#%u", f->LowNumber);
      else
        std::snprintf(item, sizeof item, "#%u:#%u", f->LowNumber, f->HighNumber);
    } else {
      NetCopyText(item, f->Name, sizeof f->Name);
    }
    if (!list.empty()) list += ',';
    list += item;
  }
  if (count) *count = found;
  // The text is built from the field list only when some field was found; otherwise the given
  // names are used.
  return NetHandleFromText(found > 0 ? list.c_str() : names, nullptr);
}

namespace {
struct TermScrollContext {
  ScrollHelper* scroll;
  bool collate;
  // `next` counts records across messages, so a later message resumes at the record the last one
  // stopped before.
  int state = SV_WAITING;
  int next = 0;
};
constexpr uint32_t cSCROLL_TEXT = 95;

bool TermScrollResponse(void* user, const CstsMsgHeader* h) {
  auto* c = static_cast<TermScrollContext*>(user);
  if (h == nullptr) return CstsNoAnswer(&c->state);
  // A message without the response bit is ignored, and the wait goes on.
  if (!(h->msgtype & CSTS_RESP_BIT)) return true;
  bool result = true;
  while (NetNextListRecord(c->next, &c->state, &result)) {
    char item[cSCROLL_ITEM] = {};
    RESP_ITEM items[] = {{item, RespText(cSCROLL_TEXT + 1), 0, 0},
                         {item + cSCROLL_KEY, RespText(cSCROLL_TEXT + 1), 0, 0},
                         {nullptr, RESP_END, 0, 0}};
    UnpackRespRec(items);
    // The key part is overwritten with the term when COLLATE was not stored or is not wanted, so
    // the item is keyed by its term.
    if (items[1].status != RESP_STORED || !c->collate) std::memcpy(item + cSCROLL_KEY, item, cSCROLL_TEXT + 1);
    // An empty term is left out of the list, but `next` still advances past it.
    if (item[0] != 0) ScrollHelperAddItem(c->scroll, item);
    ++c->next;
  }
  return result;
}
}  // namespace

int NetLoadTermScroll(ServerAccess* sa, int connection, const NetTermScrollAsk& ask, ScrollHelper* scroll) {
  // The range and activation count are saved here because destroying and recreating the list loses
  // them; the list is then activated the same number of times.
  const uint32_t range = scroll->range, active = scroll->ActivateCount;
  while (scroll->ActivateCount > 0) ScrollHelperDeActivate(scroll);
  ScrollHelperDestroy(scroll);
  ScrollHelperPtrCreate(scroll);
  for (uint32_t i = 0; i < active; i++) ScrollHelperActivate(scroll);
  scroll->range = range;
  TermScrollContext c{scroll, ask.collate};
  CstsRequest r(CSTS_REQ_TERMSCROLL);
  r.Number(kwDBHANDLE, ask.dbHandle);
  r.Text(kwMAP, "S");
  if (ask.sendRange) r.Number(kwRANGE, static_cast<int32_t>(range));
  if (!ask.index.empty()) r.Text(kwINDEX, ask.index.c_str());
  r.Text(kwPATTERNS, ask.pattern.c_str());
  r.Number(kwMAXRECS, 32767);
  r.Want({kwTERM, kwCOLLATE});
  {
    NetBusy busy(BUSY_DATABASE, sa, connection);
    // A list that does not read fails the load; its error stays set to say why.
    (void)ErrorTrapFollowed([&] { r.SendAndWait(sa, connection, 0, &c, TermScrollResponse, &c.state); });
  }
  // A state still waiting after the send means no answer settled it, so it counts as failed.
  if (c.state == SV_WAITING) c.state = SV_FAILED;
  return c.state;
}
