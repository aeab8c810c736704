/*
 * Builds single snacc values in the nibble arena through ArenaAlloc; each builder answers null
 * when an allocation fails. Scalars are written in place, while strings and bit strings get a
 * separate content block one byte longer than their content. Lists link arena nodes that hold
 * element pointers. CHOICE indexes are read and written as a raw int at the start of the value.
 */
#include "z3950/codec/value.h"

#include <cstring>

#include "z3950/codec/oid.h"

AsnInt* NewInt(int32_t v) {
  AsnInt* p = static_cast<AsnInt*>(ArenaAlloc(sizeof(AsnInt)));
  if (p != nullptr) *p = v;
  return p;
}

AsnBool* NewBool(bool v) {
  AsnBool* p = static_cast<AsnBool*>(ArenaAlloc(sizeof(AsnBool)));
  if (p != nullptr) *p = v ? 1 : 0;
  return p;
}

AsnNull* NewNull() { return static_cast<AsnNull*>(ArenaAlloc(sizeof(AsnNull))); }

AsnReal* NewReal(double v) {
  AsnReal* p = static_cast<AsnReal*>(ArenaAlloc(sizeof(AsnReal)));
  if (p != nullptr) *p = v;
  return p;
}

AsnOcts* NewOcts(const void* data, size_t length) {
  AsnOcts* o = static_cast<AsnOcts*>(ArenaAlloc(sizeof(AsnOcts)));
  // One byte beyond length, the zero byte the header promises. If either allocation fails the
  // answer is null, and the other block stays in the arena until it is reset.
  char* bytes = static_cast<char*>(ArenaAlloc(length + 1));
  if (o == nullptr || bytes == nullptr) return nullptr;
  if (length > 0) std::memcpy(bytes, data, length);
  o->octs = bytes;
  o->octetLen = length;
  return o;
}

AsnOcts* NewOcts(std::string_view text) { return NewOcts(text.data(), text.size()); }

AsnBits* NewBits(int bitLength) {
  if (bitLength < 0) return nullptr;
  AsnBits* b = static_cast<AsnBits*>(ArenaAlloc(sizeof(AsnBits)));
  // Example: 10 bits take (10 + 7) / 8 = 2 bytes, plus one.
  char* bytes = static_cast<char*>(ArenaAlloc(static_cast<unsigned long>(bitLength + 7) / 8 + 1));
  if (b == nullptr || bytes == nullptr) return nullptr;
  b->bits = bytes;
  b->bitLen = bitLength;
  return b;
}

AsnOid* NewOid(const char* dotted) {
  AsnOid* o = static_cast<AsnOid*>(ArenaAlloc(sizeof(AsnOid)));
  if (o == nullptr || !OidFromDotted(dotted, o)) return nullptr;
  return o;
}

// Goes through NewOcts, treating the OID value as an octet string of its encoding.
AsnOid* CopyOid(const AsnOid& oid) { return NewOcts(oid.octs, oid.octs == nullptr ? 0 : oid.octetLen); }

AsnList* NewList() { return static_cast<AsnList*>(ArenaAlloc(sizeof(AsnList))); }

void ListAppend(AsnList* list, void* element) {
  AsnListNode* n = static_cast<AsnListNode*>(ArenaAlloc(sizeof(AsnListNode)));
  if (list == nullptr || n == nullptr) return;
  n->data = element;
  n->prev = list->last;
  if (list->last != nullptr) {
    list->last->next = n;
  } else {
    list->first = n;
  }
  list->last = n;
  // The new node also becomes the list's current position, and dataSize records that elements are
  // pointers.
  list->curr = n;
  list->count++;
  list->dataSize = sizeof(void*);
}

int ChoiceIndex(const void* choice) {
  int index = 0;
  static_assert(sizeof(AChoiceVal::choiceId) == sizeof(int));
  // memcpy reads the first int of the value without going through the run-time's enum-typed field.
  std::memcpy(&index, choice, sizeof index);
  return index;
}

AChoiceVal* NewChoice(int index, void* value) {
  AChoiceVal* c = static_cast<AChoiceVal*>(ArenaAlloc(sizeof(AChoiceVal)));
  if (c == nullptr) return nullptr;
  std::memcpy(c, &index, sizeof index);
  c->val = value;
  return c;
}
