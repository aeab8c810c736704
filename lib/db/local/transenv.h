// The translation environment: the character transformation maps a database's configuration
// defines for its text (numbered transformations "N02.<n>", six standard ones named by
// "I1.DEF.<name>", and per-field lists of transformation numbers "N03.<field>"). One
// environment is current in the process; texts go through it by a recipe of letters.
#pragma once

#include <cstdint>

#include "lib/base/mm.h"

struct Config;
struct Trie;

inline constexpr uint32_t cCTE_FIELD_LIST_MAX = 128;  // numbers in the field-text list
inline constexpr uint32_t cCTE_STATIC_BUFFER = 128;   // output room when no buffer is given
inline constexpr uint32_t cCTE_STANDARD = 6;          // standard transformations after the numbered ones

struct CteTransform {
  Trie* map;         // the compiled map, null while not compiled or when it has no definition
  uint32_t compiled;  // 1 once the definition was looked at
};

struct CteEnvironment {
  uint32_t refCount;
  mmHandle database;      // the database Config handle (not owned)
  mmHandle tableHandle;   // noftrans CteTransform entries
  CteTransform* transform;
  mmHandle fieldHandle;   // the current field's transformation numbers
  int32_t* fieldList;
  uint32_t fieldCount;
  mmHandle textHandle;    // every field-text transformation number
  int32_t* textList;
  uint32_t textCount;
  uint32_t cycle;         // index into the current list
  int32_t fieldValue;     // "t=" setting
  int32_t indexValue;     // N06
  int32_t numbered;       // N01
  uint32_t noftrans;      // numbered + 6
  char lastField[16];
};

// A new environment (a handle; reference count 1) for the database Config in `database`, or,
// when the database has no numbered transformations (N01 below 1), a new reference to the
// default environment (null when there is none). The first environment made becomes the
// default one.
mmHandle CteCreate(mmHandle database);
// Makes `env` current (null: the default) and applies "f=<name>,t=<name>" settings.
void CteSelect(mmHandle env, const char* settings);
// Steps through the current list; true while not back at its start.
bool CteNext(void);
void CteReset(void);
// Applies the recipe ("f" field value, "i" index value, "l" current list entry, "n<digits>"
// that number) to `input`; at most length - 1 characters and a NUL go to `output`, or to a
// static buffer of 128 bytes when `output` is null. Answers the output.
char* CteTranslate(char* output, uint32_t length, const char* input, const char* recipe);
// Transformation `number` of an environment (compiled on first use); null when it is empty.
Trie* CteGetTransformation(CteEnvironment* env, int32_t number);
// Drops a reference (null: the default environment's); the last frees the environment.
void CteRelease(mmHandle env);
// The current environment, or null.
CteEnvironment* CteCurrent(void);

// Stores in `database` under `item` a 257-byte class table (1 for each byte value whose
// translation alone is not empty, then a NUL) made from the transformation that "<item>.T"
// names, through the environment whose handle the item "CT0" holds. False when nothing was made.
bool CteClassTable(Config* database, const char* item);
// Stores an environment handle in "CT0" of a database (all 64 bits of it).
void CteStoreHandle(Config* database, mmHandle env);
