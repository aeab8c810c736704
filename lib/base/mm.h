// The memory manager: a flat, handle-based allocator with a process-wide budget.
//
// A handle (mmHandle) is the address just after a block header; mmHNULL is none.
// - Contiguous blocks (flag mmBLOCK): the handle is the data. mmLock returns it.
// - Paged handles (no mmBLOCK): the handle addresses a table of segment pointers, and
//   segments are committed on first touch; reach the bytes only through mmLockPage,
//   mmGet, mmPut and mmCopy.
// Handles never move while locked and locking is free, but callers keep mmLock/mmUnlock
// pairs. Exhaustion ends the process with BadEnd(0xFC02) unless the caller asked for a
// null result (mmTAlloc, mmDontDie) or an error trap (mmXAlloc).
//
// Participants (caches) register with mmCheckInNotify and put handles they could give
// back on the condemned list with mmNotifyMe; when the budget is exceeded or the heap
// fails, their callbacks are asked, least recently touched handle first.
#pragma once

#include <cstdint>

typedef void* mmHandle;
inline constexpr mmHandle mmHNULL = nullptr;

// mmAlloc flags.
inline constexpr int mmPAGED = 0x00;  // paged handle (the default)
inline constexpr int mmBLOCK = 0x02;  // contiguous block
inline constexpr int mmZERO = 0x20;   // zero-filled block (paged segments are always zero)

// mmGetHType results.
inline constexpr int mmHTYPE_PAGED = 1;
inline constexpr int mmHTYPE_BLOCK = 2;

// mmAlloc segment sizes (paged only).
inline constexpr int32_t mmSEG_FIT = -1;     // the smaller of size and 8,192
inline constexpr int32_t mmSEG_DEFAULT = 0;  // 8,192

inline constexpr uint32_t mmVMTOTAL_DEFAULT = 8388608;

// ---- allocation and release ----------------------------------------------------------------
// `category` is a small number naming what the memory is for; it is accepted and ignored.
mmHandle mmAlloc(uint32_t size, int flags, int category, int32_t segmentSize);
// mmAlloc that answers mmHNULL instead of ending the process.
mmHandle mmTAlloc(uint32_t size, int flags, int category, int32_t segmentSize);
// mmAlloc that follows the error trap with 0xFC02 instead of answering mmHNULL.
mmHandle mmXAlloc(uint32_t size, int flags, int category, int32_t segmentSize);
// A new handle of the same kind and segment size as `h`.
mmHandle mmAllocFriend(mmHandle h, uint32_t size);
// A copy of `h` (mmHNULL when the allocation failed).
mmHandle mmDuplicate(mmHandle h);
// Releases the handle (mmHNULL: nothing); returns 0.
int mmFree(mmHandle h);
int mmForceFree(mmHandle h);
// Paged: releases the whole segments below `offset` (they may not be touched again).
void mmFreeUpto(mmHandle h, uint32_t offset);

// ---- access ----------------------------------------------------------------
void* mmLock(mmHandle h);
void* mmGetPtr(mmHandle h);
void mmUnlock(mmHandle h);
void mmUnlockRO(mmHandle h);
// Address of byte `offset` of a paged handle; `bytesLeft` gets the bytes left in its segment.
void* mmLockPage(mmHandle h, uint32_t offset, uint32_t* bytesLeft);
void mmUnlockPage(mmHandle h);
void mmUnlockPageRO(mmHandle h);
// Byte copies across segment bounds, for either kind (overlap inside a block is safe).
void mmGet(void* target, mmHandle h, uint32_t offset, uint32_t length);
void mmPut(const void* source, mmHandle h, uint32_t offset, uint32_t length);
void mmCopy(mmHandle to, uint32_t toOffset, mmHandle from, uint32_t fromOffset, uint32_t length);

// ---- size ----------------------------------------------------------------
// Block size, or segment size x segment count.
uint32_t mmGetSize(mmHandle h);
// Resizes (a growing block is rounded up, a slightly shrinking one kept). Returns the
// handle, which may have moved, or mmHNULL when a growing block does not fit the budget
// under mmDontDie (the old handle then stays valid).
mmHandle mmSetSize(mmHandle h, uint32_t size);
// The size that the last mmSetSize established.
uint32_t mmSizeSet(void);
int mmGetHType(mmHandle h);

// ---- figures and constants ----------------------------------------------------------------
// 0x200 or 0x400: bytes in use; 0x100 adds VMTotal - bytes in use (unsigned, may wrap).
uint32_t mmNBytes(int flags);
uint32_t mmArrayFootprint(void);
uint32_t mmMaxPageSize(void);
uint32_t mmDefaultPageSize(void);
uint32_t mmNMMPageSize(void);
uint32_t mmMaxLockSize(void);
// The next allocation or resize answers mmHNULL instead of ending the process.
void mmDontDie(void);
void mmDiscard(mmHandle h);
void mmMRU(mmHandle h);
void mmLRU(mmHandle h);
void mmDebugHandle(mmHandle h);
// The high-water mark of the accounted bytes.
uint32_t mmHighWater(void);
// Accounting for memory the caller takes outside the manager: adds `bytes` to the
// accounted bytes (raising the high-water mark) or takes them off again (never below 0).
// Answers the bytes in use afterwards.
uint32_t mmAddAccounted(uint32_t bytes);
uint32_t mmSubAccounted(uint32_t bytes);
// Stores `value` the first time it is called and answers true; later calls leave the
// stored value and answer false. mmStoredValue reads it (0 before the first store).
bool mmStoreOnce(uint32_t value);
uint32_t mmStoredValue(void);

// ---- memory pressure ----------------------------------------------------------------
// Called with (user data, kind, handle) to ask a participant to give `handle` back
// (typically by mmFree). A participant is never re-entered while its callback runs.
typedef void (*mmNotifyProc)(void* userData, int kind, mmHandle h);
// Registers a participant (kinds 1, 2, 3; kind 2 is asked first) and returns its id.
int mmCheckInNotify(int kind, void* userData, mmNotifyProc callback);
// Unregisters it and takes all its handles off the condemned list.
void mmCheckOutNotify(int id);
// Puts `h` at the end of the condemned list under participant `id`; id 0 takes it off.
void mmNotifyMe(mmHandle h, int id);
// Runs the reclaimer until `bytes` more fit the budget; returns 1.
int mmReclaimMem(uint32_t bytes, int ignored);
int mmReclaimMemEx(uint32_t bytes);
// Runs the reclaimer while the bytes in use exceed the budget.
void mmPoll(int flag);
bool mmSetReserve(uint32_t ignored, uint32_t size, uint32_t ignored2, uint32_t maximum);
void mmGetReserve(uint32_t* out0, uint32_t* reserve, uint32_t* out2, uint32_t* maximum);
void mmReleaseReserve(void);

// ---- start, stop, log ----------------------------------------------------------------
// mmInit creates a temporary Config, lets `fill` store the memory items into it
// (MM.VM_DESIRED, MM.DEBUG_LEVEL ...), reads them, and destroys it. The configuration
// layer provides the Config through mmSetConfigOps (the memory manager sits below it);
// without them mmInit calls no fill callback and keeps the defaults.
struct Config;
typedef void (*mmFillProc)(Config* config, void* userData);
struct mmConfigOps {
  Config* (*create)(void);                                 // a new, activated Config
  const char* (*get)(Config* config, const char* tag);     // a value as text, or null
  void (*destroy)(Config* config);                         // deactivate, destroy, free
};
void mmSetConfigOps(const mmConfigOps* ops);

void mmInit(void* userData, mmFillProc fill);
// True between mmInit and mmTerminate (memory-pressure participants need it).
bool mmStarted(void);
void mmTerminate(void);
// The log ("qbmm$$$$-<pid>.log" in the working directory, mode 0600) is open while MM.DEBUG_LEVEL is set.
void mmLogMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));
void mmFlushLog(void);
// Bit 0: writes the statistics report to the log.
void mmDebug(int flags, int ignored = 0);

// ---- malloc look-alike ----------------------------------------------------------------
void* mmMalloc(uint32_t size);
void mmMallocFree(void* p);
void* mmMallocResize(void* p, uint32_t size);
void mmMallocReport(void);
void mmMallocReset(int returnToHeap);

// ---- testing ----------------------------------------------------------------
// Fault injection for the memory manager's sources: after `succeed` more successful
// requests, the next `fail` requests of that source fail (fail 0: switched off).
inline constexpr int mmFAULT_HEAP = 1;   // the process heap (blocks, segment tables)
inline constexpr int mmFAULT_PAGES = 2;  // the page source (segments of paged handles)
void mmSetFault(int source, uint32_t succeed, uint32_t fail);
