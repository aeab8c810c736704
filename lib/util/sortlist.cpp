// Sorted lists over string arrays, and the line loader of buffered arrays.
#include "lib/util/sortlist.h"

#include <cstdio>
#include <cstring>

#include "lib/base/native.h"
#include "lib/util/array.h"
#include "lib/util/qbfileio.h"

namespace {

constexpr int cLIST_CATEGORY = 1;
constexpr int cLIST_DATA_CATEGORY = 13;
constexpr size_t cPREFIX_MAX = 99;
constexpr size_t cCOMPOSED_MAX = 175;

// Lives in the block at PrivateHandle and is reached through d_ only while active. current indexes
// keys and values alike; a non-empty prefix narrows the moves and Count to a run of runCount keys,
// with current at runPosition inside it.
struct ListData {
  uint32_t count;
  uint32_t current;
  SArray keys;
  bool hasValues;
  SArray values;
  char prefix[cPREFIX_MAX + 1];
  uint32_t runCount;
  uint32_t runPosition;
};

class SortedListImpl final : public SortedList {
 public:
  explicit SortedListImpl(mmHandle data) { PrivateHandle = data; }

  // Only the first activation locks the block and activates the arrays; clearing the prefix makes
  // every activation start over the whole list.
  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      d_ = static_cast<ListData*>(mmLock(PrivateHandle));
      Private = d_;
      SArrayActivate(&d_->keys);
      if (d_->hasValues) SArrayActivate(&d_->values);
      d_->prefix[0] = 0;
      d_->runCount = 0;
    }
    return ActivateCount;
  }

  // Only the last deactivation unlocks; d_ is cleared, and every method checks CoreAssertActive
  // before using it.
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) {
      SArrayDeActivate(&d_->keys);
      if (d_->hasValues) SArrayDeActivate(&d_->values);
      mmUnlock(PrivateHandle);
      d_ = nullptr;
      Private = nullptr;
    }
    return ActivateCount;
  }

  // Refused while active; d_ is null then, so the block is locked again just to destroy the
  // arrays.
  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    auto* d = static_cast<ListData*>(mmLock(PrivateHandle));
    SArrayDestroy(&d->keys);
    if (d->hasValues) SArrayDestroy(&d->values);
    mmUnlock(PrivateHandle);
    mmFree(PrivateHandle);
    PrivateHandle = mmHNULL;
    CoreObjectEnd(this);
  }

  // keyLength is ignored: key is read up to its NUL. Without a prefix only an exact match
  // succeeds, yet current stays where SArrayBsearch put it. With a prefix the search is for
  // "<prefix>.@<key>": over de.@a, en.@b, en.@c, fr.@d, seeking b under en finds 1, RunStart gives
  // 1 and the loop stops at fr.@d, so runCount is 2 and runPosition 0.
  bool Seek(const char* key, uint32_t, const char* prefix, SortedListItem* item) override {
    if (!CoreAssertActive(this)) return false;
    if (key == nullptr) key = "";
    bool found = false;
    if (d_->count == 0) return Fail(item);
    if (prefix == nullptr || prefix[0] == 0) {
      d_->current = SArrayBsearch(&d_->keys, key, 0, d_->count, SArrayBcompare, &found);
      d_->prefix[0] = 0;
      d_->runCount = d_->runPosition = 0;
    } else {
      char composed[cCOMPOSED_MAX + 1];
      std::snprintf(composed, sizeof composed, "%s.@%s", prefix, key);
      d_->current = SArrayBsearch(&d_->keys, composed, 0, d_->count, SArrayBcompare, &found);
      // An empty key rarely matches "<prefix>.@" exactly, so any in-range position counts as found
      // and the run count decides.
      if (!found && key[0] == 0 && d_->current < d_->count) found = true;
      // The prefix is saved even when nothing was found; runCount stays 0 then, so First, Last,
      // Next and Previous fail and Count answers 0 until a seek without a prefix.
      std::snprintf(d_->prefix, sizeof d_->prefix, "%s", prefix);
      d_->runCount = d_->runPosition = 0;
      if (found) {
        // Counting from the run's first key, not from current, lets runPosition give current's
        // offset inside the run.
        uint32_t start = RunStart();
        size_t length = std::strlen(d_->prefix);
        uint32_t i = start;
        for (; i < d_->count; i++) {
          const char* k = SArrayOf(&d_->keys, i);
          if (k == nullptr) {
            CoreAssertText(false, "temp.key != NULL");
            break;
          }
          // Only the prefix text is compared, not the ".@" that follows it in the keys.
          if (std::strncmp(k, d_->prefix, length) != 0) break;
        }
        d_->runCount = i - start;
        d_->runPosition = d_->current - start;
        if (d_->runCount == 0) found = false;
      }
    }
    if (!found) return Fail(item);
    Fill(item);
    return true;
  }

  // Under a prefix, goes to the run's first key; fails when the last prefixed seek found no run.
  bool First(SortedListItem* item) override {
    if (!CoreAssertActive(this)) return false;
    if (d_->count == 0) return Fail(item);
    if (d_->prefix[0] == 0) {
      d_->current = 0;
    } else {
      if (d_->runCount == 0) return Fail(item);
      d_->current = RunStart();
      d_->runPosition = 0;
    }
    Fill(item);
    return true;
  }

  bool Last(SortedListItem* item) override {
    if (!CoreAssertActive(this)) return false;
    if (d_->count == 0) return Fail(item);
    if (d_->prefix[0] == 0) {
      d_->current = d_->count - 1;
    } else {
      if (d_->runCount == 0) return Fail(item);
      d_->current = RunStart() + d_->runCount - 1;
      d_->runPosition = d_->runCount - 1;
    }
    Fill(item);
    return true;
  }

  bool Next(SortedListItem* item) override {
    if (!CoreAssertActive(this)) return false;
    // The whole-list bound first, then the run bound; under a prefix current and runPosition move
    // together.
    if (d_->current + 1 >= d_->count) return Fail(item);
    if (d_->prefix[0] != 0) {
      if (d_->runPosition + 1 >= d_->runCount) return Fail(item);
      d_->runPosition++;
    }
    d_->current++;
    Fill(item);
    return true;
  }

  bool Previous(SortedListItem* item) override {
    if (!CoreAssertActive(this)) return false;
    if (d_->current == 0) return Fail(item);
    if (d_->prefix[0] != 0) {
      if (d_->runPosition == 0) return Fail(item);
      d_->runPosition--;
    }
    d_->current--;
    Fill(item);
    return true;
  }

  void Current(SortedListItem* item) override {
    if (!CoreAssertActive(this) || item == nullptr) return;
    bool empty = d_->prefix[0] == 0 ? d_->count == 0 : d_->runCount == 0;
    if (empty || d_->current >= d_->count) {
      std::memset(item, 0, sizeof *item);
      return;
    }
    Fill(item);
  }

  uint32_t Count() override {
    if (!CoreAssertActive(this)) return 0;
    return d_->prefix[0] == 0 ? d_->count : d_->runCount;
  }

 private:
  // First index of the prefix's run: where "<prefix>.@" sorts.
  uint32_t RunStart() {
    char composed[cCOMPOSED_MAX + 1];
    std::snprintf(composed, sizeof composed, "%s.@", d_->prefix);
    bool found = false;
    return SArrayBsearch(&d_->keys, composed, 0, d_->count, SArrayBcompare, &found);
  }

  bool Fail(SortedListItem* item) {
    if (item != nullptr) std::memset(item, 0, sizeof *item);
    return false;
  }

  // Everything is cleared first, so value stays null without values. Under a prefix with a run,
  // the key is reported from just after its first ".@": en.@b comes out as b.
  void Fill(SortedListItem* item) {
    if (item == nullptr) return;
    std::memset(item, 0, sizeof *item);
    const char* k = SArrayOf(&d_->keys, d_->current);
    if (k == nullptr) k = "";
    if (d_->prefix[0] != 0 && d_->runCount != 0) {
      const char* mark = std::strstr(k, ".@");
      if (mark != nullptr) k = mark + 2;
    }
    item->key = k;
    item->keyLength = static_cast<uint32_t>(std::strlen(k));
    if (d_->hasValues) {
      const char* v = SArrayOf(&d_->values, d_->current);
      item->value = v;
      item->valueLength = v ? static_cast<uint32_t>(std::strlen(v)) : 0;
    }
  }

  ListData* d_ = nullptr;
};

}  // namespace

// Both descriptors are copied into a zeroed block, so hasValues stays false without values. The
// key count is read once here and never again.
mmHandle SortedListCreate(SArray keys, const SArray* values) {
  mmHandle data = mmAlloc(sizeof(ListData), mmBLOCK | mmZERO, cLIST_DATA_CATEGORY, 0);
  auto* d = static_cast<ListData*>(mmLock(data));
  d->keys = keys;
  if (values != nullptr) {
    d->hasValues = true;
    d->values = *values;
  }
  SArrayActivate(&d->keys);
  d->count = SArrayGetSize(&d->keys);
  SArrayDeActivate(&d->keys);
  mmUnlock(data);
  return CoreObjectCreate<SortedListImpl>(cLIST_CATEGORY, data);
}

namespace {

// A line of 300 bytes has total 301: pieces of 128, 128 and 45 bytes, the last ending with
// lineEnd; a lineEnd of 0 just ends that piece early.
void StoreLine(SArray* sa, uint32_t index, const char* line, uint32_t length, char lineEnd) {
  // Pieces of at most 128 bytes, each NUL-terminated, with the line end after the text.
  char piece[129];
  uint32_t total = length + 1;
  for (uint32_t at = 0; at < total; at += 128) {
    uint32_t n = total - at < 128 ? total - at : 128;
    for (uint32_t i = 0; i < n; i++) piece[i] = at + i < length ? line[at + i] : lineEnd;
    piece[n] = 0;
    SArrayStrcat(sa, index, piece);
  }
  if (CoreDebug > 7 && index % 100 == 0)
    NativeDebug("\n %5lu: %.128s%s", static_cast<unsigned long>(index), line, length > 128 ? "..." : "");
}

}  // namespace

// Reads the data through a 4096-byte window with mmGet and builds each line in a growing block.
// Lines of mmMaxLockSize() - 3 bytes or more are read but dropped, as are empty ones without
// keepEmpty; stored counts only stored lines, so they land at consecutive indexes from first.
uint32_t BufferedArrayHFileLoad(SArray* sa, uint32_t first, mmHandle data, uint32_t size, char lineEnd,
                                bool keepEmpty) {
  if (data == mmHNULL || size == 0) return 0;
  uint32_t available = mmGetSize(data);
  if (size > available) size = available;
  SArrayActivate(sa);
  const uint32_t maxLine = mmMaxLockSize() - 3;
  uint32_t stored = 0;
  bool ok = true;
  bool afterCR = false;  // a LF right after a CR ends nothing (also across windows)
  // The line being built grows without limit in a block of its own.
  uint32_t room = 256, length = 0;
  mmHandle lineHandle = mmAlloc(room, mmBLOCK, cLIST_DATA_CATEGORY, 0);
  char* line = static_cast<char*>(mmLock(lineHandle));
  auto store = [&]() {
    if (!((length == 0 && !keepEmpty) || length >= maxLine)) {
      StoreLine(sa, first + stored, line, length, lineEnd);
      stored++;
    }
    length = 0;
  };
  char window[4096];
  for (uint32_t at = 0; at < size && ok; at += sizeof window) {
    // Checked before each window: when mmNBytes answers 2048 or less the load stops and answers 0,
    // though lines already stored stay in sa.
    if (mmNBytes(0x303) <= 2048) {
      ok = false;
      break;
    }
    uint32_t n = size - at < sizeof window ? size - at : static_cast<uint32_t>(sizeof window);
    mmGet(window, data, at, n);
    for (uint32_t i = 0; i < n; i++) {
      char c = window[i];
      if (c == '\n' && afterCR) {
        afterCR = false;
        continue;
      }
      afterCR = c == '\r';
      if (c == '\r' || c == '\n') {
        store();
        continue;
      }
      // Doubles the buffer, 256, 512, 1024 and so on; mmSetSize answers the handle to use, so line
      // is fetched again after relocking.
      if (length == room) {
        mmUnlock(lineHandle);
        room *= 2;
        lineHandle = mmSetSize(lineHandle, room);
        line = static_cast<char*>(mmLock(lineHandle));
      }
      line[length++] = c;
    }
  }
  // A last line without a line end is stored here; a trailing empty line is not, even with
  // keepEmpty.
  if (ok && length > 0) store();
  mmUnlock(lineHandle);
  mmFree(lineHandle);
  SArrayDeActivate(sa);
  return ok ? stored : 0;
}

uint32_t BufferedArrayHLoad(SArray* sa, uint32_t first, mmHandle data, uint32_t size, char lineEnd) {
  return BufferedArrayHFileLoad(sa, first, data, size, lineEnd, false);
}

uint32_t BufferedArrayFileLoad(SArray* sa, uint32_t first, const char* name, char lineEnd, bool keepEmpty) {
  uint32_t size = 0;
  // The file block is freed once split; a load that fails answers 0.
  mmHandle data = QBLoadFile(name, 3, 0, &size);
  if (data == mmHNULL) return 0;
  uint32_t n = BufferedArrayHFileLoad(sa, first, data, size, lineEnd, keepEmpty);
  mmFree(data);
  return n;
}

uint32_t BufferedArrayLoad(SArray* sa, uint32_t first, const char* name, char lineEnd) {
  return BufferedArrayFileLoad(sa, first, name, lineEnd, false);
}

void BufferedArraySave(void) {}
