// Progress objects (CallBack) and the memory bank.
//
// A long operation checks in to a CallBack, reports (percentage, count) as it goes and
// checks out; each report is handed to the client function, whose answer is the answer of
// Report. Three kinds share the slots:
// - CallBackSR: one reporter at a time.
// - MapCallBack: the record mapper's; check-ins nest, reports need exactly one, and only
//   the percentage is kept.
// - CallBackSE: several tenants at once (the member searches of a group); the client gets
//   the average percentage of the kind-0 tenants (100 without any), lowered to the least
//   percentage of any other tenant, and the sum of all counts.
//
// The memory bank divides reclaimable memory among streams that each want a buffer
// (beggers), in proportion to what they ask for: each begs, then receives its grant.
#pragma once

#include <cstdint>

#include "lib/base/mm.h"
#include "lib/base/object.h"

inline constexpr int cCALLBACK_CATEGORY = 1;

// values[0] is the percentage, values[1] the count.
typedef int32_t (*CallBackProc)(const int32_t* values, void* data);

class CallBack {
 public:
  virtual uint32_t Activate() { CoreNotOffered(); return 0; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  virtual void SetCallBack(CallBackProc function, void* data) { (void)function, (void)data; CoreNotOffered(); }
  // CallBackSE: `kind` of the new tenant, answers its id. The others answer the check-in count.
  virtual int32_t CheckIn(int32_t kind) { (void)kind; CoreNotOffered(); return 0; }
  // CallBackSE: removes tenant `id`.
  virtual void CheckOut(int32_t id) { (void)id; CoreNotOffered(); }
  // `values`: percentage and count (MapCallBack reads the percentage only).
  virtual int32_t Report(int32_t id, const int32_t* values) { (void)id, (void)values; CoreNotOffered(); return 0; }

  mmHandle PrivateHandle = mmHNULL;
  void* Private = nullptr;
  uint32_t ActivateCount = 0;
};

// Each answers a new object's handle, not active; Destroy it, then free the handle.
mmHandle CallBackSRCreate(CallBackProc function, void* data);
mmHandle CallBackMapperCreate(CallBackProc function, void* data);
mmHandle CallBackSECreate(CallBackProc function, void* data);

inline constexpr int cMEMBANK_NO_MEMORY = 7;  // error when too little can be had

mmHandle MemoryBankCreate(void);
uint32_t MemoryBankActivate(mmHandle bank);
uint32_t MemoryBankDeActivate(mmHandle bank);
// Frees the unclaimed reservations and the table; the caller frees the bank's handle.
void MemoryBankDestroy(mmHandle bank);
// Registers a begger wanting `bytes`; answers its id (1, 2, ...).
int32_t MemoryBankBeg(mmHandle bank, uint32_t bytes);
// The bytes granted to begger `id` (0 when the division failed with error 7). The first
// call divides the memory among all beggers; a begger that came after a division makes
// the next call divide again. The begger's reservation is freed for it to allocate.
uint32_t MemoryBankReceive(mmHandle bank, int32_t id);
