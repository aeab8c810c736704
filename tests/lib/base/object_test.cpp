// The object convention: creators, activation nesting, destruction, slots not offered.
#include "lib/base/object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/hooks.h"

namespace {

// An interface as the core writes them: slots in order, base versions not offered.
class Counter {
 public:
  // The base slots call CoreNotOffered, whose assertion text is "cFALSE" in the misuse test; the
  // return value only reaches the caller when the assertion handler returns.
  virtual int Activate() { CoreNotOffered(); return 0; }
  virtual int DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  virtual int Add(int n) { (void)n; CoreNotOffered(); return 0; }
  virtual int Total() { CoreNotOffered(); return 0; }

  // Activation depth; the assertion texts the tests expect, "this->ActivateCount > 0" and "== 0",
  // show the Core helpers read and guard it through this field.
  uint32_t ActivateCount = 0;

 protected:
  // Protected, so objects end through Destroy and CoreObjectEnd rather than delete.
  ~Counter() = default;
};

// An implementation that keeps its total in a private data handle, locked while active.
class PlainCounter final : public Counter {
 public:
  explicit PlainCounter(int start) {
    // CoreLockAlloc fills data_ and returns the block locked; the start value is written, then
    // unlocked so the object holds no lock while inactive.
    int* p = static_cast<int*>(CoreLockAlloc(&data_, sizeof(int), mmBLOCK, 1, 0));
    *p = start;
    mmUnlock(data_);
  }
  int Activate() override {
    // Only the outermost of nested Activate calls locks the data, so two activations count one
    // lock.
    if (CoreActivateFirst(this)) {
      total_ = static_cast<int*>(mmLock(data_));
      ++locks;
    }
    return 1;
  }
  int DeActivate() override {
    // Only the matching last DeActivate unlocks; total_ is cleared because the pointer is valid
    // only while the block is locked.
    if (CoreDeActivateLast(this)) {
      mmUnlock(data_);
      total_ = nullptr;
      ++unlocks;
    }
    return 1;
  }
  void Destroy() override {
    // While active this asserts "this->ActivateCount == 0"; under a recorder it returns false and
    // leaves the data allocated, under the default handler the process ends.
    if (!CoreAssertInactive(this)) return;
    mmFree(data_);
    CoreObjectEnd(this);
  }
  int Add(int n) override {
    // Before Activate this asserts and answers 0, which the misuse test expects.
    if (!CoreAssertActive(this)) return 0;
    return *total_ += n;
  }
  // Total is not offered: the base version answers.

  static int locks, unlocks;

 private:
  mmHandle data_ = mmHNULL;
  int* total_ = nullptr;
};
int PlainCounter::locks = 0, PlainCounter::unlocks = 0;

// The tests pass an aligned stack buffer of sizeof(PlainCounter) as memory, and nothing frees it.
Counter* PlainCounterPtrCreate(void* memory, int start) { return CorePtrConstruct<PlainCounter>(memory, start); }
// The object's handle block is sizeof(PlainCounter), as the first test checks after Destroy.
mmHandle PlainCounterCreate(int start) { return CoreObjectCreate<PlainCounter>(1, start); }

TEST(ObjectTest, ActivationNestsAndOnlyTheOutermostPairWorks) {
  // The mmNBytes(0x200) count must come back to this value after Destroy frees data_ and the test
  // frees the handle.
  const uint32_t before = mmNBytes(0x200);
  mmHandle h = PlainCounterCreate(10);
  Counter* c = static_cast<Counter*>(mmLock(h));
  PlainCounter::locks = PlainCounter::unlocks = 0;
  c->Activate();
  c->Activate();
  EXPECT_EQ(c->Add(5), 15);
  c->DeActivate();
  EXPECT_EQ(c->ActivateCount, 1u);
  EXPECT_EQ(PlainCounter::unlocks, 0);
  EXPECT_EQ(c->Add(1), 16);  // still active
  c->DeActivate();
  EXPECT_EQ(PlainCounter::locks, 1);
  EXPECT_EQ(PlainCounter::unlocks, 1);
  c->Destroy();
  // The handle stays valid after Destroy until its holder frees it.
  EXPECT_EQ(mmGetSize(h), sizeof(PlainCounter));
  mmUnlock(h);
  mmFree(h);
  EXPECT_EQ(mmNBytes(0x200), before);
}

TEST(ObjectTest, MisuseAssertsWithTheObjectsName) {
  kuvztest::AssertRecorder asserts;
  alignas(16) unsigned char memory[sizeof(PlainCounter)];
  // Add and DeActivate while inactive each assert "> 0", Total asserts "cFALSE", and Destroy while
  // active asserts "== 0"; the last Destroy, after DeActivate, adds nothing, giving four entries.
  Counter* c = PlainCounterPtrCreate(memory, 1);
  EXPECT_EQ(c->Add(1), 0);  // not active
  c->DeActivate();          // not active either
  EXPECT_EQ(c->ActivateCount, 0u);
  c->Activate();
  EXPECT_EQ(c->Total(), 0);  // not offered
  c->Destroy();              // still active
  c->DeActivate();
  c->Destroy();
  EXPECT_EQ(asserts.seen(), (std::vector<std::string>{"this->ActivateCount > 0", "this->ActivateCount > 0",
                                                     "cFALSE", "this->ActivateCount == 0"}));
}

TEST(ObjectTest, DestroyingAnActiveObjectEndsTheProcess) {
  EXPECT_DEATH(
      {
        alignas(16) unsigned char memory[sizeof(PlainCounter)];
        Counter* c = PlainCounterPtrCreate(memory, 1);
        c->Activate();
        c->Destroy();
      },
      "Assertion failed: this->ActivateCount == 0, file .*object_test.cpp, line [0-9]+");
}

TEST(ObjectTest, HandleHelpers) {
  const char slots[] = "slot template";
  void* address = nullptr;
  // The slot bytes are copied into a new block, and the block's address comes back through
  // address, matching mmLock(h).
  mmHandle h = CoreHandleCreate(&address, slots, sizeof slots, 1);
  ASSERT_NE(h, mmHNULL);
  EXPECT_EQ(address, mmLock(h));
  EXPECT_STREQ(static_cast<char*>(address), "slot template");
  EXPECT_EQ(mmGetHType(h), mmHTYPE_BLOCK);
  mmFree(h);
  mmHandle g = mmHNULL;
  // 20000 bytes in 4096-byte pages round up to 5 pages (20480), which mmGetSize reports.
  void* p = CoreLockAlloc(&g, 20000, mmPAGED, 2, 4096);
  EXPECT_EQ(p, g);
  EXPECT_EQ(mmGetHType(g), mmHTYPE_PAGED);
  EXPECT_EQ(mmGetSize(g), 4096u * 5);
  mmFree(g);
}

}  // namespace
