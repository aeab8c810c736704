// The table of request handlers.
#include "kuvserver/handlers.h"

#include <iterator>

namespace kuvserver {

namespace {

// The table FindHandler scans. Each entry holds a request type, a name for it, the access the
// request needs and its handler. Only server information, login, logout and server date are open
// to any connection, and set password needs only a login. Every type appears once, so the first
// match is the only one.
const HandlerEntry kHandlers[] = {
    {256, "server information", Access::kAny, HandleServerInfo},
    {257, "login", Access::kAny, HandleLogin},
    {258, "file information", Access::kFull, HandleFileInfo},
    {259, "file open", Access::kFull, HandleFileOpen},
    {260, "file close", Access::kFull, HandleFileClose},
    {261, "file read", Access::kFull, HandleFileRead},
    {262, "database list", Access::kFull, HandleDatabaseList},
    {263, "open database", Access::kFull, HandleOpenDatabase},
    {264, "close database", Access::kFull, HandleCloseDatabase},
    {265, "database information", Access::kFull, HandleDatabaseInfo},
    {266, "field table", Access::kFull, HandleFieldTable},
    {267, "stopwords", Access::kFull, HandleStopwords},
    {268, "help topics", Access::kFull, HandleHelpTopics},
    {269, "contents levels", Access::kFull, HandleTocLevels},
    {270, "term look-up", Access::kFull, HandleTermLookup},
    {271, "term list", Access::kFull, HandleTermList},
    {272, "search", Access::kFull, HandleSearch},
    {276, "record", Access::kFull, HandleRecord},
    {277, "record hits", Access::kFull, HandleRecordHits},
    {278, "mark hits", Access::kFull, HandleMarkHits},
    {279, "table of contents", Access::kFull, HandleToc},
    {280, "logout", Access::kAny, HandleLogout},
    {281, "permuted index", Access::kFull, HandlePermuted},
    {282, "term detail", Access::kFull, HandleTermDetail},
    {283, "thesaurus tree", Access::kFull, HandleTree},
    {284, "subheadings", Access::kFull, HandleSubheadings},
    {285, "help keywords", Access::kFull, HandleHelpKeywords},
    {286, "graphics", Access::kFull, HandleGraphic},
    {287, "parts with hits", Access::kFull, HandlePartsWithHits},
    {288, "file write", Access::kFull, HandleFileWrite},
    {10005, "set password", Access::kLoggedIn, HandleSetPassword},
    {10099, "server date", Access::kAny, HandleServerDate},
    {10100, "database tags", Access::kFull, HandleDatabaseTags},
};

}  // namespace

// A linear scan in table order. A type with no entry gives null, and the caller must handle that
// case before calling through the entry.
const HandlerEntry* FindHandler(uint16_t type) {
  for (const HandlerEntry& h : kHandlers)
    if (h.type == type) return &h;
  return nullptr;
}

}  // namespace kuvserver
