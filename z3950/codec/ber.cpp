/*
 * Reads and writes BER identifier and length octets and cuts a connection's byte stream into whole
 * PDUs. BerReadHeader is the one parser: BerDefiniteElementSize walks nested definite elements
 * with it, and PduFramer::Next scans headers with it, passing over definite contents and counting
 * open indefinite elements until the outermost one closes. The two encoders write octets in
 * reverse into a GenBuf, so a caller writes content, then length, then tag. The span Next hands
 * out points into buf_ and is released by the Compact at the start of the next Feed or Next.
 */
#include "z3950/codec/ber.h"

#include <algorithm>

BerStatus BerReadHeader(const uint8_t* p, size_t n, BerHeader* h) {
  size_t i = 0;
  if (n < 1) return BerStatus::kNeedMore;
  const uint8_t first = p[i++];
  h->tagClass = first >> 6;
  h->constructed = (first & 0x20) != 0;
  uint32_t number = first & 0x1F;
  // High-tag form: base-128 groups, high bit set on every group but the last; 0x9F 0x81 0x00 gives
  // (1 << 7) | 0 = 128. A fifth group is refused, which caps the number at 28 bits.
  if (number == 0x1F) {
    number = 0;
    for (int k = 0;; ++k) {
      if (k == 4) return BerStatus::kMalformed;
      if (i >= n) return BerStatus::kNeedMore;
      const uint8_t b = p[i++];
      number = (number << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
  }
  h->tagNumber = number;
  if (i >= n) return BerStatus::kNeedMore;
  const uint8_t lb = p[i++];
  h->indefinite = false;
  h->length = 0;
  if (lb < 0x80) {
    h->length = lb;
  } else if (lb == 0x80) {
    if (!h->constructed) return BerStatus::kMalformed;
    h->indefinite = true;
  } else {
    // Long form: the low seven bits count big-endian length octets; 0x82 0x01 0x00 gives 256.
    const size_t count = lb & 0x7F;
    if (count > 4) return BerStatus::kMalformed;  // 0xFF (reserved) included
    if (n - i < count) return BerStatus::kNeedMore;
    size_t len = 0;
    for (size_t k = 0; k < count; ++k) len = (len << 8) | p[i++];
    h->length = len;
  }
  h->headerLength = i;
  return BerStatus::kOk;
}

size_t BerDefiniteElementSize(const uint8_t* p, size_t n, int maxDepth) {
  BerHeader h;
  if (maxDepth < 0 || BerReadHeader(p, n, &h) != BerStatus::kOk || h.indefinite) return 0;
  // Subtracting from n, rather than adding to headerLength, keeps a huge announced length from
  // wrapping around.
  if (n - h.headerLength < h.length) return 0;
  const size_t size = h.headerLength + h.length;
  if (h.constructed) {
    // Each inner call sees only the bytes up to this element's end, so an inner element that runs
    // past it answers 0 and fails the whole element.
    for (size_t at = h.headerLength; at < size;) {
      const size_t inner = BerDefiniteElementSize(p + at, size - at, maxDepth - 1);
      if (inner == 0) return 0;
      at += inner;
    }
  }
  return size;
}

unsigned long BerEncTagRvs(GenBuf* b, int tagClass, bool constructed, uint32_t number) {
  const unsigned char lead = static_cast<unsigned char>((tagClass << 6) | (constructed ? 0x20 : 0));
  // Numbers 0 to 30 fit the identifier octet; larger ones use 0x1F and follow-on groups written
  // last group first. 200 writes 0x48, 0x81, then the lead octet, and answers 3.
  if (number < 31) {
    BufPutByteRvs(b, static_cast<unsigned char>(lead | number));
    return 1;
  }
  unsigned long written = 1;
  BufPutByteRvs(b, static_cast<unsigned char>(number & 0x7F));
  for (number >>= 7; number != 0; number >>= 7, ++written) {
    BufPutByteRvs(b, static_cast<unsigned char>(0x80 | (number & 0x7F)));
  }
  BufPutByteRvs(b, static_cast<unsigned char>(lead | 0x1F));
  return written + 1;
}

unsigned long BerEncLengthRvs(GenBuf* b, unsigned long length) {
  // Long form writes the least significant octet first, so it reads big-endian forwards: 300
  // writes 0x2C, 0x01, 0x82 and answers 3.
  if (length < 0x80) {
    BufPutByteRvs(b, static_cast<unsigned char>(length));
    return 1;
  }
  unsigned long count = 0;
  for (unsigned long v = length; v != 0; v >>= 8, ++count) {
    BufPutByteRvs(b, static_cast<unsigned char>(v & 0xFF));
  }
  BufPutByteRvs(b, static_cast<unsigned char>(0x80 | count));
  return count + 1;
}

PduFramer::PduFramer(size_t maxPdu) : max_(maxPdu) {}

void PduFramer::Feed(const void* data, size_t n) {
  if (broken_ || n == 0) return;
  Compact();
  const uint8_t* p = static_cast<const uint8_t*>(data);
  buf_.insert(buf_.end(), p, p + n);
}

// Moves start_ past the PDU handed out last, freeing its span. The consumed prefix is erased only
// when it exceeds 4096 bytes and half the vector, so erasing does not happen on every call.
void PduFramer::Compact() {
  start_ += handedOut_;
  handedOut_ = 0;
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  } else if (start_ > 4096 && start_ > buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
}

FrameStatus PduFramer::Next(std::span<const uint8_t>* pdu) {
  if (broken_) return FrameStatus::kMalformed;
  Compact();
  // Drops the bytes scanned so far of a PDU over the cap.
  auto dropScanned = [this]() {
    start_ += pos_;
    pos_ = 0;
    Compact();
  };
  for (;;) {
    // Definite PDUs over the cap are caught at their header, so only an indefinite one gets here;
    // tooLarge_ 0 marks that case.
    if (!discarding_ && pos_ > max_) {  // an indefinite-length PDU ran over the cap
      discarding_ = true;
      tooLarge_ = 0;
      dropScanned();
      return FrameStatus::kTooLarge;
    }
    const uint8_t* base = buf_.data() + start_;
    const size_t avail = buf_.size() - start_;
    if (skip_ > 0) {
      const size_t step = std::min(skip_, avail - pos_);
      pos_ += step;
      skip_ -= step;
      if (discarding_) dropScanned();
      // When not discarding and pos_ has passed the cap, the loop goes on so that the check above
      // answers kTooLarge.
      if (skip_ > 0 && (discarding_ || pos_ <= max_)) return FrameStatus::kNeedMore;
      continue;
    }
    // With skip_ at 0 and no indefinite element open, the outermost element is complete.
    // handedOut_ lets the next Compact move start_ past it. A discarded PDU's tail is dropped and
    // scanning goes on.
    if (started_ && depth_ == 0) {  // the PDU ends here
      const size_t len = pos_;
      const bool dropped = discarding_;
      started_ = discarding_ = false;
      if (dropped) {
        dropScanned();
        continue;
      }
      pos_ = 0;
      handedOut_ = len;
      *pdu = std::span<const uint8_t>(base, len);
      return FrameStatus::kPdu;
    }
    BerHeader h;
    const BerStatus st = BerReadHeader(base + pos_, avail - pos_, &h);
    if (st == BerStatus::kMalformed) {
      broken_ = true;
      buf_.clear();
      start_ = pos_ = handedOut_ = 0;
      return FrameStatus::kMalformed;
    }
    if (st == BerStatus::kNeedMore) return FrameStatus::kNeedMore;
    // The PDU's own header: a definite length over the cap is known at once, so the header and
    // whatever content has already arrived are dropped, and skip_ counts the rest.
    if (!started_) {
      started_ = true;
      if (!h.indefinite && h.headerLength + h.length > max_) {
        discarding_ = true;
        tooLarge_ = h.headerLength + h.length;
        pos_ = h.headerLength;
        skip_ = h.length;
        dropScanned();
        const size_t step = std::min(skip_, buf_.size() - start_);  // drop what is here already
        skip_ -= step;
        pos_ = step;
        dropScanned();
        return FrameStatus::kTooLarge;
      }
    } else if (depth_ > 0 && h.tagClass == 0 && h.tagNumber == 0 && !h.constructed && h.length == 0) {
      depth_--;  // end-of-contents octets
      pos_ += h.headerLength;
      continue;
    }
    pos_ += h.headerLength;
    // A definite element, constructed or not, is passed over whole through skip_; its inner
    // headers are not read.
    if (h.indefinite) {
      depth_++;
    } else {
      skip_ = h.length;
    }
  }
}
