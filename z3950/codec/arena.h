// Nibble arenas: the snacc run-time allocates every decoded or built value from one
// process-wide current arena (nmG). An arena is created, reset and shut down without
// disturbing the current one; ArenaScope makes an arena current for a scope. The type
// table lives in an arena that is never reset; the values of one PDU live in a working
// arena that is reset after the PDU has been answered. Use arenas from one thread only
// (the connection handler's message loop).
#pragma once

#include "z3950/codec/snaccrt.h"

class NibbleArena {
 public:
  explicit NibbleArena(unsigned long blockSize = 1024);
  ~NibbleArena();
  NibbleArena(const NibbleArena&) = delete;
  NibbleArena& operator=(const NibbleArena&) = delete;

  // Frees every value allocated in the arena (its first block is kept).
  void Reset();
  NibbleMem* mem() const { return mem_; }

 private:
  NibbleMem* mem_ = nullptr;
};

// Makes `arena` the current nibble arena until the end of the scope, then restores the
// arena that was current before.
class ArenaScope {
 public:
  explicit ArenaScope(NibbleArena& arena) : saved_(nmG) { nmG = arena.mem(); }
  ~ArenaScope() { nmG = saved_; }
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  NibbleMem* saved_;
};

// Allocates `size` zeroed bytes in the current arena (8-byte aligned).
void* ArenaAlloc(unsigned long size);
