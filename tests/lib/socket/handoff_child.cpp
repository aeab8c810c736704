// Started with a connection id and that socket inherited: adopts it, answers each read
// with the same bytes upper-cased, and ends with status 0 when the peer closes.
#include <cctype>
#include <cstdlib>

#include "lib/socket/nwapi.h"
#include "lib/ipc/ipc.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int conn = std::atoi(argv[1]);
  IPC_Init("*kuvsrvr.cfg", "handoff", nullptr, nullptr);
  NW_ServerInit();
  NW_Child(conn);
  for (;;) {
    char buf[256];
    int length;
    if (NW_Read(conn, 100, buf, sizeof buf, &length) == 0) return 3;  // 10 s of silence
    if (length < 0) return 0;
    for (int i = 0; i < length; ++i) buf[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[i])));
    if (!NW_Write(conn, buf, length)) return 4;
  }
}
