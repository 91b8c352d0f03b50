/* Socket layer of the client library: TCP (with optional source address and address
 * reuse), Unix sockets, connect and command time-outs, keepalive and no-delay. Used by
 * the blocking contexts and the asynchronous layer; same threading rules as the context.
 */
#ifndef HIQUARV_NET_H
#define HIQUARV_NET_H

#include "hiquarv.h"

void quarvNetClose(quarvContext *c);
ssize_t quarvNetRead(quarvContext *c, char *buf, size_t bufcap);
ssize_t quarvNetWrite(quarvContext *c);

int quarvCheckSocketError(quarvContext *c);
int quarvContextSetTimeout(quarvContext *c, const struct timeval tv);
int quarvContextConnectTcp(quarvContext *c, const char *addr, int port, const struct timeval *timeout);
int quarvContextConnectBindTcp(quarvContext *c, const char *addr, int port, const struct timeval *timeout,
                               const char *source_addr);
int quarvContextConnectUnix(quarvContext *c, const char *path, const struct timeval *timeout);
int quarvKeepAlive(quarvContext *c, int interval);
int quarvCheckConnectDone(quarvContext *c, int *completed);
int quarvSetTcpNoDelay(quarvContext *c);
int quarvContextUpdateConnectTimeout(quarvContext *c, const struct timeval *timeout);
int quarvContextUpdateCommandTimeout(quarvContext *c, const struct timeval *timeout);

#endif
