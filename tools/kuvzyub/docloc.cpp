/*
 * Merges or renumbers the document files of databases: the feature file (FTR), the text index (TXI
 * or CTI) and the record text (TXT or CTX). DocLocEntryMake describes one input, counting its
 * documents from the index size and reading its numbering from the feature file. DocLocRequire and
 * RefuseMergeOfLinkedText refuse inputs the run cannot carry. FinishDocLoc then either renumbers a
 * single downward-numbered database in place or joins several databases into new files. When
 * joining, it copies each record with its directory re-based and lists it in a fresh index. Each
 * output is staged under a temporary name and renamed into place only once it is fully written.
 */
#include "tools/kuvzyub/docloc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/common/ctlfile.h"
#include "tools/kuvzyub/buffile.h"
#include "tools/kuvzyub/wordentry.h"
#include "tools/kuvzyub/yuberr.h"

namespace yub {

namespace {

using FilePtr = std::unique_ptr<YubBufferedFile>;

FilePtr OpenOrFail(const std::string& path, const char* mode) {
  FilePtr f = YubBufferedFile::Open(path, mode);
  // The errno left by the failed Open supplies the message.
  if (!f) YubFail("Error: unable to open \"%s\": %s\n", path.c_str(), std::strerror(errno));
  return f;
}

std::vector<uint8_t> ReadWhole(const std::string& path) {
  FilePtr f = OpenOrFail(path, "r");
  int64_t size = f->Size();
  if (size < 0) YubFail("Error: reading \"%s\"\n", path.c_str());
  // An empty file gives an empty vector and no read.
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size > 0 && f->Read(bytes.data(), bytes.size()) != static_cast<long>(bytes.size()))
    YubFail("Error: reading \"%s\"\n", path.c_str());
  return bytes;
}

// Outputs are written under temporary names and renamed into place (tools/common/outputs.h):
// an input that is also an output is read under its name while its successor is written, and
// a run that stops half-way leaves the document files as they were.
FilePtr CreateOutput(const std::string& path) {
  std::string why;
  FilePtr f = YubBufferedFile::OpenOutput(path, false, "w", &why);
  if (!f) YubFail("Error: unable to open \"%s\": %s\n", path.c_str(), why.c_str());
  return f;
}

void FinishOutput(FilePtr& f, const std::string& path) {
  // The staged file must close without error before it is renamed over its target.
  if (f->Close() != 0) YubFail("Error: writing \"%s\"\n", path.c_str());
  std::string why;
  if (!YubBufferedFile::FinishOutput(path, &why)) YubFail("Error: writing \"%s\": %s\n", path.c_str(), why.c_str());
}

// Feature file: the numbering byte loses its downward bit, so the database reads as numbered
// upward from 1.
void Patch(const std::string& from, const std::string& to) {
  std::printf("Patching %s -> %s\n", from.c_str(), to.c_str());
  std::vector<uint8_t> ftr = ReadWhole(from);
  // The numbering byte must lie inside the file before it can be changed.
  if (ftr.size() <= cFtrNumberingByte) YubFail("Error: feature file \"%s\" is too short\n", from.c_str());
  // Only the downward bit is cleared; every other bit of this byte, and every other byte of the
  // file, is copied as read.
  ftr[cFtrNumberingByte] &= static_cast<uint8_t>(~cFtrDownward);
  FilePtr out = CreateOutput(to);
  if (out->Write(ftr.data(), ftr.size()) != static_cast<long>(ftr.size())) YubFail("Error: writing \"%s\"\n", to.c_str());
  FinishOutput(out, to);
}

// Index: entry 0 stays, entries 1..n are rewritten from the last down.
void Reverse(const std::string& index) {
  std::printf("Reversing %s\n", index.c_str());
  std::vector<uint8_t> old = ReadWhole(index);
  // Example: E0 E1 E2 E3 is written back as E0 E3 E2 E1.
  size_t n = old.size() / 4;
  // The old index is already in memory, so the output may replace the same path.
  FilePtr out = CreateOutput(index);
  if (n > 0 && out->Write(old.data(), 4) != 4) YubFail("Error: writing \"%s\"\n", index.c_str());
  for (size_t k = n; k-- > 1;)
    if (out->Write(old.data() + 4 * k, 4) != 4) YubFail("Error: writing \"%s\"\n", index.c_str());
  // Bytes past the last whole entry stay where they were.
  if (old.size() % 4 != 0 && out->Write(old.data() + 4 * n, old.size() % 4) != static_cast<long>(old.size() % 4))
    YubFail("Error: writing \"%s\"\n", index.c_str());
  FinishOutput(out, index);
}

[[noreturn]] void BadDirectory(const std::string& path, uint32_t at) {
  YubFail("Error: bad record directory at offset %lX of \"%s\"\n", static_cast<unsigned long>(at), path.c_str());
}

void CheckOutputRoom(YubBufferedFile* out, uint64_t more) {
  // Index entries and TXT directories hold 32-bit offsets, so nothing may be written past the 4
  // GiB range of the merged text.
  if (static_cast<uint64_t>(out->Tell()) + more > 0xFFFFFFFFull)
    YubFail("Error: the merged record text \"%s\" would pass 4 GiB\n", out->Path().c_str());
}

// A TXT record: its text region and its directory, re-based to the output position.
uint32_t ConvertTxt(YubBufferedFile* in, int64_t in_size, uint32_t at, YubBufferedFile* out) {
  // A TXT directory at `at` holds a big-endian 16-bit length d, a 32-bit offset r of the record
  // text, then d / 4 + 1 four-byte pairs. The smallest directory, with d = 4, takes 14 bytes. The
  // text runs from r up to the directory.
  if (static_cast<int64_t>(at) + 14 > in_size) BadDirectory(in->Path(), at);
  uint32_t d, r;
  if (in->Seek(at, SEEK_SET) < 0 || in->ReadBE16(&d) < 0 || in->ReadBE32(&r) < 0) BadDirectory(in->Path(), at);
  // r beyond at would give a negative text length.
  if (d < 4 || d % 4 != 0 || r > at) BadDirectory(in->Path(), at);
  uint32_t n = d / 4 - 1;
  if (n > cDirectoryPairsMax)
    YubFail("Error: the record at offset %lX of \"%s\" has %u directory pairs, more than %u\n",
            static_cast<unsigned long>(at), in->Path().c_str(), n, cDirectoryPairsMax);
  // Example: d = 12 gives n = 2 and pairs_len 16, so the directory spans 22 bytes from at.
  size_t pairs_len = 4 * (n + 2);  // pair 0, the n pairs, the terminating pair
  if (static_cast<int64_t>(at) + 6 + static_cast<int64_t>(pairs_len) > in_size) BadDirectory(in->Path(), at);
  uint8_t pairs[4 * (cDirectoryPairsMax + 2)];
  if (in->Read(pairs, pairs_len) != static_cast<long>(pairs_len)) BadDirectory(in->Path(), at);
  uint32_t text_len = at - r;
  CheckOutputRoom(out, text_len + 6 + pairs_len);
  // The text is copied to the output's end, and the directory is written after it with r replaced
  // by the text's new start. The directory's new offset becomes the index entry.
  uint32_t start = static_cast<uint32_t>(out->Tell());
  if (in->Seek(r, SEEK_SET) < 0 || YubBufferedFile::Copy(in, out, text_len) < 0)
    YubFail("Error: copying record text from \"%s\"\n", in->Path().c_str());
  uint32_t dir = static_cast<uint32_t>(out->Tell());
  if (out->WriteBE16(d) < 0 || out->WriteBE32(start) < 0 || out->Write(pairs, pairs_len) != static_cast<long>(pairs_len))
    YubFail("Error: writing \"%s\"\n", out->Path().c_str());
  return dir;
}

// A CTX record: the text that ends at the directory, then the directory.
uint32_t ConvertCtx(YubBufferedFile* in, int64_t in_size, uint32_t at, YubBufferedFile* out) {
  // A CTX directory holds a little-endian 16-bit byte length d and d / 3 three-byte entries. Bytes
  // 1 and 2 of each entry are a little-endian bit length. The text ends where the directory
  // starts.
  uint32_t d;
  if (static_cast<int64_t>(at) + 2 > in_size || in->Seek(at, SEEK_SET) < 0 || in->ReadLE16(&d) < 0)
    BadDirectory(in->Path(), at);
  if (d % 3 != 0) BadDirectory(in->Path(), at);
  uint32_t n = d / 3;
  if (n > cDirectoryPairsMax) YubFail("Fatal error: Field count (%u) exceeds %u\n", n, cDirectoryPairsMax);
  uint8_t entries[3 * cDirectoryPairsMax];
  if (in->Read(entries, d) != static_cast<long>(d)) BadDirectory(in->Path(), at);
  uint64_t bits = 0;
  for (uint32_t i = 0; i < n; ++i) bits += static_cast<uint32_t>(entries[3 * i + 1] | entries[3 * i + 2] << 8);
  // The bit lengths are summed and rounded up to whole bytes. Example: 10 and 13 bits give 23
  // bits, so 3 bytes.
  uint32_t text_len = static_cast<uint32_t>((bits + 7) / 8);
  if (text_len > at) BadDirectory(in->Path(), at);
  CheckOutputRoom(out, text_len + 2 + d);
  if (in->Seek(at - text_len, SEEK_SET) < 0 || YubBufferedFile::Copy(in, out, text_len) < 0)
    YubFail("Error: copying record text from \"%s\"\n", in->Path().c_str());
  // The directory follows its copied text unchanged; its new offset becomes the index entry.
  uint32_t dir = static_cast<uint32_t>(out->Tell());
  if (out->WriteLE16(d) < 0 || out->Write(entries, d) != static_cast<long>(d))
    YubFail("Error: writing \"%s\"\n", out->Path().c_str());
  return dir;
}

// CTI entries are little-endian and TXI entries big-endian. Bytes past the last whole entry are
// ignored.
std::vector<uint32_t> ReadIndex(const std::string& path, bool little_endian) {
  std::vector<uint8_t> raw = ReadWhole(path);
  std::vector<uint32_t> entries(raw.size() / 4);
  for (size_t k = 0; k < entries.size(); ++k) {
    const uint8_t* p = raw.data() + 4 * k;
    entries[k] = little_endian ? (p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24)
                               : (static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]);
  }
  return entries;
}

const std::string& Need(const std::string& path, const char* what) {
  if (path.empty()) YubFail("Error: no %s file is named for the merged database\n", what);
  return path;
}

void Join(const std::vector<DocLocEntry>& inputs, const DocFileSet& output, bool cti) {
  const char* index_kind = cti ? "CTI" : "TXI";
  const char* data_kind = cti ? "CTX" : "TXT";
  const std::string& out_index = Need(cti ? output.cti : output.txi, index_kind);
  const std::string& out_data = Need(cti ? output.ctx : output.txt, data_kind);
  struct Input {
    std::string index, data;
  };
  std::vector<Input> files;
  for (const DocLocEntry& in : inputs) {
    Input f{cti ? in.cti : in.txi, cti ? in.ctx : in.txt};
    if (f.index.empty() || f.data.empty())
      YubFail("Error: an input database names no %s or %s file\n", index_kind, data_kind);
    files.push_back(f);
  }

  FilePtr index = CreateOutput(out_index);
  FilePtr data = CreateOutput(out_data);
  // Entry 0 of the output index starts as 0. A TXI's entry 0 is replaced at the end; a CTI's stays
  // 0.
  if (index->WriteBE32(0) < 0) YubFail("Error: writing \"%s\"\n", out_index.c_str());
  if (cti) {
    // The first input's CTX head of cCtxHeadSize bytes is copied once, so the records of every
    // input follow it.
    FilePtr head = OpenOrFail(files[0].data, "r");
    if (YubBufferedFile::Copy(head.get(), data.get(), cCtxHeadSize) < 0)
      YubFail("Error: copying the head of \"%s\"\n", files[0].data.c_str());
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::printf("Copying: \"%s\"->\"%s\"\n", files[i].index.c_str(), out_index.c_str());
    std::printf("Copying: \"%s\"->\"%s\"\n", files[i].data.c_str(), out_data.c_str());
    std::vector<uint32_t> entries = ReadIndex(files[i].index, cti);
    FilePtr in = OpenOrFail(files[i].data, "r");
    int64_t in_size = in->Size();
    // Entry 0 is not a record, so an index of k entries lists k - 1 records.
    size_t n = entries.empty() ? 0 : entries.size() - 1;
    bool upward = inputs[i].doc_start == 1;
    for (size_t j = 0; j < n; ++j) {
      // An upward input is copied in index order, and a downward one from its last entry back.
      // Example: with n = 3, entries 3, 2 and 1 are copied in that order. Each input thus reads as
      // numbered upward in the output, one input after another.
      uint32_t at = entries[upward ? 1 + j : n - j];
      uint32_t dir = cti ? ConvertCtx(in.get(), in_size, at, data.get()) : ConvertTxt(in.get(), in_size, at, data.get());
      int rc = cti ? index->WriteLE32(dir) : index->WriteBE32(dir);
      if (rc < 0) YubFail("Error: writing \"%s\"\n", out_index.c_str());
    }
  }
  // Entry 0 of a text index holds the size of its record text, as the analyser writes it.
  if (!cti) {
    int64_t size = data->Size();
    if (size < 0 || index->Seek(0, SEEK_SET) < 0 || index->WriteBE32(static_cast<uint32_t>(size)) < 0)
      YubFail("Error: writing \"%s\"\n", out_index.c_str());
  }
  FinishOutput(index, out_index);
  FinishOutput(data, out_data);
}

}  // namespace

// Answers what a feature file lacks, or an empty string when all its parts lie within its size: a
// 50-byte header, the tables it counts, the stopword text, and one NUL-ended long name per field.
// Example: 3 offsets, 2 fields and no members end the tables at 50 + 6 + 24 = 80. A last offset of
// 10 then ends the stopword text at 90, after which two zero bytes must follow.
std::string FeatureFileMissing(const std::vector<uint8_t>& ftr) {
  constexpr size_t cHeader = 50;
  const size_t size = ftr.size();
  if (size < cHeader) return "its header takes " + std::to_string(cHeader) + " bytes";
  auto le16 = [&](size_t at) { return static_cast<size_t>(ftr[at] | ftr[at + 1] << 8); };
  // Little-endian counts from header bytes 38, 40 and 43.
  const size_t offsets = le16(38), fields = ftr[40], members = ftr[43];
  // The stopword table holds one offset more than it has stopwords, so never none.
  if (offsets == 0) return "its stopword table has no offsets";
  const size_t tables = cHeader + 2 * offsets + 12 * fields + 6 * members;
  if (size < tables)
    return "its " + std::to_string(offsets) + " stopword offsets, " + std::to_string(fields) + " field records and " +
           std::to_string(members) + " super-field members end at byte " + std::to_string(tables);
  // The last stopword offset gives the length of the stopword text that follows the tables.
  const size_t stop_text = tables + le16(cHeader + 2 * (offsets - 1));
  if (size < stop_text) return "its stopword text ends at byte " + std::to_string(stop_text);
  size_t names = 0;
  for (size_t at = stop_text; at < size && names < fields; ++at)
    if (ftr[at] == 0) ++names;
  if (names < fields)
    return "it holds " + std::to_string(names) + " of the long names of its " + std::to_string(fields) +
           " field records whole";
  return "";
}

DocLocEntry DocLocEntryMake(const std::string& ftr, const std::string& txi, const std::string& cti,
                            const std::string& txt, const std::string& ctx) {
  YubFinishInterrupted({ftr, txi, cti, txt, ctx});  // before their sizes count the documents
  DocLocEntry e{ftr, txi, cti, txt, ctx};
  int64_t size = -1;
  // The CTI counts the documents when it is named and its size can be read; otherwise the TXI
  // does. Example: a 40-byte index holds 10 entries, entry 0 and 9 documents.
  if (!cti.empty() && (size = YubBufferedFile::SizeOfPath(cti)) >= 0) {
    e.cti_readable = true;
  } else {
    size = YubBufferedFile::SizeOfPath(txi);
  }
  if (size >= 4 && size % 4 != 0)
    YubFail("Error: the %s \"%s\" is %lld bytes long, not a multiple of 4: it is not a text index\n",
            e.cti_readable ? "CTI" : "TXI", (e.cti_readable ? cti : txi).c_str(), static_cast<long long>(size));
  // An index shorter than 4 bytes leaves doc_count as DocLocEntry sets it, and DocLocRequire
  // refuses it when negative.
  if (size >= 4) {
    int64_t count = size / 4 - 1;
    if (count > static_cast<int64_t>(cDocMax - 1))
      YubFail("Error: \"%s\" indexes %lld documents, more than %lu\n", (e.cti_readable ? cti : txi).c_str(),
              static_cast<long long>(count), static_cast<unsigned long>(cDocMax - 1));
    e.doc_count = static_cast<int32_t>(count);
  }
  // A feature file that is there must tell how its documents are numbered: read as numbered
  // upward, a downward-numbered database would be built with every document wrong.
  FilePtr f = YubBufferedFile::Open(ftr, "r", 0);
  uint32_t numbering = 0;
  if (f && (f->Seek(cFtrNumberingByte, SEEK_SET) < 0 || f->ReadU8(&numbering) != 0))
    YubFail("Error: the FTR \"%s\" is %lld bytes long, too short for a feature file: its numbering (byte %u) "
            "cannot be read\n",
            ftr.c_str(), static_cast<long long>(YubBufferedFile::SizeOfPath(ftr)), static_cast<unsigned>(cFtrNumberingByte));
  const bool have_ftr = f != nullptr;
  if (have_ftr) {
    f.reset();
    const std::vector<uint8_t> bytes = ReadWhole(ftr);
    const std::string missing = FeatureFileMissing(bytes);
    if (!missing.empty())
      YubFail("Error: the FTR \"%s\" is %zu bytes long, too short for a feature file: %s\n", ftr.c_str(),
              bytes.size(), missing.c_str());
    // db_flags carries the full-text and hot-link bits that RefuseMergeOfLinkedText checks.
    e.db_flags = bytes[cFtrFlagsByte];
    // The analyser writes 1 (upward) or 255 (downward); a run that finished a downward
    // database leaves 253. Any other byte would be guessed at from its bit 1.
    if (numbering != 1 && numbering != cFtrTurned && numbering != 0xFF)
      YubFail("Error: the FTR \"%s\" holds %u in its numbering byte (byte %u), where a feature file holds 1 "
              "(numbered upward), 255 (downward) or 253 (downward, finished by an earlier run)\n",
              ftr.c_str(), static_cast<unsigned>(numbering), static_cast<unsigned>(cFtrNumberingByte));
  }
  if (have_ftr && e.doc_count >= 0) {
    // Only the downward bit moves doc_start: with 9 documents, the database starts at cDocMax - 9.
    // turned marks a feature file finished by an earlier run.
    if (numbering & cFtrDownward) e.doc_start = cDocMax - static_cast<uint32_t>(e.doc_count);
    e.turned = numbering == cFtrTurned;
  }
  return e;
}

void DocLocRequire(const DocLocEntry& e, const std::string& named_in) {
  // Each of the FTR, TXI and TXT must open and take a one-byte read without error. An empty file
  // passes, since Read answers 0 at end of file.
  const std::pair<const char*, const std::string*> required[] = {{"FTR", &e.ftr}, {"TXI", &e.txi}, {"TXT", &e.txt}};
  for (const auto& [tag, path] : required) {
    FilePtr f = YubBufferedFile::Open(*path, "r", 0);
    uint8_t byte;
    if (!f || f->Read(&byte, 1) < 0) {
      // errno is saved before the message is built. For ENOENT, CtlRelativeNote's text about the
      // path as named in the control file is added when it has one.
      const int error = errno;
      std::string why = f ? std::strerror(error) : YubBufferedFile::OpenReason();
      const std::string note = error == ENOENT ? toolfiles::CtlRelativeNote(named_in, *path) : std::string();
      if (!note.empty()) why += "; " + note;
      YubFail("Error: the %s \"%s\" named in \"%s\" cannot be read: %s\n", tag, path->c_str(), named_in.c_str(),
              why.c_str());
    }
  }
  if (e.doc_count < 0) {
    const char* tag = e.cti_readable ? "CTI" : "TXI";
    const std::string& index = e.cti_readable ? e.cti : e.txi;
    YubFail("Error: the %s \"%s\" named in \"%s\" is %lld bytes long, shorter than its first entry (4 bytes); "
            "its documents cannot be counted\n",
            tag, index.c_str(), named_in.c_str(), static_cast<long long>(YubBufferedFile::SizeOfPath(index)));
  }
}

void RefuseMergeOfLinkedText(const std::vector<DocLocEntry>& inputs) {
  // A downward database is numbered upward here; its links would keep the numbers of before
  // (kuvzsift refuses HLINK with FIFO N; a feature file written before that is refused here).
  for (const DocLocEntry& e : inputs)
    if ((e.db_flags & cFtrHotLinks) && e.doc_start != 1 && !e.turned && e.doc_count > 0)
      YubFail("Error: the FTR \"%s\" is that of a database with hot links numbered downward (FIFO N); its "
              "links name records by the numbers this run would change, so nothing was written. Rebuild it "
              "with FIFO Y: kuvzsift mode C, kuvztravo and kuvzyub\n",
              e.ftr.c_str());
  // A merge of two or more databases refuses any full-text or hot-link input.
  if (inputs.size() < 2) return;
  for (const DocLocEntry& e : inputs) {
    const bool full_text = e.db_flags & cFtrFullText;
    if (!full_text && !(e.db_flags & cFtrHotLinks)) continue;
    YubFail("Error: the FTR \"%s\" is that of %s, which a merge cannot carry (%s); nothing was written. "
            "Build the merged database with kuvzsift mode C from the records of all the databases\n",
            e.ftr.c_str(), full_text ? "a full-text database" : "a database with hot links",
            full_text ? "its full-text units and their location indexes are not joined"
                      : "their targets are document numbers of that database");
  }
}

void FinishDocLoc(const std::vector<DocLocEntry>& inputs, const DocFileSet& output, bool cti_mode) {
  if (inputs.empty()) return;
  if (inputs.size() == 1) {
    const DocLocEntry& in = inputs[0];
    // A feature file marked ftr_unturned is patched in place whatever its numbering. Clearing the
    // bit a second time below changes nothing.
    if (in.ftr_unturned) Patch(in.ftr, in.ftr);
    if (in.doc_start == 1) return;
    if (in.doc_start == 0) YubFail("Error: database \"%s\" starts at document 0\n", in.ftr.c_str());
    // Numbered downward: the index is reversed so that it follows the new numbers. It must be
    // reversible before the feature file says the numbers changed.
    const std::string& index = cti_mode ? in.cti : in.txi;
    // A failure here stops the run while the feature file still says downward.
    if (::access(index.c_str(), R_OK | W_OK) != 0)
      YubFail("Error: unable to reverse the index \"%s\": %s\n", index.c_str(), std::strerror(errno));
    Patch(in.ftr, in.ftr);
    Reverse(index);
    return;
  }
  // With several inputs, the first input's feature file, with its downward bit cleared, becomes
  // the merged FTR. Join then copies the records of every input, each numbered upward.
  Patch(inputs[0].ftr, Need(output.ftr, "FTR"));
  Join(inputs, output, cti_mode);
}

}  // namespace yub
