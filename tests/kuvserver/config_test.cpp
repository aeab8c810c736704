// The stand-in server's configuration text: comments after values and section lines are
// comments in every item, never part of a value; values that begin with "#" or hold it
// inside double quotes are kept.
#include "kuvserver/config.h"

#include <gtest/gtest.h>

using namespace kuvserver;

namespace {

TEST(ServerConfigText, CommentsAfterValuesAreCommentsEverywhere) {
  ServerConfig cfg;
  ASSERT_EQ(ParseServerConfig("port = 7001   # the port\n"
                              "login_mode = 2              # LOGINREQ\n"
                              "server_name = \"Stand # in\"   // quoted\n"
                              "server_desc = a#b // c\n"
                              "[user alice]   # the tester\n"
                              "password = secret   # or the scrambled \"~~\" form\n"
                              "[user bob]\n"
                              "password = \"pa #ss\"\t#\tquoted\n"
                              "[file f]\n"
                              "path = //srv/x\n"
                              "[database #Z39] # explain\n"
                              "item.FIELD = #9  # a part number\n"
                              "name = Books /* block */ // line\n",
                              "/d", &cfg),
            "");
  EXPECT_EQ(cfg.port, 7001);
  EXPECT_EQ(cfg.login_mode, 2);
  EXPECT_EQ(cfg.server_name, "Stand # in");
  EXPECT_EQ(cfg.server_desc, "a#b");
  ASSERT_EQ(cfg.users.size(), 2u);
  EXPECT_EQ(cfg.users[0].name, "alice");
  EXPECT_EQ(cfg.users[0].password, "secret");
  EXPECT_EQ(cfg.users[1].password, "pa #ss");
  ASSERT_EQ(cfg.files.size(), 1u);
  EXPECT_EQ(cfg.files[0].path, "//srv/x");
  ASSERT_EQ(cfg.databases.size(), 1u);
  EXPECT_EQ(cfg.databases[0].id, "#Z39");
  EXPECT_EQ(cfg.databases[0].items["FIELD"], "#9");
  EXPECT_EQ(cfg.databases[0].name, "Books");

  // The reference files' sections read comments the same way.
  std::vector<Section> sections;
  ASSERT_EQ(ParseSections("[entry 0.1]  # first\nfield = #9   # its part\ntext = \"a # b\"\n", &sections), "");
  ASSERT_EQ(sections.size(), 2u);
  ASSERT_EQ(sections[1].items.size(), 2u);
  EXPECT_EQ(sections[1].name, "0.1");
  EXPECT_EQ(sections[1].items[0].value, "#9");
  EXPECT_EQ(sections[1].items[1].value, "a # b");
}

// How long a connection may stay without a login: 30 s unless set, 0 for no limit, at most
// a day.
TEST(ServerConfigText, LoginTimeoutDefaultsToThirtySecondsAndZeroIsNoLimit) {
  const struct {
    const char* text;
    int seconds;        // when read
    const char* error;  // else the refusal
  } cases[] = {
      {"", 30, nullptr},
      {"login_timeout = 0\n", 0, nullptr},
      {"login_timeout = 86400\n", 86400, nullptr},
      {"login_timeout = 86401\n", 0, "login_timeout must be a number from 0 to 86400"},
      {"login_timeout = -1\n", 0, "login_timeout must be a number from 0 to 86400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ServerConfig cfg;
    const std::string error = ParseServerConfig(std::string("port = 7001\n") + c.text, "/d", &cfg);
    if (c.error == nullptr) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(cfg.login_timeout, c.seconds);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

}  // namespace
