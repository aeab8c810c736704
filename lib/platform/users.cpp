/*
 * Both functions look the uid up with getpwuid and fall back to the bare number when there is no
 * entry; PlatformUserText shows the number either way.
 */
#include "lib/platform/users.h"

#include <pwd.h>

std::string PlatformUserName(uid_t uid) {
  if (const passwd* pw = getpwuid(uid); pw != nullptr) return pw->pw_name;
  return "uid " + std::to_string(static_cast<unsigned long>(uid));
}

std::string PlatformUserText(uid_t uid) {
  const std::string number = "uid " + std::to_string(static_cast<unsigned long>(uid));
  if (const passwd* pw = getpwuid(uid); pw != nullptr) return std::string(pw->pw_name) + " (" + number + ")";
  return number;
}
