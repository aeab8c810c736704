// Shared by the codec tests: the built type table, loaded once, a working arena per test,
// and the captured yaz-client PDUs of tests/fixtures/z3950.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/process.h"
#include "z3950/codec/arena.h"
#include "z3950/codec/codec.h"

inline const PduCodec& TestCodec() {
  static PduCodec* codec = [] {
    auto* c = new PduCodec;
    std::string error;
    if (!c->Load(KUVZ_V3TBL_PATH, &error)) ADD_FAILURE() << error;
    return c;
  }();
  return *codec;
}

inline std::string Fixture(const std::string& name) {
  return kuvztest::ReadFile(kuvztest::FixturePath("z3950/" + name));
}

// A test whose values live in a fresh working arena.
class ArenaTest : public ::testing::Test {
 protected:
  ArenaTest() : scope_(arena_) {}
  NibbleArena arena_;
  ArenaScope scope_;
};
