/*
 * Tests three kinds of callback object and the memory bank that divides memory among its beggers.
 * A single reporter, a mapper and a tenant combiner are each built from a client function; the
 * tests then drive Activate, CheckIn, Report and CheckOut in a fixed order and check what reached
 * the client. Record is the client: it keeps every pair it is handed and answers with a value the
 * tests can recognise. Refused calls show up as assertion texts collected by
 * kuvztest::AssertRecorder, in the order the calls fired. Bank fixes the stream size around each
 * bank test, because the shares it hands out depend on that size.
 */
#include "lib/util/callback.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/util/qbfileio.h"
#include "tests/support/hooks.h"

namespace {

using Reports = std::vector<std::pair<int32_t, int32_t>>;

// Client used by every callback test: it appends (values[0], values[1]) to the Reports behind
// data, and its answer lets a test check that Report returns it, e.g. {40, 7} gives 1040.
int32_t Record(const int32_t* values, void* data) {
  static_cast<Reports*>(data)->emplace_back(values[0], values[1]);
  return values[0] + 1000;  // the answer of Report
}

struct Object {
  // The callback is reached through one lock taken at construction; cb stays in use until the
  // destructor frees the handle.
  explicit Object(mmHandle handle) : h(handle), cb(static_cast<CallBack*>(mmLock(h))) {}
  ~Object() {
    while (cb->ActivateCount > 0) cb->DeActivate();
    cb->Destroy();
    mmFree(h);
  }
  mmHandle h;
  CallBack* cb;
};

TEST(CallBack, SingleReporter) {
  kuvztest::AssertRecorder asserts;
  Reports seen;
  Object o(CallBackSRCreate(nullptr, nullptr));
  o.cb->SetCallBack(Record, &seen);  // not active: refused
  EXPECT_EQ(asserts.seen(), std::vector<std::string>{"cb->ActivateCount"});
  o.cb->Activate();
  o.cb->SetCallBack(Record, &seen);
  const int32_t v[2] = {40, 7};
  // Report without a check-in does not call the client; from the recorded texts below, it fires
  // "cbData->chkInCount == 1".
  EXPECT_EQ(o.cb->Report(0, v), 0);  // no check-in: the client is not called
  EXPECT_EQ(o.cb->CheckIn(0), 1);
  EXPECT_EQ(o.cb->CheckIn(0), 0);  // a second check-in is refused
  o.cb->SetCallBack(Record, &seen);  // refused while checked in
  // The SetCallBack just refused leaves the one from before the check-in in force, so Record runs
  // and its 1040 comes back.
  EXPECT_EQ(o.cb->Report(0, v), 1040);
  o.cb->CheckOut(0);
  o.cb->CheckOut(0);
  EXPECT_EQ(seen, (Reports{{40, 7}}));
  // In call order: SetCallBack before Activate, Report without check-in, the second CheckIn,
  // SetCallBack while checked in, and the second CheckOut.
  EXPECT_EQ(asserts.seen(), (std::vector<std::string>{"cb->ActivateCount", "cbData->chkInCount == 1",
                                                      "cbData->chkInCount == 0", "cbData->chkInCount == 0",
                                                      "cbData->chkInCount"}));
}

TEST(CallBack, MapperNestsCheckInsAndKeepsThePercentage) {
  kuvztest::AssertRecorder asserts;
  Reports seen;
  Object o(CallBackMapperCreate(Record, &seen));
  o.cb->Activate();
  EXPECT_EQ(o.cb->CheckIn(0), 1);
  const int32_t v[2] = {55, 9};
  o.cb->Report(0, v);
  EXPECT_EQ(o.cb->CheckIn(0), 2);
  // At a nesting depth of two the report is dropped and 0 is returned; this is the one assertion
  // seen so far.
  EXPECT_EQ(o.cb->Report(0, v), 0);
  EXPECT_EQ(asserts.seen(), std::vector<std::string>{"cbData->chkInCount == 1"});
  o.cb->CheckOut(0);
  o.cb->CheckOut(0);
  // Only the depth-one report arrived; the mapper passed the first value and put 0 in place of 9.
  EXPECT_EQ(seen, (Reports{{55, 0}}));
  o.cb->DeActivate();
  o.cb->Activate();
  o.cb->Destroy();  // refused while active
  EXPECT_EQ(asserts.seen().back(), "cb->ActivateCount == 0");
}

TEST(CallBack, TenantsCombine) {
  kuvztest::AssertRecorder asserts;
  Reports seen;
  Object o(CallBackSECreate(Record, &seen));
  o.cb->Activate();
  int32_t a = o.cb->CheckIn(0), b = o.cb->CheckIn(0), c = o.cb->CheckIn(1);
  EXPECT_EQ((std::vector<int32_t>{a, b, c}), (std::vector<int32_t>{1, 2, 3}));
  const int32_t va[2] = {40, 5}, vb[2] = {60, 0}, vc[2] = {30, 7};
  // Traced against the expected list: the first value is the mean of the CheckIn(0) tenants capped
  // by each CheckIn(1) tenant, and the second is the sum of the latest second values. Here
  // min((40+0)/2, 0) = 0, then min(20, 30) = 20 with 5+7 = 12, then min(50, 30) = 30.
  o.cb->Report(a, va);  // b still at 0: average 20, c at 0 bounds it to 0
  o.cb->Report(c, vc);
  o.cb->Report(b, vb);
  o.cb->CheckOut(c);
  // With c checked out, no cap remains: (40+60)/2 = 50, and the second value drops to 5+0.
  o.cb->Report(a, va);
  o.cb->CheckOut(a);
  o.cb->CheckOut(b);
  int32_t d = o.cb->CheckIn(1);  // ids keep counting after the table emptied
  EXPECT_EQ(d, 4);
  const int32_t vd[2] = {70, 1};
  o.cb->Report(d, vd);
  o.cb->CheckOut(d);
  o.cb->Report(d, vd);  // unknown: no report
  o.cb->CheckOut(99);
  EXPECT_EQ(seen, (Reports{{0, 5}, {20, 12}, {30, 12}, {50, 5}, {70, 1}}));
  // One each from the Report after d's check-out and from CheckOut(99).
  EXPECT_EQ(asserts.seen(), (std::vector<std::string>{"i != cbdata->tenant_count", "i != cbdata->tenant_count"}));
}

TEST(CallBack, TenantsWithoutAveragedOnesReportAHundred) {
  Reports seen;
  Object o(CallBackSECreate(Record, &seen));
  o.cb->Activate();
  int32_t only = o.cb->CheckIn(2);
  const int32_t v[2] = {100, 3};
  o.cb->Report(only, v);
  EXPECT_EQ(seen, (Reports{{100, 3}}));
}

struct Bank {
  Bank() : h(MemoryBankCreate()) {
    // Bank tests depend on the stream size, so it is set before activation and set back in the
    // destructor.
    QBFileSetStreamSize(16384);  // each test sees the same stream size
    MemoryBankActivate(h);
  }
  ~Bank() {
    MemoryBankDeActivate(h);
    MemoryBankDestroy(h);
    mmFree(h);
    QBFileSetStreamSize(16384);
  }
  mmHandle h;
};

TEST(MemoryBank, OneLargeBeggerGetsAtMostTheStreamSize) {
  Bank bank;
  QBFileSetStreamSize(65536);
  int32_t id = MemoryBankBeg(bank.h, 2000000);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(MemoryBankReceive(bank.h, id), QBFileGetStreamSize());
  EXPECT_LT(QBFileGetStreamSize(), 2000000u);
}

TEST(MemoryBank, SharesFollowTheWants) {
  Bank bank;
  QBFileSetStreamSize(65536);
  int32_t big = MemoryBankBeg(bank.h, 100000);
  int32_t small = MemoryBankBeg(bank.h, 1000);
  int32_t mid = MemoryBankBeg(bank.h, 30000);
  EXPECT_EQ((std::vector<int32_t>{big, small, mid}), (std::vector<int32_t>{1, 2, 3}));
  // Plenty of memory: the largest is held to the stream size, the others get their wants.
  ASSERT_LT(QBFileGetStreamSize(), 100000u);
  // The largest want is held to the stream size, the smaller ones are granted in full, and a
  // second Receive gives the same answer.
  EXPECT_EQ(MemoryBankReceive(bank.h, big), QBFileGetStreamSize());
  EXPECT_EQ(MemoryBankReceive(bank.h, small), 1000u);
  EXPECT_EQ(MemoryBankReceive(bank.h, mid), 30000u);
  EXPECT_EQ(MemoryBankReceive(bank.h, mid), 30000u);  // the division stands
}

TEST(MemoryBank, ScarceMemoryIsSplitIntoEqualPieces) {
  Bank bank;
  ASSERT_EQ(mmNBytes(0x70F), mmVMTOTAL_DEFAULT);  // a third of it is the budget
  std::vector<int32_t> ids;
  for (int i = 0; i < 10; i++) ids.push_back(MemoryBankBeg(bank.h, 600000));
  uint64_t total = MemoryBankReceive(bank.h, ids[0]);
  EXPECT_EQ(total, QBFileGetStreamSize());  // the first largest
  for (size_t i = 1; i < ids.size(); i++) {
    uint32_t got = MemoryBankReceive(bank.h, ids[i]);
    // The first begger gets the stream size as its cap; each of the other nine gets 300000, so the
    // sum is 16384 + 9 * 300000.
    EXPECT_EQ(got, 300000u) << i;  // half of each want: two equal pieces
    total += got;
  }
  EXPECT_LE(total, mmVMTOTAL_DEFAULT / 3);
}

TEST(MemoryBank, UnknownBeggerAndLateBegger) {
  kuvztest::AssertRecorder asserts;
  Bank bank;
  // An id no one has begged for returns 0 and fires the assertion checked next.
  EXPECT_EQ(MemoryBankReceive(bank.h, 1), 0u);
  EXPECT_EQ(asserts.seen(), std::vector<std::string>{"i != bank->begger_count"});
  int32_t a = MemoryBankBeg(bank.h, 4000);
  EXPECT_EQ(MemoryBankReceive(bank.h, a), 4000u);
  int32_t b = MemoryBankBeg(bank.h, 3000);  // a new begger divides again
  EXPECT_EQ(MemoryBankReceive(bank.h, b), 3000u);
}

}  // namespace
