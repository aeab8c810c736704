// Scrollers over the database parts' ordered lists: the tree scroller shows the entries of
// the current level of a thesaurus tree.
#pragma once

#include <cstddef>

#include "lib/db/vdb.h"
#include "lib/util/scroller.h"

// Fills `block` (caller memory of sizeof(Scroller) or more; see TreeScrollerSize) as a
// scroller over `tree`.
Scroller* TreeScrollerPtrCreate(void* block, Tree* tree);
size_t TreeScrollerSize(void);

// Fills `block` (DictScrollerSize bytes) as a scroller over the dictionary `dc`: an evenly
// spaced sample of its keys (the dictionary's SampleKeys), refreshed when stale.
Scroller* DictScrollerPtrCreate(void* block, DC* dc);
size_t DictScrollerSize(void);

// Fills `block` (PermutedScrollerSize bytes) as a scroller over the permuted index `index`:
// a sample of its keys at the coarsest level that still fills the range, or every term when
// even that has no more; empty while the index has no current term.
Scroller* PermutedScrollerPtrCreate(void* block, Permuted* index);
size_t PermutedScrollerSize(void);
