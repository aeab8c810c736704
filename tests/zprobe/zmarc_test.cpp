#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "zprobe/zclient.h"
#include "tests/support/process.h"

using namespace zprobe;

namespace {

struct Field {
  std::string tag, data;  // data without the field terminator
};

// An ISO 2709 record from fields; `start_shift` moves every directory start by that much.
std::string marc(const std::vector<Field>& fields, long start_shift = 0) {
  std::string dir, body;
  for (const Field& f : fields) {
    char entry[13];
    std::snprintf(entry, sizeof entry, "%3s%04zu%05zu", f.tag.c_str(), f.data.size() + 1,
                  body.size() + static_cast<size_t>(start_shift));
    dir += entry;
    body += f.data + "\x1E";
  }
  dir += "\x1E";
  size_t base = 24 + dir.size();
  size_t total = base + body.size() + 1;
  char leader[25];
  std::snprintf(leader, sizeof leader, "%05zunam  22%05zu   4500", total, base);
  return leader + dir + body + "\x1D";
}

std::string show(const std::string& rec, int width) {
  // An exact-size heap copy, so that any read past the record is caught.
  std::vector<unsigned char> copy(rec.begin(), rec.end());
  return zprintmarc(copy.data(), static_cast<long>(copy.size()), width);
}

}  // namespace

TEST(ZMarcTest, RecordFromYazZtest) {
  std::string pdu = kuvztest::ReadFile(kuvztest::FixturePath("zprobe/present-marc.ber"));
  std::optional<ZPresentResponse> r =
      zpresentresp({reinterpret_cast<const unsigned char*>(pdu.data()), pdu.size()});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->records.records.size(), 1u);
  EXPECT_EQ(show(r->records.records[0].bytes, 75),
            "001    11224466 \n"
            "003 DLC\n"
            "005 00000000000000.0\n"
            "008 910710c19910701nju           00010 eng  \n"
            "010     $a   11224466 \n"
            "040     $aDLC $cDLC\n"
            "050 00  $a123-xyz\n"
            "100 10  $aJack Collins\n"
            "245 10  $aHow to program a computer\n"
            "260 1   $aPenguin\n"
            "263     $a8710\n"
            "300     $ap. cm.\n");
}

TEST(ZMarcTest, Wrapping) {
  std::string a60;
  for (int i = 0; i < 60; ++i) a60 += static_cast<char>('A' + i % 26);
  std::string rec = marc({{"245", "10\x1F" "a" + a60 + "\x1F" "bxyz"},
                          {"500", "  \x1F" "a" + std::string(18, 'n') + "\x1F" "bq\x1F\x1F" "c"},
                          {"650", "\x1F" "aNo indicators"}});
  EXPECT_EQ(show(rec, 30),
            "245 10  $a" + a60.substr(0, 20) + "\n"
            "        " + a60.substr(20, 22) + "\n"
            "        " + a60.substr(42) + " $bx\n"
            "        yz\n"
            "500     $a" + std::string(18, 'n') + "\n"
            "        $bq $c\n"  // the empty segment between q and c is no subfield
            "650  $aNo indicators\n");
}

TEST(ZMarcTest, DirectoryIsCheckedAgainstTheRecord) {
  std::string good = marc({{"001", "id1"}, {"245", "00\x1F" "aTitle"}});
  EXPECT_EQ(show(good, 75), "001 id1\n245 00  $aTitle\n");
  // Starts past the end of the record: the entries are named, their data never read.
  std::string shifted = marc({{"001", "id1"}, {"245", "00\x1F" "aTitle"}}, 90000);
  EXPECT_EQ(show(shifted, 75),
            "001 (directory entry points outside the record)\n"
            "245 (directory entry points outside the record)\n");
  std::string badlen = good;
  badlen.replace(24 + 3, 4, "9999");  // the first entry's length
  EXPECT_EQ(show(badlen, 75), "001 (directory entry points outside the record)\n245 00  $aTitle\n");
  std::string letters = good;
  letters.replace(24 + 7, 5, "00x00");
  EXPECT_EQ(show(letters, 75).substr(0, 4), "001 ");
  std::string badbase = good;
  badbase.replace(12, 5, "99999");
  EXPECT_EQ(show(badbase, 75), "");
  EXPECT_EQ(show("short", 75), "");
  // Every cut of a record is shown without reading past the cut.
  for (size_t n = 0; n < good.size(); ++n) show(good.substr(0, n), 75);
}
