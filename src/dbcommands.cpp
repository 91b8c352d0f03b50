// Keyspace commands: working on keys as such, whatever their type; SCAN and KEYS.

#include "server.h"

void copyCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void dbsizeCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void delCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void existsCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void keysCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void lastsaveCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void mexistsCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void moveCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void randomkeyCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void renameCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void renamenxCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void scanCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void selectCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void shutdownCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void typeCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void unlinkCommand(client *c) { notImplementedCommand(c); }  // Not yet built
