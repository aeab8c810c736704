/*
 * Reads arithmetic-coded record fields from a compressed text file. Construction opens the file
 * and parses the model file into per-group frequency models and a field-to-model map. LoadRecord
 * reads the directory stored at a record's offset: each entry gives one field's bit count, and the
 * field bits themselves are packed just before the directory. GetField finds a field's bits
 * through that directory, reads the bytes that span them and decodes them with the field's model,
 * while GetFieldLength answers only the bit count. Every load needs the object active, because
 * only activation locks the private CtxData block into Private.
 */
#include "lib/db/local/ctxfile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/util/array.h"
#include "lib/util/qbfileio.h"

namespace {

constexpr int cCTX_CATEGORY = 2;
constexpr int cCTX_CACHE_MODE = 0x8001;
constexpr uint32_t cCODE_BITS = 17;
// 17-bit coder registers: cTOP is the full range, and the half and quarter points drive the
// renormalisation steps in Decode.
constexpr uint32_t cTOP = 0x1FFFF, cHALF = 0x10000, cQUARTER = 0x8000, cTHREE_QUARTERS = 0x18000;

// The phrases of symbols 256 to 271 of a model with base 272.
const char* const kBuiltInPhrases[16] = {"", "", "", "", "", "", "", "", "", "\x01\n\n", "\x01\n", "\x01.\x02 ",
                                         "\x01;\x02 ", "\x01\x02", "\x01 ", "\x01"};

uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// symbols counts byte values plus phrases; symbol s owns the frequency interval [cumulative[s],
// cumulative[s+1]) out of cCTX_TOTAL.
struct Model {
  uint32_t symbols = 0;
  uint32_t base = 272;
  std::vector<std::string> phrases;  // symbols 256 and up
  std::vector<uint16_t> cumulative;  // symbols + 1, from 0 up to 0x8000
};

// One directory entry: the field number byte and that field's bit count, where 0xFFFF means the
// next entry of the same field adds on.
struct Entry {
  uint8_t field;
  uint16_t bits;
};

// Reads 16-bit values of the model file with bounds.
struct ModelReader {
  const uint8_t* p;
  uint32_t size, at = 0;
  // Answers false, leaving v and the position unchanged, when fewer than two bytes remain.
  bool Next(uint32_t* v) {
    if (size - at < 2) return false;
    *v = LE16(p + at);
    at += 2;
    return true;
  }
  // Takes a NUL-terminated string and steps past its terminator; answers false when no NUL follows
  // the position.
  bool Text(std::string* s) {
    const void* end = at < size ? std::memchr(p + at, 0, size - at) : nullptr;
    if (end == nullptr) return false;
    size_t n = static_cast<const uint8_t*>(end) - (p + at);
    s->assign(reinterpret_cast<const char*>(p + at), n);
    at += static_cast<uint32_t>(n) + 1;
    return true;
  }
};

// Bits of a field, most significant bit of each byte first; after `length` bits, zeros.
struct BitSource {
  const uint8_t* bytes;
  uint32_t first, length, taken = 0;
  // Positions past length read as 0 but still count in taken, which Decode checks to notice that
  // the field is used up.
  uint32_t Next() {
    uint32_t bit = 0;
    if (taken < length) {
      uint32_t at = first + taken;
      bit = (bytes[at / 8] >> (7 - at % 8)) & 1;
    }
    ++taken;
    return bit;
  }
};

// Private state of one open compressed file: the file object built in place in fileObject, the
// parsed models, and the directory of the last loaded record with the place where its bits start.
struct CtxData {
  alignas(16) unsigned char fileObject[cQBFILE_OBJECT_SIZE];
  QBFile* file = nullptr;
  uint32_t readAhead = 0;
  // Model index per field number; -1 marks fields the model file does not list, and GetField
  // refuses those.
  std::vector<int32_t> map = std::vector<int32_t>(cCTX_FIELDS, -1);
  std::vector<Model> models;
  bool loaded = false;
  uint32_t offset = 0;
  std::vector<Entry> directory;
  uint32_t bitsStart = 0;

  ~CtxData() {
    if (file != nullptr) {
      file->Close();
      file->Destroy();
    }
  }

  // Parses the model file; 0 or the error code.
  int ReadModels(const uint8_t* bytes, uint32_t size) {
    // The layout is: groups of a count followed by that many field numbers, ended by a zero count
    // (group k maps its fields to model k, and a field listed twice keeps the later group); then
    // per model a phrase count, a base when that count is nonzero, and the phrase strings; then
    // per model three header words and its cumulative table.
    ModelReader r{bytes, size};
    uint32_t count = 0, group = 0;
    for (;; ++group) {
      if (!r.Next(&count)) return ecCtxModelInconsistent;
      if (count == 0) break;
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t field = 0;
        if (!r.Next(&field) || field >= cCTX_FIELDS) return ecCtxModelInconsistent;
        map[field] = static_cast<int32_t>(group);
      }
    }
    models.resize(group);
    for (Model& m : models) {
      uint32_t phrases = 0;
      if (!r.Next(&phrases)) return ecCtxModelInconsistent;
      // A zero phrase count reads no base, so the model keeps base 272 and gets only the built-in
      // phrases.
      if (phrases != 0 && (!r.Next(&m.base) || (m.base != 256 && m.base != 272))) return ecCtxModelInconsistent;
      if (m.base == 272) m.phrases.assign(kBuiltInPhrases, kBuiltInPhrases + 16);
      for (uint32_t i = 0; i < phrases; ++i) {
        std::string s;
        if (!r.Text(&s)) return ecCtxModelInconsistent;
        m.phrases.push_back(s);
      }
      // With base 272 and 3 file phrases, symbols is 275: bytes 0-255, built-ins 256-271 and file
      // phrases 272-274, which matches the lookup phrases[symbol - 256].
      m.symbols = m.base + phrases;
    }
    for (Model& m : models) {
      uint32_t header[3];
      for (uint32_t& h : header)
        if (!r.Next(&h)) return ecCtxModelInconsistent;
      // Only the first header word is checked, against the symbol count; the other two are read
      // and not used.
      if (header[0] != m.symbols) return ecCtxModelInconsistent;
      m.cumulative.resize(m.symbols + 1);
      uint32_t last = 0;
      for (uint16_t& c : m.cumulative) {
        uint32_t v = 0;
        // The table holds symbols + 1 non-decreasing values.
        if (!r.Next(&v) || v < last) return ecCtxModelInconsistent;
        c = static_cast<uint16_t>(last = v);
      }
      if (m.cumulative.front() != 0 || m.cumulative.back() != cCTX_TOTAL) return ecCtxModelInconsistent;
    }
    return 0;
  }

  // The decoded text of `length` bits from bit `first` of `bytes`; false when it runs away.
  static bool Decode(const Model& m, const uint8_t* bytes, uint32_t first, uint32_t length, std::string* out) {
    // The coder starts with 17 bits of code and the full range. Each step places the code in the
    // cumulative table, narrows [low, high] to the chosen symbol's interval and shifts out the
    // bits that are settled.
    BitSource in{bytes, first, length};
    int64_t low = 0, high = cTOP, code = 0;
    for (uint32_t i = 0; i < cCODE_BITS; ++i) code = (code << 1) | in.Next();
    // The output always begins with the byte 0x02; GetField drops only a trailing 0x02, so this
    // one stays.
    out->assign(1, '\x02');
    for (;;) {
      if (code < low || code > high) return true;  // bits that no encoder wrote: stop here
      const int64_t range = high - low + 1;
      // Scales the code's place within the range to 0..0x7FFF. With low 0, high 0x1FFFF and code
      // 0x10000, range is 0x20000 and scaled is (0x80000000 | 0x7FFF) / 0x20000 = 0x4000, the
      // middle of the table.
      const int64_t scaled = (((code - low) << 15) | 0x7FFF) / range;
      // The symbol whose frequency interval holds the scaled value.
      auto upper = std::upper_bound(m.cumulative.begin() + 1, m.cumulative.end(), static_cast<uint16_t>(scaled));
      if (upper == m.cumulative.end()) return true;
      // upper is the first entry above scaled, so cumulative[symbol] <= scaled < cumulative[symbol
      // + 1] holds; a symbol with zero frequency is never chosen.
      const uint32_t symbol = static_cast<uint32_t>(upper - m.cumulative.begin()) - 1;
      high = low + range * m.cumulative[symbol + 1] / cCTX_TOTAL - 1;
      low = low + range * m.cumulative[symbol] / cCTX_TOTAL;
      for (;;) {
        // The three cases shift out a settled 0 bit, a settled 1 bit, or a range straddling the
        // middle; the loop stops once the range crosses the midpoint by more than a quarter.
        if (high < cHALF) {
        } else if (low >= cHALF) {
          low -= cHALF, high -= cHALF, code -= cHALF;
        } else if (low >= cQUARTER && high < cTHREE_QUARTERS) {
          low -= cQUARTER, high -= cQUARTER, code -= cQUARTER;
        } else {
          break;
        }
        low <<= 1;
        high = (high << 1) | 1;
        code = (code << 1) | in.Next();
      }
      // taken includes the 17 bits of the initial fill, so the symbol just decoded is kept only
      // while the field still has bits left to read.
      if (in.taken >= length) return true;
      if (symbol < 256) out->push_back(static_cast<char>(symbol));
      else out->append(m.phrases[symbol - 256]);
      if (out->size() > cCTX_OUTPUT_MAX) return false;
    }
  }
};

class CompressedTextImpl final : public CompressedText {
 public:
  CompressedTextImpl(const char* path, const char* modelPath) {
    // The zeroed block is constructed into and then unlocked; Activate locks it again into
    // Private.
    void* memory = CoreLockAlloc(&PrivateHandle, sizeof(CtxData), mmBLOCK | mmZERO, cCTX_CATEGORY, 0);
    auto* data = ::new (memory) CtxData();
    mmUnlock(PrivateHandle);
    int error = Open(data, path, modelPath);
    // A failed open destroys the data and leaves PrivateHandle null, so Activate never sets
    // Private and every later call fails.
    if (error != 0) {
      SetError(error, modelPath ? modelPath : "");
      data->~CtxData();
      mmFree(PrivateHandle);
      PrivateHandle = mmHNULL;
    }
  }

  // Only the first of nested activations locks the block, and only the last deactivation unlocks
  // it.
  int Activate() override {
    if (CoreActivateFirst(this) && PrivateHandle != mmHNULL) Private = mmLock(PrivateHandle);
    return 1;
  }
  int DeActivate() override {
    if (CoreDeActivateLast(this) && PrivateHandle != mmHNULL) {
      mmUnlock(PrivateHandle);
      Private = nullptr;
    }
    return 1;
  }
  int Destroy() override {
    // Destroying an active object is refused; the CtxData destructor closes and destroys the file.
    if (!CoreAssertInactive(this)) return 0;
    if (PrivateHandle != mmHNULL) {
      static_cast<CtxData*>(mmLock(PrivateHandle))->~CtxData();
      mmUnlock(PrivateHandle);
      mmFree(PrivateHandle);
      PrivateHandle = mmHNULL;
    }
    CoreObjectEnd(this);
    return 1;
  }

  bool LoadRecord(uint32_t offset, uint32_t sizeHint) override {
    CtxData* d = Data();
    if (d == nullptr) return false;
    // Loading the same offset again keeps the directory already parsed.
    if (d->loaded && d->offset == offset) return true;
    d->loaded = false;
    d->directory.clear();
    // Warm the file layer with the text before the directory and the directory itself.
    uint32_t room = d->readAhead > 2048 ? d->readAhead - 2048 : 0;
    uint32_t hint = std::min(sizeHint, room);
    uint32_t from = offset > hint ? offset - hint : 0;
    d->file->Read(nullptr, static_cast<int32_t>(from), offset - from + 2048, d->readAhead);
    uint8_t head[2];
    // The file layer takes the offset as int32_t, hence the bound.
    if (offset > INT32_MAX - 2 || d->file->Read(head, static_cast<int32_t>(offset), 2, 0) != 2) return false;
    // The first two bytes give the directory size in bytes; each entry takes three bytes, and any
    // bytes left over are ignored.
    uint32_t entries = LE16(head) / 3;
    std::vector<uint8_t> raw(entries * 3);
    if (entries > 0 && d->file->Read(raw.data(), static_cast<int32_t>(offset + 2), entries * 3, 0) != entries * 3)
      return false;
    uint64_t bits = 0;
    for (uint32_t i = 0; i < entries; ++i) {
      Entry e{raw[3 * i], LE16(&raw[3 * i + 1])};
      bits += e.bits;
      d->directory.push_back(e);
    }
    uint64_t bytes = (bits + 7) / 8;
    // The field bits sit just before the directory: entries of 10 and 14 bits fill 3 bytes, so
    // they start at offset - 3.
    if (bytes > offset) {  // the bits would begin before the file
      d->directory.clear();
      return false;
    }
    d->bitsStart = offset - static_cast<uint32_t>(bytes);
    d->offset = offset;
    d->loaded = true;
    return true;
  }

  uint32_t GetFieldLength(uint32_t field, int32_t* next) override {
    if (next) *next = -1;
    CtxData* d = Data();
    uint32_t index = 0, bits = 0, before = 0;
    if (d == nullptr || !Find(d, field, &index, &bits, &before)) return 0;
    // index is the entry just after the field's last continued entry.
    if (next && index < d->directory.size()) *next = d->directory[index].field;
    return bits;
  }

  mmHandle GetField(uint32_t field, uint32_t* length) override {
    if (length) *length = 0;
    CtxData* d = Data();
    uint32_t index = 0, bits = 0, before = 0;
    if (d == nullptr || !Find(d, field, &index, &bits, &before)) return mmHNULL;
    int32_t model = field < cCTX_FIELDS ? d->map[field] : -1;
    if (model < 0) return mmHNULL;
    // A field that starts at bit 13 and has 20 bits is read from byte 1, bit 5 within it, over (5
    // + 20 + 7) / 8 = 4 bytes.
    uint32_t firstByte = before / 8;
    uint32_t count = (before % 8 + bits + 7) / 8;
    std::vector<uint8_t> bytes(count + 1);
    if (count > 0 &&
        d->file->Read(bytes.data(), static_cast<int32_t>(d->bitsStart + firstByte), count, 0) != count)
      return mmHNULL;
    std::string text;
    if (!CtxData::Decode(d->models[static_cast<uint32_t>(model)], bytes.data(), before % 8, bits, &text))
      return mmHNULL;
    mmHandle h = ArrayHandleAlloc(static_cast<uint32_t>(text.size()), cCTX_CATEGORY);
    mmPut(text.data(), h, 0, static_cast<uint32_t>(text.size()));
    uint32_t n = static_cast<uint32_t>(text.size());
    // A trailing 0x02 is dropped from the reported length only; the handle still holds it.
    if (n > 1 && text.back() == '\x02') --n;
    if (length) *length = n;
    return h;
  }

 private:
  // Private is set only while the object is active, so an inactive object gives null.
  CtxData* Data() {
    if (!CoreAssertActive(this)) return nullptr;
    return static_cast<CtxData*>(Private);
  }

  // The field's first entry and its continued ones: the index after them, their bits and the
  // bits of the entries before.
  static bool Find(CtxData* d, uint32_t field, uint32_t* after, uint32_t* bits, uint32_t* before) {
    // Bits of entries for other fields that come before the first match add up into before.
    // Entries after the match join only while the previous entry is 0xFFFF and the field number
    // stays the same. Entries (3,100), (5,0xFFFF), (5,40), (7,8) give field 5 before 100, bits
    // 65575 and after 3, and GetFieldLength then reports field 7 as next.
    if (!d->loaded) return false;
    const std::vector<Entry>& dir = d->directory;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < dir.size(); ++i) {
      if (dir[i].field != field) {
        sum += dir[i].bits;
        continue;
      }
      uint32_t total = dir[i].bits, j = i + 1;
      while (dir[j - 1].bits == cCTX_CONTINUED && j < dir.size() && dir[j].field == field) total += dir[j++].bits;
      *after = j;
      *bits = total;
      *before = sum;
      return true;
    }
    return false;
  }

  static int Open(CtxData* d, const char* path, const char* modelPath) {
    if (path == nullptr || modelPath == nullptr) return ecQBFileNotOpen;
    d->file = PhysicalFilePtrCreate(d->fileObject, path);
    d->file->SetCacheMode(cCTX_CACHE_MODE);
    if (!d->file->Open()) {
      d->file->Destroy();
      d->file = nullptr;
      return ecQBFileNotOpen;
    }
    uint32_t stream = QBFileGetStreamSize();
    // A read-ahead of 4048 leaves LoadRecord 2000 bytes of look-back when the stream size is
    // small.
    d->readAhead = stream <= 2048 ? 4048 : stream;
    uint32_t size = 0;
    mmHandle model = QBLoadFile(modelPath, cCTX_CATEGORY, 1, &size);
    if (model == mmHNULL) return ecQBFileNotOpen;
    // The model handle is freed after parsing; the models keep their own std::string copies of the
    // phrases.
    int error = size > cCTX_MODEL_MAX ? ecCtxModelTooLong
                                      : d->ReadModels(static_cast<const uint8_t*>(mmLock(model)), size);
    mmFree(model);
    return error;
  }
};

}  // namespace

CompressedText* CompressedTextPtrCreate(void* memory, const char* path, const char* modelPath) {
  return CorePtrConstruct<CompressedTextImpl>(memory, path, modelPath);
}

mmHandle CompressedTextCreate(const char* path, const char* modelPath) {
  return CoreObjectCreate<CompressedTextImpl>(cCTX_CATEGORY, path, modelPath);
}
