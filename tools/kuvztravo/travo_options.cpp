// kuvztravo command line. An option begins with "/" or "-" and its name is compared without
// case: a switch must be the whole argument, an option with a value ("/FIX:...") must begin
// with its name and colon. So a path such as "/kuvz/data.ofw" is never read as /K, and
// "/KEEP" is no /K but an unknown option.
#include "tools/kuvztravo/travo_options.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/dbfiles/ctlfile.h"

namespace {

// Each value indexes kOptionNames, so the two must stay in the same order; kOptionCount sizes the
// name table and bounds the search in MatchOption.
enum OptionId {
  kNoMerge,
  kUse,
  kNoSort,
  kEndKey,
  kEndKeyFirst,
  kKill,
  kAlpha,
  kWordsort,
  kFixed,
  kDescending,
  kStrip,
  kMem,
  kVerify,
  kOptionCount
};

// The order in which arguments are compared with the option names.
const char* const kOptionNames[kOptionCount] = {"/NOMERGE", "/USE:",   "/NOSORT", "/EK:",  "/EKF:",
                                                "/K",       "/ALPHA:", "/WS:",    "/FIX:", "/D",
                                                "/STRIP",   "/MEM:",   "/V:"};

// Answers the option an argument names, or -1 when it is not an option.
int MatchOption(const char* arg) {
  // Both "/" and "-" introduce an option, so "-d" and "/D" name the same switch.
  if (arg[0] != '/' && arg[0] != '-') return -1;
  for (int id = 0; id < kOptionCount; ++id) {
    // Skipping the stored "/" lets the comparison start after whichever prefix the argument used.
    const char* name = kOptionNames[id] + 1;
    size_t len = strlen(name);
    // Names ending in a colon take a value and match on their prefix; the rest are switches that
    // must match the whole argument.
    bool takesValue = name[len - 1] == ':';
    if (strncasecmp(arg + 1, name, len) != 0) continue;
    // For "/k" this returns kKill, but for "/keep" the character after the name is not the
    // terminator, so the search goes on and finally answers -1. "/EKF:3" does not match "/EK:"
    // because 'F' differs from ':'.
    if (takesValue || arg[1 + len] == '\0') return id;
  }
  return -1;
}

// An argument written like an option: "/" or "-", a letter, and no further "/" or "." (up to
// a ":" and its value). Such an argument is an option, known or not (an unknown one is a
// usage error); anything else, such as "/kuvz/data.ofw" or "-1.ofw", is a file name.
bool LooksLikeOption(const char* arg) {
  // The second character must be a letter, which is why "-1.ofw" is taken as a file name.
  if ((arg[0] != '/' && arg[0] != '-') || !isalpha(static_cast<unsigned char>(arg[1]))) return false;
  // A "/" or "." after the name (but not in the value after ':') marks a path.
  for (const char* p = arg + 1; *p != '\0' && *p != ':'; ++p)
    if (*p == '/' || *p == '.') return false;
  return true;
}

// Reads a whole decimal number in [lo, hi]; anything else ends the run.
long ParseNumber(const char* text, long lo, long hi, const char* arg) {
  // Clearing errno first means ERANGE can only come from this strtol call.
  errno = 0;
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  // An empty text fails (end == text), as do trailing characters such as "12x" and values outside
  // [lo, hi].
  if (end == text || *end != '\0' || errno == ERANGE || value < lo || value > hi)
    TravoFail("Bad number in option %s\n", arg);
  return value;
}

// Splits "reclen[:start[:len]]" at colons and sets the record length and the key's start and
// length.
void ReadFixed(const char* value, const char* arg, TravoSettings& s) {
  // reclen[:start[:len]]
  std::string parts[3];
  int count = 0;
  const char* p = value;
  for (;;) {
    const char* colon = strchr(p, ':');
    // Checked before storing, so a fourth part fails; a trailing colon leaves an empty part that
    // ParseNumber rejects.
    if (count == 3) TravoFail("Bad number in option %s\n", arg);
    parts[count++] = colon ? std::string(p, colon) : std::string(p);
    if (!colon) break;
    p = colon + 1;
  }
  long reclen = ParseNumber(parts[0].c_str(), -2147483647L - 1, 2147483647L, arg);
  if (reclen > cTRAVO_MAX_FIXED) TravoFail("Fixed length record size too large\n");
  if (reclen < 1) TravoFail("Fixed length record size must be at least 1\n");
  // With no start or length given, the key is the whole record.
  long start = 0, len = reclen;
  if (count >= 2) {
    start = ParseNumber(parts[1].c_str(), 0, 32767, arg);
    // With only a start given, the key runs to the record's end: "/FIX:80:10" gives start 10 and
    // length 70.
    len = reclen - start;
  }
  if (count == 3) len = ParseNumber(parts[2].c_str(), 0, 32767, arg);
  // "/FIX:80:70:20" fails here since 70 + 20 > 80; "/FIX:80:90" fails through the negative length.
  if (start + len > reclen || len < 0)
    TravoFail("Fixed length key beyond the record (start %ld, length %ld, record %ld)\n", start,
              len, reclen);
  s.fixedLength = static_cast<int>(reclen);
  s.keyStart = static_cast<int>(start);
  s.keyLength = static_cast<int>(len);
  fprintf(stderr, "Fixed Length Records: %d\n", s.fixedLength);
}

// Resets verify, so a later /V: replaces an earlier one and a bare "/V:" turns every check off;
// letters are case-insensitive, unknown ones are ignored, and at most 19 are read.
void ReadVerify(const char* value, TravoSettings& s) {
  s.verify = 0;
  for (int i = 0; i < 19 && value[i] != '\0'; ++i) {
    switch (toupper(static_cast<unsigned char>(value[i]))) {
      case 'S':
        s.verify |= cVERIFY_SORT;
        break;
      case 'W':
        s.verify |= cVERIFY_WRITES;
        break;
      case 'R':
        s.verify |= cVERIFY_READS;
        break;
      case 'I':
        s.verify |= cVERIFY_INPUT_SUM4;
        break;
      case 'O':
        s.verify |= cVERIFY_OUTPUT_SUM4;
        break;
      case 'D':
        s.verify |= cVERIFY_DATA;
        break;
      default:
        break;
    }
  }
}

}  // namespace

// The tags are the first two file arguments as typed; the control file's refusals are reported
// before a missing tag, and a tag with no file name is reported with its line.
void ReadWordsortCtl(const std::string& ctlName, const std::string& inputTag,
                     const std::string& outputTag, TravoSettings& s) {
  const dbfiles::CtlFile ctl = dbfiles::CtlRead(ctlName);
  if (ctl.openError != 0)
    TravoFail("Cannot open wordsort control file %s: %s\n", ctlName.c_str(), ctl.why.c_str());
  const std::string tags[] = {inputTag, outputTag};
  const std::vector<std::string> faults = ctl.Refusals(tags, false);
  if (!faults.empty()) TravoFail("%s\n", faults.front().c_str());
  for (const dbfiles::CtlFault& f : ctl.faults)
    if (f.kind == dbfiles::CtlFault::kNoName &&
        (strcasecmp(f.tag.c_str(), inputTag.c_str()) == 0 || strcasecmp(f.tag.c_str(), outputTag.c_str()) == 0))
      TravoFail("No file name for tag %s in wordsort control file %s (line %d)\n", f.tag.c_str(), ctlName.c_str(),
                f.line);
  s.control = ctlName;
  const dbfiles::CtlStatement* in = ctl.Find(inputTag);
  const dbfiles::CtlStatement* out = ctl.Find(outputTag);
  if (!in || !out) {
    // The message names whichever tag is missing, or both.
    const std::string missing = in    ? "the output tag " + outputTag
                                : out ? "the input tag " + inputTag
                                      : "the input tag " + inputTag + " nor with the output tag " + outputTag;
    TravoFail("Cannot find requested TAG in wordsort control file %s: no line begins with %s\n", ctlName.c_str(),
              missing.c_str());
  }
  s.input = in->name;
  // The origin strings replace the "argument 1"/"argument 2" descriptions used in later messages.
  s.inputOrigin = ctl.Origin(*in);
  s.output = out->name;
  s.outputOrigin = ctl.Origin(*out);

  // Only these four input tags choose an end key; a /EK: or /EKF: after /WS: overrides it, one
  // before it is overridden.
  const char* t = inputTag.c_str();
  if (strcasecmp(t, "OFW") == 0) {
    s.endKey = cFREEWORD_TAIL;
    s.endKeyFirst = false;
  } else if (strcasecmp(t, "OLT") == 0) {
    s.endKey = cLIMITTERM_TAIL;
    s.endKeyFirst = false;
  } else if (strcasecmp(t, "SFW") == 0) {
    s.endKey = cFREEWORD_TAIL;
    s.endKeyFirst = true;
  } else if (strcasecmp(t, "SLT") == 0) {
    s.endKey = cLIMITTERM_TAIL;
    s.endKeyFirst = true;
  } else {
    fprintf(stderr, "Unknown wordsort tag, using entire record as key unless specified\n");
  }
}

// File names come first: the loop takes at most three and stops at the first argument that matches
// or looks like an option.
bool TravoReadOptions(int argc, char** argv, TravoSettings& s) {
  // The full argument list is kept in the settings.
  s.args.assign(argv, argv + argc);
  int files = 0;
  int i = 1;
  for (; i < argc && files < 3 && MatchOption(argv[i]) < 0 && !LooksLikeOption(argv[i]); ++i, ++files) {
    if (files == 0) s.input = argv[i];
    if (files == 1) s.output = argv[i];
    if (files == 2) s.offset = argv[i];
  }
  // Fewer than two file names makes the caller print the usage text.
  if (files < 2) return false;
  // Copies are needed because /WS: overwrites s.input and s.output with the control file's names.
  const std::string inputTag = s.input, outputTag = s.output;
  s.inputOrigin = "input file " + s.input + " (argument 1)";
  s.outputOrigin = "output file " + s.output + " (argument 2)";

  for (; i < argc; ++i) {
    const char* arg = argv[i];
    int id = MatchOption(arg);
    // This also catches a fourth file name, since the file loop stops after three.
    if (id < 0) throw TravoUsageError(std::string("Unknown option ") + arg + "\n");
    // value follows the name and its colon; for a switch it is the empty string at the argument's
    // end.
    const char* value = arg + strlen(kOptionNames[id]);
    switch (id) {
      case kNoMerge:
        s.noMerge = true;
        break;
      case kNoSort:
        s.noSort = true;
        break;
      case kStrip:
        s.strip = true;
        break;
      case kDescending:
        s.descending = true;
        break;
      case kKill:
        s.kill = true;
        break;
      case kUse:
        s.drives = value;
        // Drive letters are stored in upper case.
        for (char& c : s.drives) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        break;
      case kEndKey:
      case kEndKeyFirst:
        s.endKey = static_cast<int>(ParseNumber(value, -32768, 32767, arg));
        // /EK: and /EKF: share one key setting, so the last one given wins.
        s.endKeyFirst = id == kEndKeyFirst;
        break;
      case kAlpha: {
        long a = ParseNumber(value, -2147483647L - 1, 2147483647L, arg);
        // Zero or a negative alpha becomes 1 rather than an error.
        s.alpha = a <= 0 ? 1 : static_cast<int>(a);
        break;
      }
      case kWordsort:
        ReadWordsortCtl(value, inputTag, outputTag, s);
        break;
      case kFixed:
        ReadFixed(value, arg, s);
        break;
      case kMem: {
        // Parsed over the full 32-bit range first so that the message can show the rejected value.
        long megs = ParseNumber(value, -2147483647L - 1, 2147483647L, arg);
        if (megs < 1 || megs > cTRAVO_MAX_MEM)
          TravoFail("/MEM: takes 1 to %d megabytes, not %ld\n", cTRAVO_MAX_MEM, megs);
        s.memMegs = static_cast<int>(megs);
        break;
      }
      case kVerify:
        ReadVerify(value, s);
        break;
      default:
        break;
    }
  }
  return true;
}

// The two nullptr entries are lines printed with the default constants; n counts entries from 1,
// entry 15 being the ALPHA default line, so adding a line before it means changing that 15.
void TravoPrintUsage(FILE* out) {
  static const char* const lines[] = {
      "Syntax:  TRAVO386 <input_file> <output_file> [offset_file] [options]\n",
      "Options: /NOSORT        Prevents sort step from occuring. (only merges)\n",
      "                        (note: creates an offset_file if not specified)\n",
      "         /NOMERGE       Prevents merge step from occuring. (only sorts)\n",
      "                        (note: offset_file lost if not specified)\n",
      "         /STRIP         Strip out duplicate records (according to key)\n",
      "         /D             Sort in descending order\n",
      "         /K             Kill input file(s)\n",
      "         /USE:<drives>  Drive letters legal to use for temporary files.\n",
      "         /EK:<bytes>    End Key - uses end bytes as a second key\n",
      "                        Ex. /EK:7 uses last 7 bytes as a second key\n",
      "         /EKF:<bytes>   End Key First - uses end bytes as a first key\n",
      "         /ALPHA:<alpha> Machine ALPHA - to calculate optimum merge order\n",
      "                        == transfer_rate (bytes/sec.) * seek_time (sec.)\n",
      nullptr,  // default ALPHA line
      "         /WS:<ctl_file> Wordsort .ctl file parsing (use tags for filenames)\n",
      "         /FIX:<reclen>[:start[:len]]  Fixed length records\n",
      "                                      reclen = record length\n",
      "                                      start  = key offset (default=0)\n",
      "                                      len    = key length (default=reclen)\n",
      nullptr,  // /MEM: line
      "         /V:[options]   Do on the fly verifications\n",
      "                        R - Verify all reads (read stuff twice)\n",
      "                        W - Verify all writes (re-read written stuff)\n",
      "                        S - Verify sort order (during sort and merge)\n",
      "                        I - Calculate 4 byte checksum for input file\n",
      "                        O - Calculate 4 byte checksum for output file\n",
      "                        D - Data integrity check - calculates 1 byte\n",
      "                            checksum for both input and output files\n",
      "                            and compares - these should be equal\n",
  };
  int n = 0;
  for (const char* line : lines) {
    ++n;
    if (line) {
      fputs(line, out);
    } else if (n == 15) {
      fprintf(out, "                        default ALPHA == 360000 * .016 == %d\n",
              cTRAVO_DEFAULT_ALPHA);
    } else {
      fprintf(out, "         /MEM:<megs>    Max memory in megabytes to use (default=%d)\n",
              cTRAVO_DEFAULT_MEM);
    }
  }
}
