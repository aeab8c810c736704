// Record suppliers over a dictionary entry, a search result and a marked-text list.
#include "lib/db/supplier.h"

#include <cstring>
#include <new>

#include "lib/db/vdb.h"
#include "lib/db/marktext.h"

namespace {

constexpr int cSupplierCategory = 13;

// Private data in its own zeroed block, reached through `Private` only while the supplier is
// active; `db` and `marks` stay null when inactive, so `DeActivate` can test them to know what to
// undo.
struct SupplierData {
  mmHandle database;        // not owned
  VDB* db;                  // while active, when it activated
  mmHandle markedText;      // not owned
  MarkedText* marks;        // while active
};

// What the three kinds share: nested activation of the database, private data, checks.
class SupplierBase : public RecordSupplier {
 public:
  SupplierBase(mmHandle database, mmHandle markedText) {
    PrivateHandle = mmAlloc(sizeof(SupplierData), mmBLOCK | mmZERO, cSupplierCategory, 0);
    // Placement new value-initialises the pointers. The block is unlocked again at once, so
    // `Private` stays null until the first `Activate` locks it.
    auto* d = ::new (mmLock(PrivateHandle)) SupplierData();
    d->database = database;
    d->markedText = markedText;
    mmUnlock(PrivateHandle);
  }

  // Only the outermost activation does the work, and it returns the nesting count. If the database
  // fails to activate, it is unlocked and `db` stays null, so `Db()` answers null and the slots of
  // every kind answer 0 or false.
  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      Private = mmLock(PrivateHandle);
      SupplierData* d = Data();
      if (d->markedText != mmHNULL) {
        d->marks = static_cast<MarkedText*>(mmLock(d->markedText));
        MarkedTextActivate(d->marks);
      }
      if (d->database != mmHNULL) {
        auto* db = static_cast<VDB*>(mmLock(d->database));
        if (db->Activate()) {
          d->db = db;
          ActivateParts(db);
        } else {
          mmUnlock(d->database);
        }
      }
    }
    return ActivateCount;
  }
  // Only the last deactivation undoes the work. The parts are released before the database they
  // belong to, and the private block is unlocked last because `Data()` reads through it.
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) {
      SupplierData* d = Data();
      if (d->marks) {
        MarkedTextDeActivate(d->marks);
        mmUnlock(d->markedText);
        d->marks = nullptr;
      }
      if (d->db) {
        DeActivateParts(d->db);
        d->db->DeActivate();
        mmUnlock(d->database);
        d->db = nullptr;
      }
      mmUnlock(PrivateHandle);
      Private = nullptr;
    }
    return ActivateCount;
  }
  void Destroy() override {
    // Nothing is freed while the supplier is active. The object's own block remains the holder's
    // to free.
    if (!CoreAssertInactive(this)) return;
    mmFree(PrivateHandle);
    PrivateHandle = mmHNULL;
    CoreObjectEnd(this);
  }

 protected:
  SupplierData* Data() { return static_cast<SupplierData*>(Private); }
  // The active database, or null (inactive supplier or a database that did not activate).
  VDB* Db() { return CoreAssertActive(this) ? Data()->db : nullptr; }
  virtual void ActivateParts(VDB* db) = 0;
  virtual void DeActivateParts(VDB* db) = 0;
};

class DCSupplier final : public SupplierBase {
 public:
  explicit DCSupplier(mmHandle database) : SupplierBase(database, mmHNULL) {}
  void PrepareRE(uint32_t n) override {
    if (VDB* db = Db(); db && db->Dictionary) db->Dictionary->SetReadAhead(n);
  }
  bool PositionRE(uint32_t n) override {
    VDB* db = Db();
    return db && db->Dictionary && db->Dictionary->LoadRecords(n);
  }
  uint32_t CountHits() override {
    VDB* db = Db();
    if (!db || !db->Dictionary) return 0;
    DictEntry e{};
    // Only a real entry yields its record count. Before-first, after-last and not-arrived statuses
    // all count as 0.
    return db->Dictionary->Current(&e, true) == cDC_ENTRY ? e.NR : 0;
  }

 private:
  void ActivateParts(VDB* db) override {
    if (db->Dictionary) db->Dictionary->Activate();
  }
  void DeActivateParts(VDB* db) override {
    if (db->Dictionary) db->Dictionary->DeActivate();
  }
};

class SESupplier final : public SupplierBase {
 public:
  explicit SESupplier(mmHandle database) : SupplierBase(database, mmHNULL) {}
  void PrepareRE(uint32_t n) override {
    if (VDB* db = Db(); db && db->Search) db->Search->SetReadAhead(n);
  }
  bool PositionRE(uint32_t n) override {
    VDB* db = Db();
    return db && db->Search && db->Search->LoadResult(nullptr, static_cast<int32_t>(n));
  }
  // Result ordinals run over the record count; a failed search has none.
  uint32_t CountHits() override {
    VDB* db = Db();
    if (!db || !db->Search) return 0;
    SearchCounts c{};
    // A failed search counts as 0 records.
    return db->Search->Search(&c, 1, 0) ? c.Records : 0;
  }

 private:
  void ActivateParts(VDB* db) override {
    if (db->Search) db->Search->Activate();
  }
  void DeActivateParts(VDB* db) override {
    if (db->Search) db->Search->DeActivate();
  }
};

class MarkedSupplier final : public SupplierBase {
 public:
  MarkedSupplier(mmHandle database, mmHandle markedText) : SupplierBase(database, markedText) {}
  // Marked lists have no read-ahead to set.
  void PrepareRE(uint32_t) override {}
  bool PositionRE(uint32_t n) override {
    VDB* db = Db();
    // `Data()` is readable only while `Private` is set. `Db()` has already asserted the supplier
    // is active.
    MarkedText* mt = Private ? Data()->marks : nullptr;
    if (!db || !db->Records || !mt) return false;
    // Ordinal n is the n-th marked record: entries of one record count once, as CountHits
    // counts them.
    RecordLocator locator{}, previous{};
    uint32_t seen = 0;
    // `MarkedTextGet` answers `i` while entry `i` exists, so the loop ends at the first missing
    // entry. Only adjacent duplicates are merged. For entries (A,5),(A,5),(A,7),(B,5), ordinal 1
    // skips the second (A,5) and reaches (A,7).
    for (int32_t i = 0; MarkedTextGet(mt, i, &locator, nullptr) == i; ++i) {
      bool same = i > 0 && locator.Record == previous.Record &&
                  std::strncmp(locator.DatabaseId, previous.DatabaseId, sizeof locator.DatabaseId) == 0;
      previous = locator;
      if (same) continue;
      // The post-increment compares the ordinal of this record, then counts it. For n = 0, the
      // first distinct record is chosen.
      if (seen++ == n) return db->Records->SetRecordSet(&locator);
    }
    return false;
  }
  uint32_t CountHits() override {
    if (!CoreAssertActive(this) || !Data()->marks) return 0;
    int32_t n = MarkedTextCount(Data()->marks, cMARKCOUNT_RECORDS, nullptr);
    // A negative count, which is a failure, becomes 0.
    return n > 0 ? static_cast<uint32_t>(n) : 0;
  }

 private:
  void ActivateParts(VDB* db) override {
    // Marked records are loaded through the record extractor. Both parts are activated, and
    // `DeActivateParts` releases them in the reverse order.
    if (db->Search) db->Search->Activate();
    if (db->Records) db->Records->Activate();
  }
  void DeActivateParts(VDB* db) override {
    if (db->Records) db->Records->DeActivate();
    if (db->Search) db->Search->DeActivate();
  }
};

}  // namespace

// Each supplier object is created inactive under the supplier category, and the handle goes to the
// caller.
mmHandle CreateDCRecordSupplier(mmHandle database) { return CoreObjectCreate<DCSupplier>(cSupplierCategory, database); }

mmHandle CreateRERecordSupplier(mmHandle database) { return CoreObjectCreate<SESupplier>(cSupplierCategory, database); }

mmHandle CreateMRERecordSupplier(mmHandle database, mmHandle markedText) {
  return CoreObjectCreate<MarkedSupplier>(cSupplierCategory, database, markedText);
}
