// The find parser: turns a user's search statement (operator words, fields, phrases,
// thesaurus terms, history references "#n") into a display text and the DXP text a search
// engine sends. It works for one database, whose field table, stopwords, thesaurus and
// configuration decide what a statement may hold. The operator table, the error record of
// the parse in progress and the DXP output are process-wide: one parse at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/mm.h"
#include "lib/base/object.h"

// Filled by Parse: offset and length of the offending token in the reformatted statement
// and the error code; all 0 after a successful parse.
struct SearchError {
  int32_t Offset;
  int32_t Length;
  int32_t Code;
};

// One result: copies of the display and DXP handles (the caller frees both) and 0 for a
// statement, 1 for a sub-search of it.
struct SearchElement {
  mmHandle Display;
  mmHandle Dxp;
  int32_t SubSearch;
};

// Error codes of a statement. fpTOO_DEEP: parentheses nested deeper than the parser follows
// (64 levels), in a statement whose parentheses match.
enum : int32_t {
  fpEMPTY = 1, fpOPEN_QUOTE = 2, fpNO_HISTORY = 3, fpNO_NUMBER = 4, fpBAD_NUMBER = 5, fpBEYOND_HISTORY = 6,
  fpBAD_REFERENCE = 7, fpIN = 8, fpFIELD = 9, fpCOMPARISON = 10, fpSUBHEADING_OPERAND = 12, fpOPERAND = 13,
  fpTREE = 14, fpPARENTHESES = 15, fpCOMMA = 16, fpBRACE = 17, fpNOT_COMPARABLE = 18, fpRANGE = 19,
  fpTHES_OPERAND = 20, fpTHES_TERM = 21, fpSUBHEADING = 22, fpSUBHEADING_TERM = 23, fpSTOPWORDS = 24,
  fpWILDCARD = 25, fpTREE_NUMBER = 26, fpTOO_MANY = 27, fpNOT_SINGLE = 28, fpNOT_RANGE = 29,
  fpTOO_DEEP = 30,
};

inline constexpr uint32_t cFP_OPERATORS = 29;
inline constexpr uint32_t cFP_NAME_MAX = 32;

class FindParser {
 public:
  virtual uint32_t Activate() { CoreNotOffered(); return 0; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  virtual bool Parse(const char* text, SearchError* error) { (void)text, (void)error; CoreNotOffered(); return false; }
  virtual uint32_t CountSearchElements() { CoreNotOffered(); return 0; }
  virtual bool SkiptoElement(uint32_t n, SearchElement* element) { (void)n, (void)element; CoreNotOffered(); return false; }
  virtual bool SetOperatorLanguage(const char* language) { (void)language; CoreNotOffered(); return false; }
  virtual const char* GetOperatorLanguage() { CoreNotOffered(); return ""; }
  // The statement with the operator names of `toLanguage`; "" when it does not parse.
  virtual const char* TranslateSearch(const char* statement, const char* fromLanguage, const char* toLanguage) {
    (void)statement, (void)fromLanguage, (void)toLanguage;
    CoreNotOffered();
    return "";
  }

  mmHandle PrivateHandle = mmHNULL;
  void* Private = nullptr;
  uint32_t ActivateCount = 0;
};

// `database` is a VDB handle the parser uses but does not own.
mmHandle UIFindParserCreate(mmHandle database, bool splitTerms, bool multiStatement);
FindParser* UIFindParserPtrCreate(void* object, mmHandle database, bool splitTerms, bool multiStatement);

// Which bytes of a statement the parser reads as no history reference: text in quotes or
// braces, a bracketed comment, what reformatting drops. A "#n" elsewhere is a reference.
std::vector<bool> FPTermBytes(const std::string& statement);

// The current name of operator-table entry i (upper case), for tests and callers that show them.
const char* FPOperatorName(uint32_t index);
