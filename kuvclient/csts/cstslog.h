// The CSTS message log: one readable entry for each message sent to or received from a
// server, written when a server access has a log stream. A trace for people; nothing reads
// it back. Values of PASSWORD and SALT keys, and the text items of login answers (the salt),
// are written as "*".
#pragma once

#include <cstdio>

// Writes the message (`length` bytes held; the header's fields are read from them).
void CSTSLogMsg(FILE* stream, const void* message, int length);
