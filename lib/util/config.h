// Config: a store of tagged values. Tags are texts of up to 31 characters (longer tags are
// cut, so tags agreeing in their first 31 characters are one tag), upper-cased unless mixed
// case is chosen. Values are bytes with a length. Items keep their insertion order for
// walking and are found through a hash index; deleted items keep their place and come back
// when their tag is stored again.
//
// Numbers are stored as unsigned 32-bit decimal text and read back with the C prefix rules
// ("0x" hexadecimal, a leading "0" octal) and the limits of a 32-bit long.
#pragma once

#include <cstdint>

#include "lib/base/mm.h"
#include "lib/util/array.h"

inline constexpr int cCONFIG_TAG_MAX = 31;  // characters of a tag that count
inline constexpr int cCONFIG_CATEGORY = 8;

struct Config {
  uint32_t ActivateCount;
  bool stored;               // something was stored since the first activation
  uint32_t lastItem;         // offset of the tail of the insertion chain
  uint32_t walkCursor;       // offset of the item last returned by the walk
  bool walking;              // the walk has returned an item
  uint32_t itemCount;        // live and dead items
  char* valueCopy;           // spare copy of a value (none is needed while values lie whole)
  Array items;               // item store: bytes, one block
  uint32_t usedBytes;        // where the next item or value space starts
  uint32_t indexCount;       // entries of the index
  Array index;               // {hash, offset} in ascending hash order; ~offset: shared hash
  uint32_t collisionCount;
  mmHandle collisions;       // records {tag[32], offset} for tags that arrived second on a hash
  bool mixedCase;
};

void ConfigPtrCreate(Config* config);
// A Config in a contiguous handle of category 8; returns the handle.
mmHandle ConfigCreate(void);
void ConfigActivate(Config* config);
void ConfigDeActivate(Config* config);
// Frees what the Config owns; the object itself stays the caller's.
void ConfigDestroy(Config* config);
// Keeps the case of tags; set it before the first item.
void ConfigSetMixedCaseTags(Config* config, bool mixed);

// The hash of a normalised tag.
uint32_t ConfigTagHash(const char* normalisedTag);

// Stores or replaces the value of a tag.
void ConfigStoreItem(Config* config, const char* tag, const void* value, uint32_t length);
// Without a buffer: the address of the value (valid until the next call on this Config; a
// zero byte always follows it). With a buffer: zero-fills it, copies at most size - 1 bytes
// of the value and returns the buffer, so the text is always terminated. Null when the tag
// is absent, deleted, or its value has length 0.
const char* ConfigGetItem(Config* config, const char* tag, char* buffer = nullptr, uint32_t size = 0);
// The value length, or -1 when absent or deleted.
int32_t ConfigGetItemLength(Config* config, const char* tag);
// Marks the item deleted; its space is not reclaimed.
void ConfigDeleteItem(Config* config, const char* tag);
// Walk of the live items in insertion order: the normalised tag, or null at the end.
const char* ConfigFirstItem(Config* config, const char** value, uint32_t* length);
const char* ConfigNextItem(Config* config, const char** value, uint32_t* length);

// strtol with base 0 and 32-bit limits, or `fallback` when ConfigGetItem gives null.
int32_t ConfigGetNumericValue(Config* config, const char* tag, int32_t fallback);
// Stores the number as unsigned 32-bit decimal text with its terminator.
void ConfigStoreNumericValue(Config* config, const char* tag, int32_t number);
const char* ConfigGetStringValue(Config* config, const char* tag, const char* fallback);

// Element `index` (from 0) of a list value, in a buffer of 64 bytes that the next call
// overwrites (at most 63 characters); "" when absent. A blank separator skips blanks before
// an element; other separators count empty elements.
const char* ConfigGetListElement(Config* config, const char* tag, int index, char separator);
int ConfigCountListElements(Config* config, const char* tag, char separator);
// Index of the first element that equals the start of `name`, or -1.
int ConfigFindListElement(Config* config, const char* tag, const char* name, char separator);

// Parses items "tag = value" separated by `separator` (outside double quotes) into the
// Config: leading blanks dropped, /* */ comments dropped and // ending an item (both outside
// double quotes), a backslash taking the next character literally, values unquoted. A value
// is stored with its terminator; an item without a value is stored with length 0.
void ConfigObjectLoadFromString(Config* config, const char* text, char separator);
