// No secret in what a run writes: the gateway logs in to kuvserver in each of its login modes,
// once with the client's user and password and once as the configured user (defaultlogin),
// with every log and trace switched on. Afterwards no file written (gateway log, PDU traces,
// CSTS message logs, the server's request log) nor the programs' output holds the password,
// its scrambled form, its checksums or the salt; every file written is of mode 0600.
#include <crypt.h>
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "lib/util/password.h"
#include "tests/gateway/main/gateway_fixture.h"
#include "tests/support/tooldb.h"

namespace kuvztest {
namespace {

using namespace std::chrono_literals;

constexpr char kPassword[] = "Wombat77";
constexpr char kDesSalt[] = "Zq";
constexpr char kLongSalt[] = "Zq8Rw2Lp";

std::string Hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Letters and digits only, lower-cased: a secret split over the lines of a dump or by
// quotes and separators is still found.
std::string Squeezed(const std::string& s) {
  std::string out;
  for (char c : s)
    if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string HexOf(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// Every form of the password that a login in `mode` may send or hold, and the salt.
std::vector<std::string> SecretForms(int mode) {
  const std::string h1 = Hex8(pw_encrypt(kPassword));
  const std::string h2 = Hex8(pw_encrypt(h1.c_str()));
  std::vector<char> scrambled(2 * std::strlen(kPassword) + 3);
  pw_encode(kPassword, scrambled.data());
  std::vector<std::string> s{kPassword, h1, h2, scrambled.data()};
  if (mode == 2) {
    crypt_data data{};
    const char* des = crypt_r(kPassword, kDesSalt, &data);
    if (des != nullptr) s.push_back(des);
    s.push_back(kDesSalt);
  }
  if (mode == 3) {
    s.push_back(Hex8(pw_encrypt((h2 + kLongSalt).c_str())));
    s.push_back(kLongSalt);
  }
  return s;
}

// Where `text` (the bytes of `what`) gives a secret away; empty when it does not. The
// random part of the test's temporary directories is left out: a path printed in a log
// holds a 2-character salt by chance now and then.
std::string Leak(const std::string& what, const std::string& written, const std::vector<std::string>& secrets) {
  static const std::regex kTempName("kuvztest\\.[A-Za-z0-9]{6}");
  const std::string text = std::regex_replace(written, kTempName, "kuvztest.TMPDIR");
  const std::string lower = Lower(text), squeezed = Squeezed(text);
  for (const std::string& secret : secrets) {
    const bool found = text.find(secret) != std::string::npos ||
                       // Short secrets (a 2-character salt) only as they stand, longer ones in any case,
                       // split or in hexadecimal.
                       (secret.size() >= 6 && (lower.find(Lower(secret)) != std::string::npos ||
                                               squeezed.find(Squeezed(secret)) != std::string::npos ||
                                               squeezed.find(HexOf(secret)) != std::string::npos));
    if (found) return what + " holds \"" + secret + "\"";
  }
  return "";
}

// The files in `dir` (not below), but for the configuration files the test wrote.
std::vector<std::string> WrittenFiles(const std::string& dir) {
  static const std::set<std::string> kInputs{"kuvsrvr.cfg", "kuvserver.cfg", "qbcore.err"};
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    struct stat st;
    if (name == "." || name == ".." || kInputs.count(name) != 0) continue;
    if (stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(dir + "/" + name);
  }
  closedir(d);
  return out;
}

struct LoginCase {
  int mode;          // kuvserver login_mode
  bool fromClient;   // user/password in the Init; otherwise defaultlogin with the configured user
  bool scrambled;    // the configured password in its "~~" form
};

void PrintTo(const LoginCase& c, std::ostream* os) {
  *os << "login_mode " << c.mode << (c.fromClient ? ", client's password" : ", configured password")
      << (c.scrambled ? " (scrambled)" : "");
}

class Secrets : public ::testing::TestWithParam<LoginCase> {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    control_ = SharedBibDatabase("BOOKS", &why);
    ASSERT_EQ(why, "") << why;
  }
  static std::string control_;
};
std::string Secrets::control_;

TEST_P(Secrets, NoneInAnyFileWrittenAndEveryFileIsPrivate) {
  const LoginCase c = GetParam();
  TempDir serverDir;
  KuvserverRun server;
  std::string config = "login_mode = " + std::to_string(c.mode) + "\n";
  if (c.mode == 2) config += std::string("salt = ") + kDesSalt + "\n";
  if (c.mode == 3) config += std::string("salt = ") + kLongSalt + "\n";
  const std::string why = server.Start(serverDir.path(),
                                       {{"BOOKS", control_, std::string("name = Books\n[user alice]\npassword = ") + kPassword + "\n"}},
                                       config);
  ASSERT_EQ(why, "") << why;

  Gateway gw;
  gw.conf()["server_addr1"] = "/2/127.0.0.1/" + std::to_string(server.port());
  gw.conf()["RECMAP"] = BinaryDir() + "/bin/recmap/";
  gw.conf()["CORE.DEBUG"] = "1";
  gw.conf()["msglog"] = gw.dir() / "trace";
  gw.conf()["dxplog"] = gw.dir() / "csts";
  gw.conf()["rawlog"] = gw.dir() / "raw";
  std::vector<std::string> yaz{"/usr/bin/yaz-client"};
  if (c.fromClient) {
    yaz.insert(yaz.end(), {"-u", std::string("alice/") + kPassword});
  } else {
    std::vector<char> scrambled(2 * std::strlen(kPassword) + 3);
    pw_encode(kPassword, scrambled.data());
    gw.conf()["defaultlogin"] = "1";
    gw.conf()["KUV.USERNAME"] = "alice";
    gw.conf()["KUV.PASSWORD"] = c.scrambled ? scrambled.data() : kPassword;
  }
  gw.Start();
  ASSERT_TRUE(gw.listening());
  yaz.push_back("tcp:127.0.0.1:" + std::to_string(gw.port()));
  const RunResult r = RunProgram(yaz, "base BOOKS\nfind @attr 1=4 libraries\nshow 1\nclose\nquit\n", 60s);
  // The login worked: the search ran past it.
  EXPECT_NE(r.out.find("Number of hits:"), std::string::npos) << r.out << "\n" << gw.Log();
  for (int i = 0; i < 200 && !gw.Handlers().empty(); ++i) std::this_thread::sleep_for(50ms);
  gw.main().Stop();
  server.child()->Stop();

  const std::vector<std::string> secrets = SecretForms(c.mode);
  std::vector<std::string> files = WrittenFiles(gw.dir().path());
  for (const std::string& f : WrittenFiles(serverDir.path())) files.push_back(f);
  std::set<std::string> kinds;
  for (const std::string& f : files) {
    const std::string base = f.substr(f.rfind('/') + 1);
    kinds.insert(base.substr(0, base.find_first_of(".0123456789")));
    EXPECT_EQ(Leak(f, ReadFile(f), secrets), "");
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
  }
  // Each log and trace was written: the check saw them all.
  for (const char* kind : {"kuvz", "trace", "csts", "raw", "requests"}) EXPECT_EQ(kinds.count(kind), 1u) << kind;
  EXPECT_EQ(Leak("the gateway's output", gw.main().Stdout() + gw.main().Stderr(), secrets), "");
  EXPECT_EQ(Leak("the server's output", server.child()->Stdout() + server.child()->Stderr(), secrets), "");
}

INSTANTIATE_TEST_SUITE_P(LoginModes, Secrets,
                         ::testing::Values(LoginCase{0, true, false}, LoginCase{1, true, false}, LoginCase{1, false, false},
                                           LoginCase{1, false, true}, LoginCase{2, true, false}, LoginCase{2, false, true},
                                           LoginCase{3, true, false}, LoginCase{3, false, false}),
                         [](const ::testing::TestParamInfo<LoginCase>& i) {
                           return "Mode" + std::to_string(i.param.mode) + (i.param.fromClient ? "Client" : "Configured") +
                                  (i.param.scrambled ? "Scrambled" : "");
                         });

}  // namespace
}  // namespace kuvztest
