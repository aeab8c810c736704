// Record suppliers over a scripted database: counts, positioning, read-ahead and nested
// activation for the dictionary, search-engine and marked-record kinds.
#include "lib/db/supplier.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "lib/db/marktext.h"
#include "tests/lib/db/recfakes.h"
#include "tests/support/hooks.h"

namespace {

using rectest::FakeDB;

// Each test gets a fresh memory manager and a fake database holding 25 one-field records.
// Suppliers are created from the database's handle, and the fixture's pointer is used only to
// script and inspect the fakes.
class SupplierTest : public testing::Test {
 protected:
  void SetUp() override {
    mmInit(nullptr, nullptr);
    dbHandle = CoreObjectCreate<FakeDB>(1);
    db = static_cast<FakeDB*>(mmGetPtr(dbHandle));
    // The search engine is set to 40 hits, not 25, so the counts of 25 asserted below come from
    // the records and not from se.hits.
    for (int i = 0; i < 25; ++i) db->re.records.push_back({{"TI", "title " + std::to_string(i)}});
    db->se.hits = 40;
  }
  void TearDown() override {
    db->Destroy();
    mmFree(dbHandle);
  }
  RecordSupplier* Open(mmHandle h) {
    auto* s = static_cast<RecordSupplier*>(mmGetPtr(h));
    s->Activate();
    return s;
  }
  void Close(mmHandle h) {
    auto* s = static_cast<RecordSupplier*>(mmGetPtr(h));
    while (s->ActivateCount) s->DeActivate();
    s->Destroy();
    mmFree(h);
  }
  mmHandle dbHandle;
  FakeDB* db;
};

TEST_F(SupplierTest, SearchEngineSupplierCountsRecordsAndLoadsByResultOrdinal) {
  mmHandle h = CreateRERecordSupplier(dbHandle);
  RecordSupplier* s = Open(h);
  EXPECT_EQ(db->se.ActivateCount, 1u);
  EXPECT_EQ(s->CountHits(), 25u);  // ordinals run over the records
  EXPECT_TRUE(s->PositionRE(0));
  EXPECT_EQ(db->re.current, 0);
  EXPECT_TRUE(s->PositionRE(24));
  EXPECT_FALSE(s->PositionRE(25));
  // The count given to PrepareRE reaches the search engine's read-ahead unchanged.
  s->PrepareRE(12);
  EXPECT_EQ(db->se.readAhead, 12u);
  // Once the search is scripted to fail, CountHits answers 0 and not the earlier 25.
  db->se.fails = true;
  EXPECT_EQ(s->CountHits(), 0u);  // a failed search has nothing

  // Nested: the database stays active until the last DeActivate.
  s->Activate();
  // The second Activate only nests: this DeActivate leaves the database and its search engine at
  // one activation each.
  s->DeActivate();
  EXPECT_EQ(db->ActivateCount, 1u);
  EXPECT_EQ(db->se.ActivateCount, 1u);
  s->DeActivate();
  EXPECT_EQ(db->ActivateCount, 0u);
  EXPECT_EQ(db->se.ActivateCount, 0u);
  Close(h);
}

TEST_F(SupplierTest, DictionarySupplierServesTheCurrentEntry) {
  mmHandle h = CreateDCRecordSupplier(dbHandle);
  RecordSupplier* s = Open(h);
  EXPECT_EQ(db->dc.ActivateCount, 1u);
  EXPECT_EQ(s->CountHits(), 25u);
  EXPECT_TRUE(s->PositionRE(7));
  EXPECT_EQ(db->re.current, 7);
  s->PrepareRE(3);
  EXPECT_EQ(db->dc.readAhead, 3u);
  // A dictionary past its last entry has nothing to count.
  db->dc.status = cDC_AFTER_LAST;
  EXPECT_EQ(s->CountHits(), 0u);
  Close(h);
  EXPECT_EQ(db->dc.ActivateCount, 0u);
}

TEST_F(SupplierTest, MarkedSupplierWalksMarkedRecordsOnce) {
  mmHandle mtHandle = MarkedTextCreate();
  auto* mt = static_cast<MarkedText*>(mmGetPtr(mtHandle));
  MarkedTextActivate(mt);
  // Four marks fall on three distinct records: A/2 is marked twice, with "#1" and "#4".
  for (auto [db_, rec, mark] : {std::tuple{"A", 9, "#1"}, {"A", 2, "#1"}, {"A", 2, "#4"}, {"B", 2, ""}}) {
    RecordLocator l{};
    std::strcpy(l.DatabaseId, db_);
    l.Record = rec;
    MarkedTextAdd(mt, &l, mark);
  }
  MarkedTextDeActivate(mt);

  mmHandle h = CreateMRERecordSupplier(dbHandle, mtHandle);
  RecordSupplier* s = Open(h);
  EXPECT_EQ(db->re.ActivateCount, 1u);
  EXPECT_EQ(mt->ActivateCount, 1u);
  EXPECT_EQ(s->CountHits(), 3u);  // A/2 (twice marked), A/9, B/2
  for (uint32_t n = 0; n < 3; ++n) EXPECT_TRUE(s->PositionRE(n));
  EXPECT_FALSE(s->PositionRE(3));
  // Records are visited once each, ordered by database and then record number, so A/2 comes before
  // A/9 although A/9 was marked first.
  EXPECT_EQ(db->re.log, (std::vector<std::string>{"A/2", "A/9", "B/2"}));
  s->PrepareRE(5);  // nothing to read ahead
  // The marked supplier does not pass read-ahead on to the search engine.
  EXPECT_EQ(db->se.readAhead, 0u);
  Close(h);
  EXPECT_EQ(mt->ActivateCount, 0u);
  EXPECT_EQ(db->re.ActivateCount, 0u);
  // After Close the list is back at zero activations but still exists, so the test destroys it.
  MarkedTextDestroy(mt);  // the supplier left the list alone
  mmFree(mtHandle);
}

TEST_F(SupplierTest, MisuseAssertsAndAnswersNothing) {
  kuvztest::AssertRecorder rec;
  mmHandle h = CreateRERecordSupplier(dbHandle);
  auto* s = static_cast<RecordSupplier*>(mmGetPtr(h));
  // Before any Activate, CountHits and PositionRE each assert and answer 0 or false. With the
  // Destroy of an active supplier, that makes the three recorded asserts.
  EXPECT_EQ(s->CountHits(), 0u);
  EXPECT_FALSE(s->PositionRE(0));
  s->Activate();
  s->Destroy();  // active: refused
  EXPECT_EQ(rec.seen().size(), 3u);
  Close(h);
}

}  // namespace
