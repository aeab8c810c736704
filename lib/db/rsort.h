// Record sorter: puts the records of a record supplier into the order of sort keys and
// then hands them out by position, loading each into the database's record extractor.
// Without a sort it passes positions straight to the supplier.
//
// Keys compare on at most 40 bytes of the field's text without case; leading characters
// that are not letters or digits and a leading article (D48, or "a", "an", "the") are
// dropped; numeric fields are padded on the left with "0" to 13 characters; a missing
// field sorts last in either direction, and an absent field of a group takes the value of
// the next field of the same group. Records with equal keys keep the supplier's order.
//
// A sort that cannot be made (a range outside the records, a record that does not load, a
// pending error) keeps the previous order, sets the error and answers -1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/base/mm.h"
#include "lib/base/object.h"

inline constexpr int cSORT_FAILED = 0xFC70;     // a record could not be read for sorting
inline constexpr int cSORT_BAD_RANGE = 0xFC71;  // the records to sort lie outside the result
inline constexpr int cSORT_BAD_SPEC = 0xFC72;   // the sort specification cannot be read

inline constexpr uint32_t cSORT_KEY_BYTES = 40;
inline constexpr uint32_t cSORT_NAME_MAX = 15;  // a field-table name, whole

// An inclusive range of supplier ordinals.
struct SortRangeItem {
  uint32_t first;
  uint32_t last;
};

class RecordSorter {
 public:
  virtual uint32_t Activate() { CoreNotOffered(); return 0; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  // "field,direction,..." (direction a or d, either case); null removes the keys. A spec
  // that cannot be read keeps the previous keys, sets cSORT_BAD_SPEC and answers false.
  virtual bool SetSortSpec(const char* spec) { (void)spec; CoreNotOffered(); return false; }
  // A progress CallBack (handle, not owned; null: none): checked in while sorting.
  virtual void SetCallBack(mmHandle callBack) { (void)callBack; CoreNotOffered(); }
  // Sorts ordinals first .. first + count - 1 (count -1: all). Answers the sorted entries,
  // or -1. Without keys the order goes back to the supplier's and the answer is 0, whatever
  // the range.
  virtual int32_t SortRange(uint32_t first, int32_t count) { (void)first, (void)count; CoreNotOffered(); return 0; }
  // Sorts the union of `n` ranges.
  virtual int32_t SortList(const SortRangeItem* ranges, uint32_t n) { (void)ranges, (void)n; CoreNotOffered(); return 0; }
  // Sorted entries when sorted, else the supplier's record count.
  virtual uint32_t Count() { CoreNotOffered(); return 0; }
  // Makes the record at position n current in the record extractor; false when n is
  // outside the order or the record does not load.
  virtual bool GetEntry(uint32_t n) { (void)n; CoreNotOffered(); return false; }

  void* Private = nullptr;
  mmHandle PrivateHandle = mmHNULL;
  uint32_t ActivateCount = 0;
};

// Over `supplier` (owned: destroyed with the sorter); the database is not owned.
RecordSorter* RecordSorterPtrCreate(void* object, mmHandle database, mmHandle supplier);
size_t RecordSorterSize(void);
mmHandle CreateRecordSorter(mmHandle database, mmHandle supplier);
// Over the search engine's result (the gateway's sorter).
mmHandle CreateSERecordSorter(mmHandle database);
mmHandle CreateMarkedRecordSorter(mmHandle database, mmHandle markedText);
