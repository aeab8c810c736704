// QBFile: the file object of the core. A physical file reads one native file through the
// process-wide stream buffer of 2,048-byte blocks (with read-ahead), and blocks leaving the
// stream buffer may be kept in the block cache; a virtual file is a concatenation of parts
// of other QBFiles. QBLoadFile reads a whole file into a memory handle.
#pragma once

#include <cstdint>
#include <ctime>

#include "lib/base/mm.h"
#include "lib/util/nativefile.h"

inline constexpr int cPHYSICALFILE = 0;
inline constexpr int cREMOTEFILE = 1;
inline constexpr int cVIRTUALFILE = 2;
inline constexpr uint32_t cQBFILE_NONE = 0;
inline constexpr uint32_t cQBFILE_BLOCK = 2048;
inline constexpr int cQBFILE_CATEGORY = 5;
inline constexpr int ecQBFileNotOpen = 0x0123;
inline constexpr int cQBFILE_SEQUENTIAL_OFF = 0x8000;
inline constexpr int cQBFILE_NEW_CACHE_ID = 0x4000;

class QBFile {
 public:
  virtual bool Open();
  virtual void Close();
  virtual void Destroy();
  virtual bool AddFile(mmHandle member, uint32_t start, uint32_t length);
  virtual uint32_t OpenCount();
  virtual uint32_t Size();
  virtual uint32_t Tell();
  virtual bool UpdateTime(time_t* time);
  virtual void SetCacheMode(int mode);
  virtual uint32_t Read(void* buffer, int32_t offset, uint32_t length, uint32_t readAhead);
  virtual uint32_t ReadToHandle(mmHandle handle, uint32_t handleOffset, int32_t offset, uint32_t length,
                                uint32_t readAhead);
  virtual void Copy(void* target);
  virtual ~QBFile() = default;

  int Type = cPHYSICALFILE;
  uint32_t OpenCount_ = 0;
};

// Room for any QBFile kind (objects are moved by copying these bytes).
inline constexpr uint32_t cQBFILE_OBJECT_SIZE = 96;

bool QBFileInitialize(uint32_t streamBytes, uint32_t cacheEntries);
void QBFileSetStreamSize(uint32_t bytes);
uint32_t QBFileGetStreamSize(void);
void QBFileTerminate(void);

// "+" or "," in the name makes a virtual file of physical members.
mmHandle QBFileCreate(const char* name);
QBFile* QBFilePtrCreate(void* object, const char* name);
mmHandle PhysicalFileCreate(const char* name);
QBFile* PhysicalFilePtrCreate(void* object, const char* name);
mmHandle VirtualFileCreate(void);
QBFile* VirtualFilePtrCreate(void* object);
mmHandle NonDestructiveVirtualFileCreate(void);
QBFile* NonDestructiveVirtualFilePtrCreate(void* object);

// Reads [offset, offset + length) (length -1: to the end) into a new handle: an Array data
// handle when the low byte of flags is 0, else a contiguous handle of the category. Null
// (size 0) when the file cannot be opened, the offset is at or past the end or a read falls
// short.
mmHandle QBLoadPartOfFile(const char* name, int category, int flags, uint32_t offset, int32_t length,
                          uint32_t* size);
mmHandle QBLoadFile(const char* name, int category, int flags, uint32_t* size);
