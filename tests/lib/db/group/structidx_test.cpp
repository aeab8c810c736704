/*
 * Exercises structure index information built from a database Config. Each StructureDefinition
 * item becomes a record whose elements carry the L07 family. A record is looked up by short name,
 * can be composed with a dot or qualified with a colon and family, and is walked in definition
 * order. Info sets up and tears down such a Config around the initialize and terminate calls. The
 * last test merges two members' records into a group's.
 */
#include "lib/db/structidx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/db/vdb.h"

namespace {

// A database information Config with L07 and the given definitions {name, value}.
struct Info {
  Info(const char* family, const std::vector<std::pair<const char*, const char*>>& definitions) {
    ConfigPtrCreate(&c);
    ConfigActivate(&c);
    ConfigStoreItem(&c, "L07", family, static_cast<uint32_t>(std::strlen(family) + 1));
    for (auto& [n, v] : definitions) {
      std::string tag = std::string("StructureDefinition.") + n;
      ConfigStoreItem(&c, tag.c_str(), v, static_cast<uint32_t>(std::strlen(v) + 1));
    }
    SIInitializeStructureIndexInformation(&c);
  }
  ~Info() {
    SITerminateStructureIndexInformation(&c);
    ConfigDeActivate(&c);
    ConfigDestroy(&c);
  }
  // Answers "<null>" when the lookup fails, so failures compare as text; error is whatever the
  // lookup stores.
  std::string Elements(const char* name, int* error = nullptr, VDB* db = nullptr) {
    StructureIndexInfo* r = SILookupStructureIndex(&c, name, db, error);
    return r ? SIGetElements(r) : "<null>";
  }
  Config c;
};

// N has no Elements, so its own name gives @@N:X. In M, the element already written with @ keeps a
// single @ while B gets @@. P is found by its ShortName PP, and each of its dot-joined elements is
// prefixed. The walk reports short names in definition order.
TEST(StructureIndex, BuildsRecordsFromDefinitions) {
  Info info("X", {{"N", "LongName=Name"}, {"M", "Elements=\"@A,B\""}, {"P", "ShortName=PP,Elements=TI.AU"}});
  int error = -1;
  EXPECT_EQ(info.Elements("N", &error), "@@N:X");
  EXPECT_EQ(error, 0);
  EXPECT_STREQ(SIGetLongName(SILookupStructureIndex(&info.c, "N", nullptr, nullptr)), "Name");
  EXPECT_EQ(info.Elements("M"), "@A:X,@@B:X");
  EXPECT_FALSE(SIIsNestable(SILookupStructureIndex(&info.c, "M", nullptr, nullptr)));
  EXPECT_EQ(info.Elements("PP"), "@@TI:X.@@AU:X");
  std::vector<std::string> walked;
  for (auto* r = SIFirstStructureIndex(&info.c); r; r = SINextStructureIndex(&info.c)) walked.push_back(SIGetShortName(r));
  EXPECT_EQ(walked, (std::vector<std::string>{"N", "M", "PP"}));
}

TEST(StructureIndex, LookupErrors) {
  Info info("X", {{"A", "Elements=TI"}, {"B", "Elements=\"TI,AU\""}});
  struct {
    const char* name;
    const char* elements;
    int error;
  } cases[] = {
      {"A.A", "@@TI:X.@@TI:X", 0},  // composed from nestable parts
      {"A.B", "<null>", cSI_NOT_NESTABLE},
      {"A.Q", "<null>", cSI_NOT_FOUND},
      {"A:X", "@@TI:X", 0},
      {"A:Y", "<null>", cSI_NOT_FOUND},
      {"Q", "<null>", cSI_NOT_FOUND},
  };
  // A.A joins two nestable records with a dot. B has two elements and is not nestable. A colon
  // suffix must name the family X.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int error = -1;
    EXPECT_EQ(info.Elements(c.name, &error), c.elements);
    EXPECT_EQ(error, c.error);
  }
  // A composed record is kept, but the walk passes it by.
  int n = 0;
  for (auto* r = SIFirstStructureIndex(&info.c); r; r = SINextStructureIndex(&info.c)) n++;
  EXPECT_EQ(n, 2);
}

// With no definitions, a lookup answers null but leaves error at 0, unlike a missing name among
// definitions, which reports cSI_NOT_FOUND.
TEST(StructureIndex, NoDefinitionsAnswerNullWithoutError) {
  Info info("X", {});
  int error = -1;
  EXPECT_EQ(info.Elements("N", &error), "<null>");
  EXPECT_EQ(error, 0);
}

// A bare VDB, used here only to carry DI into the merge.
class InfoOnly : public VDB {};

// Records merge by name. N's elements are appended in member order, X then Y, while K, known only
// to Y, is taken whole. Each member's DI points at its Info's Config for the one call.
TEST(StructureIndex, GroupMergeAppendsElements) {
  Info x("X", {{"N", ""}});
  Info y("Y", {{"N", "Description=y"}, {"K", "Elements=KW"}});
  Info group("", {});
  for (Info* m : {&x, &y}) {
    InfoOnly member;
    member.DI = &m->c;
    SIInitializeGroupStructureIndexInformation(&group.c, &member);
  }
  EXPECT_EQ(group.Elements("N"), "@@N:X,@@N:Y");
  EXPECT_EQ(group.Elements("K"), "@@KW:Y");
}

}  // namespace
