// The table of request handlers.
#include "kuvserver/handlers.h"

#include <iterator>

namespace kuvserver {

namespace {

const HandlerEntry kHandlers[] = {
    {256, "server information", Access::kAny, HandleServerInfo},
    {257, "login", Access::kAny, HandleLogin},
    {258, "file information", Access::kFull, HandleFileInfo},
    {259, "file open", Access::kFull, HandleFileOpen},
    {260, "file close", Access::kFull, HandleFileClose},
    {261, "file read", Access::kFull, HandleFileRead},
    {262, "database list", Access::kFull, HandleDatabaseList},
    {280, "logout", Access::kAny, HandleLogout},
    {288, "file write", Access::kFull, HandleFileWrite},
    {10005, "set password", Access::kLoggedIn, HandleSetPassword},
    {10099, "server date", Access::kAny, HandleServerDate},
};

}  // namespace

const HandlerEntry* FindHandler(uint16_t type) {
  for (const HandlerEntry& h : kHandlers)
    if (h.type == type) return &h;
  return nullptr;
}

}  // namespace kuvserver
