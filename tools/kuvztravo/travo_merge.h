// kuvztravo merge: passes that merge groups of sorted chunks until one pass writes the
// output file, the merge order that plans them, and the offset file made by scanning for
// ascending runs.
#pragma once

#include <cstdint>
#include <string>

#include "tools/kuvztravo/travo.h"
#include "tools/kuvztravo/travo_compare.h"
#include "tools/kuvztravo/travo_sort.h"

// The merge order for c chunks and M bytes of sort memory; passes receives the number of
// passes planned (1 when the order covers every chunk).
unsigned ComputeMergeOrder(uint64_t chunks, uint64_t memory, int alpha, unsigned* passes = nullptr);

// Runs one pass over files; answers true when it wrote the output file. Otherwise files
// names the new data and offset files, the next pass's input.
bool MergePass(TravoChunkFiles& files, const TravoSettings& settings, const TravoComparator& cmp,
               TravoRun& run);

// Scans a data file for its ascending runs and writes their starts to a new temporary offset
// file; answers its name.
std::string CreateOffsetFile(const std::string& dataName, const TravoSettings& settings,
                             const TravoComparator& cmp);

// Runs the passes from the sort phase's files (or, with /NOSORT, from the input itself).
void TravoMergePhase(const TravoChunkFiles& files, const TravoSettings& settings,
                     const TravoComparator& cmp, TravoRun& run);
