// Translation of type-1 (RPN) queries into the KUV servers' DXP search text. Operators
// become AND(, OR(, NOT(, WSEQ(n, WNEAR(n, SNEAR(; each operand becomes a quoted term or a
// word sequence, restricted to the fields that its bib-1 use attribute maps to through
// the attribute map "kuvzbib1.cfg"; attributes the servers cannot honour are refused
// with their bib-1 diagnostic. Texts grow as needed. A term's words are cut and normalised
// by the build tools' word rules, so that no word can end its DXP string.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/util/config.h"
#include "z3950/codec/codec.h"
#include "z3950/codec/pdu.h"

// The attribute map file, one item per use attribute: "<set OID>.<value> = TI,AU" or "*F".
inline constexpr const char* cATTRIBUTE_MAP_FILE = "kuvzbib1.cfg";
// The first bad entry of attribute-map text (one that no query can use: no "=", a tag that
// is not "<set OID>.<value>", a section, or a value that is not "*F" or a list of field
// names): its line number, 1 for the first, with the reason in `why`; 0 when every entry
// is good. Blank lines, "#" lines and /* */ comments are skipped.
unsigned FirstBadMapEntry(std::string_view text, std::string* why);
// A chain of one Boolean operator nested at most this deep is written as it is nested.
inline constexpr int cDXP_KEEP_CHAIN_DEPTH = 16;
// Use attribute mapping that searches every field.
inline constexpr const char* cALL_FIELDS = "*F";

// Structure classes of a term.
inline constexpr int cSTRUCTURE_WORDLIST = 6;
inline constexpr int cSTRUCTURE_PERSONAL_NAME = 101;
inline constexpr int cSTRUCTURE_CORPORATE_NAME = 102;

struct QueryContext {
  Config* attributeMap = nullptr;
  // Appends the searchable fields that the comma-separated `names` find, each as
  // quote + name + quote, separated by ","; false when none is searchable.
  std::function<bool(const char* names, const char* quote, std::string* out)> fields;
  // The stored DXP text of a named result set, or null when no set has that name.
  std::function<const char*(std::string_view name)> storedSet;
  int diagnostic = 0;  // the bib-1 code of the refusal
  std::string diagnosticInfo;  // why, when the code alone does not say it (for addinfo and the log)
  // Why the fields may be missing: the field tables of the databases that could not be read
  // (logged when they were opened). A use attribute that finds no searchable field gets it
  // as the additional information of its 114.
  std::string fieldsUnread;
  int operators = 0;           // operators translated so far (at most cQUERY_MAX_OPERATORS)
  // The databases' character set (item C00.ALL): terms are sent in it. Empty: PC-437.
  std::string charset;
};

// A term as the client typed it (UTF-8 when it is valid UTF-8, else Latin-1) in the
// database character set `charset`: "PC-437" (and empty), "PC-850", "ISO-8859-1" ("ANSI",
// "Latin-1"), or "UTF-8". The term is normalised to NFC first, so that decomposed UTF-8 is
// the same term as precomposed or Latin-1, for Search and Scan. Every character the set
// has becomes its byte there, whether the tools count it as a letter or not (code page
// 437's ß, 0xE1, is none: words drop it as the index did); a letter (or number) of any
// script that the set lacks is sent as its Latin base form, by ICU's transliteration
// (ș s, ǫ o, ﬁ fi), and anything else as a blank, a word break. A combining mark (Unicode
// category M) that NFC left standing joins the letter before it and is left out.
std::string TermInCharset(std::string_view text, std::string_view charset);

// Translates the query (type-1 or type-101) into DXP, upper-cased. False with
// ctx->diagnostic set when it is refused; false with no code for other query types. A
// query of more than cQUERY_MAX_OPERATORS operators is refused with diagnostic 6. A chain
// of ANDs (or of ORs) nested more than cDXP_KEEP_CHAIN_DEPTH deep, such as a list of
// ORed numbers, is written as a balanced tree of the same operands in the same order, and
// such a chain of NOTs, ((a NOT b) NOT c) ..., as a NOT of a balanced OR (b, c, ...), so
// that the servers get a search nested about log2(n) deep, not n.
bool QueryToDxp(QueryContext* ctx, const z3950::Query* query, std::string* out);
// Appends one RPN structure.
bool RpnToDxp(QueryContext* ctx, const z3950::RPNStructure* rpn, const AsnOid* attributeSet, std::string* out);
// One operand: its DXP text and its field list (quoted with `quote`: a double quote for
// searches, empty for Scan). `structure` gets the structure attribute (0: none).
bool TermToDxp(QueryContext* ctx, const z3950::AttributesPlusTerm* term, const AsnOid* attributeSet,
               std::string* operand, std::string* fieldList, const char* quote, int* structure = nullptr);
// The mapping of a use attribute (numeric or complex), or false when the map has none.
bool MapUseAttribute(const QueryContext& ctx, const z3950::AttributeElement* element, const AsnOid* attributeSet,
                     std::string* out);
// Appends the words of `text` as quoted terms separated by ",": the index words that the
// build tools would make of the text (indexwords::SearchWords, lib/pack/words.h), so that a
// word is searched as the index holds it ("baker's" is BAKERS), wildcards kept.
// Answers the number of words appended.
int QuoteTerm(std::string* out, std::string_view text);
