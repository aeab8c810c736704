// The configuration examples of README.md and kuvserver/README.md run as written: each
// fenced block tagged with its file name ("```kuvsrvr.cfg", "```kuvserver.cfg") is taken
// from the Markdown, its ports and paths are pointed at this machine, and the programs are
// started on it. The stand-in server serves the gateway, and an Init as the example's user
// goes through both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/gateway/conn/origin.h"
#include "tests/gateway/main/gateway_fixture.h"
#include "tests/support/process.h"
#include "tests/support/tooldb.h"

namespace kuvztest {
namespace {

// The fenced blocks of a Markdown file whose info string is `tag`.
std::vector<std::string> Examples(const std::string& markdown, const std::string& tag) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(SourceDir() + "/" + markdown));
  std::string line, block;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside && line == "```" + tag) {
      inside = true;
      block.clear();
    } else if (inside && line.rfind("```", 0) == 0) {
      inside = false;
      out.push_back(block);
    } else if (inside) {
      block += line + "\n";
    }
  }
  EXPECT_FALSE(inside) << markdown << ": a ```" << tag << " block is not closed";
  return out;
}

// The example with the value of each item that names a port, a host or a path of the
// operator's machine replaced by `values` (by item name, "server_addr" for every numbered
// one). Any other value that is an absolute path fails the test: it needs a replacement.
std::string Localise(const std::string& example, const std::map<std::string, std::string>& values) {
  std::string out;
  std::istringstream in(example);
  std::string line;
  const std::regex item(R"(^(\s*)([A-Za-z0-9_.]+?)(\d*)(\s*=\s*)(.*)$)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, item)) {
      const auto v = values.find(m[2].str());
      if (v != values.end()) {
        out += m[1].str() + m[2].str() + m[3].str() + m[4].str() + "\"" + v->second + "\"\n";
        continue;
      }
      const std::string value = m[5].str();
      EXPECT_FALSE(value.rfind("/", 0) == 0 || value.rfind("\"/", 0) == 0)
          << "the example names a path the test does not replace: " << line;
    }
    out += line + "\n";
  }
  return out;
}

TEST(ReadmeExamples, ConfigurationExamplesRunAsWritten) {
  const std::vector<std::string> servers = Examples("kuvserver/README.md", "kuvserver.cfg");
  const std::vector<std::string> gateways = Examples("README.md", "kuvsrvr.cfg");
  ASSERT_FALSE(servers.empty()) << "kuvserver/README.md has no ```kuvserver.cfg example";
  ASSERT_FALSE(gateways.empty()) << "README.md has no ```kuvsrvr.cfg example";

  // The stand-in server's example names its files relative to itself: the sample database
  // in books/ and the reference files beside it. Its port comes from the command line.
  TempDir dir;
  ToolDatabase books;
  ASSERT_EQ(BuildBibDatabase(dir / "books", "BOOKS", &books), "");
  for (const auto& f : std::filesystem::directory_iterator(FixturePath("thesaurus"))) {
    std::filesystem::copy(f.path(), dir / f.path().filename().string());
  }
  std::vector<std::unique_ptr<KuvserverRun>> running;
  for (std::string example : servers) {
    SCOPED_TRACE(example);
    // A served kuvclnt.cfg that names the example's own address names this server.
    auto server = std::make_unique<KuvserverRun>(FreeTcpPort());
    const std::string own = "/127.0.0.1/7001", here = "/127.0.0.1/" + std::to_string(server->port());
    for (size_t at = 0; (at = example.find(own, at)) != std::string::npos; at += here.size()) {
      example.replace(at, own.size(), here);
    }
    ASSERT_EQ(server->StartText(dir.path(), example), "");
    running.push_back(std::move(server));
  }
  const std::string kuv = "/2/127.0.0.1/" + std::to_string(running.front()->port());

  // The program under a prefix with a blank, written as the examples write a path.
  const std::string prefix = dir / "kuvz rB";
  std::filesystem::create_directories(prefix + "/bin");
  ASSERT_EQ(symlink(Gateway::Program().c_str(), (prefix + "/bin/kuvz3950").c_str()), 0);
  for (const std::string& example : gateways) {
    SCOPED_TRACE(example);
    Gateway gw;
    const std::map<std::string, std::string> values{
        {"tcpip_port", std::to_string(gw.port())}, {"tcpip_address", "127.0.0.1"},
        {"kuvzconn", prefix + "/bin/kuvz3950"},    {"logfile", gw.dir() / "kuvz.log"},
        {"server_addr", kuv},                      {"RECMAP", BinaryDir() + "/bin/recmap"},
        {"LOCALRECMAP", gw.dir().path()},          {"qbroot", gw.dir().path()}};
    gw.confText() = Localise(example, values);
    gw.Start();
    ASSERT_TRUE(gw.listening()) << gw.Log() << gw.main().Stdout();
    const std::string log = gw.Log();
    EXPECT_NE(log.find("KUV Database Server v4.0 Started"), std::string::npos) << log;
    EXPECT_EQ(log.find("kuvsrvr.cfg line"), std::string::npos) << log;  // unknown items, "#" in values
    EXPECT_EQ(log.find("Mapping directory"), std::string::npos) << log;
    // The user of the stand-in server's example logs in through the gateway.
    Origin o(gw.port());
    Z_InitResponse* r = o.Init("alice/secret");
    ASSERT_NE(r, nullptr) << gw.Log();
    EXPECT_TRUE(*r->result) << gw.Log();
    gw.main().Signal(SIGTERM);
    EXPECT_TRUE(gw.main().Wait(std::chrono::seconds(60)).has_value());
  }
}

}  // namespace
}  // namespace kuvztest
