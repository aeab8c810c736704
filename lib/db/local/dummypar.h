// A parser that answers every statement with the same two elements, for trying a search front
// end without a database. It offers the first six slots of the find parser.
#pragma once

#include "lib/db/findpars.h"

// The term each element holds: as display text, and in double quotes as DXP text.
inline constexpr const char* cDUMMY_TERM = "test";

FindParser* DummyParserPtrCreate(void* object);
mmHandle DummyParserCreate(void);  // memory category 5
