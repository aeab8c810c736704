// The snacc C run-time (type tables, nibble memory, generic buffers) as the codec uses it.
// Every file of the project that needs snacc includes it through this header.
#pragma once

#ifndef USE_GEN_BUF
#define USE_GEN_BUF 1
#endif

extern "C" {
#include <snacc/c/tbl-incl.h>
// The current nibble arena of the run-time: NibbleAlloc takes its memory from here.
extern NibbleMem* nmG;
}
