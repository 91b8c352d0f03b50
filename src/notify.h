#pragma once
// Keyspace notifications: the notification classes, their letters, and the events published
// for changed keys.
//
// Thread safety: requires the global lock.

#include "db.h"
#include "server.h"

// Publishes the event of class type on key (the notification channels of the classes that
// notify-keyspace-events enables; every event to the modules).
void notifyKeyspaceEvent(int type, const char *event, qobj *key, int dbid);
// The keyspace raises its own events (expired, evicted, keymiss) through this listener.
extern const keyspaceListener notifyKeyspaceListener;

// Notification classes as letters and back; -1 for a text with an unknown letter.
int keyspaceEventsStringToFlags(const char *classes);
sds keyspaceEventsFlagsToString(int flags);
