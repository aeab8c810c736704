// The operator's guide (docs/operator.md) followed as written, in its order: the worked
// example's files are written from the guide's "<!-- file: PATH -->" blocks into the
// directories its steps made, its "<!-- run: STEP -->" command blocks run with /bin/sh,
// its "<!-- start: SERVER -->" blocks start kuvserver and the gateway on the guide's
// kuvserver.cfg and kuvsrvr.cfg, and yaz-client finds the old records and, after the
// guide's append steps, the old and the new ones. Everything runs as the user that owns the
// gateway's directory, as the README's install makes it: when the test runs as root, a
// throw-away system user stands in for kuv (as root where no user can be made), so a step
// that only root could take, or a file that only root can open, fails the test.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/localuser.h"
#include "tests/support/process.h"

namespace kuvztest {
namespace {

using namespace std::chrono_literals;

// The example's blocks in the guide's order; files by the path the guide gives them,
// command blocks by step, server starts by server.
struct Block {
  std::string kind, name, body;
};
struct Guide {
  std::vector<Block> order;
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> runs;
  std::map<std::string, std::string> starts;
};

Guide ReadGuide(const std::string& text) {
  Guide g;
  std::istringstream in(text);
  std::string line;
  static const std::regex marker("<!-- (file|run|start): (\\S+) -->");
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, marker)) continue;
    const std::string kind = m[1], name = m[2];
    std::string fence, body;
    if (!std::getline(in, fence) || fence != "```") {
      ADD_FAILURE() << "no block after " << line;
      continue;
    }
    while (std::getline(in, line) && line != "```") body += line + "\n";
    (kind == "file" ? g.files : kind == "run" ? g.runs : g.starts)[name] = body;
    g.order.push_back({kind, name, body});
  }
  return g;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The hit counts yaz-client printed, in order.
std::vector<int> Hits(const std::string& out) {
  std::vector<int> hits;
  static const std::regex re("Number of hits: (\\d+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it) {
    hits.push_back(std::stoi((*it)[1]));
  }
  return hits;
}

class OperatorGuide : public ::testing::Test {
 protected:
  void SetUp() override {
    guide_ = ReadGuide(ReadFile(SourceDir() + "/docs/operator.md"));
    root_ = dir_.path();
    user_ = std::make_unique<LocalUser>("kuvzguide", root_);
    std::filesystem::create_directory(root_ + "/log");
    if (user_->made()) {
      // /srv/kuvz and /var/log/kuvz as the README's install makes them: the user's, mode 0750.
      for (const std::string& d : {root_, root_ + "/log"}) {
        ASSERT_EQ(chown(d.c_str(), user_->uid(), user_->gid()), 0);
        ASSERT_EQ(chmod(d.c_str(), 0750), 0);
      }
      env_["KUVZ_RUN_DIR"] = root_ + "/run";
      // The user must reach the programs of this build (an installation of it where the clone
      // lies in a folder only root enters) and the directory.
      std::string why;
      programs_ = ProgramRootFor(user_->uid(), user_->gid(), &why);
      const std::string probe = "test -x '" + programs_ + "/bin/kuvzsift' && test -w '" + root_ + "'";
      if (programs_.empty() || RunProgram(user_->As({"/bin/sh", "-c", probe})).status != 0) {
        std::cerr << "the guide runs as root: its user cannot reach " << programs_ << "/bin/kuvzsift " << why << "\n";
        programs_ = BinaryDir();
        ASSERT_EQ(chown(root_.c_str(), 0, 0), 0);
        env_.clear();
        user_->Drop();
      }
    } else {
      std::cerr << "the guide runs as " << (geteuid() == 0 ? "root (no user for kuv: " + user_->why() + ")" : "this user")
                << "\n";
    }
    env_["ASAN_OPTIONS"] = "detect_leaks=0";
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "---- transcript\n" << transcript_ << "\n---- gateway log\n" << Log() << "\n";
    gateway_.reset();
    kuvserver_.reset();
  }

  // A text of the guide for this installation: the programs of this build, the test's
  // directory for /srv/kuvz (and its "log" for /var/log/kuvz), and the test's free ports in
  // configuration files.
  std::string Here(const std::string& text, bool config) const {
    std::string t = ReplaceAll(ReplaceAll(text, "/opt/kuvz/bin", programs_ + "/bin"), "/srv/kuvz", root_);
    t = ReplaceAll(t, "/var/log/kuvz", root_ + "/log");
    if (config) {
      t = ReplaceAll(t, "7001", std::to_string(kuv_port_));
      t = ReplaceAll(t, "2100", std::to_string(gw_port_));
    }
    return t;
  }
  static bool IsConfig(const std::string& path) { return path.size() > 4 && path.substr(path.size() - 4) == ".cfg"; }

  SpawnOptions Options() const {
    SpawnOptions o;
    o.cwd = root_;
    o.env = env_;
    return o;
  }

  // Writes a file of the guide as the user would with an editor: into a directory that is
  // already there.
  void Write(const std::string& path, const std::string& guideText) {
    const auto edit = edits_.find(path);
    const std::string text = edit == edits_.end() ? guideText : edit->second(guideText);
    const std::string target = Here(path, false);
    ASSERT_EQ(target.rfind(root_ + "/", 0), 0u) << path << " lies outside /srv/kuvz";
    const RunResult r = RunProgram(user_->As({"/bin/sh", "-c", "cat > \"$1\"", "sh", target}),
                                   Here(text, IsConfig(path)), 30s, Options());
    transcript_ += "---- file " + path + "\n" + r.err;
    ASSERT_EQ(r.status, 0) << "cannot write " << path << " (no step of the guide made its directory?): " << r.err;
  }

  // Runs a command block of the guide; what it printed.
  std::string Run(const std::string& step, const std::string& body) {
    const RunResult r = RunProgram(user_->As({"/bin/sh", "-e", "-c", Here(body, false)}), "", 120s, Options());
    transcript_ += "---- step " + step + "\n" + r.out + r.err;
    EXPECT_EQ(r.status, 0) << "step " << step << " failed:\n" << r.out << r.err;
    return r.out + r.err;
  }

  // Follows the guide from where it stands up to and including the command block `step`:
  // writes its files and runs its commands in order; what the commands printed.
  std::string FollowTo(const std::string& step) {
    std::string out;
    while (next_ < guide_.order.size()) {
      const Block& b = guide_.order[next_++];
      if (b.kind == "file") {
        Write(b.name, b.body);
        if (HasFatalFailure()) return out;
      } else if (b.kind == "run") {
        out += Run(b.name, b.body);
        if (b.name == step) return out;
      }
    }
    ADD_FAILURE() << "the guide has no step " << step;
    return out;
  }

  // Starts a server with the guide's command block, as the user; waits until it listens.
  std::unique_ptr<Child> Start(const std::string& server, int port) {
    auto it = guide_.starts.find(server);
    EXPECT_NE(it, guide_.starts.end()) << "the guide does not say how to start " << server;
    if (it == guide_.starts.end()) return nullptr;
    auto child = std::make_unique<Child>(user_->As({"/bin/sh", "-e", "-c", Here(it->second, false)}), Options());
    EXPECT_TRUE(WaitForPort(port, 20s)) << server << " does not listen on " << port << ":\n"
                                        << child->Stdout() << child->Stderr();
    return child;
  }

  std::string Log() const { return ReadFile(root_ + "/log/kuvz.log"); }

  // Commands as the user would type them in the database's folder; their status and output.
  RunResult Step(const std::string& commands) {
    const RunResult r = RunProgram(
        user_->As({"/bin/sh", "-c", Here("export PATH=/opt/kuvz/bin:$PATH\ncd /srv/kuvz/db\n" + commands, false)}), "",
        120s, Options());
    transcript_ += "---- " + commands + "\n" + r.out + r.err;
    return r;
  }

  // kuvserver started again as the guide starts it: empty once it serves, else what it said
  // when it stopped.
  std::string Serve() {
    kuvserver_.reset();
    for (int i = 0; i < 100 && WaitForPort(kuv_port_, 100ms); ++i) std::this_thread::sleep_for(100ms);
    kuvserver_ = std::make_unique<Child>(user_->As({"/bin/sh", "-e", "-c", Here(guide_.starts.at("kuvserver"), false)}),
                                         Options());
    for (int i = 0; i < 200; ++i) {
      if (WaitForPort(kuv_port_, 100ms)) return "";
      if (!kuvserver_->Running()) break;
    }
    const std::string said = kuvserver_->Stdout() + kuvserver_->Stderr();
    kuvserver_.reset();
    return said.empty() ? "kuvserver does not listen" : said;
  }

  // Follows the guide up to `step`, then serves the database and starts the gateway.
  void FollowToAndServe(const std::string& step) {
    FollowTo(step);
    if (HasFailure()) return;
    ASSERT_EQ(Serve(), "");
    gateway_ = Start("gateway", gw_port_);
    std::this_thread::sleep_for(1500ms);  // the main task takes its first association a moment after it listens
  }

  // What yaz-client shows of the first record a search finds.
  std::string First(const std::string& query) { return Yaz("find " + query + "\nshow 1\n"); }

  // Rewrites a file of the example's folder as the user.
  void Rewrite(const std::string& name, const std::string& text) { Write("/srv/kuvz/db/" + name, text); }
  std::map<std::string, std::function<std::string(std::string)>> edits_;  // a guide file as this test has it

  // Every file the example left is the user's: the gateway's unit, which runs as kuv, can
  // open them.
  // The servers are stopped first: while they run, their processes' socket files in the run
  // directory come and go under the walk.
  void ExpectAllTheUsers() {
    if (!user_->made()) return;
    gateway_.reset();
    kuvserver_.reset();
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      struct stat st {};
      if (lstat(it->path().c_str(), &st) != 0 && errno == ENOENT) continue;
      EXPECT_EQ(st.st_uid, user_->uid()) << it->path() << " is not the guide's user's";
    }
    EXPECT_FALSE(error) << root_ << ": " << error.message();
  }

  std::string Yaz(const std::string& script) {
    const RunResult r = RunProgram({"/usr/bin/yaz-client", "-u", "library/change-me",
                                    "tcp:127.0.0.1:" + std::to_string(gw_port_)},
                                   "base LOCAL\n" + script + "quit\n", 60s);
    transcript_ += "---- yaz-client\n" + r.out;
    return r.out;
  }

  TempDir dir_;
  Guide guide_;
  std::string root_;
  std::string programs_ = BinaryDir();  // the installation the guide's /opt/kuvz stands for
  std::unique_ptr<LocalUser> user_;
  std::map<std::string, std::string> env_;
  size_t next_ = 0;
  int kuv_port_ = FreeTcpPort();
  int gw_port_ = FreeTcpPort();
  std::unique_ptr<Child> kuvserver_, gateway_;
  std::string transcript_;
};

TEST_F(OperatorGuide, WorkedExampleIsBuiltServedAndFoundBeforeAndAfterItsAppend) {
  const std::string built = FollowTo("build");
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(built.find("Total docs: 5"), std::string::npos) << built;
  FollowTo("gateway");
  ASSERT_FALSE(HasFailure());
  // The guide's configuration keeps the README's: mode 0600, the service's user.
  struct stat cfg {};
  ASSERT_EQ(stat((root_ + "/kuvsrvr.cfg").c_str(), &cfg), 0);
  EXPECT_EQ(cfg.st_mode & 07777, 0600u);
  EXPECT_NE(ReadFile(root_ + "/kuvsrvr.cfg").find("service_user = \"kuv\""), std::string::npos);

  // kuvserver and the gateway as the guide starts them, on the test's ports (the guide's
  // configuration files name them).
  kuvserver_ = Start("kuvserver", kuv_port_);
  ASSERT_FALSE(HasFailure());
  gateway_ = Start("gateway", gw_port_);
  ASSERT_FALSE(HasFailure());
  std::this_thread::sleep_for(1500ms);  // the main task takes its first association a moment after it listens

  // The example's own searches, use attributes of its own (63, NT; 20, CN), an accented name
  // typed in UTF-8, USMARC from its own mapping file; a title scan lists the words of every
  // free-text field (ACCOUNT is a word of the notes); "*" and "?" in the term are
  // wildcards, the truncation attribute is refused.
  // A subject with a subdivision (Harbours--History) is found, and scanned, by both parts.
  std::string out = Yaz(
      "find @attr 1=21 harbours\nfind @attr 1=1003 m\xc3\xbcller\nfind @attr 1=4 lifeboat\n"
      "find @attr 1=63 pier\nfind @attr 1=21 history\nfind @attr 1=20 LH-0003\nformat usmarc\nshow 1\n"
      "scan @attr 1=4 accou\nscan @attr 1=21 histo\n"
      "find @attr 1=4 harb*\nfind @attr 1=4 harb?ur\nfind @attr 1=4 @attr 5=1 harb\n");
  EXPECT_EQ(Hits(out), (std::vector<int>{1, 1, 0, 1, 1, 1, 1, 1, 0})) << out;
  EXPECT_NE(out.find("099    $a LH-0003"), std::string::npos) << out;
  EXPECT_NE(out.find("* ACCOUNT (1)"), std::string::npos) << out;
  EXPECT_NE(out.find("* HISTORY (1)"), std::string::npos) << out;
  EXPECT_NE(out.find("[120] Unsupported Truncation attribute"), std::string::npos) << out;

  // The guide's append; the server reads the database again when it starts.
  const std::string appended = FollowTo("append");
  EXPECT_NE(appended.find("Total docs: 6"), std::string::npos) << appended;
  ASSERT_FALSE(HasFailure());
  kuvserver_.reset();
  // The shell the guide's block runs in ends first; its kuvserver may hold the port a moment
  // longer, and a wait for the port would then see the old server.
  for (int i = 0; i < 100 && WaitForPort(kuv_port_, 100ms); ++i) std::this_thread::sleep_for(100ms);
  kuvserver_ = Start("kuvserver", kuv_port_);
  ASSERT_FALSE(HasFailure());

  // Old and new records alike: a subject of both, the new record's words, the old ones'.
  out = Yaz(
      "find @attr 1=21 harbours\nfind @attr 1=4 lifeboat\nfind @attr 1=20 LH-0006\n"
      "find kessock\nfind @attr 1=1003 munro\nfind @attr 1=1003 m\xc3\xbcller\nfind @attr 1=4 ferries\n");
  EXPECT_EQ(Hits(out), (std::vector<int>{2, 1, 1, 1, 2, 1, 1})) << out;

  // The new record is written decomposed: iconv alone stops at its accent, as the guide
  // says; through uconv it keeps its é (code page 437 0x82), which finds it. yaz-client
  // shows that byte of a SUTRS record escaped, and prints it raw in a USMARC record.
  const RunResult plain = RunProgram({"/usr/bin/iconv", "-f", "UTF-8", "-t", "CP437", root_ + "/db/ADD.utf8"}, "", 30s);
  EXPECT_NE(plain.status, 0);
  EXPECT_NE(plain.err.find("illegal input sequence"), std::string::npos) << plain.err;
  for (const auto& [syntax, shown] : {std::pair{"sutrs", "pier caf\\X82."}, std::pair{"usmarc", "pier caf\x82."}}) {
    out = Yaz(std::string("find @attr 1=63 caf\xc3\xa9\nformat ") + syntax + "\nshow 1\n");
    EXPECT_EQ(Hits(out), std::vector<int>{1}) << out;
    EXPECT_NE(out.find(shown), std::string::npos) << syntax << ": " << out;
  }

  EXPECT_NE(Log().find("KUV Database Server v4.0 Started"), std::string::npos) << Log();
  ExpectAllTheUsers();
}

// The worked example numbered either way, served, and its definition checked with
// "kuvzsift LOCAL.ctl F" as the guide has it: the same definition leaves every record
// served as before (a database numbered downward once kuvzyub has run again, as the server
// says), another one is refused with advice that, followed, serves the records as before,
// and a feature file only touched is of its build still. kuvzyub never turns the database
// round a second time.
class OperatorGuideNumbering : public OperatorGuide, public ::testing::WithParamInterface<const char*> {};

TEST_P(OperatorGuideNumbering, CheckingTheDefinitionLeavesTheRecordsServedAsTheyWere) {
  const std::string fifo = GetParam();
  const bool downward = fifo == "FIFO N";
  edits_["/srv/kuvz/db/LOCAL.dbd"] = [&](std::string dbd) { return ReplaceAll(dbd, "FIFO Y", fifo); };
  FollowToAndServe("gateway");
  ASSERT_FALSE(HasFailure());
  const auto servedAsBuilt = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const std::string lade = First("@attr 1=4 lade"), kessock = First("@attr 1=4 kessock");
    EXPECT_NE(lade.find("The mill lade: a walk"), std::string::npos) << lade;
    EXPECT_NE(kessock.find("The harbour at Kessock"), std::string::npos) << kessock;
  };
  servedAsBuilt("built");

  ASSERT_EQ(Step("kuvzsift LOCAL.ctl F").status, 0);
  const std::string checked = Serve();
  if (downward) {
    EXPECT_NE(checked.find("run kuvzyub on the database again"), std::string::npos) << checked;
  } else {
    EXPECT_EQ(checked, "");
    servedAsBuilt("F");
  }
  const RunResult again = Step("kuvzyub LOCAL");
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find("DocStart"), std::string::npos) << again.out;
  ASSERT_EQ(Serve(), "");
  servedAsBuilt("F, kuvzyub");

  const std::string dbd = ReadFile(root_ + "/db/LOCAL.dbd");
  std::string other = dbd;
  other.insert(other.find("FMARK NT"), "FMARK ED\nLNAME \"Edition\"\nSNAME ED\n");
  Rewrite("LOCAL.dbd", other);
  ASSERT_EQ(Step("kuvzsift LOCAL.ctl F").status, 0);
  const std::string refused = Serve();
  EXPECT_NE(refused.find("(kuvzsift F wrote it since)"), std::string::npos) << refused;
  const std::string advice = std::string("run kuvzsift CTL F again with the definition it was built with") +
                             (downward ? " and then kuvzyub" : "");
  EXPECT_NE(refused.find(advice), std::string::npos) << refused;
  EXPECT_NE(Step("kuvzyub LOCAL").status, 0);
  Rewrite("LOCAL.dbd", dbd);
  ASSERT_EQ(Step(downward ? "kuvzsift LOCAL.ctl F && kuvzyub LOCAL" : "kuvzsift LOCAL.ctl F").status, 0);
  ASSERT_EQ(Serve(), "");
  servedAsBuilt("another definition, then the one it was built with");

  ASSERT_EQ(Step("touch LOCAL.ftr").status, 0);
  const RunResult touched = Step("kuvzyub LOCAL");
  EXPECT_EQ(touched.status, 0) << touched.out << touched.err;
  ASSERT_EQ(Serve(), "");
  servedAsBuilt("touched");
}

INSTANTIATE_TEST_SUITE_P(Fifo, OperatorGuideNumbering, ::testing::Values("FIFO Y", "FIFO N"),
                         [](const auto& info) { return std::string(info.param).substr(5) == "Y" ? "Upward" : "Downward"; });

// After the guide's append, the records rebuilt newest first with kuvztravo skipped (as when
// it fails): kuvzyub refuses the word files of the append, naming them, and so does the
// server, whose advice serves the new build. A later append whose join of the word files is
// skipped is refused saying so; the join, done then, serves it. The guide's clean-up leaves
// one control file in the folder, which the server may then be given.
TEST_F(OperatorGuide, EveryRebuildAfterTheAppendServesOneBuildOrRefusesNamingTheFiles) {
  edits_["/srv/kuvz/db/kuvserver.cfg"] = [](std::string cfg) { return ReplaceAll(cfg, "control = LOCAL.ctl", "control = ."); };
  FollowToAndServe("append");
  ASSERT_FALSE(HasFailure());

  // Newest first.
  ASSERT_EQ(Step("uconv -f UTF-8 -t UTF-8 -x any-nfc -o LOCAL.nfc LOCAL.utf8 && iconv -f UTF-8 -t CP437 LOCAL.nfc > "
                 "all.cvr && rm LOCAL.nfc").status,
            0);
  const std::string all = ReadFile(root_ + "/db/all.cvr");
  std::vector<std::string> records;
  for (size_t at = 0; at < all.size();) {
    const size_t next = all.find("$$$DC\n", at + 1);
    records.push_back(all.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next == std::string::npos ? all.size() : next;
  }
  ASSERT_EQ(records.size(), 6u);
  std::string newest;
  for (auto it = records.rbegin(); it != records.rend(); ++it) newest += *it;
  Rewrite("LOCAL.cvr", newest);
  ASSERT_EQ(Step("kuvzsift LOCAL.ctl C").status, 0);
  const RunResult skipped = Step("kuvzyub LOCAL");
  EXPECT_NE(skipped.status, 0);
  // The append's kuvzyub made its sorted word files, which kuvztravo left unmarked, the append's.
  for (const char* named : {"/db/LOCAL.sfw is of build", "/db/LOCAL.slt is of build"})
    EXPECT_NE(skipped.out.find(root_ + named), std::string::npos) << named << " in " << skipped.out;
  const std::string refused = Serve();
  EXPECT_NE(refused.find("finish the build of the record text: kuvztravo for OFW and OLT"), std::string::npos) << refused;
  ASSERT_EQ(Step("kuvztravo OFW SFW /WS:LOCAL.ctl && kuvztravo OLT SLT /WS:LOCAL.ctl && kuvzyub LOCAL").status, 0);
  ASSERT_EQ(Serve(), "");
  for (const auto& [word, title] : {std::pair{"lifeboat", "Lifeboat station log books"}, {"ferries", "Ferries of the firth"},
                                    {"kessock", "The harbour at Kessock"}}) {
    const std::string shown = First(std::string("@attr 1=4 ") + word);
    EXPECT_NE(shown.find(title), std::string::npos) << word << ": " << shown;
  }

  // The append again, its join left out (and its clean-up, for the files the advice joins).
  std::string append = guide_.runs.at("append");
  const std::string cleanUp = append.substr(append.rfind("rm ADD."));
  for (const std::string& line : {std::string("cat LOCAL.sfw ADD.ofw > LOCAL.ofw\n"),
                                  std::string("cat LOCAL.slt ADD.olt > LOCAL.olt\n"),
                                  std::string("cat ADD.utf8 >> LOCAL.utf8\n"), cleanUp})
    append = ReplaceAll(append, line, "");
  Rewrite("ADD.ctl", guide_.files.at("/srv/kuvz/db/ADD.ctl"));
  const RunResult unjoined = Step(ReplaceAll(append, "kuvzyub LOCAL\n", "kuvzyub LOCAL || true\n"));
  EXPECT_NE(unjoined.out.find("the new records' words were not joined with these"), std::string::npos) << unjoined.out;
  EXPECT_NE(unjoined.out.find("join the earlier sorted words with the new records' ones first (cat SFW ADD.ofw > OFW"),
            std::string::npos)
      << unjoined.out;
  ASSERT_EQ(Step("rm ADD.ctl").status, 0);
  const std::string half = Serve();
  EXPECT_NE(half.find("finish the append: join the earlier sorted words"), std::string::npos) << half;
  ASSERT_EQ(Step("cat LOCAL.sfw ADD.ofw > LOCAL.ofw && cat LOCAL.slt ADD.olt > LOCAL.olt && kuvztravo OFW SFW "
                 "/WS:LOCAL.ctl && kuvztravo OLT SLT /WS:LOCAL.ctl && kuvzyub LOCAL && " +
                 ReplaceAll(cleanUp, " ADD.ctl", ""))
                .status,
            0);
  ASSERT_EQ(Serve(), "");
  const std::string both = Yaz("find @attr 1=4 lifeboat\n");
  EXPECT_EQ(Hits(both), std::vector<int>{2}) << both;
}

// The README's short form of the append is the guide's: each of its commands, for the
// guide's database, is a line of the guide's append step.
TEST(OperatorGuideReadme, AppendStepsAreTheGuides) {
  const Guide guide = ReadGuide(ReadFile(SourceDir() + "/docs/operator.md"));
  ASSERT_EQ(guide.runs.count("append"), 1u);
  std::istringstream steps(guide.runs.at("append"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(steps, line);) lines.push_back(line);

  const std::string readme = ReadFile(SourceDir() + "/README.md");
  const size_t at = readme.find("\nkuvzsift ADD.ctl A");
  ASSERT_NE(at, std::string::npos) << "README.md gives no append";
  std::istringstream block(readme.substr(at + 1, readme.find("```", at) - at - 1));
  int commands = 0;
  for (std::string line; std::getline(block, line);) {
    line = ReplaceAll(line.substr(0, line.find('#')), "MYDB", "LOCAL");
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.empty()) continue;
    ++commands;
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << "README.md: " << line;
  }
  EXPECT_EQ(commands, 6);
}

}  // namespace
}  // namespace kuvztest
