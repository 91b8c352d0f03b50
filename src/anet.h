#pragma once
// Socket helpers: listening TCP and Unix sockets, accept, non-blocking connect with an
// optional source address, socket options, addresses as text, and blocking reads and
// writes with a millisecond deadline over non-blocking descriptors. Shared by the server
// and the command-line client.
//
// Conventions: helpers that can fail take an error buffer of ANET_ERR_LEN bytes (may be
// null) and leave a message there, always terminated; they return 0, or the new
// descriptor, on success and -1 on failure with errno as the failing call left it. A
// socket made by a failing helper is closed before it returns.
//
// Thread safety: the helpers keep no state and may be called from any thread, except that
// anetUnixServer changes the process umask for the moment of the bind (only ever
// tightening it, so a file created by another thread meanwhile gets narrower rights).

#include <sys/types.h>

#define ANET_OK 0
#define ANET_ERR -1
#define ANET_ERR_LEN 256

// Flags of anetResolve.
#define ANET_NONE 0
#define ANET_IP_ONLY (1 << 0)

// Connect flags.
#define ANET_CONNECT_NONE 0
#define ANET_CONNECT_NONBLOCK 1
#define ANET_CONNECT_BE_BINDING 2  // best-effort binding of the source address

// Kinds of anetFdToString.
#define FD_TO_PEER_NAME 0
#define FD_TO_SOCK_NAME 1

// Longest text of an IPv6 address, with its terminator.
#define NET_IP_STR_LEN 46

int anetTcpNonBlockConnect(char *err, const char *addr, int port);
int anetTcpNonBlockBestEffortBindConnect(char *err, const char *addr, int port, const char *source_addr);
// A path longer than a Unix socket address holds is refused with ENAMETOOLONG.
int anetUnixGenericConnect(char *err, const char *path, int flags);
int anetResolve(char *err, const char *host, char *ipbuf, size_t ipbuf_len, int flags);
int anetTcpServer(char *err, int port, const char *bindaddr, int backlog, int fReusePort, int fFirstListen);
int anetTcp6Server(char *err, int port, const char *bindaddr, int backlog, int fReusePort, int fFirstListen);
// The path is not removed beforehand (the caller does that). With a non-zero perm the
// socket is never reachable with wider rights than perm, and ends with exactly perm.
int anetUnixServer(char *err, const char *path, mode_t perm, int backlog);
int anetTcpAccept(char *err, int serversock, char *ip, size_t ip_len, int *port);
int anetUnixAccept(char *err, int serversock);
int anetNonBlock(char *err, int fd);
int anetBlock(char *err, int fd);
int anetSetBlock(char *err, int fd, int non_block);
int anetCloexec(int fd);
int anetEnableTcpNoDelay(char *err, int fd);
int anetDisableTcpNoDelay(char *err, int fd);
int anetSendTimeout(char *err, int fd, long long ms);
int anetRecvTimeout(char *err, int fd, long long ms);
int anetKeepAlive(char *err, int fd, int interval);
int anetSetReuseAddr(char *err, int fd);
int anetSetReusePort(char *err, int fd);
// Peer (FD_TO_PEER_NAME) or local (FD_TO_SOCK_NAME) address; a Unix socket gives
// "/unixsocket" and port 0. On failure ip is "?" (empty when ip_len is 1) and port 0.
int anetFdToString(int fd, char *ip, size_t ip_len, int *port, int fd_to_str_type);
int anetFormatAddr(char *buf, size_t buf_len, const char *ip, int port);
int anetFormatFdAddr(int fd, char *buf, size_t buf_len, int fd_to_str_type);

// Blocking I/O over a non-blocking descriptor, with a deadline of timeout milliseconds
// from the call's start; a timeout leaves ETIMEDOUT in errno.
// Writes all of buf; returns size or -1.
ssize_t syncWrite(int fd, const char *ptr, ssize_t size, long long timeout);
// Reads exactly size bytes; returns size, or -1 on end of file, error or timeout.
ssize_t syncRead(int fd, char *ptr, ssize_t size, long long timeout);
// Reads one line of at most size-1 bytes, byte by byte (each byte with the full timeout).
// The newline is not stored and a carriage return before it becomes the terminator. The
// result counts the bytes stored before the newline, that carriage return included:
// "PONG\r\n" stores "PONG" and returns 5. -1 when a read fails or times out.
ssize_t syncReadLine(int fd, char *ptr, ssize_t size, long long timeout);
