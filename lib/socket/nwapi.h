// The core's TCP transport. A server part listens on the configured port, accepts, hands
// a connection to a child process and adopts it there; a client part connects to a
// server address. Both share one process-wide table of 16 connections, read with a
// time-out, write, hang up and report a connection's status.
//
// A connection is named by its connection id: socket + 1 (0: none); that number is also
// how a main task passes a connection to the child it starts. Addresses are texts
// "/transport/host/port"; only transport 2 (TCP/IP) exists. Time-outs are in tenths of
// a second, -1 waits without limit.
#pragma once

#include <cstdint>

inline constexpr int NWMAXCONNECTIONS = 16;
inline constexpr int NWADDRSIZE = 64;
inline constexpr int NWTRANSPORT_TCP = 2;
inline constexpr int NWS_CLIENT = 1;

struct NWConnection {
  int32_t id;                // connection id; 0: free entry
  int32_t listener;          // id of the listening socket it was accepted on, else 0
  char peer[NWADDRSIZE];     // peer address text
  char local[NWADDRSIZE];    // local address text
  int32_t user;              // the caller's value, given at accept or connect
  int32_t disconnected;      // the peer has gone (seen by a read or a write)
};
extern NWConnection gConnections[NWMAXCONNECTIONS];

struct NWConnStatus {
  int32_t user;
  char local[NWADDRSIZE];
  char peer[NWADDRSIZE];
};

// Filled by NW_Register, copied out by NW_RStatus.
struct NWServerStatus {
  int32_t transport;
  char address[NWADDRSIZE];
  unsigned char reserved[236];
};
static_assert(sizeof(NWServerStatus) == 304, "server status record is 304 bytes");

// Splits "prefix/transport/host/rest" at its first three slashes; any output may be
// null. A missing slash or a part too long (prefix 9, host and rest 63 characters) ends
// the process with BadEnd 0xFB80.
void NW_SplitAddress(const char* address, char* prefix, int* transport, char* host, char* rest);
// "/2/<dotted address>/<port>" of a socket address, "/0/unknown/" for another family.
void SockAddrFormat(const void* sockaddr, char out[NWADDRSIZE]);

// ---- server ----------------------------------------------------------------
void NW_ServerInit(void);
void NW_ServerTerm(void);
// Listens with backlog 5 on the port of configuration item tcpip_port and returns it.
// With inquiry -1 only returns the port.
int NW_Register(int server_type, int inquiry);
// The listening port a tcpip_port value names (1 to 65535, digits only), or 0 when it names none.
int NW_PortNumber(const char* text);
// NW_Register's work for a port given by the caller.
int NW_RegisterPort(int server_type, int port);
int NW_RStatus(int ignored, NWServerStatus* status);
// Waits for a connection on the listening sockets: its id, or 0 for nothing, a failure
// or a full table (the connection is then closed and logged).
int NW_Listen(int ignored, int timeout, int user);
// Forgets a connection handed to a child and closes this process's copy.
void NW_Parent(int conn);
// Adopts a connection inherited from the parent. False when its peer has already gone
// (reset): the connection is then adopted as disconnected, for NW_Hangup.
bool NW_Child(int conn);

// ---- both ----------------------------------------------------------------
// Reads what has arrived on `conn` (0: any connection). Returns the id read from, 0 when
// nothing came; `*length` is the count, or -1 when the peer has gone.
int NW_Read(int conn, int timeout, void* buffer, int size, int* length);
// Reads what has arrived on any of the `count` connections `conns`, waiting at most
// `timeout` tenths (-1: no limit) with one poll over all of them: bytes read ahead on one
// come first, then the first ready in the order given. Returns the id read from, 0 when
// nothing came in time; `*length` is the count, or -1 when that peer has gone.
int NW_ReadAny(const int* conns, int count, int timeout, void* buffer, int size, int* length);
// Bytes already read ahead on `conn` (0: on any connection), which the next NW_Read
// hands over without a system call.
int NW_Pending(int conn);
// Sends all bytes: true when every byte was sent.
int NW_Write(int conn, const void* data, int length);
// Closes the connection (shutdown first, so a reader in another thread wakes); returns
// the close result, 0 when the id is not in the table.
int NW_Hangup(int conn);
// Copies the connection's status; true while it is connected.
int NW_CStatus(int conn, NWConnStatus* status);
NWConnection* NW_FindConnection(NWConnection* table, int conn, int* index);

// ---- client ----------------------------------------------------------------
void NW_ClientInit(void);
void NW_ClientTerm(void);
// Connects to "/2/host/port" within 15 seconds: the id, or 0. A connection opened ahead
// to the same address (NW_Prepare) is taken when it is still open and silent.
int NW_Call(const char* address, int user);
// Why this thread's last NW_Call gave 0, in words ("connection refused", "no answer within
// 15 seconds", "host name not found", ...); empty after a call that connected.
const char* NW_CallError(void);
// Opens a connection to "/2/host/port" ahead of its use, for a process that waits for its
// work (one at a time; the next NW_Call to that address takes it), waiting at most a
// quarter of a second for it. False when none is open, or the address is not
// "/2/<dotted address>/<port>" (nothing else is checked or ended on here).
bool NW_Prepare(const char* address);
// Closes the connection opened ahead, if NW_Call has not taken it.
void NW_DropPrepared(void);
// The server_addr1, server_addr2 ... items of the configuration whose transport is
// `transport` (0: all), at most `maximum` items read. Returns the count kept.
int NW_FindServers(int transport, int ignored, int maximum, char (*servers)[NWADDRSIZE]);

// ---- state ----------------------------------------------------------------
void SetTransportName(const char* name);
const char* NW_GetTransportName(void);
const char* NWErrorString(int error);
void SetClientState(int state);
int GetClientState(void);
void SetServerState(int state);
int GetServerState(void);
void ZeroGlobals(void);
void StandardServerInitialise(void);
void StandardClientInitialise(void);
void StandardServerTerminate(NWConnection* table);
void StandardClientTerminate(NWConnection* table);
void NW_WakeUp(void);
void NW_DeRegister(void);
// A TCP socket bound to `port` on every local address (0: any port), close-on-exec.
int nwsopenbind(int transport, int port);
// The same on one local IPv4 address (null or empty: every interface); a text that is not an
// address ends the process with a message.
int nwsopenbindat(int transport, int port, const char* address);
