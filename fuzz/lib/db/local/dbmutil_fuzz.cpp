// Texts from outside through the decomposer (with markers, a break delimiter and markup) and
// the display-text reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/db/local/dbmutil.h"
#include "lib/db/local/disptext.h"
#include "lib/base/errtrap.h"
#include "lib/util/array.h"
#include "lib/util/config.h"

namespace {

// Input reader for the display-text reader: each read returns one byte of the fuzz input, and a
// read at or past the end, or of any count but 1, answers false.
struct Bytes : DtByteReader {
  const uint8_t* data;
  size_t size;
  Bytes(const uint8_t* d, size_t n) : data(d), size(n) {}
  bool Read(uint32_t position, uint8_t* destination, uint32_t count) override {
    if (count != 1 || position >= size) return false;
    *destination = data[position];
    return true;
  }
};

// The length is passed explicitly, so values holding NUL bytes, such as the N09 item, are stored
// whole.
void Set(Config* c, const char* tag, const std::string& value) {
  ConfigStoreItem(c, tag, value.data(), static_cast<uint32_t>(value.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Config config;
  static mmHandle packed = mmHNULL;
  static FddView view;
  static Decomposer dec;
  // The first call builds the configuration, the packed table, its view and the decomposer;
  // `packed` doubles as the once flag, and all four are kept for later inputs.
  if (packed == mmHNULL) {
    ConfigPtrCreate(&config);
    ConfigActivate(&config);
    Set(&config, "C00.ALL", "PC-437");
    Set(&config, "N03.ALL", "eng");
    Set(&config, "N10.TX.eng", "Q,<<");
    Set(&config, "N11.TX.eng", " ,.");
    Set(&config, "N13.TX.eng", "1");
    Set(&config, "N09.TX.eng.0", std::string("(\0-\0)", 5));
    std::string invalid(257, '\0');
    invalid[0x7F] = 1;
    Set(&config, "C05.PC-437", invalid);
    // The order matters: the view is unpacked from the packed table, and TdBuild reads both the
    // configuration and that view.
    packed = FddBuild(&config, "TX");
    FddUnpack(packed, &view);
    TdBuild(&config, &view, 0, 0, &dec);
  }
  Array out;
  // A fresh token array for each input; both runs below append to it, and it is destroyed before
  // returning.
  ArrayPtrCreate(&out, sizeof(TdTokenRecord), mmHNULL, 0);
  ArrayActivate(&out);
  const char* text = reinterpret_cast<const char*>(data);
  // The input is not NUL-terminated, so its length is always passed; the same bytes go through
  // once with the last flag false and once with it true.
  TdRun(text, static_cast<uint32_t>(size), &dec, &out, false);
  TdRun(text, static_cast<uint32_t>(size), &dec, &out, true);
  ArrayDeActivate(&out);
  ArrayDestroy(&out, 0);
  // Clears any error left by this input's runs so that it does not carry over to the next input.
  ClearError();

  Bytes reader(data, size);
  DisplayText dt;
  DisplayTextPtrCreate(&dt, &reader);
  DisplayTextActivate(&dt);
  char buffer[16];
  DtState state;
  // The body is empty: each run's text is dropped, and the loop ends at the first result of 0 or
  // less.
  while (DisplayTextNextRun(&dt, buffer, sizeof buffer, &state) > 0) {
  }
  DisplayTextDeActivate(&dt);
  DisplayTextDestroy(&dt);
  return 0;
}
