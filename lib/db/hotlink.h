// Hot links: runs of ESC-coded fields inside record text that point to other records.
//
// Current form: ESC 0xF0 ESC "L", then fields found by their two-byte markers (ESC and a
// letter; ESC ESC and ESC "8" never start one): ESC "D" target database id, ESC "E" family
// with an optional "(start-end)" date range, ESC "Q" number, ESC "M" number ";", a type
// marker (ESC and one of X Y G Z x R r A, types 0..7; 8 without one) followed by
// "<n>,<n bytes of commands>", each command NAME(m,<m bytes>) with NAME one of SEARCH BOS
// LITERAL SHOW GOTO, and ESC "P" two bytes and a payload up to the next ESC 0xF0.
// Old form: the type marker carries bare numbers (ESC G / ESC A a record number, ESC X
// five numbers); HotlinkConvertOldStyle rewrites it.
//
// Every field is read within the link's own length: a malformed link yields the neutral
// answers (nothing found, command kind 4), never a read past it.
#pragma once

#include <cstdint>
#include <string>

#include "lib/db/vdb.h"
#include "lib/base/mm.h"
#include "lib/base/object.h"

inline constexpr int32_t cHL_NO_TYPE = 8;
inline constexpr int32_t cHL_KIND_SEARCH = 0;
inline constexpr int32_t cHL_KIND_RECORD = 1;  // BOS or LITERAL
inline constexpr int32_t cHL_KIND_M42 = 3;
inline constexpr int32_t cHL_KIND_NONE = 4;
inline constexpr int32_t cHL_SOURCE_OLD = 1;
inline constexpr int32_t cHL_SOURCE_CURRENT = 4;

// The link type (0..7) of the first type marker in the order X Y G Z x R r A; 8 when none.
int32_t ut_HLGetHotlinkType(const char* text, uint32_t length);
// The text after the link's first type marker (as ut_HLGetHotlinkType finds it) up to the
// next ESC or NUL or the link's end, at most `max` bytes: the file that a graphics or
// file link (types 2 and 7, ESC G and ESC A) names. Empty when the link has no type marker.
std::string HotlinkTypeText(const char* text, uint32_t length, size_t max);
// True when the link's type marker is not followed (past its first ",", NUL or ESC) by one
// of the command names. A link without a type marker is not old.
bool HotlinkIsOldStyle(const char* text, uint32_t length);
// A new handle with the link in the current form, NUL-terminated; its length (without
// the NUL) goes to `newLength`. A link in the current form is copied unchanged.
mmHandle HotlinkConvertOldStyle(const char* text, uint32_t length, uint32_t* newLength);
// True when the database configuration `config` serves a link of that id, family and date
// range ("start-end"; any may be null or empty).
bool HotlinkMatchesDatabase(Config* config, const char* id, const char* family, const char* range);

// Data-type information from a configuration item "D61.<n>" of key=value pairs.
struct DataTypeInfo {
  char Family[17];
  char Format[17];
  char Storage[17];
  char CharacterSet[65];
  char Language[17];
  char Version[15];
};
bool ut_HLGetDataTypeInfo(int32_t n, Config* config, DataTypeInfo* info);
bool GetDataTypeInfo(VDB* database, int32_t n, DataTypeInfo* info);

class HotlinkHelper {
 public:
  virtual uint32_t Activate() { CoreNotOffered(); return 0; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  // False (and nothing set) when the text does not start a hot link.
  virtual bool SetLink(const char* text, uint32_t length) { (void)text, (void)length; CoreNotOffered(); return false; }
  virtual const char* DatabaseId(uint32_t* length) { (void)length; CoreNotOffered(); return nullptr; }
  virtual const char* Family(uint32_t* length) { (void)length; CoreNotOffered(); return nullptr; }
  virtual const char* DateRange(uint32_t* length) { (void)length; CoreNotOffered(); return nullptr; }
  virtual int32_t LinkType() { CoreNotOffered(); return cHL_NO_TYPE; }
  virtual int32_t MValue() { CoreNotOffered(); return -1; }
  virtual int32_t QValue() { CoreNotOffered(); return 3; }
  virtual int32_t CommandKind() { CoreNotOffered(); return cHL_KIND_NONE; }
  virtual bool GotoTriple(uint32_t* a, uint32_t* b, uint32_t* c) { (void)a, (void)b, (void)c; CoreNotOffered(); return false; }
  virtual const char* SearchText(uint32_t* length) { (void)length; CoreNotOffered(); return nullptr; }
  virtual const char* BosText(uint32_t* length) { (void)length; CoreNotOffered(); return nullptr; }
  virtual const char* LiteralText(uint32_t* length) { (void)length; CoreNotOffered(); return nullptr; }
  virtual const char* ShowText(uint32_t* length) { (void)length; CoreNotOffered(); return nullptr; }
  virtual const char* GotoText(uint32_t* length) { (void)length; CoreNotOffered(); return nullptr; }
  virtual const char* Payload(uint32_t* length) { (void)length; CoreNotOffered(); return nullptr; }
  // Index of the first member (or list entry) that serves the link, or -1.
  virtual int32_t FindInDatabase(VDB* database) { (void)database; CoreNotOffered(); return -1; }
  virtual int32_t FindInDBList(DBList* list) { (void)list; CoreNotOffered(); return -1; }
  // Keep and bring back the query, record position and markup of a single database.
  virtual bool SaveSearch(VDB* database) { (void)database; CoreNotOffered(); return false; }
  virtual bool RestoreSearch(VDB* database) { (void)database; CoreNotOffered(); return false; }
  virtual int32_t SourceFormat() { CoreNotOffered(); return -1; }

  mmHandle PrivateHandle = mmHNULL;
  void* Private = nullptr;
  uint32_t ActivateCount = 0;
};

// Constructs a helper in caller memory (at least sizeof(HotlinkHelper) bytes).
HotlinkHelper* HotlinkHelperPtrCreate(void* object);
// The same in a new handle.
mmHandle HotlinkHelperCreate(void);
