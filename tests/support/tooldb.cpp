/*
 * Builds tool databases in a directory by writing the definition and record text plus a control
 * file, then running kuvzsift, kuvztravo twice and kuvzyub there, in that order and each bounded
 * at 120 seconds; the first failing step's status and output become the returned text, and an
 * empty text means success. SharedBibDatabase keeps one build per name, made on first request, in
 * a static temporary directory. KuvserverRun writes kuvserver.cfg, picks a port, starts the server
 * as a Child and waits up to ten seconds for the port; Restart reuses the stored directory, port,
 * arguments and spawn options. The fixture readers split sample records into fields and texts into
 * upper-cased words.
 */
#include "tests/support/tooldb.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>

namespace kuvztest {

namespace {

// Every tool runs with the database directory as its working directory, because the control file
// names its files without a directory (e.g. "DBD BOOKS.dbd").
RunResult RunIn(const std::string& dir, const std::vector<std::string>& argv) {
  SpawnOptions options;
  options.cwd = dir;
  return RunProgram(argv, "", std::chrono::seconds(120), options);
}

// E.g. a kuvzyub run with status 2 gives "kuvzyub failed (status 2): " followed by its standard
// output and then its standard error; status -1 means it overran its time and was killed.
std::string Failed(const std::string& what, const RunResult& r) {
  return what + " failed (status " + std::to_string(r.status) + "): " + r.out + r.err;
}

}  // namespace

std::string BuildToolDatabase(const std::string& dir, const std::string& name, const std::string& dbd,
                              const std::string& records, ToolDatabase* out) {
  ToolDatabase db{dir, name};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  WriteFile(db.file("dbd"), dbd);
  WriteFile(db.file("cvr"), records);
  std::string ctl;
  for (const char* ext : {"dbd", "cvr", "ftr", "txt", "txi", "ofw", "olt", "sfw", "slt", "ftd", "ltd", "inv"}) {
    std::string key(ext);
    // Upper-cases by shifting 'a'..'z' onto 'A'..'Z', which holds because every listed extension
    // is lower-case letters: "cvr" gives the line "CVR NAME.cvr\r\n", ended by CR LF.
    for (char& ch : key) ch = static_cast<char>(ch - 'a' + 'A');
    ctl += key + " " + name + "." + ext + "\r\n";
  }
  // A full-text definition (an FTEXT line) also needs its work, feature and SUPERLOC files.
  if (dbd.compare(0, 6, "FTEXT ") == 0 || dbd.find("\nFTEXT ") != std::string::npos)
    for (const char* key : {"FTW", "FTF", "SLX", "SLD"}) {
      std::string ext(key);
      // The reverse shift: key "SLX" gives the extension "slx". Only an FTEXT or GLINK at the very
      // start of the text or right after a newline counts.
      for (char& ch : ext) ch = static_cast<char>(ch - 'A' + 'a');
      ctl += std::string(key) + " " + name + "." + ext + "\r\n";
    }
  // Graphics references (a GLINK line) are looked up in NAME.cgi, which the caller writes.
  if (dbd.compare(0, 6, "GLINK ") == 0 || dbd.find("\nGLINK ") != std::string::npos) ctl += "CGI " + name + ".cgi\r\n";
  WriteFile(db.control(), ctl);
  // kuvzsift must run first; the two kuvztravo runs take its OFW and OLT output, and kuvzyub runs
  // last.
  RunResult r = RunIn(dir, {ProgramPath("kuvzsift"), name + ".ctl", "C"});
  if (r.status != 0) return Failed("kuvzsift", r);
  // One run per pair; a failure returns at once, e.g. "kuvztravo OFW failed ...", and no later
  // tool runs.
  for (auto [in, sorted] : {std::pair{"OFW", "SFW"}, std::pair{"OLT", "SLT"}}) {
    r = RunIn(dir, {ProgramPath("kuvztravo"), in, sorted, "/WS:" + name + ".ctl"});
    if (r.status != 0) return Failed(std::string("kuvztravo ") + in, r);
  }
  r = RunIn(dir, {ProgramPath("kuvzyub"), name});
  if (r.status != 0) return Failed("kuvzyub", r);
  // `out` is written only on success; on any failure it is left as it was.
  if (out) *out = db;
  return {};
}

RunResult RunTool(const ToolDatabase& db, std::vector<std::string> argv) {
  argv[0] = ProgramPath(argv[0]);
  return RunIn(db.dir, argv);
}

std::string GraphicsIndexFile(const std::vector<std::string>& names) {
  // The 6 header bytes are taken with an explicit length so the zero after the version byte is
  // kept; the header is then zero-padded to 64 bytes.
  std::string s("QCGI\x01\x00", 6);
  s.resize(64, '\0');
  for (const std::string& n : names)
    s += std::string(10, '\0') + n.substr(0, 8) + std::string(8 - std::min<size_t>(n.size(), 8), ' ') + std::string(2, '\0');
  return s;
}

std::string BuildBibDatabase(const std::string& dir, const std::string& name, ToolDatabase* out) {
  std::string base;
  // Only A-Z are lowered, so "BOOKS" reads books.dbd and books.cvr.
  for (char ch : name) base += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  const std::string dbd = ReadFile(FixturePath("bib/" + base + ".dbd"));
  const std::string cvr = ReadFile(FixturePath("bib/" + base + ".cvr"));
  if (dbd.empty() || cvr.empty()) return "no bibliographic fixture for " + name;
  return BuildToolDatabase(dir, name, dbd, cvr, out);
}

std::string SharedBibDatabase(const std::string& name, std::string* why) {
  // Function-local statics: the directory lasts until the program ends, and each name is built in
  // its own subdirectory dir/NAME.
  static TempDir dir;
  static std::map<std::string, std::pair<std::string, std::string>> built;  // name: control file, why not
  auto it = built.find(name);
  if (it == built.end()) {
    ToolDatabase db;
    std::string failed = BuildBibDatabase(dir / name, name, &db);
    // Failures are kept too: a name that failed once returns "" with the same reason on later
    // calls, without a rebuild. `why` must not be null.
    it = built.emplace(name, std::make_pair(failed.empty() ? db.control() : std::string(), failed)).first;
  }
  *why = it->second.second;
  return it->second.first;
}

std::string BibReferenceLines(const std::string& name) {
  if (name != "BOOKS") return {};
  const std::string base = FixturePath("thesaurus/books.");
  // Four key = "path" lines, e.g. thesaurus = "<source>/tests/fixtures/thesaurus/books.ths".
  return "thesaurus = \"" + base + "ths\"\ntoc = \"" + base + "toc\"\nhelp = \"" + base + "hlp\"\ngraphics = \"" + base +
         "gra\"\n";
}

std::string DumpDictionaries(const ToolDatabase& db, const std::string& free_words, const std::string& limit_terms) {
  RunResult r = RunIn(db.dir, {ProgramPath("kuvzyub"),
                               "-id:" + db.file("ftd") + ";" + db.file("ltd") + ";" + db.file("inv"),
                               "-ow:" + free_words + ";" + limit_terms});
  return r.status == 0 ? std::string() : Failed("kuvzyub dump", r);
}

std::string KuvserverRun::Start(const std::string& dir, const std::vector<ServedDatabase>& databases,
                                const std::string& config, const std::vector<std::string>& args) {
  dir_ = dir;
  port_ = FreeTcpPort();
  // The log before the caller's lines, which may open sections of their own.
  std::string text = "request_log = requests.log\n" + config + "\n";
  // Each database gets its own section after the caller's lines, with the control path quoted.
  for (const ServedDatabase& d : databases)
    text += "[database " + d.id + "]\ncontrol = \"" + d.control + "\"\n" + d.extra + "\n";
  return StartText(dir, text, args);
}

std::string KuvserverRun::StartText(const std::string& dir, const std::string& text, const std::vector<std::string>& args) {
  dir_ = dir;
  // A port already set by the constructor or by Start is kept; a free one is taken only while it
  // is still 0.
  if (port_ == 0) port_ = FreeTcpPort();
  WriteFile(dir + "/kuvserver.cfg", text);
  chmod((dir + "/kuvserver.cfg").c_str(), 0600);  // it may hold passwords: the server demands so
  args_ = args;
  return Launch();
}

std::string KuvserverRun::Launch() {
  // The port goes on the command line with -p, so the configuration text need not name it.
  std::vector<std::string> argv{ProgramPath("kuvserver"), "-c", dir_ + "/kuvserver.cfg", "-p", std::to_string(port_)};
  argv.insert(argv.end(), args_.begin(), args_.end());
  child_ = std::make_unique<Child>(argv, spawn_);
  // The child is stopped first, then its standard error becomes the reason; child_ keeps the
  // stopped object.
  if (!WaitForPort(port_, std::chrono::seconds(10))) {
    child_->Stop();
    return "kuvserver did not start: " + child_->Stderr();
  }
  return {};
}

std::string KuvserverRun::Restart() {
  // Launch reuses dir_, port_, args_ and spawn_ from the last Start or StartText, so one of those
  // must have run before.
  if (child_ != nullptr) child_->Stop();
  child_.reset();
  return Launch();
}

// Start writes the request_log line; after StartText the log exists only if the caller's text
// names it.
std::string KuvserverRun::RequestLog() const { return ReadFile(dir_ + "/requests.log"); }

std::vector<FixtureRecord> ReadBibFixture(const std::string& name) {
  std::istringstream in(ReadFile(FixturePath("bib/" + name)));
  std::vector<FixtureRecord> out;
  std::string line, field;
  while (std::getline(in, line)) {
    // "$$$DC" opens a record; another "$$$NAME" line selects a field; other lines are appended to
    // it. Lines before any record or field are dropped: "$$$DC","$$$TI","A","B" gives {TI:
    // "A\nB"}.
    if (line == "$$$DC") {
      out.emplace_back();
      field.clear();
    } else if (line.rfind("$$$", 0) == 0) {
      field = line.substr(3);
    } else if (!out.empty() && !field.empty()) {
      std::string& text = out.back()[field];
      text += (text.empty() ? "" : "\n") + line;
    }
  }
  return out;
}

std::vector<std::string> FixtureTokens(const std::string& text) {
  std::vector<std::string> out;
  std::string w;
  // The added space flushes a word that ends the text: "ab-12c" gives "AB" and "12C".
  for (char ch : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      w += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    } else if (!w.empty()) {
      out.push_back(w);
      w.clear();
    }
  }
  return out;
}

}  // namespace kuvztest
