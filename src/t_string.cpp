// String commands.

#include "server.h"

void appendCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void decrCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void decrbyCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void getCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void getdelCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void getexCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void getrangeCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void getsetCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void incrCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void incrbyCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void incrbyfloatCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void mgetCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void msetCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void msetnxCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void psetexCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void setCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void setexCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void setnxCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void setrangeCommand(client *c) { notImplementedCommand(c); }  // Not yet built
void strlenCommand(client *c) { notImplementedCommand(c); }  // Not yet built
