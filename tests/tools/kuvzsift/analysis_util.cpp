/*
 * Runs the definition analysis and then the text analysis in process, with every input and output
 * file held as an anonymous memory file, and returns the bytes each output file holds. Messages
 * are collected into the result's info text through the message observer. A SiftError becomes the
 * fatal text, and the files written up to that point are still read back. The free-word and
 * limit-term files are then parsed record by record into text lines for the tests to compare.
 */
#include "tests/tools/kuvzsift/analysis_util.h"

#include <filesystem>
#include <sys/mman.h>
#include <unistd.h>

#include "tools/kuvzsift/analyse.h"
#include "tools/kuvzsift/dbd.h"
#include "tools/kuvzsift/siftmsg.h"
#include "tools/common/wordpack.h"
#include "tools/common/wordrec.h"

namespace {

int MemFile(const std::string &content) {
  int fd = memfd_create("sift", MFD_CLOEXEC);
  if (fd >= 0 && !content.empty()) {
    toolfiles::WriteAll(fd, content.data(), content.size());
    // Rewinds so the analysis reads the content from its start; an empty file is left as created.
    lseek(fd, 0, SEEK_SET);
  }
  return fd;
}

std::vector<std::uint8_t> ReadBack(int fd) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)));
  if (!out.empty()) {
    ssize_t n = pread(fd, out.data(), out.size(), 0);
    // A short or failed read shrinks the vector to what was actually read.
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return out;
}

std::string WordText(const toolfiles::WordRecordView &v, bool packed) {
  if (!packed) return std::string(reinterpret_cast<const char *>(v.word), v.wordBytes);
  // Room for three characters per two bytes plus a terminator, e.g. 4 bytes give 7 chars; the text
  // ends at the first zero.
  std::vector<char> t(v.wordBytes / 2 * 3 + 1);
  toolfiles::decompress2to3(t.data(), v.word, v.wordBytes);
  return t.data();
}

std::vector<std::string> Decode(const std::vector<std::uint8_t> &file, bool packed, bool limit) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < file.size()) {
    toolfiles::WordRecordView v;
    std::size_t n = limit ? toolfiles::ParseLimitTermRecord(&file[at], file.size() - at, v)
                          : toolfiles::ParseFreeWordRecord(&file[at], file.size() - at, v);
    // A parser result of 0 means the rest cannot be read, so one marker line is added and decoding
    // stops instead of looping.
    if (n == 0) {
      out.push_back("<bad record>");
      break;
    }
    std::string place = std::to_string(v.place.document) + " " + std::to_string(v.place.field) + " ";
    std::string numbers = std::to_string(v.place.sentence) + " " + std::to_string(v.place.word);
    // Limit lines put the field first: "field TERM document sentence word"; free words read "WORD
    // document field sentence word".
    if (limit) {
      out.push_back(std::to_string(v.place.field) + " " + WordText(v, packed) + " " +
                    std::to_string(v.place.document) + " " + numbers);
    } else {
      out.push_back(WordText(v, packed) + " " + place + numbers);
    }
    at += n;
  }
  return out;
}

}  // namespace

std::vector<std::string> DecodeFreeWords(const std::vector<std::uint8_t> &file, bool packed) {
  return Decode(file, packed, false);
}

std::vector<std::string> DecodeLimitTerms(const std::vector<std::uint8_t> &file, bool packed) {
  return Decode(file, packed, true);
}

AnalysisOutput AnalyseText(const std::string &dbdText, const std::string &cvr, const AnalysisOptions &options) {
  const bool packing = options.packing;
  AnalysisOutput out;
  sift::Messages().quiet = true;
  // The lambda holds out by reference, so the observer is cleared before returning.
  sift::Messages().observer = [&out](const std::string &t) { out.info += t + "\n"; };
  sift::AnalysisSetup setup;
  setup.cvr = {MemFile(cvr), "cvr"};
  setup.txt = {MemFile(""), "txt"};
  setup.txi = {MemFile(""), "txi"};
  setup.ofw = {MemFile(""), "ofw"};
  setup.olt = {MemFile(""), "olt"};
  setup.cgi = {MemFile(options.cgi), "cgi"};
  setup.resolveLinks = options.resolveLinks;
  setup.ftw = {MemFile(""), "ftw"};
  setup.sld = {MemFile(""), "sld"};
  setup.slx = {MemFile(""), "slx"};
  const std::string tmp = std::filesystem::temp_directory_path().string();
  setup.hotName = tmp + "/kuvzsift-test-hot";
  setup.labName = tmp + "/kuvzsift-test-lab";
  bool packed = packing;
  try {
    sift::Dbd dbd = sift::Dbd_Analyse(dbdText, packing, "dbd");
    // The definition's own packing setting replaces the option, so decoding matches how the words
    // were written.
    packed = dbd.packing;
    out.ftf = dbd.ftf;
    sift::TextAnalysis analysis(dbd, setup);
    analysis.Ana_Run();
    analysis.Ana_Finish();
    analysis.WordFiles_Flush();
  } catch (const sift::SiftError &e) {
    out.fatal = e.what();
  }
  // Read back even after a fatal error, to show what was written before it.
  out.txt = ReadBack(setup.txt.fd);
  out.txi = ReadBack(setup.txi.fd);
  out.ofw = ReadBack(setup.ofw.fd);
  out.olt = ReadBack(setup.olt.fd);
  out.sld = ReadBack(setup.sld.fd);
  out.slx = ReadBack(setup.slx.fd);
  out.words = DecodeFreeWords(out.ofw, packed);
  out.limits = DecodeLimitTerms(out.olt, packed);
  sift::Messages().observer = nullptr;
  for (const sift::AnalysisFile &f : {setup.cvr, setup.txt, setup.txi, setup.ofw, setup.olt, setup.cgi, setup.ftw, setup.sld, setup.slx}) close(f.fd);
  return out;
}
