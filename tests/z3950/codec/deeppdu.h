// PDUs written byte by byte, as libyaz cannot make them: nested as deep as a test asks
// (libyaz refuses to encode values nested about 2,000 deep), a searchRequest whose query
// is a chain of operators, and the segments of a constructed OCTET STRING; and a
// searchRequest with any query element (type-0, a type no one knows).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kuvztest {

// BER length octets: the short form, or the long form in three bytes.
inline std::string BerLength(size_t n) {
  if (n < 128) return std::string(1, static_cast<char>(n));
  return std::string("\x83", 1) + static_cast<char>(n >> 16) + static_cast<char>(n >> 8) + static_cast<char>(n);
}

// An element of definite length: the tag octets, the length, the content.
inline std::string BerElement(const std::string& tag, const std::string& content) {
  return tag + BerLength(content.size()) + content;
}

// smallSetUpperBound 0, largeSetLowerBound 1, mediumSetPresentNumber 0, replaceIndicator,
// resultSetName "1": the fields of a searchRequest between referenceId and databaseNames.
inline const std::string kSearchBounds("\x8D\x01\x00\x8E\x01\x01\x8F\x01\x00\x90\x01\x01\x91\x01\x31", 15);

// A searchRequest (referenceId `ref`, database `database`) whose query is the element
// `query` (the chosen alternative of Query, as it stands inside the [21] tag).
inline std::string SearchPdu(const std::string& query, const std::string& database, const std::string& ref,
                             const std::string& bounds = kSearchBounds) {
  const std::string body = BerElement("\x82", ref) + bounds +
                           BerElement("\xB2", BerElement("\x9F\x69", database)) + BerElement("\xB5", query);
  return BerElement("\xB6", body);
}

// A searchRequest (referenceId "ref", database `database`) whose type-1 query is a chain
// of `levels` operators over the attribute-less term `term` (at most 90 bytes), nested to
// the left ((t op t) op t) ... or to the right t op (t op (t ...)); the operators (0 and, 1
// or, 2 and-not) are taken in turn from `ops`, the innermost first.
inline std::string ChainSearch(int levels, const std::vector<int>& ops, bool right, const std::string& term,
                               const std::string& database = "Public") {
  // Each level: rpnRpnOp [1] IMPLICIT SEQUENCE { rpn1, rpn2, op }, the tree so far one of
  // the two and a leaf the other.
  const char t = static_cast<char>(term.size());
  const std::string leaf = std::string("\xA0", 1) + static_cast<char>(t + 9) + "\xBF\x66" + static_cast<char>(t + 6) +
                           std::string("\xBF\x2C\x00\x9F\x2D", 5) + t + term;
  std::string rpn = leaf;
  for (int i = 0; i < levels; ++i) {
    const int op = ops[static_cast<size_t>(i) % ops.size()];
    const std::string opBytes = std::string("\xBF\x2E\x02", 3) + static_cast<char>(0x80 + op) + '\0';
    rpn = BerElement("\xA1", (right ? leaf + rpn : rpn + leaf) + opBytes);
  }
  const std::string query = std::string("\x06\x07\x2A\x86\x48\xCE\x13\x03\x01", 9) + rpn;
  return SearchPdu(BerElement("\xA1", query), database, "ref");
}

// A left-deep chain of `levels` operators `op` over the term "x".
inline std::string DeepSearch(int levels, const std::string& database = "Public", int op = 0) {
  return ChainSearch(levels, {op}, false, "x", database);
}

// The content of a constructed OCTET STRING of one byte cut into segments nested `levels`
// deep, in indefinite lengths.
inline std::string DeepOctets(int levels) {
  std::string v("\x04\x01x", 3);
  for (int i = 1; i < levels; ++i) v = std::string("\x24\x80", 2) + v + std::string(2, '\0');
  return v;
}

}  // namespace kuvztest
