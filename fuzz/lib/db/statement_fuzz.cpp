// Search statements typed by a user: any text through the parser of a database with a
// field table, several statements at once and sub-searches.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/db/fieldtab.h"
#include "lib/db/vdb.h"
#include "lib/db/findpars.h"
#include "lib/db/srchhist.h"

namespace {

class Db : public VDB {
 public:
  Db() {
    ConfigPtrCreate(&info_);
    fields_ = GenericFieldTableCreate(nullptr, nullptr);
    auto* t = static_cast<FieldTable*>(mmLock(fields_));
    // The table is locked only while its fields are added, then unlocked; Activate locks it again.
    t->Activate();
    const char* names[] = {"TI", "AB", "PY"};
    for (int i = 0; i < 3; i++) {
      FieldInfo f{};
      f.Id = -1;
      std::strcpy(f.Name, names[i]);
      f.Flags = cFIELD_SEARCH | (i == 2 ? cFIELD_RANGE : 0);
      f.Kind = i == 2 ? 1 : 0;
      t->AddField(&f);
    }
    t->DeActivate();
    mmUnlock(fields_);
  }
  // Counted activation: only the first call sets DI and locks the field table, and DeActivate
  // unlocks it only when the count returns to zero. A DeActivate at count 0 leaves the count at 0.
  bool Activate() override {
    if (ActivateCount++ == 0) {
      DI = &info_;
      Fields = static_cast<FieldTable*>(mmLock(fields_));
    }
    return true;
  }
  uint32_t DeActivate() override {
    if (ActivateCount > 0 && --ActivateCount == 0) mmUnlock(fields_);
    return ActivateCount;
  }

 private:
  Config info_;
  mmHandle fields_;
};

// Created on the first input and kept, still locked and active, for every later one.
FindParser* parser = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (parser == nullptr) {
    mmInit(nullptr, nullptr);
    SrchHistInitialize();
    SrchHistSetText(1, "cat");
    // History entry 2 refers to entry 1, so a statement naming #2 nests one sub-search inside
    // another.
    SrchHistSetText(2, "#1 OR dog");
    mmHandle db = CoreObjectCreate<Db>(1);
    parser = static_cast<FindParser*>(mmLock(UIFindParserCreate(db, true, true)));
    parser->Activate();
  }
  // The copy adds a terminating NUL; an embedded NUL ends the text the parser sees.
  std::string text(reinterpret_cast<const char*>(data), size);
  SearchError error{};
  parser->Parse(text.c_str(), &error);
  for (uint32_t i = 0; i < parser->CountSearchElements(); i++) {
    SearchElement e{};
    parser->SkiptoElement(i, &e);
    // SkiptoElement hands over these blocks, so they are freed here for each element.
    if (e.Display) mmFree(e.Display);
    if (e.Dxp) mmFree(e.Dxp);
  }
  parser->TranslateSearch(text.c_str(), nullptr, "");
  return 0;
}
