// Spin words in shared memory: 32-bit words changed only atomically, 0 when free and
// otherwise the pid of the process that holds them, so that a word left held by a
// process that died can be taken over.
#pragma once

#include <cstdint>

// Takes the word when it is free, or when its holder no longer exists. Never waits.
bool PlatformSpinTry(uint32_t* word);
// Frees the word.
void PlatformSpinRelease(uint32_t* word);
// Waits before attempt `n` (1, 2, ...) at a word another process holds. Words are held
// for a few updates, so the first attempts only give the processor up; then sleeps that
// double from 1 ms up to `longestMs`, the interval of a lock held long.
void PlatformSpinPause(uint32_t n, uint32_t longestMs);
// The pid that holds the word, 0 when free.
uint32_t PlatformSpinHolder(const uint32_t* word);
