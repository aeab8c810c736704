// Record extractors: the base extractor that every implementation starts from (field list,
// markup flags, defaults), the group extractor that becomes a member's extractor, and the
// moves among the parts of the current record that hold hits.
#pragma once

#include "lib/db/vdb.h"

inline constexpr char cHIT_MARKER[] = "\x1bH";

// The base extractor: field list and markup; Activate and DeActivate do nothing.
class REBase : public RE {
 public:
  uint32_t Activate() override { return ActivateCount; }
  uint32_t DeActivate() override { return ActivateCount; }
  void Destroy() override;
  void SetFieldList(const char* list) override;
  mmHandle GetFieldList() override;
  void SetMarkup(uint32_t flags) override { Markup = flags; }
  uint32_t GetMarkup() override { return Markup; }
  // Without a link-resolution object there is nothing to resolve: false.
  uint8_t GetRecordInfo(RecordInfo*) override { return 0; }
  int32_t RecordHint(const char*, int32_t, int32_t) override { return 0; }

 protected:
  void ReleaseLists();
};

mmHandle RECreate(void* a, void* b, void* c);

// n = RecordCount; *last = n - 1 (0 when n is 0); GotoRecord(n - 1), or null when n is 0.
FieldInfo* RecordExtractorLast(RE* re, int32_t* last);
FieldInfo* RecordExtractorFirstHit(RE* re, int32_t* position);
FieldInfo* RecordExtractorLastHit(RE* re, int32_t* position);
FieldInfo* RecordExtractorNextHit(RE* re, int32_t* position);
FieldInfo* RecordExtractorPreviousHit(RE* re, int32_t* position);
