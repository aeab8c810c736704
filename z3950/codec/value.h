// Builders of table values in the current nibble arena, for the responses the gateway
// encodes: every value lives until its arena is reset. The structs of z3950/codec/pdu.h
// (SEQUENCE and CHOICE values) are made with NewValue<T>() and filled field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "z3950/codec/arena.h"
#include "z3950/codec/snaccrt.h"

// A zeroed value of a struct of z3950/codec/pdu.h (all fields absent, choice index 0).
template <class T>
T* NewValue() {
  return static_cast<T*>(ArenaAlloc(sizeof(T)));
}

AsnInt* NewInt(int32_t v);
AsnBool* NewBool(bool v);
AsnNull* NewNull();
AsnReal* NewReal(double v);
// An OCTET STRING (or any string type) holding a copy of the bytes, followed by a zero
// byte that is not part of the value.
AsnOcts* NewOcts(const void* data, size_t length);
AsnOcts* NewOcts(std::string_view text);
// A BIT STRING of `bitLength` bits, all clear; set bits with SetAsnBit.
AsnBits* NewBits(int bitLength);
// An OBJECT IDENTIFIER from dotted text, or null when the text is not an OID.
AsnOid* NewOid(const char* dotted);
// A copy of an OID value.
AsnOid* CopyOid(const AsnOid& oid);
// An empty SEQUENCE OF list; ListAppend adds an element value at its end.
AsnList* NewList();
void ListAppend(AsnList* list, void* element);
// The alternative index of a CHOICE value (an AChoiceVal or a CHOICE struct of pdu.h),
// read as a plain int: the run-time's own choice struct declares a one-value enum there.
int ChoiceIndex(const void* choice);
// A new CHOICE value holding `value` as alternative `index`.
AChoiceVal* NewChoice(int index, void* value);

// The element values of a list in order (its nodes hold the element pointers).
template <class F>
void ListForEach(const AsnList* list, F&& f) {
  if (list == nullptr) return;
  for (const AsnListNode* n = list->first; n != nullptr; n = n->next) f(n->data);
}
