/*
 * Runs each nibble-memory routine on an arena by briefly swapping that arena's memory into the
 * global nmG, then putting the caller's current arena back. A destroyed arena that was current
 * leaves nmG null.
 */
#include "z3950/codec/arena.h"

#include <cstring>

#include "lib/base/native.h"

NibbleArena::NibbleArena(unsigned long blockSize) {
  NibbleMem* saved = nmG;
  InitNibbleMem(blockSize, blockSize);
  mem_ = nmG;
  nmG = saved;
}

NibbleArena::~NibbleArena() {
  NibbleMem* saved = nmG;
  nmG = mem_;
  ShutdownNibbleMem();
  nmG = saved == mem_ ? nullptr : saved;
}

void NibbleArena::Reset() {
  NibbleMem* saved = nmG;
  nmG = mem_;
  ResetNibbleMem();
  nmG = saved;
}

void* ArenaAlloc(unsigned long size) {
  CoreAssert(nmG != nullptr);
  if (nmG == nullptr) return nullptr;
  void* p = NibbleAlloc(size == 0 ? 1 : size);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}
