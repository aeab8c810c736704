// Users as messages name them, for the checks of who made a file or a folder.
#pragma once

#include <sys/types.h>

#include <string>

// The name of user `uid`, or "uid N" when it has none.
std::string PlatformUserName(uid_t uid);

// "name (uid N)", or "uid N" when it has no name.
std::string PlatformUserText(uid_t uid);
