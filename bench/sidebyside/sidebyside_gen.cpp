// Writes the same N generated catalogue records twice: as tagged record text for kuvzsift
// (BOOKS.cvr, fields TI, AU, SU, PY and AB as in the BOOKS sample) and as SGML records for
// zebraidx (zebra/records-NNN.sgml, elements title, author, subject, year, abstract under
// <book>), and prints 20 title words for the searches, one a line.
//
//   sidebyside_gen --records N --dir DIR
//
// Words come from a fixed pseudo-random vocabulary, so that runs are repeatable and every
// title word occurs in about records x 6 / 5000 titles.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/benchutil.h"

namespace {

using kuvzbench::Rng;
using kuvzbench::Vocabulary;

FILE* Open(const std::string& path) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) {
    fprintf(stderr, "sidebyside_gen: cannot write %s: %s\n", path.c_str(), strerror(errno));
    exit(1);
  }
  return f;
}

void Close(FILE* f, const std::string& path) {
  bool failed = ferror(f) != 0;
  if (fclose(f) != 0 || failed) {
    fprintf(stderr, "sidebyside_gen: writing %s failed\n", path.c_str());
    exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  long records = 0;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--records"))
      records = atol(argv[i + 1]);
    else if (!strcmp(argv[i], "--dir"))
      dir = argv[i + 1];
  }
  if (records <= 0 || dir.empty()) {
    fprintf(stderr, "usage: %s --records N --dir DIR\n", argv[0]);
    return 2;
  }
  const std::string zdir = dir + "/zebra";
  if (mkdir(zdir.c_str(), 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "sidebyside_gen: cannot make %s: %s\n", zdir.c_str(), strerror(errno));
    return 1;
  }
  Rng rng;
  const std::vector<std::string> words = Vocabulary(rng, 5000);
  const std::vector<std::string> names = Vocabulary(rng, 800);
  static const char* const subjects[] = {"Cataloguing", "Indexing", "Databases", "Archives",
                                         "Information literacy", "Metadata", "Preservation",
                                         "Reference services"};
  const std::string cvrPath = dir + "/BOOKS.cvr";
  FILE* cvr = Open(cvrPath);
  FILE* sgml = nullptr;
  std::string sgmlPath;
  std::string rec, doc;
  for (long r = 0; r < records; ++r) {
    if (r % 10000 == 0) {
      if (sgml) Close(sgml, sgmlPath);
      char name[64];
      snprintf(name, sizeof name, "/records-%03ld.sgml", r / 10000);
      sgmlPath = zdir + name;
      sgml = Open(sgmlPath);
    }
    std::string title, abstract, year = std::to_string(1900 + rng.Below(126));
    std::vector<std::string> authors;
    unsigned n = 3 + rng.Below(7);
    for (unsigned i = 0; i < n; ++i) title += (i ? " " : "") + words[rng.Below(5000)];
    n = 1 + rng.Below(3);
    for (unsigned i = 0; i < n; ++i)
      authors.push_back(names[rng.Below(800)] + ", " + static_cast<char>('A' + rng.Below(26)) + ".");
    std::string subject = subjects[rng.Below(8)];
    n = 20 + rng.Below(40);
    for (unsigned i = 0; i < n; ++i) abstract += (i ? " " : "") + words[rng.Below(5000)];
    abstract += ".";

    rec = "$$$DC\r\n$$$TI\r\n" + title + "\r\n$$$AU\r\n";
    for (size_t i = 0; i < authors.size(); ++i) rec += (i ? "; " : "") + authors[i];
    rec += "\r\n$$$SU\r\n" + subject + "\r\n$$$PY\r\n" + year + "\r\n$$$AB\r\n" + abstract + "\r\n";
    fwrite(rec.data(), 1, rec.size(), cvr);

    doc = "<book>\n<title>" + title + "</title>\n";
    for (const std::string& a : authors) doc += "<author>" + a + "</author>\n";
    doc += "<subject>" + subject + "</subject>\n<year>" + year + "</year>\n<abstract>" + abstract +
           "</abstract>\n</book>\n";
    fwrite(doc.data(), 1, doc.size(), sgml);
  }
  Close(cvr, cvrPath);
  if (sgml) Close(sgml, sgmlPath);
  // The query words: 20 of the vocabulary, which the titles use about evenly.
  for (int i = 17; i < 37; ++i) printf("%s\n", words[i].c_str());
  return 0;
}
