#include "tools/kuvzyub/yub.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "lib/dbfiles/buildmark.h"
#include "lib/dbfiles/ctlfile.h"
#include "tools/common/outputs.h"
#include "tools/kuvzyub/buffile.h"
#include "tools/kuvzyub/dict.h"
#include "tools/kuvzyub/yuberr.h"

namespace yub {

namespace {

const char kUsage[] =
    "\nUsage: YUB [CtlName] [{-|/}Options...] [{-|/}In...] [{-|/}Out...]\n"
    "In:   (note: entries with *'s do not yet work)\n"
    "    icw:CtlFile[.ctl] - input control file words files\n"
    "    icd:CtlFile[.ctl] - input control file dictionary/invert\n"
    "    ipw:PathName\\RootName - input words files from path\n"
    "    ipd:PathName\\RootName - input dict/invert from path\n"
    "    iw:sfw;slt - input sorted free text and limit terms words files\n"
    "    id:ftd;ltd;inv - input free and limit dicts with invert\n"
    "Out:\n"
    "    ocw:CtlFile[.ctl] - output control file words file\n"
    "    ocd:CtlFile[.ctl] - output control file dict/invert\n"
    "    opw:PathName\\RootName - output words files from path\n"
    "    opd:PathName\\RootName - output dict/invert from path\n"
    "    ow:sfw;slt - output sorted free text and limit terms words files\n"
    "    od:ftd;ltd;inv - output free and limit dicts with invert\n"
    "Options:\n"
    "    debug[:x] - output status messages [every x instances]\n"
    "  * dcmp - output dictionaries (if any) compressed switch (False)\n"
    "    dco - output dictionaries (if any) top and middle carryover switch (False)\n"
    "Examples:\n"
    "    YUB mydb                  (sorted word files of mydb.ctl to its dictionaries)\n"
    "    YUB -iw:a.sfw;a.slt -iw:b.sfw;b.slt -od:c.ftd;c.ltd;c.inv\n"
    "    YUB -id:mydb.ftd;mydb.ltd;mydb.inv -ow:copy.sfw;copy.slt\n";

// Switch names, with the numbers of values each takes.
struct SwitchInfo {
  const char* name;
  int min_values, max_values;
};
const SwitchInfo kSwitches[] = {
    {"icw", 1, 1}, {"icd", 1, 1}, {"ipw", 1, 1}, {"ipd", 1, 1}, {"iw", 2, 2},  {"id", 3, 3},
    {"ocw", 1, 1}, {"ocd", 1, 1}, {"opw", 1, 1}, {"opd", 1, 1}, {"opaw", 1, 1}, {"opsw", 1, 1},
    {"ow", 2, 2},  {"od", 3, 3},  {"debug", 0, 1}, {"dcmp", 0, 0}, {"dco", 0, 0},
};

const SwitchInfo* FindSwitch(const std::string& name) {
  for (const SwitchInfo& s : kSwitches)
    if (strcasecmp(s.name, name.c_str()) == 0) return &s;
  return nullptr;
}

bool EndsWithNoCase(const std::string& text, const char* tail) {
  size_t n = std::strlen(tail);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, tail) == 0;
}

std::string CtlPath(const std::string& name) {
  return YubFullPath(EndsWithNoCase(name, ".ctl") ? name : name + ".ctl");
}

std::string RootPath(const std::string& root) {
  if (root.size() > cRootMax) throw YubUsage();
  return YubFullPath(root);
}

// A file name from the control file, as written (Linux names keep their case), made a full
// path; empty for a tag the control file lacks that is not required.
std::string Tag(const char* tag, const std::string& ctl, bool required, std::string* origin = nullptr) {
  const dbfiles::CtlFile file = dbfiles::CtlRead(ctl);
  if (file.openError != 0) {
    std::fprintf(stderr, "Error, cannot open control file \"%s\": %s\n", ctl.c_str(), file.why.c_str());
    throw YubUsage();
  }
  const std::string tags[] = {tag};
  const std::vector<std::string> faults = file.Refusals(tags);
  if (!faults.empty()) YubFail("Error: %s\n", faults.front().c_str());
  const dbfiles::CtlStatement* s = file.Find(tag);
  if (!s) {
    if (!required) return std::string();
    std::fprintf(stderr, "Error, Required tag \"%s\" not found in \"%s\"\n", tag, ctl.c_str());
    throw YubUsage();
  }
  if (origin) *origin = file.Origin(*s);
  return YubFullPath(s->name);
}

class Builder {
 public:
  explicit Builder(YubBuild& b) : b_(b) {}

  // The argument being read, for the origins of the file names it gives.
  void SetArgument(const std::string& arg) { arg_ = arg; }

  void Switch(const SwitchInfo& s, const std::vector<std::string>& v) {
    std::string name = s.name;
    if (name == "icw" || name == "icd") {
      std::string ctl = CtlPath(v[0]);
      DocLocEntry loc = CtlDocLoc(ctl);
      if (name == "icw") {
        Words w = WordTags(ctl);
        AddWordSources(loc, w.sfw, w.slt, Unsorted(ctl));
      } else {
        Dicts d = DictTags(ctl);
        AddDictSources(loc, d.ftd, d.ltd, d.inv);
      }
    } else if (name == "ipw" || name == "ipd") {
      std::string root = RootPath(v[0]);
      DocLocEntry loc = RootDocLoc(root);
      if (name == "ipw")
        AddWordSources(loc, root + ".sfw", root + ".slt");
      else
        AddDictSources(loc, root + ".ftd", root + ".ltd", root + ".inv");
    } else if (name == "iw") {
      std::string sfw = YubFullPath(v[0]), slt = YubFullPath(v[1]);
      AddWordSources(RootDocLoc(YubRootOf(sfw)), sfw, slt);
    } else if (name == "id") {
      std::string ftd = YubFullPath(v[0]), ltd = YubFullPath(v[1]), inv = YubFullPath(v[2]);
      AddDictSources(RootDocLoc(YubRootOf(ftd)), ftd, ltd, inv);
    } else if (name == "ocw") {
      std::string ctl = CtlPath(v[0]);
      Words w = WordTags(ctl);
      AddWordDests(w.sfw, w.slt);
    } else if (name == "ocd") {
      std::string ctl = CtlPath(v[0]);
      b_.outputs.push_back(DocFileSet{T("FTR", ctl, true), T("TXI", ctl, true), T("CTI", ctl, false),
                                      T("TXT", ctl, true), T("CTX", ctl, false)});
      NoteOutputDocs(b_.outputs.back());
      Dicts d = DictTags(ctl);
      AddDictDests(d.ftd, d.ltd, d.inv);
    } else if (name == "opw") {
      std::string root = RootPath(v[0]);
      AddWordDests(root + ".sfw", root + ".slt");
    } else if (name == "opaw" || name == "opsw") {
      std::string uwf = RootPath(v[0]) + ".uwf";
      std::printf("Destination Word Dump:\n\t\"%s\".\n", uwf.c_str());
      Note(uwf, true);
      bool store_field = name == "opsw";
      b_.free_dest = TeeDestCreate(std::move(b_.free_dest), WordDumpDestCreate(uwf, false, store_field));
      b_.limit_dest = TeeDestCreate(std::move(b_.limit_dest), WordDumpDestCreate(uwf, true, store_field));
    } else if (name == "opd") {
      std::string root = RootPath(v[0]);
      b_.outputs.push_back(RootFileSet(root));
      NoteOutputDocs(b_.outputs.back());
      AddDictDests(root + ".ftd", root + ".ltd", root + ".inv");
    } else if (name == "ow") {
      AddWordDests(YubFullPath(v[0]), YubFullPath(v[1]));
    } else if (name == "od") {
      std::string ftd = YubFullPath(v[0]), ltd = YubFullPath(v[1]), inv = YubFullPath(v[2]);
      b_.outputs.push_back(RootFileSet(YubRootOf(ftd)));
      NoteOutputDocs(b_.outputs.back());
      AddDictDests(ftd, ltd, inv);
    } else if (name == "debug") {
      uint32_t interval = 1;
      if (!v.empty()) {
        char* end = nullptr;
        errno = 0;
        long x = std::strtol(v[0].c_str(), &end, 10);
        if (errno != 0 || end == v[0].c_str() || *end != '\0' || x < -1 || x > UINT32_MAX) throw YubUsage();
        interval = x == -1 ? 1 : static_cast<uint32_t>(x);
      }
      b_.free_dest = TeeDestCreate(std::move(b_.free_dest), StatusDestCreate(interval));
      b_.limit_dest = TeeDestCreate(std::move(b_.limit_dest), StatusDestCreate(interval));
    } else if (name == "dcmp") {
      b_.new_style = !b_.new_style;
    } else if (name == "dco") {
      b_.carry_over = !b_.carry_over;
    }
  }

  // A control file named on its own: the database it describes, merged between its CDF and
  // CDL dictionary databases, built into its dictionaries.
  void ControlFile(const std::string& arg) {
    std::string ctl = CtlPath(arg);
    std::string cdf = T("CDF", ctl, false);
    if (!cdf.empty()) AddRootDictionary(cdf);
    DocLocEntry loc = CtlDocLoc(ctl);
    Words w = WordTags(ctl);
    AddWordSources(loc, w.sfw, w.slt, Unsorted(ctl));
    std::string cdl = T("CDL", ctl, false);
    if (!cdl.empty()) AddRootDictionary(cdl);
    if (b_.inputs.size() == 1)
      b_.outputs.push_back(DocFileSet{T("FTR", ctl, true), T("TXI", ctl, true), T("CTI", ctl, false),
                                      T("TXT", ctl, true), T("CTX", ctl, false)});
    else
      b_.outputs.push_back(DocFileSet{T("FTM", ctl, true), T("TIM", ctl, true), T("CIM", ctl, false),
                                      T("TXM", ctl, true), T("CXM", ctl, false)});
    NoteOutputDocs(b_.outputs.back());
    Dicts d = DictTags(ctl);
    AddDictDests(d.ftd, d.ltd, d.inv);
  }

 private:
  DocLocEntry CtlDocLoc(const std::string& ctl) {
    std::string ftr = T("FTR", ctl, true), txi = T("TXI", ctl, true), cti = T("CTI", ctl, false),
                txt = T("TXT", ctl, true), ctx = T("CTX", ctl, false);
    DocLocEntry loc = DocLocEntryMake(ftr, txi, cti, txt, ctx);
    DocLocRequire(loc, ctl);
    return loc;
  }

  static DocLocEntry RootDocLoc(const std::string& root) {
    return DocLocEntryMake(root + ".ftr", root + ".txi", root + ".cti", root + ".txt", root + ".ctx");
  }

  static DocFileSet RootFileSet(const std::string& root) {
    return DocFileSet{root + ".ftr", root + ".txi", root + ".cti", root + ".txt", root + ".ctx"};
  }

  void AddRootDictionary(const std::string& root_value) {
    if (root_value.size() > cRootMax) throw YubUsage();
    AddDictSources(RootDocLoc(root_value), root_value + ".ftd", root_value + ".ltd", root_value + ".inv");
  }

  // The unsorted word files a control file names (none when it names them not), which tell
  // what its sorted ones should have been sorted from.
  static std::pair<std::string, std::string> Unsorted(const std::string& ctl) {
    return {Tag("OFW", ctl, false), Tag("OLT", ctl, false)};
  }

  // The input's files against the build of its record text (lib/dbfiles/buildmark.h), kept
  // for the check before anything is written. A feature file the analyser wrote again since
  // the build turned its index round is that of a database already numbered 1 up.
  DocLocEntry Judged(DocLocEntry loc, const std::string& sfw, const std::string& slt,
                     const std::pair<std::string, std::string>& unsorted) {
    dbfiles::BuildFiles files;
    files.ftr = loc.ftr;
    files.txt = loc.txt;
    files.txi = loc.txi;
    files.sfw = sfw;
    files.slt = slt;
    files.ofw = unsorted.first;
    files.olt = unsorted.second;
    b_.verdicts.push_back(dbfiles::JudgeBuild(files, dbfiles::BuildUse::kBuild));
    if (b_.verdicts.back().ftrUnturned) {
      loc.doc_start = 1;
      loc.turned = true;
      loc.ftr_unturned = true;
    }
    return loc;
  }

  void AddInput(const DocLocEntry& loc, WordSourcePtr free_source, WordSourcePtr limit_source) {
    if (loc.doc_start != 1 && loc.doc_count >= 0)
      std::printf("\tDocStart: %lX -> 1\n", static_cast<unsigned long>(loc.doc_start));
    if (loc.cti_readable) b_.cti_mode = true;
    NoteDocs(loc);
    b_.inputs.push_back(loc);
    b_.input_words.emplace_back();
    RefuseMergeOfLinkedText(b_.inputs);
    free_source->turned = limit_source->turned = loc.turned;
    // Every source is renumbered, so a downward-numbered database alone also gets documents
    // 1..N that match its reversed index; later sources follow the earlier ones.
    if (!b_.free_source) {
      b_.free_source = RenumberSourceCreate(std::move(free_source), 0);
      b_.limit_source = RenumberSourceCreate(std::move(limit_source), 0);
    } else {
      b_.free_source = MergeSourceCreate(std::move(b_.free_source), std::move(free_source), false);
      b_.limit_source = MergeSourceCreate(std::move(b_.limit_source), std::move(limit_source), true);
    }
  }

  void AddWordSources(DocLocEntry loc, const std::string& sfw, const std::string& slt,
                      const std::pair<std::string, std::string>& unsorted = {}) {
    std::printf("Source Word Files:\n\t\"%s\"\n\t\"%s\".\n", sfw.c_str(), slt.c_str());
    Note(sfw, false);
    Note(slt, false);
    loc = Judged(loc, sfw, slt, unsorted);
    AddInput(loc, WordFileSourceCreate(sfw, false, loc.doc_start, loc.doc_count),
             WordFileSourceCreate(slt, true, loc.doc_start, loc.doc_count));
    b_.input_words.back() = {sfw, slt};
  }

  void AddDictSources(DocLocEntry loc, const std::string& ftd, const std::string& ltd, const std::string& inv) {
    std::printf("Source Dictionary:\n\t\"%s\"\n\t\"%s\"\n\t\"%s\".\n", ftd.c_str(), ltd.c_str(), inv.c_str());
    Note(ftd, false);
    Note(ltd, false);
    Note(inv, false);
    loc = Judged(loc, {}, {}, {});
    AddInput(loc, DictSourceCreate(ftd, inv, false, loc.doc_start, loc.doc_count),
             DictSourceCreate(ltd, inv, true, loc.doc_start, loc.doc_count));
  }

  void AddWordDests(const std::string& sfw, const std::string& slt) {
    std::printf("Destination Word Files:\n\t\"%s\"\n\t\"%s\".\n", sfw.c_str(), slt.c_str());
    Note(sfw, true);
    Note(slt, true);
    b_.free_dest = TeeDestCreate(std::move(b_.free_dest), WordFileDestCreate(sfw, false));
    b_.limit_dest = TeeDestCreate(std::move(b_.limit_dest), WordFileDestCreate(slt, true));
  }

  void AddDictDests(const std::string& ftd, const std::string& ltd, const std::string& inv) {
    std::printf("Destination Dictionary:\n\t\"%s\"\n\t\"%s\"\n\t\"%s\".\n", ftd.c_str(), ltd.c_str(), inv.c_str());
    Note(ftd, true);
    Note(ltd, true);
    Note(inv, true);
    b_.dict_outputs.insert(b_.dict_outputs.end(), {ftd, ltd, inv});
    b_.free_dest = TeeDestCreate(std::move(b_.free_dest), DictDestCreate(ftd, inv, false, b_.new_style, b_.carry_over));
    b_.limit_dest = TeeDestCreate(std::move(b_.limit_dest), DictDestCreate(ltd, inv, true, b_.new_style, b_.carry_over));
  }

  // A tag of a control file, its origin kept for the same-file check. The tags are read in
  // the order their files are noted, so that two tags naming one file keep their own lines.
  std::string T(const char* tag, const std::string& ctl, bool required) {
    std::string origin;
    std::string path = Tag(tag, ctl, required, &origin);
    if (!path.empty()) origins_.emplace_back(path, origin);
    // The control file is read too: no output may be written over it.
    bool known = false;
    for (const toolfiles::ToolFile& f : b_.files) known = known || f.path == ctl;
    if (!known) b_.files.push_back({ctl, "control file " + ctl, false, ""});
    return path;
  }
  struct Words {
    std::string sfw, slt;
  };
  Words WordTags(const std::string& ctl) {
    Words w;
    w.sfw = T("SFW", ctl, true);
    w.slt = T("SLT", ctl, true);
    return w;
  }
  struct Dicts {
    std::string ftd, ltd, inv;
  };
  Dicts DictTags(const std::string& ctl) {
    Dicts d;
    d.ftd = T("FTD", ctl, true);
    d.ltd = T("LTD", ctl, true);
    d.inv = T("INV", ctl, true);
    return d;
  }

 public:
  // Where a path came from: the control-file line that T() read it from, else the argument
  // being read.
  std::string Origin(const std::string& path) {
    for (auto it = origins_.begin(); it != origins_.end(); ++it) {
      if (it->first != path) continue;
      std::string o = it->second;
      origins_.erase(it);
      return o;
    }
    return "\"" + path + "\" (" + arg_ + ")";
  }
  void Note(const std::string& path, bool output, const char* in_place = "") {
    if (path.empty()) return;
    YubFinishInterrupted({path});
    b_.files.push_back({path, Origin(path), output, in_place});
  }
  void NoteDocs(const DocLocEntry& e) {
    Note(e.ftr, false, "FTR");
    Note(e.txi, false, "TXI");
    Note(e.cti, false, "CTI");
    Note(e.txt, false, "TXT");
    Note(e.ctx, false, "CTX");
  }
  void NoteOutputDocs(const DocFileSet& e) {
    Note(e.ftr, true, "FTR");
    Note(e.txi, true, "TXI");
    Note(e.cti, true, "CTI");
    Note(e.txt, true, "TXT");
    Note(e.ctx, true, "CTX");
  }

 private:
  YubBuild& b_;
  std::string arg_;
  std::vector<std::pair<std::string, std::string>> origins_;  // read and not yet noted
};

// Standard error shows the banner too when standard output goes elsewhere than a terminal,
// unless both are the same file (2>&1, one pipe), where it would come twice.
bool EchoBanner() {
  if (::isatty(STDOUT_FILENO)) return false;
  struct stat out, err;
  if (::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0) return true;
  return out.st_dev != err.st_dev || out.st_ino != err.st_ino;
}

void Banner(const char* program, const char* what) {
  std::time_t now = std::time(nullptr);
  char when[64];
  std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y\n", std::localtime(&now));
  bool echo = EchoBanner();
  if (std::strcmp(what, "started") == 0) {
    std::printf("YUB v1.0n - dictionary and inverted file builder\n");
    if (echo) std::fprintf(stderr, "YUB v1.0n - dictionary and inverted file builder\n");
  }
  std::printf("%s %s: %s", program, what, when);
  std::fflush(stdout);
  if (echo) std::fprintf(stderr, "%s %s: %s", program, what, when);
}

}  // namespace

const char* YubUsageText() { return kUsage; }

std::string YubFullPath(const std::string& name) {
  if (name.empty()) YubFail("Could not fullpath \"%s\"\n", name.c_str());
  std::string full;
  if (name[0] == '/') {
    full = name;
  } else {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) YubFail("Could not fullpath \"%s\"\n", name.c_str());
    full = std::string(cwd) + "/" + name;
  }
  full = std::filesystem::path(full).lexically_normal().string();
  if (full.size() >= cPathMax)
    YubFail("Error: the full path \"%s\" has %u characters; at most %u are allowed\n", full.c_str(),
            static_cast<unsigned>(full.size()), static_cast<unsigned>(cPathMax - 1));
  return full;
}

std::string YubRootOf(const std::string& name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name;
  return name.substr(0, dot);
}

void YubParseCommandLine(const std::vector<std::string>& args, YubBuild& build) {
  Builder builder(build);
  for (const std::string& arg : args) {
    bool dash = !arg.empty() && arg[0] == '-';
    bool slash = !arg.empty() && arg[0] == '/';
    const SwitchInfo* info = nullptr;
    std::string rest;
    bool has_value = false;
    if (dash || slash) {
      size_t colon = arg.find(':');
      info = FindSwitch(arg.substr(1, colon == std::string::npos ? std::string::npos : colon - 1));
      if (colon != std::string::npos) {
        has_value = true;
        rest = arg.substr(colon + 1);
      }
      // "-" always starts a switch; "/" only when a switch name follows, so that an absolute
      // control-file name is a control file.
      if (dash && !info) throw YubUsage();
    }
    if (!info) {
      builder.SetArgument("control file argument " + arg);
      builder.ControlFile(arg);
      continue;
    }
    builder.SetArgument("argument " + arg);
    std::vector<std::string> values;
    if (has_value) {
      size_t start = 0;
      for (;;) {
        size_t semi = rest.find(';', start);
        values.push_back(rest.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
        if (semi == std::string::npos) break;
        start = semi + 1;
      }
    }
    if (values.size() > 4 || static_cast<int>(values.size()) < info->min_values ||
        static_cast<int>(values.size()) > info->max_values)
      throw YubUsage();
    for (const std::string& v : values)
      if (v.empty() || v.size() > cValueMax) throw YubUsage();
    builder.Switch(*info, values);
  }
  // A file both read and written would be destroyed while it is read, and a file written
  // twice would hold only one of its contents. Only a database's own document files are
  // finished in place.
  const std::string same = toolfiles::FindSameFile(build.files);
  if (!same.empty()) YubFail("Error: %s\n", same.c_str());
}

namespace {

// The build of the database that the run's outputs index (lib/dbfiles/buildmark.h): that of
// the record text and index of the one database it builds from (empty for a database built
// before marks), or a new one when it joins several databases. `ftr` receives the feature
// file as the run leaves it: turned round when the one database it builds is numbered
// downward (FinishDocLoc). Ends the run before anything is written when an input's files are
// not of the build of its record text.
std::string BuildOfInputs(const YubBuild& b, std::string* ftr) {
  for (size_t i = 0; i < b.inputs.size(); ++i)
    if (const std::string& refusal = b.verdicts[i].refusal; !refusal.empty())
      YubFail("Error: %s; nothing was written\n", refusal.c_str());
  const DocLocEntry& first = b.inputs.front();
  const dbfiles::BuildVerdict& v = b.verdicts.front();
  *ftr = v.ftr.empty() ? std::string() : dbfiles::FeatureFileIdOf(first.ftr, first.doc_start != 1 || first.ftr_unturned);
  return b.inputs.size() == 1 ? v.build : dbfiles::NewBuildId();
}

// The dictionaries and the document files of the database the run writes carry the build of
// what they index. The feature file goes with them (written again as it is): one the record
// text was built with, as BuildOfInputs found.
void MarkOutputs(const YubBuild& b, const std::string& build, const std::string& ftr) {
  if (build.empty()) return;
  std::vector<std::string> targets = b.dict_outputs;
  for (const DocFileSet& o : b.outputs) {
    // The one database's FTR finished in place, already of the build, is left as it is.
    const bool marked = b.inputs.size() == 1 && b.verdicts.front().ftrMarked && o.ftr == b.inputs.front().ftr;
    std::string why;
    if (!marked &&
        (toolfiles::StageOutput(o.ftr, true, &why).empty() || !toolfiles::FinishOutput(o.ftr, &why)))
      YubFail("Error: %s\n", why.c_str());
    targets.insert(targets.end(), {o.ftr, o.txi, o.cti, o.txt, o.ctx});
  }
  toolfiles::MarkOutputs(targets, build, "kuvzyub", ftr);
  // Sorted word files taken as they stood (the sort of words joined for an append) are the
  // build's from now on: a later build of other record text refuses them.
  if (b.inputs.size() == 1) toolfiles::MarkInputs(b.verdicts.front().wordsTaken, build, "kuvzyub", ftr);
}

}  // namespace

int YubMain(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "kuvzyub";
  Banner(program, "started");
  // Every output is renamed into place at the end of a good run; any other end removes them
  // and leaves the previous database as it was.
  toolfiles::OutputRun outputs;
  try {
    YubBuild build;
    YubParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), build);
    if (!build.free_source || !build.limit_source) throw YubUsage();
    if (!build.free_dest) build.free_dest = NullDestCreate();
    if (!build.limit_dest) build.limit_dest = NullDestCreate();
    std::string ftr_id;
    const std::string build_id = BuildOfInputs(build, &ftr_id);
    if (build.free_source->doc_count >= 0)
      std::fprintf(stderr, "Total docs: %lu\n", static_cast<unsigned long>(build.free_source->doc_count));
    else
      std::fprintf(stderr, "Total docs: unknown\n");
    if (PumpWords(std::move(build.free_source), std::move(build.free_dest)) != 0) return -1;
    if (PumpWords(std::move(build.limit_source), std::move(build.limit_dest)) != 0) return -1;
    if (!build.outputs.empty()) FinishDocLoc(build.inputs, build.outputs.front(), build.cti_mode);
    MarkOutputs(build, build_id, ftr_id);
    std::string why;
    if (!outputs.Commit(&why)) YubFail("Error: %s\n", why.c_str());
  } catch (const YubUsage&) {
    std::fputs(kUsage, stdout);
    std::fflush(stdout);
    return -1;
  } catch (const YubError& e) {
    std::fputs(e.what(), stdout);
    std::fflush(stdout);
    return -1;
  } catch (const std::exception& e) {
    std::printf("Error: %s\n", e.what());
    std::fflush(stdout);
    return -1;
  }
  Banner(program, "ended");
  return 0;
}

}  // namespace yub
