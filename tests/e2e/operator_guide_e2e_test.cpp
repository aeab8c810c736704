// The operator's guide (docs/operator.md) followed as written: the worked example's files
// are written from the guide's "<!-- file: PATH -->" blocks, its "<!-- run: STEP -->"
// command blocks run with /bin/sh, the database it builds is served by kuvserver behind the
// gateway configured by the guide's kuvserver.cfg and kuvsrvr.cfg, and yaz-client finds
// the old records and, after the guide's append steps, the old and the new ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/gateway/main/gateway_fixture.h"
#include "tests/support/process.h"
#include "tests/support/tooldb.h"

namespace kuvztest {
namespace {

using namespace std::chrono_literals;

// The example's blocks: files by the path the guide gives them, command blocks by step.
struct Guide {
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> runs;
};

Guide ReadGuide(const std::string& text) {
  Guide g;
  std::istringstream in(text);
  std::string line;
  static const std::regex marker("<!-- (file|run): (\\S+) -->");
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, marker)) continue;
    const bool file = m[1] == "file";
    const std::string name = m[2];
    std::string fence, body;
    if (!std::getline(in, fence) || fence != "```") {
      ADD_FAILURE() << "no block after " << line;
      continue;
    }
    while (std::getline(in, line) && line != "```") body += line + "\n";
    (file ? g.files : g.runs)[name] = body;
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
    root_ = gw_.dir().path();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "---- transcript\n" << transcript_ << "\n---- gateway log\n" << gw_.Log() << "\n";
  }

  // A text of the guide for this installation: the programs of this build, the test's
  // directory for /srv/kuvz, and the test's free ports in configuration files.
  std::string Here(const std::string& text, bool config) const {
    std::string t = ReplaceAll(ReplaceAll(text, "/opt/kuvz/bin", BinaryDir() + "/bin"), "/srv/kuvz", root_);
    if (config) {
      t = ReplaceAll(t, "7001", std::to_string(kuv_port_));
      t = ReplaceAll(t, "2100", std::to_string(gw_.port()));
    }
    return t;
  }
  static bool IsConfig(const std::string& path) { return path.size() > 4 && path.substr(path.size() - 4) == ".cfg"; }

  // The guide's text of a file of the example.
  std::string File(const std::string& path) {
    auto it = guide_.files.find(path);
    EXPECT_NE(it, guide_.files.end()) << "the guide gives no " << path;
    return it == guide_.files.end() ? std::string() : Here(it->second, IsConfig(path));
  }

  void WriteFiles() {
    for (const auto& [path, text] : guide_.files) {
      const std::string target = Here(path, false);
      ASSERT_EQ(target.rfind(root_ + "/", 0), 0u) << path << " lies outside /srv/kuvz";
      ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", target.substr(0, target.rfind('/'))}).status, 0);
      WriteFile(target, Here(text, IsConfig(path)));
    }
  }

  // Runs a command block of the guide; what it printed.
  std::string Run(const std::string& step) {
    auto it = guide_.runs.find(step);
    EXPECT_NE(it, guide_.runs.end()) << "the guide has no step " << step;
    if (it == guide_.runs.end()) return "";
    SpawnOptions o;
    o.cwd = root_;
    const RunResult r = RunProgram({"/bin/sh", "-e", "-c", Here(it->second, false)}, "", 120s, o);
    transcript_ += "---- step " + step + "\n" + r.out + r.err;
    EXPECT_EQ(r.status, 0) << "step " << step << " failed:\n" << r.out << r.err;
    return r.out + r.err;
  }

  // The guide's kuvsrvr.cfg as the gateway's items.
  void ConfigureGateway() {
    std::istringstream in(File("/srv/kuvz/kuvsrvr.cfg"));
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      auto trim = [](std::string s) {
        while (!s.empty() && (s.back() == ' ' || s.back() == '"')) s.pop_back();
        while (!s.empty() && (s.front() == ' ' || s.front() == '"')) s.erase(0, 1);
        return s;
      };
      gw_.conf()[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
  }

  std::string Yaz(const std::string& script) {
    const RunResult r = RunProgram({"/usr/bin/yaz-client", "-u", "library/change-me",
                                    "tcp:127.0.0.1:" + std::to_string(gw_.port())},
                                   "base LOCAL\n" + script + "quit\n", 60s);
    transcript_ += "---- yaz-client\n" + r.out;
    return r.out;
  }

  Guide guide_;
  Gateway gw_;
  std::string root_;
  KuvserverRun server_;
  int kuv_port_ = 0;
  std::string transcript_;
};

TEST_F(OperatorGuide, WorkedExampleIsBuiltServedAndFoundBeforeAndAfterItsAppend) {
  WriteFiles();
  ASSERT_FALSE(HasFatalFailure());

  const std::string built = Run("build");
  EXPECT_NE(built.find("Total docs: 5"), std::string::npos) << built;
  Run("gateway");
  ASSERT_FALSE(HasFailure());

  const std::string dir = root_ + "/db";
  // kuvserver on a port of its own (-p), with the guide's configuration; the gateway's
  // server_addr1 names that port.
  ASSERT_EQ(server_.Start(dir, {}, File("/srv/kuvz/db/kuvserver.cfg")), "");
  kuv_port_ = server_.port();
  ConfigureGateway();
  gw_.Start();
  ASSERT_TRUE(gw_.listening()) << gw_.Log();

  // The example's own searches, use attributes of its own (63, NT; 20, CN), an accented name
  // typed in UTF-8, USMARC from its own mapping file; a title scan lists the words of every
  // free-text field (ACCOUNT is a word of the notes); "*" and "?" in the term are
  // wildcards, the truncation attribute is refused.
  std::string out = Yaz(
      "find @attr 1=21 harbours\nfind @attr 1=1003 m\xc3\xbcller\nfind @attr 1=4 lifeboat\n"
      "find @attr 1=63 pier\nfind @attr 1=20 LH-0003\nformat usmarc\nshow 1\n"
      "scan @attr 1=4 accou\nfind @attr 1=4 harb*\nfind @attr 1=4 harb?ur\nfind @attr 1=4 @attr 5=1 harb\n");
  EXPECT_EQ(Hits(out), (std::vector<int>{1, 1, 0, 1, 1, 1, 1, 0})) << out;
  EXPECT_NE(out.find("099    $a LH-0003"), std::string::npos) << out;
  EXPECT_NE(out.find("* ACCOUNT (1)"), std::string::npos) << out;
  EXPECT_NE(out.find("[120] Unsupported Truncation attribute"), std::string::npos) << out;

  // The guide's append; the server reads the database again when it starts.
  const std::string appended = Run("append");
  EXPECT_NE(appended.find("Total docs: 6"), std::string::npos) << appended;
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(server_.Restart(), "");

  // Old and new records alike: a subject of both, the new record's words, the old ones'.
  out = Yaz(
      "find @attr 1=21 harbours\nfind @attr 1=4 lifeboat\nfind @attr 1=20 LH-0006\n"
      "find kessock\nfind @attr 1=1003 munro\nfind @attr 1=1003 m\xc3\xbcller\nfind @attr 1=4 ferries\n");
  EXPECT_EQ(Hits(out), (std::vector<int>{2, 1, 1, 1, 2, 1, 1})) << out;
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
