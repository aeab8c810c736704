// A database Config for the local text modules' tests: a handle, activated while alive.
#pragma once

#include <string>

#include "lib/util/config.h"

namespace localtest {

struct DbConfig {
  mmHandle handle = ConfigCreate();
  Config* c = static_cast<Config*>(mmLock(handle));
  DbConfig() { ConfigActivate(c); }
  ~DbConfig() {
    ConfigDeActivate(c);
    ConfigDestroy(c);
    mmUnlock(handle);
    mmFree(handle);
  }
  DbConfig(const DbConfig&) = delete;
  DbConfig& operator=(const DbConfig&) = delete;
  // Stores a text with its terminator, as configuration files do.
  DbConfig& Set(const std::string& tag, const std::string& value) {
    ConfigStoreItem(c, tag.c_str(), value.c_str(), static_cast<uint32_t>(value.size() + 1));
    return *this;
  }
};

}  // namespace localtest
