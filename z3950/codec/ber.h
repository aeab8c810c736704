// BER identifier and length octets, and the framer that cuts whole PDUs out of the byte
// stream of a connection. The decoder is only ever given the exact bytes of one framed PDU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "z3950/codec/snaccrt.h"

// Tag classes as they stand in the identifier octet's top two bits.
inline constexpr int cBER_UNIVERSAL = 0;
inline constexpr int cBER_APPLICATION = 1;
inline constexpr int cBER_CONTEXT = 2;
inline constexpr int cBER_PRIVATE = 3;

// The largest tag number the codec reads (four subsequent identifier octets).
inline constexpr uint32_t cBER_MAX_TAG = (1u << 28) - 1;

struct BerHeader {
  int tagClass = 0;           // cBER_UNIVERSAL ... cBER_PRIVATE
  bool constructed = false;
  uint32_t tagNumber = 0;
  bool indefinite = false;    // length octet 0x80 (constructed only)
  size_t length = 0;          // content length (definite form)
  size_t headerLength = 0;    // identifier and length octets
};

enum class BerStatus { kOk, kNeedMore, kMalformed };

// Reads the identifier and length octets at p[0..n). kNeedMore when they are cut off at
// n; kMalformed for an indefinite primitive, a reserved length octet, more than four
// length octets or a tag number beyond cBER_MAX_TAG. The content length is not checked
// against n.
BerStatus BerReadHeader(const uint8_t* p, size_t n, BerHeader* h);

// The length of the one definite-length BER element at p[0..n) with every constructed
// content walked element by element (at most `maxDepth` deep), or 0 when the bytes do not
// begin with such an element: a cut-off or malformed header, an indefinite length, or a
// content that does not end where its length says.
size_t BerDefiniteElementSize(const uint8_t* p, size_t n, int maxDepth = 64);

// Writes identifier or length octets backwards into a generic buffer (as the table
// encoder does); each answers the number of octets written.
unsigned long BerEncTagRvs(GenBuf* b, int tagClass, bool constructed, uint32_t number);
unsigned long BerEncLengthRvs(GenBuf* b, unsigned long length);

enum class FrameStatus {
  kPdu,        // a whole PDU is ready
  kNeedMore,   // the bytes so far end inside a PDU
  kTooLarge,   // a PDU longer than the cap was met; its bytes are being skipped
  kMalformed,  // the stream is not BER: nothing further can be framed from it
};

// Cuts whole BER elements (definite or indefinite length, nested to any depth) out of a
// byte stream. Bytes are fed as they arrive, in pieces of any size. A PDU over the cap is
// never buffered: its bytes are skipped as they come and framing goes on after it.
class PduFramer {
 public:
  explicit PduFramer(size_t maxPdu);

  // Appends bytes read from the connection.
  void Feed(const void* data, size_t n);

  // The next whole PDU from the bytes fed so far. With kPdu, *pdu holds exactly its
  // bytes, valid until the next call of Feed or Next. kTooLarge is answered once for each
  // PDU over the cap. After kMalformed every call answers kMalformed.
  FrameStatus Next(std::span<const uint8_t>* pdu);

  // Bytes fed and not yet handed out or skipped.
  size_t Buffered() const { return buf_.size() - start_; }
  size_t MaxPdu() const { return max_; }
  // A new cap, from the PDU being framed on.
  void SetMaxPdu(size_t maxPdu) { max_ = maxPdu; }
  // The length that the last PDU answered kTooLarge announced (header included); 0 for one
  // of indefinite length, which ran over the cap.
  size_t TooLargeLength() const { return tooLarge_; }

 private:
  void Compact();

  std::vector<uint8_t> buf_;
  size_t start_ = 0;         // first byte of the PDU being framed
  size_t handedOut_ = 0;     // bytes of the PDU handed out by the last Next
  size_t max_;
  // Scanner state over buf_[start_ + pos_ ...].
  size_t pos_ = 0;           // bytes of the current PDU scanned so far
  size_t depth_ = 0;         // open indefinite-length elements
  size_t skip_ = 0;          // content bytes of a definite element still to pass over
  bool started_ = false;     // the PDU's own header has been read
  bool discarding_ = false;  // the current PDU is over the cap
  bool broken_ = false;
  size_t tooLarge_ = 0;
};
