// Record suppliers: the source of records for a record sorter. A supplier counts the
// records it has, is told how many will be asked for next, and loads the record with a
// given ordinal (from 0) into the database's record extractor. Three kinds: the records of
// the dictionary's current entry, the search engine's result, and a marked-text list.
//
// Neither the database nor the marked text belongs to the supplier.
#pragma once

#include <cstdint>

#include "lib/base/mm.h"
#include "lib/base/object.h"

class RecordSupplier {
 public:
  virtual uint32_t Activate() { CoreNotOffered(); return 0; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  // `n` records are asked for next (read-ahead).
  virtual void PrepareRE(uint32_t n) { (void)n; CoreNotOffered(); }
  // True when record `n` is now current in the database's record extractor.
  virtual bool PositionRE(uint32_t n) { (void)n; CoreNotOffered(); return false; }
  // Records available (0 when they cannot be counted).
  virtual uint32_t CountHits() { CoreNotOffered(); return 0; }

  void* Private = nullptr;
  mmHandle PrivateHandle = mmHNULL;
  uint32_t ActivateCount = 0;
};

// Each answers the handle of a new supplier, not active; the holder calls Destroy and
// frees it.
mmHandle CreateDCRecordSupplier(mmHandle database);
mmHandle CreateRERecordSupplier(mmHandle database);
mmHandle CreateMRERecordSupplier(mmHandle database, mmHandle markedText);
