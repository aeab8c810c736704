// The tree scroller: the entries of the tree's current level, reloaded when the tree moves
// to another level.
#include "lib/db/group/scrollers.h"

#include <cstring>

namespace {

constexpr int cSCROLLER_CATEGORY = 2;
// Size of a level key and of the key that Skipto rebuilds from an item; one byte is kept free for
// the terminator.
constexpr size_t cLEVEL_KEY = 80;

// Lives in PrivateHandle, which is allocated zeroed, so levelKey starts empty. The tree pointer is
// only borrowed.
struct TreeScrollData {
  ScrollHelper helper;
  char levelKey[cLEVEL_KEY];
  Tree* tree;
};

class TreeScroller final : public Scroller {
 public:
  explicit TreeScroller(Tree* tree) {
    PrivateHandle = mmAlloc(sizeof(TreeScrollData), mmBLOCK | mmZERO, cSCROLLER_CATEGORY, 0);
    static_cast<TreeScrollData*>(mmGetPtr(PrivateHandle))->tree = tree;
  }

  // Each first activation builds a fresh helper and clears loaded_, so the first read after
  // activation rebuilds the list.
  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      d_ = static_cast<TreeScrollData*>(mmLock(PrivateHandle));
      Private = d_;
      ScrollHelperPtrCreate(&d_->helper);
      ScrollHelperActivate(&d_->helper);
      d_->levelKey[0] = 0;
      loaded_ = false;
    }
    return ActivateCount;
  }

  uint32_t DeActivate() override {
    if (ActivateCount == 0) {
      CoreAssertText(false, "thumb->ActivateCount");
      return 0;
    }
    // The helper is destroyed on the last deactivation, matching its creation in Activate.
    if (--ActivateCount == 0) {
      ScrollHelperDeActivate(&d_->helper);
      ScrollHelperDestroy(&d_->helper);
      mmUnlock(PrivateHandle);
      d_ = nullptr;
      Private = nullptr;
    }
    return ActivateCount;
  }

  void Destroy() override {
    if (ActivateCount != 0) {
      CoreAssertText(false, "thumb->ActivateCount == 0");
      return;
    }
    mmFree(PrivateHandle);
    PrivateHandle = mmHNULL;
    CoreObjectEnd(this);
  }

  int32_t Count() override {
    if (!Active()) return 0;
    Reload();
    return static_cast<int32_t>(ScrollHelperCount(&d_->helper));
  }

  // A null key stands for the tree's current entry.
  int32_t GetIndexCollating(const char* key) override {
    if (!Active()) return -1;
    Reload();
    TreeEntry entry{};
    if (key == nullptr) {
      d_->tree->Current(&entry);
      key = entry.Key;
    }
    return ScrollHelperGetIndexCollating(&d_->helper, key);
  }

  // An item begins with the entry's key, so its first cLEVEL_KEY bytes, terminated, name the entry
  // to move the tree to. The item is returned only when the tree accepts that key.
  void* Skipto(int32_t index) override {
    if (!Active()) return nullptr;
    Reload();
    auto* item = static_cast<char*>(ScrollHelperSkipto(&d_->helper, index));
    if (item == nullptr) return nullptr;
    char key[cLEVEL_KEY + 1] = {};
    std::memcpy(key, item, cLEVEL_KEY);
    TreeEntry scratch{};
    return d_->tree->Skipto(nullptr, key, &scratch) ? item : nullptr;
  }

  uint32_t SetRange(uint32_t) override { return static_cast<uint32_t>(-1); }

 private:
  bool Active() {
    if (ActivateCount > 0) return true;
    CoreAssertText(false, "thumb->ActivateCount");
    return false;
  }

  // Example: at level 2 with key "A.B.C" the level key is "A"; at level 0 with key "A.B" it is
  // "A.B". When the level key equals the loaded one, nothing is rebuilt.
  void Reload() {
    TreeEntry now{};
    d_->tree->Current(&now);
    now.Key[sizeof now.Key - 1] = 0;
    // The level key: the key up to its first "." below level 0; a key without "." counts whole.
    size_t n = strnlen(now.Key, sizeof now.Key);
    if (now.Level != 0) {
      const char* period = static_cast<const char*>(std::memchr(now.Key, '.', n));
      if (period != nullptr) n = static_cast<size_t>(period - now.Key);
    }
    if (loaded_ && std::strlen(d_->levelKey) == n && std::memcmp(d_->levelKey, now.Key, n) == 0) return;
    std::memset(d_->levelKey, 0, sizeof d_->levelKey);
    // At most cLEVEL_KEY - 1 bytes are copied, so levelKey stays terminated.
    std::memcpy(d_->levelKey, now.Key, n < cLEVEL_KEY ? n : cLEVEL_KEY - 1);
    ScrollHelperDeActivate(&d_->helper);
    ScrollHelperDestroy(&d_->helper);
    ScrollHelperPtrCreate(&d_->helper);
    ScrollHelperActivate(&d_->helper);
    TreeEntry e{};
    // Walks the tree from First through Next. Each entry becomes an item with the key at offset 0
    // and the code at cSCROLL_KEY, the code cut so the item ends in a zero byte. e is cleared
    // between entries so bytes of an earlier, longer key or code do not carry over.
    for (bool more = d_->tree->First(&e); more; more = d_->tree->Next(&e)) {
      char item[cSCROLL_ITEM] = {};
      std::memcpy(item, e.Key, sizeof e.Key);
      std::memcpy(item + cSCROLL_KEY, e.Code, strnlen(e.Code, sizeof e.Code) < cSCROLL_ITEM - cSCROLL_KEY - 1
                                                 ? strnlen(e.Code, sizeof e.Code)
                                                 : cSCROLL_ITEM - cSCROLL_KEY - 1);
      ScrollHelperAddItem(&d_->helper, item);
      e = TreeEntry{};
    }
    loaded_ = true;
    TreeEntry scratch{};
    // The walk moves the tree, so it is sent back to the key it stood on before the reload.
    d_->tree->Skipto(nullptr, now.Key, &scratch);
  }

  TreeScrollData* d_ = nullptr;
  bool loaded_ = false;
};

}  // namespace

// Builds the scroller in caller memory; TreeScrollerSize gives the bytes it needs.
Scroller* TreeScrollerPtrCreate(void* block, Tree* tree) { return CorePtrConstruct<TreeScroller>(block, tree); }

size_t TreeScrollerSize(void) { return sizeof(TreeScroller); }
