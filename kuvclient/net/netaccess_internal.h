// What the request engine and the server conversations ask of the network server access
// beyond its slots. Used inside kuvclient/net only.
#pragma once

#include <string>

#include "kuvclient/net/serveraccess.h"

// The name of server n for reports: its SERVERNAME once known, else its address (80 bytes).
void NetServerAccessServerName(ServerAccess* sa, int server, char* out);
// The server number a connection slot uses, or -1.
int NetServerAccessSlotServer(mmHandle sa, int connection);
// Whether a connected server has bytes of a message already read ahead (a read of them
// needs no system call).
bool NetServerAccessBuffered(ServerAccess* sa);
// Hangs up server n without leaving it out or saying it is down (a later connect calls it
// again): for a stream the caller gave up inside a message, which no server is to blame for.
void NetServerAccessHangUp(ServerAccess* sa, int server);
// Whether the server information of the connection's server has been read.
bool NetServerAccessHasInfo(ServerAccess* sa, int connection);
// Whether the connection's server came from another server's client file and the local
// configuration neither names nor trusts it; its address through `address`.
bool NetServerAccessForeign(ServerAccess* sa, int connection, std::string* address);

// Reads a file that the server keeps, without a database (requests 259, 261, 260): its whole
// text into `text`. False when it could not be opened.
bool ReadServerFile(ServerAccess* sa, int connection, const char* tag, std::string* text);

// The value of `key` in a client file text ("name = value" lines; the first match wins), or
// false when absent.
bool LookupClientFileKey(const std::string& text, const char* key, std::string* value);

