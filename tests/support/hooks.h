// Test helpers for the core's hooks: record assertions instead of ending the process.
#pragma once

#include <string>
#include <vector>

#include "lib/base/native.h"

namespace kuvztest {

// While alive, assertions are recorded (expression texts) instead of ending the process;
// the default handler is put back at the end of the scope.
class AssertRecorder {
 public:
  AssertRecorder() {
    texts().clear();
    NativeSetAssertHandler(&Record);
  }
  ~AssertRecorder() { NativeSetAssertHandler(NativeDefaultAssertHandler); }
  AssertRecorder(const AssertRecorder&) = delete;
  AssertRecorder& operator=(const AssertRecorder&) = delete;

  const std::vector<std::string>& seen() const { return texts(); }

 private:
  static std::vector<std::string>& texts() {
    static std::vector<std::string> t;
    return t;
  }
  static void Record(const char* expression, const char*, int) {
    texts().push_back(expression != nullptr ? expression : "(null)");
  }
};

}  // namespace kuvztest
