// Asn1Text: BER values written as text, as record texts of the KUV servers and the SUTRS
// and GRS-1 records of the gateway hold them. Such a text begins with "!ASN1!".
//
// Items (white space between them is skipped):
//   !...!          skipped (the leading "!ASN1!" is one)
//   [tag]          the tag of the next value: an optional class letter U, A, C or P (either
//                  case; none: context) and a C integer (decimal, 0x hex, 0 octal); the rest
//                  up to "]" is skipped. A tag followed by another tag (or by the end of its
//                  group) is written as an empty constructed element.
//   "text"         octets (a doubled quote stands for one quote)
//   'hex'          octets from pairs of hexadecimal digits
//   %n'hex'        a BIT STRING of n bits
//   <number>       an INTEGER (C syntax)
//   #number#       a REAL (C syntax)
//   T, F           a BOOLEAN
//   |dotted OID|   an OBJECT IDENTIFIER
//   {items} (items) a constructed value; a group directly after an opening bracket with no
//                  tag of its own is a SEQUENCE ([UNIVERSAL 16]).
// Every value needs a tag. The encoding is written backwards, so the items of a group are
// given in reverse order: the last element of the value comes first in the text.
#pragma once

#include <cstddef>

#include "z3950/codec/snaccrt.h"

// Encodes text[0..length) into the generic buffer (backwards). Stops at the end of the
// text or at a closing "}" or ")" that no group of the text opened. Answers the characters
// consumed, or -1 (the buffer reports a write error), -2 (an unterminated item, a group
// closed by the wrong character, or groups nested deeper than 64), -3 (a value without a
// tag) or -4 (a character that starts no item, or an item whose content is not valid:
// a bad number, hex digit, OID or bit count). *encodedLength gets the octets written.
long Asn1TextEncode(const char* text, size_t length, GenBuf* b, unsigned long* encodedLength);

// Replaces an Asn1Text in its buffer by its BER: answers 0 and sets *length to the BER
// length; -1 when the text is not longer than 5 bytes, does not begin with "!ASN1!", or
// does not encode as a whole; -2 when the BER would be longer than the text.
int Asn1TextToBer(char* text, size_t* length);
