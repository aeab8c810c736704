// The record sorter.
#include "lib/db/rsort.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "lib/db/vdb.h"
#include "lib/base/errtrap.h"
#include "lib/pack/words.h"
#include "lib/util/callback.h"
#include "lib/util/cmporder.h"
#include "lib/util/miscutil.h"
#include "lib/db/supplier.h"

namespace {

constexpr int cSorterCategory = 13;

// A key holds its field's name whole: a cut name would sort by another field or by none.
struct Key {
  char name[cSORT_NAME_MAX + 1];
  bool descending;
  bool numeric;
  uint32_t group;  // 0, or 1 + the position of its item in the sort keys for a member of a group
};

static_assert(sizeof(Key::name) == sizeof(FieldInfo::Name), "a key holds a field-table name");

struct KeyValue {
  char text[cSORT_KEY_BYTES + 1];
  bool missing;
};

struct SortRecord {
  uint32_t ordinal;
  std::vector<KeyValue> values;
};

void DropLeadingNonAlnum(std::string* s) {
  size_t i = 0;
  while (i < s->size() && !indexwords::IsLetterOrDigit(static_cast<unsigned char>((*s)[i]))) ++i;
  s->erase(0, i);
}

// The key of a numeric field: the number the index reads from the text, as a text that weighs
// in the order of its value. The number is that of the first word (cut by the analyser's rules)
// whose part from its first digit (or a "." before it) reads as a number (indexwords::ReadNumber:
// "c1997" 1997, "1998." 1998, "1,234" 1234, "Vol-2" 2; "2e3" and "19--" read none). A "-"
// standing before the word makes it negative; one joined to a letter or digit is a hyphen. A "."
// after the whole part starts the decimal part. Non-negative values are "1", the number of whole
// digits in two digits, the whole digits and the decimal ones; negative values "0" and the same
// with every digit as 9 less itself and "@" (the heaviest character) after them, so that a longer
// decimal part weighs less. Empty when no word reads as a number.
std::string NumericKey(const std::string& text) {
  static const indexwords::Classes kClasses = indexwords::BuildClasses({});
  auto cls = [&](size_t i) { return kClasses[static_cast<unsigned char>(text[i])]; };
  std::string number;
  bool minus = false;
  for (size_t i = 0; i < text.size() && number.empty();) {
    while (i < text.size() && !indexwords::StartsWord(kClasses, static_cast<unsigned char>(text[i]))) ++i;
    const size_t word = i;
    while (i < text.size() && !(cls(i) & indexwords::kEnd)) ++i;
    size_t start = text.find_first_of("0123456789", word);
    if (start >= i) continue;
    if (start > word && text[start - 1] == '.' &&
        (start - 1 == word || !indexwords::IsLetterOrDigit(static_cast<unsigned char>(text[start - 2]))))
      --start;
    const std::string_view part = std::string_view(text).substr(start, i - start);
    number = indexwords::ReadNumber(kClasses, part, indexwords::KindOf(kClasses, part));
    minus = start == word && word > 0 && text[word - 1] == '-' &&
            (word < 2 || !indexwords::IsLetterOrDigit(static_cast<unsigned char>(text[word - 2])));
  }
  const size_t first = number.find_first_of("0123456789");
  if (first == std::string::npos) return std::string();
  size_t end = first;
  while (end < number.size() && std::isdigit(static_cast<unsigned char>(number[end]))) ++end;
  std::string whole = number.substr(first, end - first);
  std::string decimals;
  if (end + 1 < number.size() && number[end] == '.')
    for (size_t i = end + 1; i < number.size() && std::isdigit(static_cast<unsigned char>(number[i])); ++i)
      decimals += number[i];
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
  const bool negative = minus && !(whole.empty() && decimals.empty());
  const size_t digits = std::min<size_t>(whole.size(), 99);
  std::string key = negative ? "0" : "1";
  key += static_cast<char>('0' + (negative ? 99 - digits : digits) / 10);
  key += static_cast<char>('0' + (negative ? 99 - digits : digits) % 10);
  for (char c : whole + decimals) key += negative ? static_cast<char>('9' - (c - '0')) : c;
  if (negative) key += '@';
  return key;
}

// Two present values in the index's order: by the letter weights of the order table, so an
// accented letter weighs as its base letter and case does not count.
int WeightOrder(const KeyValue& a, const KeyValue& b) {
  if (a.missing != b.missing) return a.missing ? 1 : -1;
  return a.missing ? 0 : CmpOrderCompare(a.text, b.text);
}

// The articles a key may begin with: D48 (NUL-separated, ending with an empty element) or
// "a", "an", "the".
std::vector<std::string> Articles(Config* di) {
  std::vector<std::string> out;
  const char* list = di ? ConfigGetItem(di, "D48") : nullptr;
  int32_t length = di ? ConfigGetItemLength(di, "D48") : 0;
  if (list && length > 0) {
    int32_t at = 0;
    while (at < length && list[at] != 0) {
      int32_t n = static_cast<int32_t>(strnlen(list + at, static_cast<size_t>(length - at)));
      out.emplace_back(list + at, static_cast<size_t>(n));
      at += n + 1;
    }
    return out;
  }
  return {"a", "an", "the"};
}

class RecordSorterImpl final : public RecordSorter {
 public:
  RecordSorterImpl(mmHandle database, mmHandle supplier) : database_(database), supplierHandle_(supplier) {}

  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      if (supplierHandle_ != mmHNULL) {
        supplier_ = static_cast<RecordSupplier*>(mmLock(supplierHandle_));
        supplier_->Activate();
      }
    }
    return ActivateCount;
  }
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this) && supplier_) {
      supplier_->DeActivate();
      mmUnlock(supplierHandle_);
      supplier_ = nullptr;
    }
    return ActivateCount;
  }
  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    if (supplierHandle_ != mmHNULL) {
      static_cast<RecordSupplier*>(mmLock(supplierHandle_))->Destroy();
      mmFree(supplierHandle_);
    }
    CoreObjectEnd(this);
  }

  bool SetSortSpec(const char* spec) override {
    if (!CoreAssertActive(this)) return false;
    if (!spec) {
      keys_.clear();
      return true;
    }
    std::vector<Key> keys;
    if (!Parse(spec, &keys)) {
      SetError(cSORT_BAD_SPEC, spec);
      return false;
    }
    keys_ = std::move(keys);
    return true;
  }

  void SetCallBack(mmHandle callBack) override {
    if (CoreAssertActive(this)) callBack_ = callBack;
  }

  int32_t SortRange(uint32_t first, int32_t count) override {
    if (!CoreAssertActive(this)) return -1;
    if (keys_.empty()) return Unsort();  // nothing to read: no range can fail
    uint32_t hits = Hits();
    if (hits == 0) return static_cast<int32_t>(sorted_);
    uint32_t n = count == -1 ? hits - std::min(first, hits) : static_cast<uint32_t>(count);
    if (count < -1 || n == 0 || first >= hits || n > hits - first) {
      SetError(cSORT_BAD_RANGE, static_cast<int>(first), static_cast<int>(first + n - 1), static_cast<int>(hits));
      return -1;
    }
    SortRangeItem r{first, first + n - 1};
    return Sort(&r, 1, hits);
  }

  int32_t SortList(const SortRangeItem* ranges, uint32_t n) override {
    if (!CoreAssertActive(this)) return -1;
    if (keys_.empty()) return Unsort();
    uint32_t hits = Hits();
    if (hits == 0) return static_cast<int32_t>(sorted_);
    for (uint32_t i = 0; i < n; ++i)
      if (ranges[i].first > ranges[i].last || ranges[i].last >= hits) {
        SetError(cSORT_BAD_RANGE, static_cast<int>(ranges[i].first), static_cast<int>(ranges[i].last),
                 static_cast<int>(hits));
        return -1;
      }
    return Sort(ranges, n, hits);
  }

  uint32_t Count() override {
    if (!CoreAssertActive(this)) return 0;
    return sorted_ ? sorted_ : Hits();
  }

  bool GetEntry(uint32_t n) override {
    if (!CoreAssertActive(this) || !supplier_) return false;
    if (!sorted_) return supplier_->PositionRE(n);
    if (n >= sorted_) return false;
    return supplier_->PositionRE(order_[n]);
  }

 private:
  uint32_t Hits() { return supplier_ ? supplier_->CountHits() : 0; }

  VDB* Database() { return database_ != mmHNULL ? static_cast<VDB*>(mmLock(database_)) : nullptr; }

  // Reads the pairs of `spec` into keys, looking each name up in the field table.
  bool Parse(const char* spec, std::vector<Key>* keys) {
    std::vector<std::string> items;
    std::string s(spec);
    for (size_t start = 0;;) {
      size_t comma = s.find(',', start);
      std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      size_t b = item.find_first_not_of(' '), e = item.find_last_not_of(' ');
      items.push_back(b == std::string::npos ? std::string() : item.substr(b, e - b + 1));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (items.size() % 2 != 0) return false;
    VDB* db = Database();
    FieldTable* table = db ? db->Fields : nullptr;
    if (table) table->Activate();
    bool ok = true;
    for (size_t i = 0; ok && i < items.size(); i += 2) {
      const std::string& name = items[i];
      const std::string& dir = items[i + 1];
      if (name.empty() || dir.size() != 1 || (std::tolower(static_cast<unsigned char>(dir[0])) != 'a' &&
                                              std::tolower(static_cast<unsigned char>(dir[0])) != 'd')) {
        ok = false;
        break;
      }
      bool descending = std::tolower(static_cast<unsigned char>(dir[0])) == 'd';
      if (!table) continue;
      int32_t found = table->Lookup(name.c_str(), 1);
      for (int32_t f = 0; f < found; ++f) {
        const FieldInfo* info = table->Skipto(f);
        if (!info) continue;
        Key k{};
        std::memcpy(k.name, info->Name, strnlen(info->Name, cSORT_NAME_MAX));
        k.descending = descending;
        k.numeric = info->Kind == 1;
        k.group = info->Depth > 0 ? static_cast<uint32_t>(i / 2 + 1) : 0;
        keys->push_back(k);
      }
    }
    if (table) table->DeActivate();
    return ok;
  }

  // The value of key `k` in the current record.
  KeyValue Value(RE* re, const Key& k, bool stripArticles, const std::vector<std::string>& articles) {
    KeyValue v{};
    int32_t part = 0;
    FieldInfo* info = re->GotoKey(k.name, &part);
    char buffer[cSORT_KEY_BYTES + 1] = {};
    int32_t got = 0;
    // From the field's start: a read that went on (-1) would start where an earlier reader
    // of the same part (a Present) stopped, and find the key empty.
    if (info && re->Reader) got = re->Reader->ReadText(0, buffer, cSORT_KEY_BYTES);
    // Missing values sort last in either direction.
    auto missing = [&] {
      std::memset(v.text, k.descending ? 0x00 : 0xFF, cSORT_KEY_BYTES);
      v.text[cSORT_KEY_BYTES] = 0;
      v.missing = true;
      return v;
    };
    if (!info || got < 0) return missing();
    std::string s(buffer, strnlen(buffer, std::min<size_t>(static_cast<size_t>(got), cSORT_KEY_BYTES)));
    if (k.numeric) {
      // A number sorts by its value; a text without one as a missing value.
      s = NumericKey(s);
      if (s.empty()) return missing();
    } else {
      DropLeadingNonAlnum(&s);
    }
    if (!k.numeric && (stripArticles || (info->Flags & 1))) {
      size_t end = s.find(' ');
      std::string word = s.substr(0, end);
      for (const std::string& a : articles) {
        if (ut_stricmp(word.c_str(), a.c_str()) != 0) continue;
        s.erase(0, end == std::string::npos ? s.size() : s.find_first_not_of(' ', end));
        if (s.find_first_not_of(' ') == std::string::npos) s.clear();
        DropLeadingNonAlnum(&s);
        break;
      }
    }
    std::strncpy(v.text, s.c_str(), cSORT_KEY_BYTES);
    return v;
  }

  int32_t Unsort() {
    order_.clear();
    sorted_ = 0;
    return 0;
  }

  int32_t Sort(const SortRangeItem* ranges, uint32_t n, uint32_t hits) {
    (void)hits;
    VDB* db = Database();
    if (!db || !db->Activate()) {
      SetError(cSORT_FAILED, 0);
      return -1;
    }
    RE* re = db->Records;
    if (!re) {
      db->DeActivate();
      SetError(cSORT_FAILED, 0);
      return -1;
    }
    re->Activate();
    uint32_t markup = re->GetMarkup();
    mmHandle oldList = re->GetFieldList();
    std::string list;
    for (const Key& k : keys_) list += (list.empty() ? "" : ",") + std::string(k.name);
    re->SetMarkup(0);
    re->SetFieldList(list.c_str());

    // Reports go to the tenant that the check-in gave (a several-tenant object counts them).
    CallBack* progress = nullptr;
    int32_t tenant = 0;
    if (callBack_ != mmHNULL) {
      progress = static_cast<CallBack*>(mmLock(callBack_));
      progress->Activate();
      tenant = progress->CheckIn(0);
    }
    bool strip = true;
    std::vector<std::string> articles;
    if (db->DI) {
      ConfigActivate(db->DI);
      strip = ConfigGetNumericValue(db->DI, ":67", 0) == 0;
      articles = Articles(db->DI);
      ConfigDeActivate(db->DI);
    } else {
      articles = Articles(nullptr);
    }

    uint64_t total = 0;
    for (uint32_t r = 0; r < n; ++r) total += uint64_t(ranges[r].last) - ranges[r].first + 1;
    std::vector<SortRecord> records;
    records.reserve(static_cast<size_t>(std::min<uint64_t>(total, 1u << 20)));
    // Errors raised while reading the records fail the sort; one pending before it does not.
    int entryError = LastErrorCode();
    bool ok = true;
    for (uint32_t r = 0; ok && r < n; ++r) {
      supplier_->PrepareRE(ranges[r].last - ranges[r].first + 1);
      for (uint64_t o = ranges[r].first; ok && o <= ranges[r].last; ++o) {
        if (!supplier_->PositionRE(static_cast<uint32_t>(o)) || LastErrorCode() != entryError) {
          SetError(cSORT_FAILED, static_cast<int>(o));
          ok = false;
          break;
        }
        SortRecord rec{static_cast<uint32_t>(o), {}};
        for (const Key& k : keys_) rec.values.push_back(Value(re, k, strip, articles));
        // A key that could not be read (the server lost) is no missing value.
        if (LastErrorCode() != entryError) {
          SetError(cSORT_FAILED, static_cast<int>(o));
          ok = false;
          break;
        }
        records.push_back(std::move(rec));
        if (progress) {
          int32_t values[2] = {static_cast<int32_t>(records.size()), static_cast<int32_t>(total)};
          progress->Report(tenant, values);
        }
      }
    }
    if (progress) {
      progress->CheckOut(tenant);
      progress->DeActivate();
      mmUnlock(callBack_);
    }

    if (ok) {
      // An absent field of a group takes the value of the next field of the same group.
      for (SortRecord& rec : records)
        for (size_t k = 0; k + 1 < keys_.size(); ++k)
          if (rec.values[k].missing && keys_[k].group != 0 && keys_[k].group == keys_[k + 1].group)
            rec.values[k] = rec.values[k + 1];
      // Every key by weight first (a missing value last in either direction); values that
      // weigh alike are told apart by their bytes, so that the order does not depend on the
      // order the records came in.
      std::stable_sort(records.begin(), records.end(), [&](const SortRecord& a, const SortRecord& b) {
        for (size_t k = 0; k < keys_.size(); ++k) {
          int c = WeightOrder(a.values[k], b.values[k]);
          if (c != 0) return keys_[k].descending && !a.values[k].missing && !b.values[k].missing ? c > 0 : c < 0;
        }
        for (size_t k = 0; k < keys_.size(); ++k) {
          int c = std::strcmp(a.values[k].text, b.values[k].text);
          if (c != 0) return keys_[k].descending ? c > 0 : c < 0;
        }
        return false;
      });
      order_.clear();
      for (const SortRecord& rec : records) order_.push_back(rec.ordinal);
      sorted_ = static_cast<uint32_t>(order_.size());
    }

    re->SetMarkup(markup);
    if (oldList != mmHNULL) {
      re->SetFieldList(static_cast<const char*>(mmLock(oldList)));
      mmFree(oldList);
    } else {
      re->SetFieldList(nullptr);
    }
    re->DeActivate();
    db->DeActivate();
    return ok ? static_cast<int32_t>(sorted_) : -1;
  }

  mmHandle database_;
  mmHandle supplierHandle_;
  RecordSupplier* supplier_ = nullptr;
  mmHandle callBack_ = mmHNULL;
  std::vector<Key> keys_;
  std::vector<uint32_t> order_;
  uint32_t sorted_ = 0;
};

}  // namespace

size_t RecordSorterSize(void) { return sizeof(RecordSorterImpl); }

RecordSorter* RecordSorterPtrCreate(void* object, mmHandle database, mmHandle supplier) {
  return CorePtrConstruct<RecordSorterImpl>(object, database, supplier);
}

mmHandle CreateRecordSorter(mmHandle database, mmHandle supplier) {
  return CoreObjectCreate<RecordSorterImpl>(cSorterCategory, database, supplier);
}

mmHandle CreateSERecordSorter(mmHandle database) {
  return CreateRecordSorter(database, CreateRERecordSupplier(database));
}

mmHandle CreateMarkedRecordSorter(mmHandle database, mmHandle markedText) {
  return CreateRecordSorter(database, CreateMRERecordSupplier(database, markedText));
}
