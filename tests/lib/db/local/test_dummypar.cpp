// The dummy parser: fixed answers through the find parser's slots.
#include <gtest/gtest.h>

#include <string>

#include "lib/db/local/dummypar.h"
#include "tests/support/hooks.h"

namespace {

TEST(DummyParser, AnswersEveryStatementWithTheFixedTerm) {
  mmHandle h = DummyParserCreate();
  auto* p = static_cast<FindParser*>(mmLock(h));
  p->Activate();
  // Nonzero starting values show that Parse clears every part of the error, even for this
  // unbalanced statement.
  SearchError error{5, 6, 7};
  EXPECT_TRUE(p->Parse("cat AND (", &error));
  EXPECT_EQ(error.Offset + error.Length + error.Code, 0);
  // Two elements, each holding the fixed term as Display and the quoted term as Dxp; the caller
  // frees both handles.
  EXPECT_EQ(p->CountSearchElements(), 2u);
  for (uint32_t n : {0u, 1u}) {
    SearchElement e{};
    ASSERT_TRUE(p->SkiptoElement(n, &e));
    EXPECT_STREQ(static_cast<const char*>(mmLock(e.Display)), cDUMMY_TERM);
    EXPECT_EQ(std::string(static_cast<const char*>(mmLock(e.Dxp))), std::string("\"") + cDUMMY_TERM + "\"");
    EXPECT_EQ(e.SubSearch, 0);
    mmFree(e.Display);
    mmFree(e.Dxp);
  }
  // The recorder keeps assertion texts in order: Destroy while active, the operator language that
  // is not offered, and a DeActivate below zero.
  kuvztest::AssertRecorder asserts;
  p->Destroy();  // still active
  EXPECT_FALSE(p->SetOperatorLanguage("x"));  // not offered
  p->DeActivate();
  p->DeActivate();
  p->Destroy();
  std::vector<std::string> want = {"uip->ActivateCount == 0", "cFALSE", "uip->ActivateCount > 0"};
  EXPECT_EQ(asserts.seen(), want);
  mmUnlock(h);
  mmFree(h);
}

}  // namespace
