/*
 * Implements a find parser that accepts any statement with an all-zero error. It reports two
 * elements and answers every element index with the same fixed term.
 */
#include "lib/db/local/dummypar.h"

#include <cstring>
#include <string>

namespace {

constexpr int cDUMMY_CATEGORY = 5;

// Copies the text and its terminator into a new category-5 handle and returns it unlocked. Each
// SkiptoElement call therefore creates two fresh handles.
mmHandle TextHandle(const std::string& text) {
  void* address = nullptr;
  mmHandle h = CoreHandleCreate(&address, text.c_str(), static_cast<uint32_t>(text.size() + 1), cDUMMY_CATEGORY);
  mmUnlock(h);
  return h;
}

class DummyParser final : public FindParser {
 public:
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override {
    // An unbalanced deactivation asserts and answers 0 instead of letting the count wrap.
    if (ActivateCount == 0) {
      NativeAssert("uip->ActivateCount > 0", __FILE__, __LINE__);
      return 0;
    }
    return --ActivateCount;
  }
  void Destroy() override {
    if (ActivateCount != 0) {
      NativeAssert("uip->ActivateCount == 0", __FILE__, __LINE__);
      return;
    }
    CoreObjectEnd(this);
  }
  bool Parse(const char* text, SearchError* error) override {
    (void)text;
    if (error != nullptr) *error = SearchError{0, 0, 0};
    return true;
  }
  uint32_t CountSearchElements() override { return 2; }
  bool SkiptoElement(uint32_t n, SearchElement* element) override {
    (void)n;
    if (element == nullptr) return false;
    element->Display = TextHandle(cDUMMY_TERM);
    element->Dxp = TextHandle(std::string("\"") + cDUMMY_TERM + "\"");
    element->SubSearch = 0;
    return true;
  }
};

}  // namespace

FindParser* DummyParserPtrCreate(void* object) { return CorePtrConstruct<DummyParser>(object); }
mmHandle DummyParserCreate(void) { return CoreObjectCreate<DummyParser>(cDUMMY_CATEGORY); }
