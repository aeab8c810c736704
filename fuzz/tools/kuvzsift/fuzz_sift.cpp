// Fuzzes the definition analysis and the input text analysis (and the control-file reader).
// Byte 0 chooses: bit 0 packing off; bit 1 the whole rest is input text for one of four
// built-in definitions (bits 2 and 3); bit 4 the rest is a control file; bit 5 the rest is input
// text for a full-text definition with hot links, graphics and tables. Otherwise bytes 1 and
// 2 give the length of a definition that follows, and the input text comes after it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz/scratch.h"
#include "tools/kuvzsift/analyse.h"
#include "tools/common/ctlfile.h"
#include "tools/kuvzsift/dbd.h"
#include "tools/kuvzsift/ftr.h"
#include "tools/kuvzsift/siftmsg.h"

namespace {

const char kHead[] =
    "RMARK DC\nRECSN R\nRECPL Records\nFLDSN F\nFLDPL Fields\nPRINT Y\n"
    "EOS1 \". \" \"! \" \".) \"\nSTOPW the a of\n";

const std::string kDefinitions[4] = {
    std::string(kHead) + "QBRNO Y\nFIFO Y\nSUPER ALL TI AU\n"
        "FMARK TI\nLNAME \"Title\"\nSNAME TI\nFLAGS QB DP LA\n"
        "FMARK AU\nLNAME \"Author\"\nSNAME AU\nFLAGS LA NA SI\nEOSEN EOS1\n"
        "PSEUDO KW\nLOFLD TI\nHIFLD AU\nDBDEND\n",
    std::string(kHead) + "QBRNO N\nFIFO N\n"
        "FMARK TX\nLNAME \"Text\"\nSNAME TX\nFLAGS NP MP CE DP\nMXSEN 3\n"
        "FMARK NT\nLNAME \"Hidden\"\nSNAME NT\nFLAGS NT QB LN\n"
        "FMARK WZ\nLNAME \"Zero\"\nSNAME WZ\nFLAGS W0 QB\nDBDEND\n",
    std::string("NOCPR Y\n") + kHead + "QBRNO Y\nFIFO Y\n"
        "FMARK AB\nLNAME \"Abstract\"\nSNAME AB\nFLAGS LN LA QB\n"
        "FMARK NS\nLNAME \"Not indexed\"\nSNAME NS\nFLAGS NS\nDBDEND\n",
    std::string(kHead) + "QBRNO N\nFIFO Y\n"
        "FMARK TI\nLNAME \"Title\"\nSNAME TI\nDBDEND\n",
};

// Full text with groups and sections, and every kind of object in the text.
const std::string kFullText = std::string("FTEXT TX\nGMARK Vol\nGMDOC Doc\nSMARK Ch\nSMARK Sec\nFNOTE FN\n"
                                          "HLINK HL\nHINDX Y\nGLINK GR\nGTEXT \"pic\"\nTABLE TB\n") +
                              kHead + "QBRNO N\nFIFO Y\nFMARK TI\nLNAME \"Title\"\nSNAME TI\nFLAGS QB LA\n"
                              "FMARK AB\nLNAME \"Abstract\"\nSNAME AB\nDBDEND\n";

// A graphics index with the names A, B and PICTURE.
std::string Cgi() {
  std::string s = "QCGI\x01";
  s.resize(64, '\0');
  for (const char *n : {"A       ", "B       ", "PICTURE "}) s += std::string(10, 'x') + n + "yy";
  return s;
}

int MemFile(const std::uint8_t *data, std::size_t size) {
  int fd = memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return -1;
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

void Analyse(const std::string &definition, const std::uint8_t *cvr, std::size_t size, bool packing) {
  static const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  int in = MemFile(cvr, size);
  if (in < 0) return;
  try {
    sift::Dbd dbd = sift::Dbd_Analyse(definition, packing, "dbd");
    sift::Ftr_Build(dbd);
    sift::AnalysisSetup setup;
    setup.cvr = {in, "cvr"};
    setup.txi = setup.ofw = setup.olt = {devnull, "null"};
    // The full-text unit and the hot links read back what was written.
    setup.txt = {MemFile(nullptr, 0), "txt"};
    setup.ftw = {MemFile(nullptr, 0), "ftw"};
    setup.sld = setup.slx = {devnull, "null"};
    static const std::string cgi = Cgi();
    setup.cgi = {MemFile(reinterpret_cast<const std::uint8_t *>(cgi.data()), cgi.size()), "cgi"};
    setup.hotName = FuzzScratch::Get().Path("hot");
    setup.labName = FuzzScratch::Get().Path("lab");
    struct Closer {
      sift::AnalysisSetup &s;
      ~Closer() {
        for (int fd : {s.txt.fd, s.ftw.fd, s.cgi.fd})
          if (fd >= 0) close(fd);
      }
    } closer{setup};
    sift::TextAnalysis analysis(dbd, setup);
    analysis.Ana_Run();
    analysis.Ana_Finish();
    analysis.WordFiles_Flush();
  } catch (const sift::SiftError &) {
  }
  close(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  sift::Messages().quiet = true;
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const bool packing = !(mode & 1);
  if (mode & 0x10) {
    const dbfiles::CtlFile ctl =
        dbfiles::CtlParse(std::string_view(reinterpret_cast<const char *>(data + 1), size - 1), "fuzz.ctl");
    toolfiles::Ctl_ReadFileNames(ctl, toolfiles::kSiftTags, [](const char *) {});
    return 0;
  }
  if (mode & 0x20) {
    Analyse(kFullText, data + 1, size - 1, packing);
    return 0;
  }
  if (mode & 2) {
    Analyse(kDefinitions[(mode >> 2) & 3], data + 1, size - 1, packing);
    return 0;
  }
  if (size < 3) return 0;
  std::size_t len = data[1] | static_cast<std::size_t>(data[2]) << 8;
  if (len > size - 3) len = size - 3;
  Analyse(std::string(reinterpret_cast<const char *>(data + 3), len), data + 3 + len, size - 3 - len, packing);
  return 0;
}
