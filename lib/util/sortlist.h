// SortedList: a read-only keyed lookup over a sorted string array of keys (unsigned byte
// order, unique), with an optional parallel array of values. A key may carry a prefix:
// "<prefix>.@<key>"; a seek with a prefix narrows the moves and Count to that prefix's run.
// It serves as a database's stopword list and as the group's merged keyword list.
//
// Buffered arrays: text split into lines stored as the strings of an SArray.
#pragma once

#include <cstdint>

#include "lib/base/mm.h"
#include "lib/base/object.h"
#include "lib/util/sarray.h"

// The result of every move. Texts point into the list's strings and stay valid until the
// next call on the list.
struct SortedListItem {
  const char* key;
  uint32_t keyLength;
  const char* value;  // null without values
  uint32_t valueLength;
  void* spare;        // only ever cleared
};

class SortedList {
 public:
  virtual uint32_t Activate() { CoreNotOffered(); return 0; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  virtual bool Seek(const char* key, uint32_t keyLength, const char* prefix, SortedListItem* item) {
    (void)key, (void)keyLength, (void)prefix, (void)item;
    CoreNotOffered();
    return false;
  }
  virtual bool First(SortedListItem* item) { (void)item; CoreNotOffered(); return false; }
  virtual bool Last(SortedListItem* item) { (void)item; CoreNotOffered(); return false; }
  virtual bool Next(SortedListItem* item) { (void)item; CoreNotOffered(); return false; }
  virtual bool Previous(SortedListItem* item) { (void)item; CoreNotOffered(); return false; }
  virtual void Current(SortedListItem* item) { (void)item; CoreNotOffered(); }
  virtual uint32_t Count() { CoreNotOffered(); return 0; }

  mmHandle PrivateHandle = mmHNULL;
  void* Private = nullptr;
  uint32_t ActivateCount = 0;
};

// A list over `keys` (a handle-kind SArray descriptor, taken over) and optionally `values`
// (also taken over). Returns the list's handle, not active.
mmHandle SortedListCreate(SArray keys, const SArray* values);

// Splits the first `size` bytes of `data` into lines (CR, LF or CR LF end a line) and appends
// line i to the string at `first` + i of `sa`, followed by `lineEnd` unless it is 0. Empty
// lines are stored only when `keepEmpty`. Answers the number of lines stored, 0 when memory
// ran low (what was stored before stays).
uint32_t BufferedArrayHFileLoad(SArray* sa, uint32_t first, mmHandle data, uint32_t size, char lineEnd,
                                bool keepEmpty);
uint32_t BufferedArrayHLoad(SArray* sa, uint32_t first, mmHandle data, uint32_t size, char lineEnd);
// The same over the whole file `name`; 0 when the file cannot be loaded.
uint32_t BufferedArrayFileLoad(SArray* sa, uint32_t first, const char* name, char lineEnd, bool keepEmpty);
uint32_t BufferedArrayLoad(SArray* sa, uint32_t first, const char* name, char lineEnd);
void BufferedArraySave(void);
