// Test support: databases built by the three build tools (kuvzsift, kuvztravo, kuvzyub) in a
// temporary directory, and kuvserver started on a free port to serve them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace kuvztest {

// A tool-built database: NAME.ctl (the control file), NAME.dbd, NAME.cvr (the record text
// the tools read) and what they write: NAME.ftr, .txt, .txi, .ofw, .olt, .sfw, .slt,
// .ftd (free-text dictionary), .ltd (limit-term dictionary), .inv (inverted file).
struct ToolDatabase {
  std::string dir;
  std::string name;
  std::string control() const { return dir + "/" + name + ".ctl"; }
  std::string file(const std::string& extension) const { return dir + "/" + name + "." + extension; }
};

// Writes NAME.dbd and NAME.cvr from the given texts into `dir` (made when missing) with a control file naming
// every file (for a definition with FTEXT also .ftw, .ftf, .slx and .sld; with GLINK .cgi, the
// graphics index, which the caller writes into `dir` first), then runs the chain. Returns an empty text on success, else which tool failed
// and what it printed.
std::string BuildToolDatabase(const std::string& dir, const std::string& name, const std::string& dbd,
                              const std::string& records, ToolDatabase* out);

// A graphics index (the CGI file in which the analyser looks up graphic file names) of the
// names as given (sorted, upper case, at most 8 characters): "QCGI", version 1, then 20-byte
// entries holding the name, blank-padded, at offset 10. Entry k (from 0) is picture k.
std::string GraphicsIndexFile(const std::vector<std::string>& names);

// Runs the build tool argv[0] ("kuvzsift", "kuvztravo", "kuvzyub") of this build with the
// arguments that follow, in the database's directory, bounded in time.
RunResult RunTool(const ToolDatabase& db, std::vector<std::string> argv);

// The bibliographic sample: "BOOKS" or "ARTICLES" from tests/fixtures/bib/ (books.dbd and
// books.cvr, articles.dbd and articles.cvr), built into `dir`.
std::string BuildBibDatabase(const std::string& dir, const std::string& name, ToolDatabase* out);

// The bibliographic sample `name`, built on first use into a temporary directory that lasts
// as long as the test program, for the suites that only serve it: its control file, or ""
// with the reason in `*why`.
std::string SharedBibDatabase(const std::string& name, std::string* why);

// The "[database ID]" lines that give a sample database its thesaurus, table of contents,
// help topics and graphics (tests/fixtures/thesaurus/books.ths, .toc, .hlp, .gra): for
// "BOOKS"; empty for a database that has none. Add them to its ServedDatabase::extra.
std::string BibReferenceLines(const std::string& name);

// The records of a sample fixture file (tests/fixtures/bib/NAME, e.g. "books.cvr") as the
// text has them: field name to text, the lines of a field joined by "\n", in file order.
using FixtureRecord = std::map<std::string, std::string>;
std::vector<FixtureRecord> ReadBibFixture(const std::string& name);
// The words of a text: runs of letters and digits, upper-cased.
std::vector<std::string> FixtureTokens(const std::string& text);

// Runs kuvzyub's dictionary dump (-id:FTD;LTD;INV -ow:SFW;SLT) of a built database into
// two word files in `dir`; empty on success, else the tool's output.
std::string DumpDictionaries(const ToolDatabase& db, const std::string& free_words, const std::string& limit_terms);

// One database that kuvserver serves: its DBID and control file (or the directory that holds
// its control file alone: two databases built into one directory are named by their control
// files), and extra lines of its
// "[database ID]" section ("name = Books", "item.COPYRIGHT = ...").
struct ServedDatabase {
  std::string id;
  std::string control;
  std::string extra;
};

// kuvserver on a free loopback port, configured in `dir` (kuvserver.cfg, request log
// requests.log there). Stopped when the object goes.
class KuvserverRun {
 public:
  KuvserverRun() = default;
  // Serves on `port` (a free one when 0).
  explicit KuvserverRun(int port) : port_(port) {}
  // `config` is added before the database sections; `args` go on the command line.
  // Empty on success, else why it did not start (with the server's standard error).
  std::string Start(const std::string& dir, const std::vector<ServedDatabase>& databases,
                    const std::string& config = "", const std::vector<std::string>& args = {});
  // Starts it on the configuration text as it is (its port given on the command line).
  std::string StartText(const std::string& dir, const std::string& text, const std::vector<std::string>& args = {});
  // Starts it again on the same port with the same configuration and arguments (after a
  // crash or a kill), stopping it first when it still runs; empty on success.
  std::string Restart();
  int port() const { return port_; }
  // How the server is started (e.g. with a standard descriptor closed); set before Start.
  SpawnOptions& spawn() { return spawn_; }
  std::string RequestLog() const;
  Child* child() { return child_.get(); }

 private:
  std::string Launch();

  std::string dir_;
  int port_ = 0;
  std::vector<std::string> args_;
  SpawnOptions spawn_;
  std::unique_ptr<Child> child_;
};

}  // namespace kuvztest
